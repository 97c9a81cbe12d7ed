// Placeholder until the decoder lands (its owner replaces this file): a
// downloaded image cannot be converted yet.
#include "core/ftdi.h"

bool FTDI::decodeFieldsData()
{
    log("decodeFieldsData start...");
    dataLength.store(0);
    log("decode_data END. Buffer size: 0");
    return false;
}

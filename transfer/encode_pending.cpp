// Placeholder until the encoder lands: an old-link upload cannot be encoded.
#include "transfer/common.h"

namespace tessavo::transfer {

bool encodeImport(FTDI& f)
{
    f.log("start encode data to v 1.x ... ");
    f.log("Exception catched: the encoder is not available in this build");
    return false;
}

}  // namespace tessavo::transfer

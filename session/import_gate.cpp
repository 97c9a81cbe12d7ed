#include "session/import_gate.h"

namespace tessavo::session {

ImportVerdict checkImportBuffer(int, const unsigned char*, size_t, std::string*)
{
    return ImportVerdict::NotChecked;
}

}  // namespace tessavo::session

#include "session/import_gate.h"

namespace tessavo::session {

ImportVerdict checkImportBuffer(const unsigned char*, size_t, std::string*)
{
    return ImportVerdict::NotChecked;
}

}  // namespace tessavo::session

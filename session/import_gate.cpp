#include "session/import_gate.h"

#include "codec/import_check.h"
#include "tessavo/session.h"

namespace tessavo::session {

ImportVerdict checkImportBuffer(int generation, const unsigned char* data, size_t size,
                                const codec::MeasurementAccumulator& accumulator, std::string* why)
{
    const codec::ImportCheck check = generation == TSV_GENERATION_NEW
                                         ? codec::checkNewImport(data, size)
                                         : codec::checkOldImport(data, size, false, std::string(), accumulator);
    if (!check.refused())
        return ImportVerdict::Accepted;
    if (why != nullptr)
        *why = check.reason;
    return ImportVerdict::Refused;
}

}  // namespace tessavo::session

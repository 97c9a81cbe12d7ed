// The import check of an upload started without TSV_UPLOAD_FORCE: the codec's
// check (the one tsv_check_import, the tool and the bindings run) for the
// generation the session identified. A refusal ends the start with
// TSV_ERR_INVALID_BUFFER and nothing is sent.
#pragma once

#include "codec/measurement_accumulator.h"

#include <cstddef>
#include <string>

namespace tessavo::session {

enum class ImportVerdict { Accepted, Refused };

// `generation`: TSV_GENERATION_OLD or TSV_GENERATION_NEW. `accumulator`: the
// session's engine's, which the old generation's check starts from as the
// upload's encode will. `why` gets the check's reason on a refusal.
ImportVerdict checkImportBuffer(int generation, const unsigned char* data, size_t size,
                                const codec::MeasurementAccumulator& accumulator, std::string* why);

}  // namespace tessavo::session

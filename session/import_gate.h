// The import check of an upload started without TSV_UPLOAD_FORCE.
//
// This branch has no check of an import buffer yet; until it has, this gate
// answers NotChecked and the upload goes ahead as the exports' upload does.
// When the check is there (tsv_check_import(generation, data, size,
// &result)), it is called here: Refused when `result.refused` is set, and a
// refusal ends the start with TSV_ERR_INVALID_BUFFER.
#pragma once

#include <cstddef>
#include <string>

namespace tessavo::session {

enum class ImportVerdict { Accepted, Refused, NotChecked };

// `generation`: TSV_GENERATION_OLD or TSV_GENERATION_NEW, as the session
// identified the instrument.
ImportVerdict checkImportBuffer(int generation, const unsigned char* data, size_t size, std::string* why);

}  // namespace tessavo::session

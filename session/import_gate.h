// The import check of an upload started without TSV_UPLOAD_FORCE.
//
// The codec has no check of an import buffer yet; until it has, this gate
// answers NotChecked and the upload goes ahead as the exports' upload does.
// When the check arrives it is called here, and a refusal ends the start
// with TSV_ERR_INVALID_BUFFER.
#pragma once

#include <cstddef>
#include <string>

namespace tessavo::session {

enum class ImportVerdict { Accepted, Refused, NotChecked };

ImportVerdict checkImportBuffer(const unsigned char* data, size_t size, std::string* why);

}  // namespace tessavo::session

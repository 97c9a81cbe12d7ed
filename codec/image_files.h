// Database image files: dense `.img` (every page, 32 bytes each) and the
// `.pages` listing (one line per present page: number, space, 64 hex digits).
#pragma once

#include "codec/page_store.h"

#include <string>
#include <vector>

namespace tessavo::codec {

bool endsWith(const std::string& text, const std::string& suffix);

// Reads either form, chosen by the file name's ending. False with `why` set
// when the file cannot be read or is malformed.
bool readImageFile(const std::string& path, PageStore& pages, std::string* why);

// Writes the `.pages` form when the name ends in ".pages", the dense form
// otherwise (absent pages as 0xFF, up to the highest present page).
bool writeImageFile(const std::string& path, const PageStore& pages, std::string* why);

bool readBinaryFile(const std::string& path, std::vector<unsigned char>& bytes, std::string* why);
bool writeBinaryFile(const std::string& path, const unsigned char* bytes, size_t count, std::string* why);

}  // namespace tessavo::codec

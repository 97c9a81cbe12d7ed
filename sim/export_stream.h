// The new-mode stream of an instrument that was given no stream file.
#pragma once

#include "codec/page_store.h"

#include <string>
#include <vector>

namespace tessavo::sim {

// The export buffer of `image` as the library's own decoder builds it, with
// the instrument block carrying `name` and `serial`. Whatever the decoder
// manages to write of a damaged image is served as it is.
std::vector<unsigned char> exportStream(const PageStore& image, const std::string& name, const std::string& serial);

}  // namespace tessavo::sim

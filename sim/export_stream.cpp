/*
 * Runs the library's decoder over the page image, naming the device before decoding, and copies
 * the finished buffer out while the decoder still exists.
 */
#include "sim/export_stream.h"

#include "codec/decoder.h"

#include <memory>

namespace tessavo::sim {

std::vector<unsigned char> exportStream(const PageStore& image, const std::string& name, const std::string& serial)
{
    auto decoder = std::make_unique<decode_v16>(false, &image, std::string());
    decoder->setDevice(name, serial);
    decoder->decode_data();
    const unsigned char* data = decoder->data();
    return std::vector<unsigned char>(data, data + decoder->length());
}

}  // namespace tessavo::sim

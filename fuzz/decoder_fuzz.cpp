// Fuzzes the decoder with arbitrary page stores. The first input byte picks
// the layout of the rest:
//   even: dense pages 0, 1, 2, ... of 32 bytes; a shorter remainder is a
//         short last page (as a short block leaves it);
//   odd:  records of page number (2 bytes, high first), length (1 byte, up
//         to 40 counts) and that many bytes, so any page number and length.
// Whatever the image, the export must stay within its capacity and be a
// complete buffer: every block closed and the instrument block last. The
// buffer reader of `tessavo show` also gets the raw input.
#include "codec/buffer_reader.h"
#include "codec/decoder.h"
#include "codec/export_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void fillPages(PageStore& pages, const uint8_t* data, size_t size)
{
    pages.clear();
    if (size == 0)
        return;
    const bool sparse = (data[0] & 1) != 0;
    size_t at = 1;
    if (!sparse) {
        for (int number = 0; at < size; ++number) {
            const size_t length = size - at < 32 ? size - at : 32;
            tessavo::insertPage(pages, number, data + at, static_cast<int>(length));
            at += length;
        }
        return;
    }
    while (size - at >= 3) {
        const int number = data[at] << 8 | data[at + 1];
        size_t length = data[at + 2] % 41;
        at += 3;
        if (length > size - at)
            length = size - at;
        tessavo::insertPage(pages, number, data + at, static_cast<int>(length));
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One decoder for every input: decode_data starts afresh each time, and
    // the 2.1 MB area is not allocated (and poisoned) thousands of times.
    static PageStore pages;
    static const auto decoder = [] {
        auto made = std::make_unique<decode_v16>(false, &pages, std::string());
        made->setDevice("KAVLO", "FUZZ-1");
        return made;
    }();
    fillPages(pages, data, size);
    decoder->decode_data();

    const int length = decoder->length();
    check(length > 0 && length <= tessavo::exportbuf::kCapacity);
    check(decoder->data()[0] == 0x01 && decoder->data()[length - 1] == 0xF9);
    const tessavo::codec::BufferTree tree = tessavo::codec::readBuffer(decoder->data(), static_cast<size_t>(length));
    check(tree.ok && tree.customerSectionClosed && tree.technicianSectionClosed && tree.instrumentClosed);
    check(tree.instrumentName == "KAVLO" && tree.instrumentSerial == "FUZZ-1");

    tessavo::codec::readBuffer(data, size);
    return 0;
}

// Fuzzes the encoder with arbitrary import buffers. Every input is encoded
// twice in a row from an empty accumulator, so that an entry left unfinished
// by the first run carries into the second as it would between two uploads.
// An image must hold 32-byte pages only, with links that name pages present
// and chains that agree in both directions; a failed encode leaves no pages.
#include "codec/encoder.h"
#include "codec/image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

Souradnice linksOf(const PageStore& pages, int number)
{
    return tessavo::image::unpackLinks(pages.at(number).data.get() + 1);
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkImage(const PageStore& pages)
{
    constexpr int kNone = tessavo::image::kNoLink;
    for (const auto& [number, page] : pages) {
        check(number >= 0 && number <= tessavo::image::kMaxPage);
        check(page.length == 32);
        const Souradnice s = linksOf(pages, number);
        for (int target : {s.next, s.prev, s.parent, s.child})
            check(target == kNone || pages.count(target) == 1);
        if (s.next != kNone)
            check(linksOf(pages, s.next).prev == number);
        if (s.prev != kNone)
            check(linksOf(pages, s.prev).next == number);
        if (s.child != kNone) {
            check(linksOf(pages, s.child).prev == kNone);
            check(linksOf(pages, s.child).parent == number);
        }
        // A chain member names the chain's owner, as its neighbours do.
        if (s.next != kNone)
            check(linksOf(pages, s.next).parent == s.parent);
    }
}

void encodeOnce(const uint8_t* data, size_t size)
{
    encode_v16 encoder(false, data, static_cast<int>(size), std::string());
    PageStore pages;
    try {
        encoder.encodeData(pages);
    } catch (const std::runtime_error&) {
        check(pages.empty());
        return;
    }
    checkImage(pages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 22))
        return 0;
    tessavo::codec::resetMeasurementAccumulator();
    encodeOnce(data, size);
    encodeOnce(data, size);
    return 0;
}

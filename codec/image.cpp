/*
 * Packs four 13-bit links and four flag bits, high bits first, into 4 * 13 + 4 = 56 bits, the
 * layout unpackLinks reads back.
 */
#include "codec/image.h"

namespace tessavo::image {

void packLinks(const Souradnice& s, unsigned char out[7])
{
    const unsigned next = static_cast<unsigned>(s.next);
    const unsigned prev = static_cast<unsigned>(s.prev);
    const unsigned parent = static_cast<unsigned>(s.parent);
    const unsigned child = static_cast<unsigned>(s.child);
    const unsigned flags = static_cast<unsigned>(s.flags);
    out[0] = static_cast<unsigned char>(next >> 5);
    // With next 1 and prev 8191, out[0] is 0x00 and out[1] is 0x08 + 7 = 0x0F.
    out[1] = static_cast<unsigned char>((next << 3) + (prev >> 10 & 7));
    out[2] = static_cast<unsigned char>(prev >> 2);
    out[3] = static_cast<unsigned char>((prev << 6) + (parent >> 7 & 0x3F));
    out[4] = static_cast<unsigned char>((parent << 1) + (child >> 12 & 1));
    out[5] = static_cast<unsigned char>(child >> 4);
    out[6] = static_cast<unsigned char>((child << 4) + flags);
}

}  // namespace tessavo::image

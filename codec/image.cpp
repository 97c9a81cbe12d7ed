#include "codec/image.h"

namespace tessavo::image {

Souradnice unpackLinks(const unsigned char b[7])
{
    Souradnice s;
    s.next = b[0] << 5 | b[1] >> 3;
    s.prev = (b[1] & 7) << 10 | b[2] << 2 | b[3] >> 6;
    s.parent = (b[3] & 0x3F) << 7 | b[4] >> 1;
    s.child = (b[4] & 1) << 12 | b[5] << 4 | b[6] >> 4;
    s.flags = b[6] & 0x0F;
    return s;
}

void packLinks(const Souradnice& s, unsigned char out[7])
{
    const unsigned next = static_cast<unsigned>(s.next);
    const unsigned prev = static_cast<unsigned>(s.prev);
    const unsigned parent = static_cast<unsigned>(s.parent);
    const unsigned child = static_cast<unsigned>(s.child);
    const unsigned flags = static_cast<unsigned>(s.flags);
    out[0] = static_cast<unsigned char>(next >> 5);
    out[1] = static_cast<unsigned char>((next << 3) + (prev >> 10 & 7));
    out[2] = static_cast<unsigned char>(prev >> 2);
    out[3] = static_cast<unsigned char>((prev << 6) + (parent >> 7 & 0x3F));
    out[4] = static_cast<unsigned char>((parent << 1) + (child >> 12 & 1));
    out[5] = static_cast<unsigned char>(child >> 4);
    out[6] = static_cast<unsigned char>((child << 4) + flags);
}

}  // namespace tessavo::image

bool RozkodujSouradnice(const field_t* page, Souradnice& links)
{
    if (page == nullptr || page->length < 8 || !page->data)
        return false;
    links = tessavo::image::unpackLinks(page->data.get() + 1);
    return true;
}

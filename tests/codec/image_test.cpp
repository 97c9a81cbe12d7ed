// Link packing of the database image: four 13-bit links and four flag bits in
// bytes 1 to 7, one 56-bit big-endian bit string.
#include "codec/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

namespace img = tessavo::image;

// The bit string written independently of the packing code: next in bits
// 55..43, prev 42..30, parent 29..17, child 16..4, flags 3..0.
std::array<unsigned char, 7> bitString(uint64_t next, uint64_t prev, uint64_t parent, uint64_t child, uint64_t flags)
{
    // The parameters are 64 bits wide, so a shift by 43 loses nothing. Values are not masked: a
    // link above 8191 would spill into its neighbour. Links 1, 2, 3, 4 with flags 1 give the bytes
    // 00 08 00 80 06 00 41.
    const uint64_t bits = next << 43 | prev << 30 | parent << 17 | child << 4 | flags;
    std::array<unsigned char, 7> bytes{};
    for (int i = 0; i < 7; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * (6 - i)));
    return bytes;
}

TEST(ImageLinks, PackAndUnpackMatchTheBitLayout)
{
    struct Case {
        int next, prev, parent, child, flags;
    };
    // 8191 with flags 15 sets all 56 bits, 0x1555 and 0x0AAA alternate them, and 4096 sets just
    // the top bit of a link, so a shift that is off by one shows up next to a zero field.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 0},          {8190, 8190, 8190, 8190, 0}, {8191, 8191, 8191, 8191, 15},
        {1, 2, 3, 4, 1},          {0x1555, 0x0AAA, 0x1555, 0x0AAA, 5}, {4096, 1, 8191, 0, 0},
        {8191, 0, 4095, 4096, 8}, {7, 1024, 127, 4095, 15},
    };
    for (const Case& c : cases) {
        Souradnice links;
        links.next = c.next;
        links.prev = c.prev;
        links.parent = c.parent;
        links.child = c.child;
        links.flags = c.flags;
        unsigned char packed[7];
        img::packLinks(links, packed);
        const auto expected = bitString(c.next, c.prev, c.parent, c.child, c.flags);
        EXPECT_EQ(std::vector<unsigned char>(packed, packed + 7), std::vector<unsigned char>(expected.begin(), expected.end()))
            << c.next << " " << c.prev << " " << c.parent << " " << c.child;
        // Unpacking starts from the independent bytes, not from `packed`, so the same mistake in
        // both directions cannot cancel out.
        const Souradnice back = img::unpackLinks(expected.data());
        EXPECT_EQ(back.next, c.next);
        EXPECT_EQ(back.prev, c.prev);
        EXPECT_EQ(back.parent, c.parent);
        EXPECT_EQ(back.child, c.child);
        EXPECT_EQ(back.flags, c.flags);
    }
}

TEST(ImageLinks, ErasedLinkBytesMeanNoLinks)
{
    unsigned char bytes[32];
    std::fill(std::begin(bytes), std::end(bytes), 0xFF);
    const field_t page(bytes, 32);
    Souradnice links;
    ASSERT_TRUE(RozkodujSouradnice(&page, links));
    EXPECT_EQ(links.next, img::kNoLink);
    EXPECT_EQ(links.prev, img::kNoLink);
    EXPECT_EQ(links.parent, img::kNoLink);
    EXPECT_EQ(links.child, img::kNoLink);
    EXPECT_EQ(links.flags, 15);
}

TEST(ImageLinks, APageShorterThanEightBytesHasNoReadableLinks)
{
    // One type byte and seven link bytes make eight the shortest readable length; at 7 the last
    // link byte is missing.
    const unsigned char bytes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    for (int length : {0, 1, 7}) {
        const field_t page(bytes, length);
        Souradnice links;
        // Values other than the defaults, to show that a failed read leaves the caller's links
        // alone.
        links.next = 5;
        links.child = 6;
        EXPECT_FALSE(RozkodujSouradnice(&page, links)) << length;
        EXPECT_EQ(links.next, 5);  // untouched
        EXPECT_EQ(links.child, 6);
    }
    const field_t eight(bytes, 8);
    Souradnice links;
    EXPECT_TRUE(RozkodujSouradnice(&eight, links));
    // Zero link bits mean page 0, a real page, and not the absence of a link.
    EXPECT_EQ(links.next, 0);
    EXPECT_FALSE(RozkodujSouradnice(nullptr, links));
}

}  // namespace

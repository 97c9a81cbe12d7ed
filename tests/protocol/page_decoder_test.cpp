// Page responses decoded into the page store.
#include "core/ftdi.h"
#include "protocol/reply_window.h"
#include "protocol_support.h"

#include <gtest/gtest.h>

#include <memory>

using protocol_test::Bytes;
using protocol_test::LogDir;

namespace {

// Content of a page response for `block`: every data byte tells its offset
// in the block, plus `seed`.
Bytes pageResponse(int block, unsigned char seed = 0, size_t dataBytes = 128)
{
    Bytes out{0x02, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block & 0xFF)};
    for (size_t i = 0; i < dataBytes; ++i)
        out.push_back(static_cast<unsigned char>(i + seed));
    return out;
}

// The content in a heap block of exactly its size, so that a read past the
// content is caught by the address sanitizer.
std::unique_ptr<unsigned char[]> exact(const Bytes& bytes)
{
    auto out = std::make_unique<unsigned char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), out.get());
    return out;
}

class PageDecoder : public ::testing::Test {
protected:
    void SetUp() override { f.EnableLog(logs.path().c_str()); }
    int save(const Bytes& c)
    {
        const auto bytes = exact(c);
        return f.save_one_pg_v16(static_cast<int>(c.size()), bytes.get());
    }
    LogDir logs;
    FTDI f;
};

TEST_F(PageDecoder, BlockFillsFourPages)
{
    tessavo::ReplyWindow window(f, tessavo::Awaited::Pages);
    EXPECT_EQ(save(pageResponse(5)), 2);
    EXPECT_EQ(f.lastPage.load(), 5);
    ASSERT_EQ(f.pages.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const auto found = f.pages.find(20 + i);
        ASSERT_NE(found, f.pages.end()) << "page " << 20 + i;
        ASSERT_EQ(found->second.length, 32);
        for (int b = 0; b < 32; ++b)
            EXPECT_EQ(found->second.data[b], 32 * i + b) << "page " << 20 + i << " byte " << b;
    }
    EXPECT_TRUE(logs.protocolTexts().empty());
}

TEST_F(PageDecoder, BlocksBeyondTheImageAreStoredAndLogged)
{
    tessavo::ReplyWindow window(f, tessavo::Awaited::Pages);
    save(pageResponse(2048));
    EXPECT_TRUE(logs.protocolTexts().empty()) << "2048 is the last block in range";
    save(pageResponse(2049));
    for (int page = 8192; page <= 8199; ++page)
        EXPECT_EQ(f.pages.count(page), 1u) << page;
    EXPECT_EQ(f.lastPage.load(), 2049);
    EXPECT_EQ(logs.protocolTexts(), std::vector<std::string>{"Page is out of range (2049)"});
}

TEST_F(PageDecoder, TheFirstCopyOfABlockStays)
{
    tessavo::ReplyWindow window(f, tessavo::Awaited::Pages);
    save(pageResponse(1, 0));
    save(pageResponse(1, 100));
    EXPECT_EQ(f.pages.size(), 4u);
    EXPECT_EQ(f.pages.at(4).data[0], 0);
    EXPECT_EQ(f.pages.at(7).data[31], 127);
}

// A block too short to hold 128 data bytes is dropped and reads as no answer,
// so that the download asks for it again; nothing past the content is read.
TEST_F(PageDecoder, ShortResponsesAreDroppedAsNoAnswer)
{
    tessavo::ReplyWindow window(f, tessavo::Awaited::Pages);
    f.lastPage.store(9);
    for (size_t data : {127u, 64u, 1u, 0u}) {
        EXPECT_EQ(save(pageResponse(3, 0, data)), 255) << data;
    }
    const Bytes tiny[] = {{0x02}, {0x02, 0x00}};
    for (const Bytes& c : tiny)
        EXPECT_EQ(save(c), 255);
    EXPECT_EQ(f.save_one_pg_v16(0, nullptr), 255);
    EXPECT_TRUE(f.pages.empty());
    EXPECT_EQ(f.lastPage.load(), 9);
    EXPECT_EQ(logs.count("Page response too short (130 bytes), dropped"), 1u);
}

TEST_F(PageDecoder, LongerResponsesStayInsideTheContent)
{
    tessavo::ReplyWindow window(f, tessavo::Awaited::Pages);
    EXPECT_EQ(save(pageResponse(0, 0, 131)), 2);  // three bytes more: still 32 per page
    EXPECT_EQ(f.pages.at(3).length, 32);
    EXPECT_EQ(save(pageResponse(1, 0, 132)), 2);  // 33 per page
    EXPECT_EQ(f.pages.at(7).length, 33);
    EXPECT_EQ(f.pages.at(7).data[32], 128);
}

// Without a page request waiting, a page response touches nothing: the page
// store may be in use by the download's decoder or by an upload.
TEST_F(PageDecoder, UnrequestedBlocksAreDropped)
{
    f.lastPage.store(9);
    EXPECT_EQ(save(pageResponse(5)), 2);
    EXPECT_TRUE(f.pages.empty());
    EXPECT_EQ(f.lastPage.load(), 9);
    {
        tessavo::ReplyWindow data(f, tessavo::Awaited::Data);
        save(pageResponse(6));
    }
    FTDI other;
    {
        tessavo::ReplyWindow window(other, tessavo::Awaited::Pages);
        save(pageResponse(7));
    }
    EXPECT_TRUE(f.pages.empty());
    EXPECT_EQ(logs.count("Page response 5 without a request, dropped"), 1u);
}

}  // namespace

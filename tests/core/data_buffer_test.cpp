// The data buffer: a download's zero-filled area reads as zeros everywhere,
// yet only the pages written become resident; bytes from new[] are held and
// handed back as they are.
#include "core/data_buffer.h"
#include "core/ftdi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// Residency is looked at on Linux, not under TSan, whose allocator need not
// leave calloc's pages untouched.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define DATA_BUFFER_TEST_RESIDENCY 1
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using tessavo::DataBuffer;

#if defined(DATA_BUFFER_TEST_RESIDENCY)
// Resident pages among those wholly inside [at, at + size).
size_t residentPages(const unsigned char* at, size_t size)
{
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + size) / page * page;
    std::vector<unsigned char> flags((end - first) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, flags.data()) != 0)
        return static_cast<size_t>(-1);
    size_t resident = 0;
    for (const unsigned char f : flags)
        resident += f & 1;
    return resident;
}
#endif

TEST(DataBuffer, ADownloadAreaIsResidentOnlyWhereFramesFillIt)
{
    DataBuffer buffer = DataBuffer::zeroed(kDataBufferCapacity);
    ASSERT_TRUE(buffer);
    unsigned char frame[3000];
    for (size_t i = 0; i < sizeof frame; ++i)
        frame[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memcpy(buffer.get(), frame, sizeof frame);
#if defined(DATA_BUFFER_TEST_RESIDENCY)
    // About 513 pages; the frame touches one or two, the allocator a few more.
    EXPECT_LT(residentPages(buffer.get(), kDataBufferCapacity), 16u);
#endif
    EXPECT_EQ(std::memcmp(buffer.get(), frame, sizeof frame), 0);
    for (size_t at = sizeof frame; at < static_cast<size_t>(kDataBufferCapacity); at += 4093)
        ASSERT_EQ(buffer[at], 0) << at;
    EXPECT_EQ(buffer[static_cast<size_t>(kDataBufferCapacity) - 1], 0);
}

TEST(DataBuffer, BytesFromNewAreHeldAsTheyAre)
{
    auto bytes = std::make_unique<unsigned char[]>(4);
    bytes[2] = 0x5A;
    unsigned char* raw = bytes.get();
    DataBuffer buffer = DataBuffer::zeroed(10);
    buffer = std::move(bytes);
    EXPECT_EQ(buffer.get(), raw);
    EXPECT_EQ(buffer[2], 0x5A);
    buffer.reset();
    EXPECT_FALSE(buffer);
    EXPECT_EQ(buffer.get(), nullptr);
}

}  // namespace

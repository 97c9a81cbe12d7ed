// The page protocol of the old mode: the database image moves in 128-byte
// blocks of four 32-byte pages between the instrument and the page store.
#include "core/ftdi.h"

#include "protocol/reply_window.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kPageSize = 32;
constexpr int kPagesPerBlock = 4;
// Response code, block number (2 bytes) and a full block.
constexpr int kPageResponseSize = 3 + kPagesPerBlock * kPageSize;
constexpr int kLastBlock = 2048;
constexpr int kNoAnswer = 255;

}  // namespace

bool FTDI::sendStartTransfer()
{
    static const unsigned char command[] = {0x02, 0x04};
    return exchange(command, sizeof command, 5000, true) == 0x04;
}

int FTDI::sendNextPage()
{
    static const unsigned char command[] = {0x02, 0x05};
    tessavo::ReplyWindow window(*this, tessavo::Awaited::Pages);
    return exchange(command, sizeof command, 5000, true);
}

// Asks for the last block again (after a time-out).
int FTDI::sendLastPage()
{
    static const unsigned char command[] = {0x02, 0x06};
    tessavo::ReplyWindow window(*this, tessavo::Awaited::Pages);
    return exchange(command, sizeof command, 5000, true);
}

bool FTDI::getOnePage(int block)
{
    const unsigned char command[] = {0x04, 0x02, static_cast<unsigned char>((block >> 8) & 0xFF),
                                     static_cast<unsigned char>(block & 0xFF)};
    tessavo::ReplyWindow window(*this, tessavo::Awaited::Pages);
    bool signalled = false;
    const int response = exchange(command, sizeof command, 5000, false, &signalled);
    return signalled && response == 0x02;
}

// Writes the block that starts at `page`. The block goes out even when some of
// its later pages are absent: they stay 0xFF.
int FTDI::sendOnePage(int page)
{
    lastPage.store(page);
    if (pages.find(page) == pages.end())
        return 3;

    unsigned char frame[4 + kPagesPerBlock * kPageSize];
    std::memset(frame, 0xFF, sizeof frame);
    const int block = page / kPagesPerBlock;
    frame[0] = 0x84;
    frame[1] = 0x03;
    frame[2] = static_cast<unsigned char>((block >> 8) & 0xFF);
    frame[3] = static_cast<unsigned char>(block & 0xFF);
    for (int i = 0; i < kPagesPerBlock; ++i) {
        const auto found = pages.find(page + i);
        if (found == pages.end()) {
            logf("page %i not found in MemBuff", page + i);
            break;
        }
        // A page shorter than 32 bytes leaves the rest of its quarter 0xFF.
        const field_t& field = found->second;
        const int count = field.data ? std::min(field.length, kPageSize) : 0;
        if (count > 0)
            std::memcpy(frame + 4 + i * kPageSize, field.data.get(), static_cast<size_t>(count));
    }
    return exchange(frame, sizeof frame, 5000, true);
}

bool FTDI::reinitKavlo()
{
    static const unsigned char command[] = {0x02, 0xA3};
    bool signalled = false;
    const int response = exchange(command, sizeof command, 5000, false, &signalled);
    return signalled && response == 0xA3;
}

// One block: code 0x02, block number (high byte first), 128 data bytes.
//
// A response that is too short to hold a full block is dropped and answered
// as "no answer", so that the download asks for the block again instead of
// leaving a hole in the image.
int FTDI::save_one_pg_v16(int n, const unsigned char* p)
{
    if (p == nullptr || n < kPageResponseSize) {
        logf("Page response too short (%i bytes), dropped", n);
        return kNoAnswer;
    }
    const int block = p[1] * 256 + p[2];
    const int quarter = (n - 3) / kPagesPerBlock;
    const bool stored = tessavo::storeIfAwaited(*this, tessavo::Awaited::Pages, [&] {
        lastPage.store(block);
        for (int i = 0; i < kPagesPerBlock; ++i)
            tessavo::insertPage(pages, kPagesPerBlock * block + i, p + 3 + kPageSize * i, quarter);
    });
    if (!stored) {
        logf("Page response %i without a request, dropped", block);
        return 0x02;
    }
    if (block > kLastBlock)
        logf("Page is out of range (%i)", block);
    return 0x02;
}

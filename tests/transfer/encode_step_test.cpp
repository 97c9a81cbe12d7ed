// The upload's encode step on two instances: an entry one instance's upload
// leaves unfinished continues in that instance's next upload only.
#include "codec/encoder.h"
#include "codec/import_check.h"
#include "core/ftdi.h"
#include "transfer/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Ends inside an Rp entry of its one equipment.
const Bytes kCut = {0x01, 0x02, 0x30, 0x41, 0x00, 0x03, 0x20, 0x42, 0x00, 0x04, 0x50, 0x43, 0x00, 0x5F, 0x81, 0x00, 0x00};
// A whole buffer: the same equipment, closed.
const Bytes kWhole = {0x01, 0x02, 0x30, 0x41, 0x00, 0x03, 0x20, 0x42, 0x00, 0x04,
                      0x50, 0x43, 0x00, 0x5F, 0x81, 0x00, 0x00, 0xF4, 0xF3, 0xF2, 0xF1};

// The instance's image of `bytes` as its upload's encode step makes it.
PageStore encodeOn(FTDI& f, const Bytes& bytes)
{
    EXPECT_GE(f.SetKavloData(bytes.data(), static_cast<int>(bytes.size())), 0);
    std::lock_guard<std::mutex> data(f.dataLock);
    EXPECT_TRUE(tessavo::transfer::encodeImport(f));
    return std::move(f.pages);
}

// What a fresh library writes for `bytes`: an encode from an empty accumulator.
PageStore freshImage(const Bytes& bytes)
{
    tessavo::codec::MeasurementAccumulator empty;
    encode_v16 encoder(false, bytes.data(), static_cast<int>(bytes.size()), "");
    encoder.useAccumulator(empty);
    PageStore pages;
    encoder.encodeData(pages);
    return pages;
}

bool sameImage(const PageStore& a, const PageStore& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [number, page] : a) {
        const auto found = b.find(number);
        if (found == b.end() || found->second.length != page.length ||
            !std::equal(page.data.get(), page.data.get() + page.length, found->second.data.get()))
            return false;
    }
    return true;
}

TEST(EncodeStep, AnUnfinishedEntryStaysWithItsInstance)
{
    tessavo::codec::resetMeasurementAccumulator();
    FTDI first(nullptr);
    FTDI second(nullptr);
    encodeOn(first, kCut);
    const int pending = first.measurementAccumulator.pending();
    ASSERT_GT(pending, 0);
    EXPECT_EQ(second.measurementAccumulator.pending(), 0);
    EXPECT_EQ(tessavo::codec::pendingMeasurementPositions(), 0);

    // The second instrument gets what a fresh library writes, and its
    // upload's import check starts from its own empty accumulator.
    const PageStore fresh = freshImage(kWhole);
    EXPECT_TRUE(sameImage(
        tessavo::codec::checkOldImport(kWhole.data(), kWhole.size(), false, "", second.measurementAccumulator).pages,
        fresh));
    EXPECT_TRUE(sameImage(encodeOn(second, kWhole), fresh));
    EXPECT_EQ(first.measurementAccumulator.pending(), pending);

    // The first instance's next upload still continues its entry, as its
    // check foresees (and the check leaves the entry pending).
    const tessavo::codec::ImportCheck check =
        tessavo::codec::checkOldImport(kWhole.data(), kWhole.size(), false, "", first.measurementAccumulator);
    ASSERT_FALSE(check.warnings.empty());
    EXPECT_NE(check.warnings.front().find("left unfinished by an earlier encode"), std::string::npos)
        << check.warnings.front();
    EXPECT_EQ(first.measurementAccumulator.pending(), pending);
    EXPECT_TRUE(sameImage(encodeOn(first, kWhole), check.pages));
    EXPECT_NE(first.measurementAccumulator.pending(), pending);

    // Resetting an instance's accumulator makes its next upload a fresh one.
    encodeOn(first, kCut);
    first.measurementAccumulator.reset();
    EXPECT_TRUE(sameImage(encodeOn(first, kWhole), fresh));
}

}  // namespace

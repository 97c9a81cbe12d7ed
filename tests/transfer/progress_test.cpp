// The progress value: formulas per direction and mode, bounds, never down.
#include "core/globals.h"

#include <gtest/gtest.h>

namespace {

struct ProgressCase {
    const char* what;
    // Rows fill these fields by position, so inserting or reordering one means editing every row
    // of the table.
    bool newLink, from, to, preparing;
    int lastPage, dbStatus, received, length;
    // 1 is the lowest value expected and 100 the highest, except for 1001, which stands outside
    // that range while an upload is being prepared.
    int expected;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, Formula)
{
    const ProgressCase& c = GetParam();
    // Each row needs its own instance: the value never falls, so after the 99 of block 2048 a
    // shared one could not show the 50 of the next row.
    FTDI f;
    f.newLink.store(c.newLink);
    f.fromTransfer.store(c.from);
    f.toTransfer.store(c.to);
    f.preparing.store(c.preparing);
    f.lastPage.store(c.lastPage);
    f.dbStatus.store(c.dbStatus);
    f.dataReceived.store(c.received);
    f.dataLength.store(c.length);
    // The rows have no name generator, so gtest labels them by index and this text identifies the
    // failing one.
    EXPECT_EQ(f.getTransferVal(), c.expected) << c.what;
}

// Fractions are dropped: 5021 of 10000 is 50.21 and must read 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    ::testing::Values(ProgressCase{"old download, block 1024", false, true, false, false, 1024, 100, 0, 0, 49},
                      ProgressCase{"old download, block 2048", false, true, false, false, 2048, 100, 0, 0, 99},
                      ProgressCase{"old upload, page 4096", false, false, true, false, 4096, 100, 0, 0, 50},
                      ProgressCase{"old, nothing yet", false, true, false, false, 0, 100, 0, 0, 1},
                      ProgressCase{"old, past the end", false, true, false, false, 9000, 100, 0, 0, 100},
                      ProgressCase{"new download", true, true, false, false, 0, 90, 35000, 0, 50},
                      ProgressCase{"new download, empty", true, true, false, false, 0, 100, 35000, 0, 1},
                      ProgressCase{"new download, more than expected", true, true, false, false, 0, 99, 9000, 0, 100},
                      ProgressCase{"new upload", true, false, true, false, 5021, 100, 0, 10000, 50},
                      ProgressCase{"new upload, preparing", true, false, true, true, 0, 100, 0, 10000, 1001},
                      ProgressCase{"new, idle", true, false, false, false, 500, 100, 0, 0, 1}));

TEST(Progress, NeverGoesDown)
{
    FTDI f;
    f.fromTransfer.store(true);
    f.lastPage.store(1024);
    EXPECT_EQ(f.getTransferVal(), 49);
    // Block 10 lies far below block 1024, yet the earlier 49 must hold, kept in maxProgress.
    f.lastPage.store(10);
    EXPECT_EQ(f.getTransferVal(), 49);
    f.maxProgress.store(0);  // a new transfer starts from the bottom
    // lastPage is still 10, so clearing maxProgress alone lets the low value through.
    EXPECT_EQ(f.getTransferVal(), 1);
}

}  // namespace

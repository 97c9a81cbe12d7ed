// Choosing the driver from one string; a driver that cannot serve is "no device".
#include "usb/driver.h"

#include <gtest/gtest.h>

namespace {

// One row of the table behind the first test: the string handed to selectDriver, and a fragment
// that must turn up in the explanation it writes to why.
struct SelectCase {
    const char* value;
    const char* problemContains;  // empty: any driver without a problem
};

class Select : public ::testing::TestWithParam<SelectCase> {};

// Even a bad choice must yield a driver object, so callers need no null check.
TEST_P(Select, UnusableDriversOfferNoDevice)
{
    std::string why;
    auto chosen = tessavo::selectDriver(GetParam().value, &why);
    ASSERT_NE(chosen, nullptr);
    EXPECT_NE(why.find(GetParam().problemContains), std::string::npos) << why;
    // 99 is a marker: a call that returned FT_OK without writing the count would leave it and fail
    // the next check.
    uint32_t count = 99;
    EXPECT_EQ(chosen->listDeviceCount(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    FT_HANDLE handle = nullptr;
    EXPECT_NE(chosen->open(0, &handle), FT_OK);
    uint32_t queued = 0;
    // A null handle must give an error, but not FT_IO_ERROR, so the two conditions stay
    // distinguishable.
    const FT_STATUS status = chosen->getQueueStatus(nullptr, &queued);
    EXPECT_NE(status, FT_OK);
    EXPECT_NE(status, FT_IO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Values, Select,
                         ::testing::Values(SelectCase{"d2xx:/nonexistent/libftd2xx.so", "not loaded"},
                                           SelectCase{"bogus", "unknown driver"},
                                           SelectCase{"tty:", "needs a path"}));

TEST(Select, ALibraryWithoutEveryFunctionIsDropped)
{
    std::string why;
    // The macro holds the path of a library that loads but lacks functions. Only the "lacks FT_"
    // prefix is matched, so the order of the lookups stays free.
    auto chosen = tessavo::selectDriver(std::string("d2xx:") + TESSAVO_PARTIAL_D2XX, &why);
    EXPECT_NE(why.find("lacks FT_"), std::string::npos) << why;
    uint32_t count = 99;
    EXPECT_EQ(chosen->listDeviceCount(&count), FT_OK);
    EXPECT_EQ(count, 0u);
}

TEST(Select, TheChosenDriverStaysAliveWhenReplaced)
{
    // The reference is taken before setDriver replaces the driver, so the call through it below
    // needs the old object to outlive its replacement.
    tessavo::Driver& first = tessavo::driver();
    tessavo::setDriver(tessavo::makeNoDeviceDriver());
    uint32_t count = 5;
    EXPECT_EQ(first.listDeviceCount(&count), FT_OK);  // still callable
    EXPECT_NE(&tessavo::driver(), &first);
}

}  // namespace

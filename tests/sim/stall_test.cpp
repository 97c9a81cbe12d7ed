// An instrument that stops making progress but still answers the repeat
// requests: the download ends as with a silent instrument, in both
// generations, on the emulator in-process and over a pseudo-terminal.
#include "session_support.h"

namespace tessavo::simtest {
namespace {

struct StallCase {
    Way way;
    bool newGeneration;
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << nameOf(c.way) << (c.newGeneration ? "_new" : "_old");
}

class Stall : public Session, public ::testing::WithParamInterface<StallCase> {};

// From the second request on the instrument ignores every request for the
// next block (frame), while it keeps answering the request to repeat the last
// one: six repeats in a row without progress end the download.
TEST_P(Stall, RepeatsWithoutProgressEndTheDownload)
{
    const StallCase& c = GetParam();
    attach(c.way, c.newGeneration ? "gen=new,chunk=40,fault=silence@0x25#2+" : "gen=old,fault=silence@0x05#2+");
    ASSERT_TRUE(identify(c.newGeneration));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), c.newGeneration ? "ERR: Resend DATA timeout" : "ERR: Get PAGE timeout");
    EXPECT_EQ(count(c.newGeneration ? 0x27 : 0x06), 6u);
    if (c.newGeneration) {
        EXPECT_EQ(codes().back(), 0x82);
        EXPECT_TRUE(instrumentInOldMode());
    }
}

// An answer lost now and then is made up by one repeat, and the download
// goes on to the end with the whole database.
TEST_P(Stall, OccasionalLostAnswersStillRecover)
{
    const StallCase& c = GetParam();
    attach(c.way, c.newGeneration ? "gen=new,chunk=40,fault=drop@0x25#3,fault=drop@0x25#9,fault=drop@0x25#10"
                                  : "gen=old,fault=drop@0x05#3,fault=drop@0x05#9,fault=drop@0x05#10");
    ASSERT_TRUE(identify(c.newGeneration));
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(sim::sampleImage(), "KAVLO", "041234"));
    EXPECT_EQ(count(c.newGeneration ? 0x27 : 0x06), 3u);
}

INSTANTIATE_TEST_SUITE_P(Ways, Stall,
                         ::testing::Values(StallCase{Way::InProcess, false}, StallCase{Way::InProcess, true},
                                           StallCase{Way::Pty, false}, StallCase{Way::Pty, true}),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.way)) + (info.param.newGeneration ? "_new" : "_old");
                         });

}  // namespace
}  // namespace tessavo::simtest

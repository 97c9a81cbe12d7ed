// A driver chosen by TESSAVO_DRIVER that offers no device: the first search
// for a device says why, once, in the log.
#include "link_fixture.h"

#include <cstdlib>

namespace {

// Before anything asks for the driver.
const bool chosen = setenv("TESSAVO_DRIVER", "tty:/nonexistent/port", 1) == 0;

TEST(DriverProblem, LoggedOnceByTheFirstSearch)
{
    ASSERT_TRUE(chosen);
    tessavo::setTimeScale(0.02);
    linktest::TempDir dir;
    FTDI instance;
    instance.EnableLog(dir.path().c_str());
    const size_t header = linktest::logLines(dir.path()).size();
    char name[32] = {};
    int length = 5;
    EXPECT_FALSE(instance.initUsbSerial(name, sizeof name, &length));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(instance.initUsbSerial(name, sizeof name, &length));
    std::vector<std::string> lines = linktest::logLines(dir.path());
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(header));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "serial port /nonexistent/port: No such file or directory");
}

}  // namespace

// The diagnostic log: where it goes, its backup rule, its line format.
#include "core/ftdi.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tests run the log through real files: the fixture gives each test its own empty folder, the
// test turns the log on through an FTDI instance or calls logMessage directly, and the lines on
// disk are then read back and compared. A successful EnableLog writes four banner lines, so the
// line counts below start from four, while logMessage adds just its own line. log() and bak() only
// build paths; neither creates a file.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tessavo-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an aborted run with the same process number would bring an old log or
        // backup along and change the line counts and the backup outcome.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A missing file reads as an empty string, so a log that was never written shows up as zero
    // lines, not as an error.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The newline is taken off but the space before it stays, so the expected texts below end in a
    // space.
    static std::vector<std::string> lines(const fs::path& path)
    {
        std::vector<std::string> out;
        std::istringstream in(read(path));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    fs::path log() const { return dir / "comunication.log"; }
    fs::path bak() const { return dir / "comunication.log.bak"; }

    fs::path dir;
};

const char* const kStars = "************************************************************";

TEST_F(LogDir, EnableInAnEmptyDirectoryWritesTheBanner)
{
    FTDI instance;
    instance.EnableLog(dir.string().c_str());
    EXPECT_TRUE(instance.logEnabled.load());
    EXPECT_FALSE(fs::exists(bak()));
    const auto got = lines(log());
    ASSERT_EQ(got.size(), 4u);
    // The prefix varies in length with the date (" 9:05:03-7.3.2011 : " has 20 characters, a
    // two-digit day or month adds one each), so the text is cut at the match's length.
    const std::regex prefix(R"(^[ 12][0-9]:[0-5][0-9]:[0-5][0-9]-[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{4} : )");
    const std::string texts[] = {" ", kStars, "Comunication log started OK ", kStars};
    for (size_t i = 0; i < 4; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got[i], m, prefix)) << got[i];
        EXPECT_EQ(got[i].substr(static_cast<size_t>(m.length())), texts[i] + " ");
    }
}

TEST_F(LogDir, AnExistingLogBecomesTheBackup)
{
    { std::ofstream(log()) << "old\n"; }
    FTDI instance;
    instance.EnableLog(dir.string().c_str());
    EXPECT_EQ(read(bak()), "old\n");
    // Four lines are the banner alone: the old content has left the log, not just been copied.
    EXPECT_EQ(lines(log()).size(), 4u);
}

TEST_F(LogDir, ABackupAlreadyPresentIsNotReplaced)
{
    { std::ofstream(log()) << "current\n"; }
    { std::ofstream(bak()) << "older\n"; }
    FTDI instance;
    instance.EnableLog(dir.string().c_str());
    EXPECT_EQ(read(bak()), "older\n");
    const auto got = lines(log());
    // One line kept plus four of the banner: with a backup in place the log is appended to.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "current");
}

TEST_F(LogDir, AMissingDirectoryTurnsTheLogOff)
{
    FTDI instance;
    instance.EnableLog(dir.string().c_str());
    ASSERT_TRUE(instance.logEnabled.load());
    const fs::path missing = dir / "nope";
    instance.EnableLog(missing.string().c_str());
    EXPECT_FALSE(instance.logEnabled.load());
    EXPECT_EQ(instance.logDirectory(), "");
    EXPECT_FALSE(fs::exists(missing));
    instance.log("not written");
    // Still the first banner: neither the failed EnableLog nor the line after it reached the
    // earlier folder.
    EXPECT_EQ(lines(log()).size(), 4u);
}

TEST_F(LogDir, LineFormatPadsTheHourAndEndsWithASpace)
{
    // The exact layout: a space-padded hour, zero-padded minute and second.
    char line[64];
    std::snprintf(line, sizeof line, "%2d:%02d:%02d-%d.%d.%d : %s \n", 9, 5, 3, 7, 3, 2011, "text");
    EXPECT_STREQ(line, " 9:05:03-7.3.2011 : text \n");
    tessavo::logMessage(true, dir.string(), "hello");
    tessavo::logMessage(false, dir.string(), "never");
    const auto got = lines(log());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(R"([ 12][0-9]:[0-5][0-9]:[0-5][0-9]-[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{4} : hello )")))
        << got[0];
}

TEST_F(LogDir, LongDirectoriesGetTheirLinesToo)
{
    // Lengths around the point where the path no longer fits the writer's
    // stack buffer, and one far beyond it.
    for (const size_t length : {size_t{493}, size_t{494}, size_t{495}, size_t{700}}) {
        SCOPED_TRACE(length);
        std::string path = dir.string();
        ASSERT_LT(path.size() + 2, length);
        while (path.size() < length) {
            // With 201 characters left, a part of 200 would leave nothing after the next slash;
            // 150 leaves 50, so the path ends exactly at the wanted length.
            const size_t left = length - path.size() - 1;  // after the next '/'
            // No component of a single character is left for the last step.
            const size_t part = left <= 200 ? left : (left - 200 < 2 ? 150 : 200);
            path += "/" + std::string(part, static_cast<char>('a' + path.size() % 26));
        }
        ASSERT_EQ(path.size(), length);
        fs::create_directories(path);
        tessavo::logMessage(true, path, "deep");
        // The slash and file name add 17 characters: with the zero byte, folders of 493, 494 and
        // 495 make paths of 511, 512 and 513 bytes.
        const auto got = lines(fs::path(path) / "comunication.log");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(got[0].size() - 8), " : deep ");
    }
}

TEST_F(LogDir, ThreadsKeepTheFlagTheyStartedWith)
{
    FTDI instance;
    const bool flagAtStart = instance.logEnabled.load();  // off
    instance.EnableLog(dir.string().c_str());
    std::thread worker([&] {
        // The flag handed over decides, although the instance's log is on by now; log() goes by
        // the instance's current state.
        instance.logWith(flagAtStart, "thread line");
        instance.log("instance line");
    });
    worker.join();
    const std::string text = read(log());
    EXPECT_EQ(text.find("thread line"), std::string::npos);
    EXPECT_NE(text.find("instance line"), std::string::npos);
}

TEST_F(LogDir, AnUnwritableLogLosesTheLineSilently)
{
    tessavo::logMessage(true, (dir / "missing" / "deeper").string(), "lost");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A log whose file cannot be opened is not tried again on every line: the
// lines are dropped (still echoed) until the log is turned on again, which
// looks at the folder afresh, or until the gate's interval has passed.
std::vector<std::string> echoed;
void echoLine(const char* line)
{
    // Stored as a string of its own, so the text outlives the call.
    echoed.emplace_back(line);
}

TEST_F(LogDir, AnUnwritableLogIsTriedAgainOnlyAfterEnableLogOrAnInterval)
{
    FTDI instance;
    instance.EnableLog(dir.string().c_str());
    ASSERT_EQ(lines(log()).size(), 4u);
    const fs::path away = dir.string() + "-away";
    fs::remove_all(away);
    // The log moves away with its folder, so the next line has nowhere to go and its failure stops
    // further tries.
    fs::rename(dir, away);
    instance.log("lost: no folder");
    // The folder is back before the next lines, so a new try would succeed; that no file appears
    // shows that none was made.
    fs::create_directories(dir);
    echoed.clear();
    tessavo::setLogEcho(echoLine);
    instance.log("dropped without a try");
    instance.logf("dropped %s", "too");
    // Taken off before the checks, since a failing ASSERT leaves the test at once and the echo
    // would stay on for later tests.
    tessavo::setLogEcho(nullptr);
    EXPECT_FALSE(fs::exists(log()));
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_NE(echoed[0].find("dropped without a try"), std::string::npos);

    instance.EnableLog(dir.string().c_str());
    instance.log("written again");
    const auto got = lines(log());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[4].find("written again"), std::string::npos);
    // This folder lies beside the fixture's, out of TearDown's reach.
    fs::remove_all(away);

    // The interval: a folder that comes back gets the lines after it.
    tessavo::LogGate gate(std::chrono::milliseconds(30));
    const fs::path later = dir / "later";
    tessavo::logMessage(true, later.string(), "lost", &gate);
    EXPECT_FALSE(gate.open());
    fs::create_directories(later);
    tessavo::logMessage(true, later.string(), "dropped", &gate);
    EXPECT_FALSE(fs::exists(later / "comunication.log"));
    // Twice the gate's 30 ms, so the next line is tried again, and its success opens the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tessavo::logMessage(true, later.string(), "written", &gate);
    EXPECT_TRUE(gate.open());
    const auto kept = lines(later / "comunication.log");
    // Only the line after the wait is there: those lost or dropped are not kept for later.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find("written"), std::string::npos);
}

}  // namespace

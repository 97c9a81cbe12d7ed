// `tessavo download` and `tessavo upload` against a new-generation
// instrument: the tool exits as soon as the end text is in, and the
// instrument has all the same received the switch back and is in the old
// mode, however the transfer ended. Against the emulator inside the tool
// (its trace tells) and over a pseudo-terminal (the instrument is asked).
#include "session_support.h"

#include "codec/image_files.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tessavo::simtest {
namespace {

enum class End { Ok, UserAbort, InstrumentAbort, RetriesExhausted };

struct ExitCase {
    bool upload;
    End end;
    Way way;
};

// The end text the tool prints for each end.
std::string endText(const ExitCase& c)
{
    switch (c.end) {
    case End::Ok:
        return "OK";
    case End::UserAbort:
        return c.upload ? "OK - Transfer ABORT requested" : "OK - Transfer ABORT requested.";
    case End::InstrumentAbort:
        return c.upload ? "Error from KAVLO!" : "OK - Transfer ABORTED";
    case End::RetriesExhausted:
        return c.upload ? "ERR: Write DATA timeout" : "ERR: Resend DATA timeout";
    }
    return "";
}

std::string nameOf(const ExitCase& c)
{
    static const char* ends[] = {"ok", "user_abort", "instrument_abort", "retries_exhausted"};
    return std::string(c.upload ? "upload_" : "download_") + ends[static_cast<int>(c.end)] + "_" +
           tessavo::simtest::nameOf(c.way);
}

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

// The emulator's options for each end.
std::string optionsFor(const ExitCase& c)
{
    std::string o = c.upload ? "gen=new,prepare=500,packet=30" : "gen=new,chunk=20";
    switch (c.end) {
    case End::Ok:
        break;
    case End::UserAbort:
        o += ",delay=200";  // slow enough for the interrupt to come in the middle
        break;
    case End::InstrumentAbort:
        o += c.upload ? ",fault=error@0x2C#3" : ",fault=error@0x25#5";
        break;
    case End::RetriesExhausted:
        o += c.upload ? ",fault=silence@0x2C#3+" : ",fault=silence@0x25#5+,fault=silence@0x27";
        break;
    }
    return o;
}

class ToolExit : public Session, public ::testing::WithParamInterface<ExitCase> {
protected:
    ToolExit() : Session(0.02) {}

    // Starts the tool with `args`; its clock runs at the test's scale, its
    // standard output goes to `stdout_`.
    pid_t spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        std::string tool = TESSAVO_TOOL;
        argv.push_back(tool.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string scale = std::to_string(testScale(0.02));
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TESSAVO_TIME_SCALE", scale.c_str(), 1);
            unsetenv("TESSAVO_DRIVER");
            // Nothing remembered from, or for, the user's own sessions.
            setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
            const int out = ::open(stdout_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(out, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for the tool to end; its exit status, or -1.
    static int waitExit(pid_t pid)
    {
        int status = 0;
        for (int i = 0; i < 120000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not end";
        return -1;
    }

    TempFile trace_{"tool.trace"};
    TempFile import_{"import.bin"};
    TempFile output_{"download.bin"};
    TempFile stdout_{"stdout.txt"};
    TempFile cache_{"cache"};  // a folder the tool's identification cache would go into
};

// The trace's frame lines, in order: direction, bytes, note.
struct TraceLine {
    std::string direction;
    std::string bytes;
    std::string note;
};

std::vector<TraceLine> readTrace(const std::string& path)
{
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string stamp;
        TraceLine t;
        words >> stamp >> t.direction;
        const size_t open = line.find("  (");
        const size_t start = line.find(t.direction) + t.direction.size();
        t.bytes = line.substr(start, open == std::string::npos ? std::string::npos : open - start);
        if (open != std::string::npos)
            t.note = line.substr(open + 3, line.size() - open - 4);
        lines.push_back(t);
    }
    return lines;
}

TEST_P(ToolExit, TheInstrumentIsBackInTheOldModeWhenTheToolHasEnded)
{
    const ExitCase& c = GetParam();
    const Bytes database = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    ASSERT_TRUE(codec::writeBinaryFile(import_.path(), database.data(), database.size(), nullptr));

    std::string driver;
    if (c.way == Way::Pty) {
        attach(Way::Pty, optionsFor(c), false);
        driver = "tty:" + ptyPath();
    } else {
        driver = "sim:" + optionsFor(c) + ",trace=" + trace_.path();
    }
    std::vector<std::string> args = {"--driver", driver};
    // The sample would lose entries in an old-mode encode and the tool refuses
    // such a buffer; the closing switch is what counts here.
    if (c.upload)
        args.insert(args.end(), {"upload", "--force", import_.path()});
    else
        args.insert(args.end(), {"download", "-o", output_.path()});
    const pid_t tool = spawn(args);
    ASSERT_GT(tool, 0);

    if (c.end == End::UserAbort) {
        // Interrupted once a few data frames have gone by, as a person would.
        const std::string data = c.upload ? " 2c " : " 00 02 25 ";
        ASSERT_TRUE(waitUntil([&] {
            if (c.way == Way::Pty)
                return count(c.upload ? 0x2C : 0x25) >= 3;
            int n = 0;
            for (const TraceLine& t : readTrace(trace_.path()))
                n += t.direction == "in" && (" " + t.bytes + " ").find(data) != std::string::npos ? 1 : 0;
            return n >= 3;
        }));
        kill(tool, SIGINT);
    }
    const int status = waitExit(tool);
    if (c.end == End::Ok) {
        EXPECT_EQ(status, 0);
    }
    std::ifstream printed(stdout_.path());
    std::string last;
    for (std::string line; std::getline(printed, line);)
        last = line;
    EXPECT_EQ(last, endText(c)) << "the transfer ended another way than this case is about";

    if (c.way == Way::Pty) {
        EXPECT_EQ(codes().back(), 0x82) << "the last command the instrument received";
        EXPECT_TRUE(instrumentInOldMode());
        // And it answers the old identification at the old framing.
        ASSERT_TRUE(open());
        EXPECT_EQ(sendLink(), 1);
    } else {
        const std::vector<TraceLine> lines = readTrace(trace_.path());
        size_t newMode = 0;
        size_t backOld = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].direction == "out" && lines[i].note == "new mode")
                newMode = i + 1;
            if (lines[i].direction == "out" && lines[i].note == "old mode")
                backOld = i + 1;
        }
        ASSERT_GT(newMode, 0u) << "the transfer reached the new mode";
        EXPECT_GT(backOld, newMode) << "the switch back was received and answered after the last switch to the new mode";
    }
}

std::vector<ExitCase> allCases()
{
    std::vector<ExitCase> cases;
    for (const Way way : {Way::InProcess, Way::Pty})
        for (const bool upload : {false, true})
            for (const End end : {End::Ok, End::UserAbort, End::InstrumentAbort, End::RetriesExhausted})
                cases.push_back({upload, end, way});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, ToolExit, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
}  // namespace tessavo::simtest

// The tool remembers old-generation instruments so that only the first
// session waits for the new identification they never answer: what the
// emulator received shows whether the new identification was asked. A
// remembered instrument that is new after all, and a cache file that is
// damaged, cost only that wait, never the data.
#include "tool_support.h"

#include <ctime>

namespace tessavo::tooltest {
namespace {

// The new identification as an instrument in the old mode receives it.
constexpr const char* kNewLinkRequest = "in  02 21 dd";

class IdentificationCache : public FolderTest {
protected:
    void SetUp() override
    {
        writeFile(dir / "clean.imp", cleanImport());
        fs::create_directories(cacheHome());
    }

    fs::path cacheHome() const { return dir.path() / "cache"; }
    fs::path cacheFile() const { return cacheHome() / "tessavo" / "old-instruments"; }

    // The tool with the emulator's `options`, traced; `asked` tells whether
    // the new identification reached the instrument.
    Result tool(std::vector<std::string> args, const std::string& options, bool* asked = nullptr)
    {
        const std::string trace = (dir / "trace.txt");
        fs::remove(trace);
        args.push_back("--driver");
        args.push_back("sim:" + options + ",trace=" + trace);
        const Result r = run(args, {{"XDG_CACHE_HOME", cacheHome().string()}}, dir.path().string());
        const Bytes traced = readFile(trace);
        if (asked != nullptr)
            *asked = contains(std::string(traced.begin(), traced.end()), kNewLinkRequest);
        return r;
    }

    std::string cacheText() const
    {
        const Bytes text = readFile(cacheFile());
        return std::string(text.begin(), text.end());
    }
};

TEST_F(IdentificationCache, OnlyTheFirstSessionWithAnOldInstrumentWaits)
{
    bool asked = false;
    Result r = tool({"identify"}, "gen=old", &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "old (page protocol)")) << r;
    EXPECT_TRUE(asked) << r;

    r = tool({"identify"}, "gen=old", &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "old (page protocol)")) << r;
    EXPECT_TRUE(contains(r.out, "serial:          041234")) << r;
    EXPECT_FALSE(asked) << r;

    r = tool({"download", "-o", "db.bin"}, "gen=old", &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(asked) << r;
    EXPECT_EQ(readFile(dir / "db.bin"), sampleExport());

    // An upload writes: it identifies fully, and the entry stays.
    r = tool({"upload", "clean.imp", "--verify"}, "gen=old", &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(asked) << r;
    EXPECT_TRUE(contains(r.err, "verified:")) << r;
    r = tool({"identify"}, "gen=old", &asked);
    EXPECT_FALSE(asked) << r;

    // --no-cache asks again; another serial or version is another instrument.
    for (const auto& [args, options] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--no-cache", "identify"}, "gen=old"},
             {{"identify"}, "gen=old,serial=777"},
             {{"identify"}, "gen=old,version=1.7"},
             {{"identify"}, "gen=old,name=OTHER"},
         }) {
        SCOPED_TRACE(options + (args.size() > 1 ? " --no-cache" : ""));
        r = tool(args, options, &asked);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(asked) << r;
    }
}

// An instrument remembered as old that is new (same name, version and
// serial) speaks the page protocol too: it is served in the old mode, the
// data whole. --no-cache finds it new, and the tool forgets the entry.
TEST_F(IdentificationCache, AnInstrumentWronglyRememberedAsOldIsServedCorrectly)
{
    bool asked = false;
    ASSERT_EQ(tool({"identify"}, "gen=old,version=2.0").status, 0);

    // The default preparation time (see OneLostAnswerIsNotSilence).
    const std::string newOne = "gen=new,version=2.0";
    Result r = tool({"identify"}, newOne, &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "old (page protocol)")) << r;
    EXPECT_FALSE(asked) << r;

    r = tool({"download", "-o", "db.bin"}, newOne);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OK\n") << r;
    EXPECT_EQ(readFile(dir / "db.bin"), sampleExport());

    r = tool({"--no-cache", "download", "-o", "new.bin"}, newOne, &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(asked) << r;
    EXPECT_EQ(readFile(dir / "new.bin"), sampleExport());

    r = tool({"identify"}, newOne, &asked);
    EXPECT_TRUE(contains(r.out, "new (database protocol)")) << r;
    EXPECT_TRUE(asked) << r;

    // An upload identifies fully: the entry does not choose the old mode's
    // encoder for a new instrument, and is forgotten.
    ASSERT_EQ(tool({"identify"}, "gen=old,version=2.0").status, 0);
    r = tool({"upload", "clean.imp", "--verify"}, newOne, &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(asked) << r;
    EXPECT_TRUE(contains(r.err, "verified: " + std::to_string(cleanImport().size()) + " bytes")) << r;
    r = tool({"identify"}, newOne, &asked);
    EXPECT_TRUE(contains(r.out, "new (database protocol)")) << r;
}

// One lost answer to the new identification is asked about again: the
// instrument is found new, and nothing is remembered. (Remembered as old,
// a new instrument's upload would be refused, or encoded by the old mode's
// encoder with --force.)
TEST_F(IdentificationCache, OneLostAnswerIsNotSilence)
{
    // The instrument's default preparation time: a short one lets its
    // "ready" overtake the "preparing" answer on a busy machine.
    for (const char* command : {"identify", "upload"}) {
        SCOPED_TRACE(command);
        fs::remove_all(cacheFile());
        bool asked = false;
        std::vector<std::string> args = {command};
        if (std::string(command) == "upload")
            args = {"upload", "clean.imp", "--verify"};
        Result r = tool(args, "gen=new,fault=silence@0x21#1", &asked);
        EXPECT_EQ(r.status, 0) << r;
        if (std::string(command) == "identify")
            EXPECT_TRUE(contains(r.out, "new (database protocol)")) << r;
        else
            EXPECT_TRUE(contains(r.err, "verified: " + std::to_string(cleanImport().size()) + " bytes")) << r;
        EXPECT_FALSE(contains(cacheText(), "=041234")) << cacheText();

        r = tool({"upload", "clean.imp", "--verify"}, "gen=new", &asked);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(contains(r.err, "verified: " + std::to_string(cleanImport().size()) + " bytes")) << r;
    }
    // Two lost answers in a row are taken for an old instrument's silence
    // (served correctly in the old mode); the upload asks all the same.
    bool asked = false;
    Result r = tool({"identify"}, "gen=new,fault=silence@0x21#1*2", &asked);
    EXPECT_TRUE(contains(r.out, "old (page protocol)")) << r;
    EXPECT_TRUE(contains(cacheText(), "=041234")) << cacheText();
    r = tool({"upload", "clean.imp", "--verify"}, "gen=new", &asked);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(asked) << r;
    EXPECT_FALSE(contains(cacheText(), "=041234")) << cacheText();
}

// The temporary file is made afresh: a link planted where it goes (under
// the name it has now or the one it had, with the tool's process id) is
// replaced, never written through.
TEST_F(IdentificationCache, TheTemporaryFileNeverFollowsALink)
{
    const std::string victim = dir / "victim.txt";
    writeText(victim, "the user's own\n");
    const fs::path folder = cacheFile().parent_path();
    fs::create_directories(folder);
    Launch l;
    l.args = {"identify", "--driver", "sim:gen=old"};
    l.env = {{"XDG_CACHE_HOME", cacheHome().string()}};
    l.dir = dir.path().string();
    l.inChild = [&] {
        const std::string pid = std::to_string(::getpid());
        for (const std::string& name : std::vector<std::string>{"old-instruments.tmp", "old-instruments.tmp-" + pid + "-0"}) {
            std::error_code ec;
            fs::create_symlink(victim, folder / name, ec);
        }
    };
    const Result r = run(l);
    EXPECT_EQ(r.status, 0) << r;
    const Bytes left = readFile(victim);
    EXPECT_EQ(std::string(left.begin(), left.end()), "the user's own\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cacheFile())));
    EXPECT_TRUE(contains(cacheText(), "=041234")) << cacheText();
}

// Tools that run at once each keep what they learned.
TEST_F(IdentificationCache, ToolsRunningAtOnceKeepEveryEntry)
{
    constexpr int kTools = 20;
    std::vector<pid_t> tools;
    for (int i = 0; i < kTools; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("TESSAVO_TIME_SCALE", "0.05", 1);
            ::setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
            ::unsetenv("TESSAVO_DRIVER");
            std::string tool = TESSAVO_TOOL;
            std::string command = "identify";
            std::string driver = "--driver=sim:gen=old,serial=" + std::to_string(500000 + i);
            char* argv[] = {tool.data(), driver.data(), command.data(), nullptr};
            ::execv(tool.c_str(), argv);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        tools.push_back(pid);
    }
    for (const pid_t pid : tools) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string text = cacheText();
    int kept = 0;
    for (int i = 0; i < kTools; ++i)
        kept += contains(text, "=" + std::to_string(500000 + i) + "\n") ? 1 : 0;
    EXPECT_EQ(kept, kTools) << text;
    // Only the file and its lock remain.
    for (const auto& entry : fs::directory_iterator(cacheFile().parent_path()))
        EXPECT_TRUE(entry.path().filename() == "old-instruments" || entry.path().filename() == "old-instruments.lock")
            << entry.path();
}

// Whatever the file holds, the identification is whole: an entry that cannot
// be trusted costs the wait, and the file is written anew.
TEST_F(IdentificationCache, ADamagedFileCostsOnlyTheWait)
{
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string header = "tessavo old instruments 2\n";
    const std::string key = " =KAVLO =V1.6 =041234";
    std::string oversized = header;
    while (oversized.size() <= 70000)
        oversized += now + key + "\n";
    struct Damage {
        const char* name;
        std::string content;
    };
    const std::vector<Damage> damages = {
        {"empty", ""},
        {"text of another program", "KAVLO V1.6 041234\n"},
        {"binary", std::string("\0\xff\x01tessavo\n\x80\x81", 13)},
        {"no header", now + key + "\n"},
        {"another header", "tessavo old instruments 3\n" + now + key + "\n"},
        // Learned from one silence, which may have been one lost answer.
        {"the first version", "tessavo old instruments 1\n" + now + key + "\n"},
        {"bad escape", header + now + " =KAVLO =V1.6 =04%G234\n"},
        {"escape cut short", header + now + " =KAVLO =V1.6 =041234%3\n"},
        {"field without its mark", header + now + " KAVLO =V1.6 =041234\n"},
        {"missing field", header + now + " =KAVLO =V1.6\n"},
        {"extra field", header + now + key + " =more\n"},
        {"time not a number", header + "yesterday" + key + "\n"},
        {"time far ahead", header + "99999999999" + key + "\n"},
        {"expired", header + "1000" + key + "\n"},
        {"over-long field", header + now + " =KAVLO =V1.6 =" + std::string(300, '4') + "\n"},
        {"too large", oversized},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        fs::create_directories(cacheFile().parent_path());
        writeText(cacheFile(), d.content);
        bool asked = false;
        Result r = tool({"identify"}, "gen=old", &asked);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(contains(r.out, "old (page protocol)")) << r;
        EXPECT_TRUE(asked) << r;
        // Written anew: the next session is spared the wait.
        EXPECT_LT(fs::file_size(cacheFile()), 4096u);
        r = tool({"identify"}, "gen=old", &asked);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_FALSE(asked) << r;
    }

    // A folder where the file belongs: nothing can be remembered, the tool works.
    fs::remove_all(cacheFile());
    fs::create_directories(cacheFile());
    for (int session = 0; session < 2; ++session) {
        bool asked = false;
        const Result r = tool({"identify"}, "gen=old", &asked);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(asked) << r;
    }
    EXPECT_TRUE(fs::is_directory(cacheFile()));
    // No temporary file is left beside it (the lock stays).
    for (const auto& entry : fs::directory_iterator(cacheFile().parent_path()))
        EXPECT_TRUE(entry.path().filename() == "old-instruments" || entry.path().filename() == "old-instruments.lock")
            << entry.path();
}

// Many instruments: the newest are kept, the file stays small, and what the
// tool learns last is among them.
TEST_F(IdentificationCache, TheFileKeepsTheNewestEntries)
{
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string many = "tessavo old instruments 2\n";
    for (int i = 0; i < 500; ++i)
        many += now + " =KAVLO =V1.6 =" + std::to_string(100000 + i) + "\n";
    fs::create_directories(cacheFile().parent_path());
    writeText(cacheFile(), many);

    bool asked = false;
    ASSERT_EQ(tool({"identify"}, "gen=old,serial=100499", &asked).status, 0);
    EXPECT_FALSE(asked);
    ASSERT_EQ(tool({"identify"}, "gen=old", &asked).status, 0);
    EXPECT_TRUE(asked);

    const std::string text = cacheText();
    EXPECT_LT(text.size(), 8192u);
    EXPECT_TRUE(contains(text, "=041234\n"));
    EXPECT_TRUE(contains(text, "=100499\n"));
    EXPECT_FALSE(contains(text, "=100000\n"));
    ASSERT_EQ(tool({"identify"}, "gen=old", &asked).status, 0);
    EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace tessavo::tooltest

// identify, download and upload against the emulator: exit codes and files
// that say how the transfer ended, the progress a person reads, the check of
// an upload before it is sent and after, and an instrument left in the new
// mode brought back.
#include "tool_support.h"

#include "codec/image_files.h"
#include "core/clock.h"

#include <sys/file.h>
#include "tests/codec/generated_database.h"
#include "tests/sim/pty_server.h"

namespace tessavo::tooltest {
namespace {

// The clean buffer with the Rp entry of "Mixér" recoded as a second
// insulation entry (code 0x84) whose low limit is `low`; the first one's is 1.
Bytes twoInsulationLimits(float low)
{
    Bytes bytes = cleanImport();
    const codec::BufferTree tree = codec::readBuffer(bytes.data(), bytes.size());
    const codec::BufferNode& mixer = tree.customers.at(0).children.at(0).children.at(0);
    for (const codec::BufferEntry& e : mixer.entries) {
        if (e.code == 0x81) {
            bytes[e.offset + 1] = 0x84;
            // Tag, code, value, format and "OHM" with its 0, then the low limit.
            std::memcpy(&bytes[e.offset + 11], &low, sizeof low);
        }
    }
    return bytes;
}

class Transfers : public FolderTest {
protected:
    void SetUp() override
    {
        writeFile(dir / "clean.imp", cleanImport());
        writeFile(dir / "lossy.imp", lossyImport());
        writeText(dir / "text.bin", "not an import buffer at all\n");
        writeFile(dir / "sample.bin", sampleExport());
        writeText(dir / "empty.bin", "");
        writeFile(dir / "no-customer.imp", {0x01, 0xF1, 0x07, 0xF7});
        writeFile(dir / "open.imp", {0x01, 0x02, 0x30, 'A', 0x00, 0xF1});
        writeFile(dir / "stray.imp", {0x42, 0x01, 0xF1});
        Bytes noise(3000);
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<unsigned char>((i * 7919 + 13) >> 3);
        writeFile(dir / "random.bin", noise);
        ASSERT_TRUE(codec::writeImageFile(dir / "small.pages", smallImage(), nullptr));
        ASSERT_TRUE(codec::writeImageFile(dir / "faulty.pages", faultyImage(), nullptr));
        // Mixér's Rp entry turned into a second insulation entry: the image
        // holds one insulation limit, which fits two equal ones but not two
        // different ones.
        writeFile(dir / "same-limits.imp", twoInsulationLimits(1.0f));
        writeFile(dir / "two-limits.imp", twoInsulationLimits(2.0f));
        before = dir.files();
    }

    Result tool(const std::vector<std::string>& args, const Env& env = {})
    {
        return run(args, env, dir.path().string());
    }
};

constexpr uintmax_t kAnySize = ~uintmax_t{0};

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;                          // standard output, exactly
    std::vector<std::string> err;             // in standard error
    std::map<std::string, uintmax_t> files;   // what is left, by size
};

TEST_F(Transfers, ExitStatusAndFilesFollowTheEndText)
{
    const size_t exported = sampleExport().size();
    const std::vector<Case> cases = {
        {"new mode, OK", {"download", "-o", "db.bin", "--driver", "sim"}, 0, "OK\n", {"bytes written to db.bin"},
         {{"db.bin", exported}}},
        {"old mode, OK", {"--driver", "sim:gen=old", "download", "-o", "db.bin"}, 0, "OK\n", {}, {{"db.bin", exported}}},
        {"empty database: an empty file", {"download", "-o", "db.bin", "--driver", "sim:image=none"}, 0,
         "OK - Empty DB\n", {"database is empty", "0 bytes", "download 100%: 0 bytes in"}, {{"db.bin", 0}}},
        {"aborted by the instrument", {"download", "-o", "db.bin", "--driver", "sim:fault=error@0x25#3,chunk=100"}, 1,
         "OK - Transfer ABORTED\n", {}, {}},
        {"the instrument goes quiet", {"download", "-o", "db.bin", "--driver", "sim:gen=old,fault=silence@#6+"},
         1, "ERR: Get PAGE timeout\n", {}, {}},
        {"the instrument goes quiet in the new mode", {"download", "-o", "db.bin", "--driver",
                                                        "sim:fault=silence@0x25#2+,fault=silence@0x27"},
         1, "ERR: Resend DATA timeout\n", {}, {}},
        {"unwritable -o fails before the instrument is touched",
         {"download", "-o", "no/such/folder/db.bin", "--driver", "sim:trace=trace.txt"}, 1, "", {"cannot create"}, {}},
        {"-o a directory", {"download", "-o", ".", "--driver", "sim:trace=trace.txt"}, 1, "", {"is a directory"}, {}},
        {"no instrument", {"download", "-o", "db.bin", "--driver", "d2xx:./missing-d2xx.so"}, 1, "",
         {"no instrument found: missing-d2xx.so could not be loaded", "tessavo doctor", "--driver sim"}, {}},
        {"decoder faults: what the library handed out, exit 3",
         {"download", "-o", "db.bin", "--driver", "sim:gen=old,image=faulty.pages"}, 3, "ERR: Conversion v1.6 error.\n",
         {"warning: the decoder reported faults in the instrument's database image; db.bin holds what it could read "
          "(2908 bytes: 3 customers, 30 equipment)"},
         {{"db.bin", exported}}},
        {"decoder faults with --image: the image is kept too",
         {"download", "-o", "db.bin", "--image", "kept.pages", "--driver", "sim:gen=old,image=faulty.pages"}, 3,
         "ERR: Conversion v1.6 error.\n", {"database image (116 pages) written to kept.pages", "holds what it could read"},
         {{"db.bin", exported}, {"kept.pages", kAnySize}}},
        {"an empty old-generation instrument: the closed sections, exit 3",
         {"download", "-o", "db.bin", "--driver", "sim:gen=old,image=none"}, 3, "ERR: Conversion v1.6 error.\n",
         {"(21 bytes: 0 customers, 0 equipment)"}, {{"db.bin", 21}}},
        {"--image, dense, on a clean download", {"download", "-o", "db.bin", "--image", "kept.img", "--driver", "sim:gen=old"},
         0, "OK\n", {"database image (116 pages) written to kept.img"}, {{"db.bin", exported}, {"kept.img", kAnySize}}},
        {"--image: no image when the image did not arrive whole",
         {"download", "-o", "db.bin", "--image", "kept.pages", "--driver", "sim:gen=old,fault=silence@#6+"}, 1,
         "ERR: Get PAGE timeout\n", {}, {}},
        {"--image in the new generation: a note, the data all the same",
         {"download", "-o", "db.bin", "--image", "kept.pages", "--driver", "sim"}, 0, "OK\n",
         {"note: --image: a new-generation instrument sends its database as a stream, not as an image; kept.pages is "
          "not written"},
         {{"db.bin", exported}}},
        {"--image -", {"download", "-o", "db.bin", "--image", "-", "--driver", "sim:gen=old"}, 2, "",
         {"--image: the image goes to a file"}, {}},
        {"--image the same file as -o", {"download", "-o", "db.bin", "--image", "db.bin", "--driver", "sim:gen=old"}, 2,
         "", {"files of their own"}, {}},
        {"upload, old mode", {"upload", "clean.imp", "--driver", "sim:gen=old"}, 0, "OK\n", {}, {}},
        {"upload, new mode", {"upload", "clean.imp", "--driver", "sim:prepare=20"}, 0, "OK\n", {}, {}},
        {"upload refused, the instrument untouched", {"upload", "lossy.imp", "--driver", "sim:gen=old,trace=trace.txt"}, 1,
         "", {"warning: 1 check entry is in a non-zero state", "ZK of the equipment", "upload refused", "--force"},
         {{"trace.txt", 0}}},
        {"--force uploads it", {"upload", "lossy.imp", "--force", "--driver", "sim:gen=old"}, 0, "OK\n",
         {"warning: 1 check entry", "--force: uploading all the same"}, {}},
        {"old mode has nothing to encode in it", {"upload", "text.bin", "--driver", "sim:gen=old"}, 1, "",
         {"nothing to upload"}, {}},
        {"old mode: no customer is refused", {"upload", "no-customer.imp", "--driver", "sim:gen=old"}, 1, "",
         {"no-customer.imp holds no customer: the image would hold record 0 only", "--force uploads it"}, {}},
        {"old mode: a download as it is loses records", {"upload", "sample.bin", "--driver", "sim:gen=old,trace=trace.txt"},
         1, "", {"the image lacks 2 of the 3 customers", "upload refused: sample.bin would lose records"},
         {{"trace.txt", 0}}},
        {"old mode: a block the encoder closes itself", {"upload", "open.imp", "--driver", "sim:gen=old"}, 1, "",
         {"has no closing marker", "upload refused: open.imp would be changed"}, {}},
        {"old mode: record 0 alone behind a stray byte", {"upload", "stray.imp", "--driver", "sim:gen=old"}, 1, "",
         {"stray.imp holds no customer: the image would hold record 0 only"}, {}},
        // The new generation stores the bytes; no encoder runs, so only
        // whether they read as a database counts.
        {"new mode: what the old encoder would lose goes through", {"upload", "lossy.imp", "--driver", "sim:prepare=20"},
         0, "OK\n", {}, {}},
        {"new mode: a downloaded database goes through", {"upload", "sample.bin", "--driver", "sim:prepare=20"}, 0,
         "OK\n", {}, {}},
        {"new mode: random bytes are refused", {"upload", "random.bin", "--driver", "sim:prepare=20,trace=trace.txt"}, 1,
         "", {"upload refused: random.bin does not read as a database", "--force uploads it"}, {{"trace.txt", 0}}},
        {"new mode: text is refused", {"upload", "text.bin", "--driver", "sim:prepare=20"}, 1, "",
         {"text.bin does not read as a database: it has no customer section"}, {}},
        {"new mode: a block left open is refused", {"upload", "open.imp", "--driver", "sim:prepare=20"}, 1, "",
         {"open.imp does not read as a database: at offset 5, unexpected marker 0xF1 in a customer block"}, {}},
        {"new mode: an empty file is refused", {"upload", "empty.bin", "--driver", "sim:prepare=20,trace=trace.txt"}, 1,
         "", {"upload refused: empty.bin is empty"}, {{"trace.txt", 0}}},
        {"new mode: no customer is refused", {"upload", "no-customer.imp", "--driver", "sim:prepare=20"}, 1, "",
         {"no-customer.imp holds no customer"}, {}},
        {"new mode: --force sends random bytes", {"upload", "random.bin", "--force", "--driver", "sim:prepare=20"}, 0,
         "OK\n", {"--force: uploading all the same; random.bin does not read as a database"}, {}},
        {"upload: the instrument refuses data", {"upload", "clean.imp", "--driver", "sim:prepare=20,fault=error@0x2C#1"},
         1, "Error from KAVLO!\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out) << r;
        for (const std::string& part : c.err)
            EXPECT_TRUE(contains(r.err, part)) << "stderr lacks '" << part << "'\n" << r;
        // The progress shows what was received, never the buffer's capacity.
        EXPECT_FALSE(contains(r.err, "2100000")) << r;
        std::map<std::string, uintmax_t> left = leftBehind();
        if (c.files.count("trace.txt") != 0 && left.count("trace.txt") != 0) {
            // Only the identification reached the instrument.
            const Bytes trace = readFile(dir / "trace.txt");
            EXPECT_FALSE(contains(std::string(trace.begin(), trace.end()), "(written)"));
            left["trace.txt"] = 0;
        }
        for (auto& [name, size] : left)
            if (c.files.count(name) != 0 && c.files.at(name) == kAnySize)
                size = kAnySize;
        EXPECT_EQ(left, c.files) << r;
        for (const auto& [name, size] : left)
            fs::remove(dir / name);
    }
}

TEST_F(Transfers, DownloadToStandardOutput)
{
    const Result r = tool({"download", "-o", "-", "--driver", "sim"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), sampleExport());
    // Every message, the end text too, goes to standard error then.
    EXPECT_TRUE(contains(r.err, "\nOK\n")) << r;
    EXPECT_TRUE(leftBehind().empty());
}

TEST_F(Transfers, DownloadToAFullStandardOutputFails)
{
    Launch l;
    l.args = {"--quiet", "download", "-o", "-", "--driver", "sim"};
    l.dir = dir.path().string();
    l.stdoutFile = "/dev/full";
    const Result r = run(l);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.errLines().size(), 1u) << r;
    EXPECT_TRUE(contains(r.err, "cannot write to standard output")) << r;
    EXPECT_TRUE(leftBehind().empty());
}

// --quiet: the data and the end text, and a line only for what failed.
// --verbose: the library's log lines as they are written, in plain lines
// between the progress; the log of its own is gone at the end, a --log
// folder keeps the same lines.
TEST_F(Transfers, QuietAndVerbose)
{
    const Env tmp = {{"TMPDIR", dir.path().string()}};
    Result r = tool({"--quiet", "download", "-o", "db.bin", "--driver", "sim"}, tmp);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OK\n") << r;
    EXPECT_TRUE(r.err.empty()) << r;
    EXPECT_EQ(readFile(dir / "db.bin"), sampleExport());
    fs::remove(dir / "db.bin");

    // The image an old-generation download keeps is a note too.
    r = tool({"--quiet", "download", "-o", "db.bin", "--image", "o.img", "--driver", "sim:gen=old"}, tmp);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OK\n") << r;
    EXPECT_TRUE(r.err.empty()) << r;
    EXPECT_TRUE(fs::exists(dir / "o.img")) << r;
    fs::remove(dir / "db.bin");
    fs::remove(dir / "o.img");

    r = tool({"download", "-q", "-o", "-", "--driver", "sim:image=none"}, tmp);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << r;

    r = tool({"-q", "download", "-o", "db.bin", "--driver", "sim:fault=error@0x25#3,chunk=100"}, tmp);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "OK - Transfer ABORTED\n") << r;
    EXPECT_FALSE(contains(r.err, "download ")) << r;

    r = tool({"--verbose", "download", "-o", "db.bin", "--driver", "sim"}, tmp);
    EXPECT_EQ(r.status, 0) << r;
    const std::vector<std::string> lines = r.errLines();
    const auto at = [&lines](const std::string& part) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (contains(lines[i], part))
                return static_cast<long>(i);
        return -1L;
    };
    EXPECT_GE(at("NEW link: 'KAVLO'"), 0) << r;
    EXPECT_LT(at("NEW link: 'KAVLO'"), at("download 1%")) << r;
    EXPECT_LT(at("End transfer: OK"), at("download 100%")) << r;
    EXPECT_EQ(leftBehind(), (std::map<std::string, uintmax_t>{{"db.bin", sampleExport().size()}}));
    fs::remove(dir / "db.bin");

    fs::create_directory(dir / "logs");
    r = tool({"identify", "--verbose", "--log", "logs", "--driver", "sim"}, tmp);
    EXPECT_EQ(r.status, 0) << r;
    const Bytes log = readFile(dir / "logs/comunication.log");
    const std::string text(log.begin(), log.end());
    EXPECT_TRUE(contains(text, "NEW link: 'KAVLO'")) << text;
    for (const std::string& line : r.errLines())
        EXPECT_TRUE(contains(text, line + "\n")) << line;
    fs::remove_all(dir / "logs");
}

TEST_F(Transfers, AnExistingFileStaysWhenTheDownloadFails)
{
    writeText(dir / "db.bin", "earlier");
    const Result r = tool({"download", "-o", "db.bin", "--driver", "sim:fault=error@0x25#2"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(readFile(dir / "db.bin"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_EQ(dir.files().size(), before.size() + 1);
}

// Ctrl-C (SIGINT) and SIGTERM while the download runs: the library aborts
// it, the tool exits 128 + the signal, and no file is left.
TEST_F(Transfers, InterruptedDownloadsLeaveNoFile)
{
    struct Row {
        const char* driver;
        int signal;
        const char* end;
    };
    for (const Row& row : {Row{"sim:delay=400", SIGINT, "OK - Transfer ABORT requested.\n"},
                           Row{"sim:gen=old,delay=400", SIGINT, "OK - Transfer ABORTED\n"},
                           Row{"sim:delay=400", SIGTERM, "OK - Transfer ABORT requested.\n"},
                           Row{"sim:delay=400", SIGHUP, "OK - Transfer ABORT requested.\n"},
                           Row{"sim:gen=old,delay=400", SIGHUP, "OK - Transfer ABORTED\n"}}) {
        SCOPED_TRACE(std::string(row.driver) + " signal " + std::to_string(row.signal));
        Launch l;
        l.args = {"download", "-o", "db.bin", "--driver", row.driver};
        l.dir = dir.path().string();
        const int signal = row.signal;
        l.interrupt = [signal](const std::string& err) { return contains(err, "download ") ? signal : 0; };
        const Result r = run(l);
        EXPECT_EQ(r.status, 128 + row.signal) << r;
        EXPECT_EQ(r.out, row.end) << r;
        EXPECT_TRUE(contains(r.err, "interrupted")) << r;
        EXPECT_TRUE(leftBehind().empty()) << r;
    }
}

// A download whose image the decoder reports faults in: the file holds the
// library's bytes, and the image kept beside it decodes offline to the same.
TEST_F(Transfers, ADownloadWithDecoderFaultsKeepsEverythingRead)
{
    for (const char* kept : {"kept.pages", "kept.img"}) {
        SCOPED_TRACE(kept);
        const Result r = tool({"download", "-o", "db.bin", "--image", kept, "--driver", "sim:gen=old,image=faulty.pages"});
        EXPECT_EQ(r.status, 3) << r;
        const Result offline = tool({"decode", kept, "--name", "KAVLO", "--serial", "041234", "-o", "again.bin"});
        EXPECT_EQ(offline.status, 3) << offline;
        const Result source = tool({"decode", "faulty.pages", "--name", "KAVLO", "--serial", "041234"});
        EXPECT_EQ(source.status, 3) << source;
        const Bytes data = readFile(dir / "db.bin");
        EXPECT_EQ(data, Bytes(source.out.begin(), source.out.end()));
        EXPECT_EQ(readFile(dir / "again.bin"), data);
        // The walk ended after the last customer: all of them are in.
        const codec::BufferTree tree = codec::readBuffer(data.data(), data.size());
        EXPECT_EQ(tree.customers.size(), 3u);
        PageStore image;
        ASSERT_TRUE(codec::readImageFile(dir / kept, image, nullptr));
        // Every page the instrument holds, as it holds it (blocks of four
        // pages travel whole, so unused pages beside them come too).
        for (const auto& [number, page] : faultyImage()) {
            ASSERT_EQ(image.count(number), 1u) << number;
            EXPECT_EQ(Bytes(image.at(number).data.get(), image.at(number).data.get() + 32),
                      Bytes(page.data.get(), page.data.get() + 32))
                << number;
        }
        for (const auto& [name, size] : leftBehind())
            fs::remove(dir / name);
    }
}

// --image: an image that cannot be written (here a file larger than the
// process may write) leaves nothing written, the data's file either: exit 1
// means so. The data's file of the same download fits.
TEST_F(Transfers, AnImageThatCannotBeWrittenLeavesTheDataUnwrittenToo)
{
    writeText(dir / "db.bin", "the previous download\n");
    before = dir.files();
    Launch l;
    l.args = {"download", "-o", "db.bin", "--image", "kept.pages", "--driver", "sim:gen=old"};
    l.dir = dir.path().string();
    l.fileSizeLimit = 4096;  // the data is 2908 bytes, the listing about 8000
    const Result r = run(l);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(contains(r.err, "cannot write kept.pages")) << r;
    EXPECT_TRUE(contains(r.err, "the download is not written either: db.bin is left as it was")) << r;
    const Bytes previous = readFile(dir / "db.bin");
    EXPECT_EQ(std::string(previous.begin(), previous.end()), "the previous download\n");
    EXPECT_TRUE(leftBehind().empty()) << r;

    // The same limit with a dense image, which fits: both are written.
    l.args = {"download", "-o", "db.bin", "--image", "kept.img", "--driver", "sim:gen=old"};
    const Result dense = run(l);
    EXPECT_EQ(dense.status, 0) << dense;
    EXPECT_EQ(readFile(dir / "db.bin"), sampleExport());
    EXPECT_EQ(leftBehind().count("kept.img"), 1u) << dense;
}

// A run killed outright (SIGKILL) leaves its temporary twin behind; the next
// run that writes to the same folder removes it, and only such leftovers:
// not the twin of a run that is alive, nor one that another run (in a
// process namespace of its own, say) holds locked, nor a file of the user's
// that only has a twin's name, nor anything else.
TEST_F(Transfers, TheNextRunRemovesWhatAKilledRunLeft)
{
    Launch l;
    l.args = {"download", "-o", "db.bin", "--driver", "sim:delay=400"};
    l.dir = dir.path().string();
    l.interrupt = [](const std::string& err) { return contains(err, "download ") ? SIGKILL : 0; };
    const Result killed = run(l);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed;
    const auto left = leftBehind();
    ASSERT_EQ(left.size(), 1u) << killed;
    const std::string leftover = left.begin()->first;
    EXPECT_EQ(leftover.rfind(".db.bin.partial-", 0), 0u) << leftover;

    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child);
    const std::string alive = std::to_string(::getpid());
    const std::vector<std::string> kept = {
        ".b.bin.partial-" + alive + "-3",  // its run is alive
        ".c.bin.partial-" + gone + "-1",   // locked below
        "d.bin.partial-" + gone + "-0",    // not a twin's name
        ".e.bin.partial-" + gone + "-x",
        ".h.bin.partial-" + gone + "-0",   // the user's own
        ".i.bin.partial-" + gone + "-0",   // the user's own, empty
        ".j.bin.partial-" + gone + "-0",   // the mark of another name
    };
    // What the killed run's twin holds, under the name of another one.
    const Bytes mark = readFile(dir / leftover);
    ASSERT_FALSE(mark.empty());
    std::string markText(mark.begin(), mark.end());
    const auto renamed = [&](const std::string& name) {
        std::string text = markText;
        text.replace(text.find(leftover), leftover.size(), name);
        return text;
    };
    writeText(dir / (".a.bin.partial-" + gone + "-0"), renamed(".a.bin.partial-" + gone + "-0"));
    for (const std::string& name : kept)
        writeText(dir / name, "x");
    writeText(dir / kept[4], "the user's own notes");
    writeText(dir / kept[5], "");
    writeText(dir / kept[6], markText);
    writeText(dir / kept[1], renamed(kept[1]));
    fs::create_directory(dir / (".f.bin.partial-" + gone + "-0"));
    fs::create_symlink("clean.imp", dir / (".g.bin.partial-" + gone + "-0"));
    const int lock = ::open((dir / kept[1]).c_str(), O_WRONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const Result next = tool({"download", "-o", "other.bin", "--driver", "sim"});
    ::close(lock);
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_TRUE(contains(next.err, "removed ./" + leftover)) << next;
    EXPECT_TRUE(contains(next.err, "removed ./.a.bin.partial-" + gone + "-0")) << next;
    std::set<std::string> names;
    for (const auto& [name, size] : leftBehind())
        names.insert(name);
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"other.bin", ".f.bin.partial-" + gone + "-0", ".g.bin.partial-" + gone + "-0"});
    EXPECT_EQ(names, expected) << next;
    EXPECT_EQ(readFile(dir / "clean.imp"), cleanImport());
}

// --verify: "verified" only when the instrument holds what the file holds;
// otherwise the counts of what is missing or different and the first names.
TEST_F(Transfers, UploadVerifyPassesAndCatchesWhatTheInstrumentStoredWrong)
{
    struct Row {
        const char* file;
        const char* driver;
        int status;
        std::vector<std::string> err;
    };
    const std::vector<Row> rows = {
        {"clean.imp", "sim:gen=old", 0, {"verified: 1 customer, 2 places, 3 equipment (9 pages)"}},
        {"clean.imp", "sim:prepare=20", 0, {"verified: 188 bytes"}},
        {"sample.bin", "sim:prepare=20", 0, {"verified: 2908 bytes"}},
        // The encoder swallows what follows a check in a non-zero state; the
        // pages arrive as sent, but the instrument holds a fraction.
        {"sample.bin", "sim:gen=old", 1,
         {"verify: the instrument does not hold what sample.bin holds: 2 of the 3 customers, 11 of the 14 places, 29 "
          "of the 30 equipment missing; 1 equipment differs; 2 records on the instrument not in the buffer",
          "verify: missing: equipment 'Lampa stolní', equipment 'Fén Philips', equipment 'Lednice Calex', equipment "
          "'Mikrovlnná trouba', place 'Sesterna' and 3 more",
          "verify: different: equipment 'Varná konvice' (timestamp, measurement set)",
          "verify: not in sample.bin: place 'Údržba', place 'Hala 3'"}},
        {"lossy.imp", "sim:gen=old", 1, {"1 of the 2 equipment missing", "verify: missing: equipment 'Pec'"}},
        // The limits come from the image read back.
        {"same-limits.imp", "sim:gen=old", 0, {"verified: 1 customer, 2 places, 3 equipment"}},
        {"two-limits.imp", "sim:gen=old", 1,
         {"1 equipment differs", "verify: different: equipment 'Mixér' (limits: two values for one limit)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + row.driver);
        const Result r = tool({"upload", row.file, "--verify", "--force", "--driver", row.driver});
        EXPECT_EQ(r.status, row.status) << r;
        EXPECT_EQ(r.out, "OK\n") << r;
        for (const std::string& part : row.err)
            EXPECT_TRUE(contains(r.err, part)) << "stderr lacks '" << part << "'\n" << r;
        EXPECT_EQ(contains(r.err, "verified"), row.status == 0) << r;
    }
}

// The first step of the old mode's check, and the new mode's bytes: what the
// line or the instrument's memory got wrong.
TEST_F(Transfers, UploadVerifyCatchesCorruptedPagesAndBytes)
{
    struct Row {
        const char* driver;
        int status;
        const char* err;
    };
    const std::vector<Row> rows = {
        {"sim:gen=old,fault=corrupt@0x03#2", 1, "verify: page 4 byte 9 differs: sent 0x"},
        // The image's blocks are 0, 1 and 3: the third write is block 3.
        {"sim:gen=old,fault=forget@0x03#3", 1, "verify: page 12 byte 0 differs"},
        {"sim:prepare=20,fault=corrupt@0x2C#1", 1, "verify: byte 9 differs"},
        {"sim:prepare=20,chunk=50,packet=60,fault=forget@0x2C#2", 1, "verify: byte 50 differs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        const Result r = tool({"upload", "clean.imp", "--verify", "--driver", row.driver});
        EXPECT_EQ(r.status, row.status) << r;
        EXPECT_EQ(r.out, "OK\n") << r;
        EXPECT_TRUE(contains(r.err, row.err)) << r;
    }
}

// The frames drawn on a terminal: the pieces between carriage returns and
// line ends.
std::vector<std::string> framesOf(const std::string& err)
{
    std::vector<std::string> frames;
    std::string frame;
    for (const char c : err) {
        if (c == '\r' || c == '\n') {
            if (!frame.empty())
                frames.push_back(frame);
            frame.clear();
        } else {
            frame += c;
        }
    }
    if (!frame.empty())
        frames.push_back(frame);
    return frames;
}

// The progress on a terminal: the last frame is 100 % with the totals on
// "OK", the bar stays where it stood otherwise, and an old-mode download
// shows its blocks, a rate and a moving marker, and a percentage of its own
// count that moves although the library's whole percent stands at 1.
TEST_F(Transfers, ProgressOnATerminal)
{
    struct Row {
        const char* driver;
        int status;
        std::vector<std::string> lastFrame;  // in the last frame drawn
        std::vector<std::string> anyFrame;   // in some frame
    };
    const std::vector<Row> rows = {
        {"sim", 0, {"100%", "2908 bytes in"}, {"bytes"}},
        {"sim:gen=old,delay=1200", 0, {"100%", "29 blocks (3712 bytes) in"},
         {"/2048 blocks", "blocks/s", "<=>", "] 0.1%  "}},
        {"sim:fault=error@0x25#3,chunk=100", 1, {"download"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        Launch l;
        l.args = {"download", "-o", "db.bin", "--driver", row.driver};
        l.dir = dir.path().string();
        l.terminal = true;
        l.env = {{"COLUMNS", "200"}};
        const Result r = run(l);
        EXPECT_EQ(r.status, row.status) << r;
        ASSERT_TRUE(contains(r.err, "\r")) << r;
        // The frames are the pieces between carriage returns; the last ends
        // its line.
        std::string last = r.err.substr(r.err.rfind('\r') + 1);
        last = last.substr(0, last.find('\n'));
        for (const std::string& part : row.lastFrame)
            EXPECT_TRUE(contains(last, part)) << "last frame: " << last << "\n" << r;
        for (const std::string& part : row.anyFrame)
            EXPECT_TRUE(contains(r.err, part)) << r;
        if (contains(row.driver, "gen=old")) {
            // The 29 blocks of 2048 move the percentage several times.
            std::set<std::string> percents;
            for (const std::string& frame : framesOf(r.err))
                if (frame.find("] ") != std::string::npos && frame.find('%') != std::string::npos)
                    percents.insert(frame.substr(frame.find("] ") + 2, frame.find('%') - frame.find("] ") - 2));
            EXPECT_GE(percents.size(), 4u) << r;
        }
        if (row.status != 0) {
            EXPECT_FALSE(contains(last, "100%")) << last;
        }
        fs::remove(dir / "db.bin");
    }
}

// Every frame fits the terminal, whose window size counts before COLUMNS
// (80 when neither says): the rate, the time and the bar give way first, so
// a redraw never wraps onto a new line.
TEST_F(Transfers, ProgressFitsTheTerminalsWidth)
{
    struct Row {
        unsigned short window;
        const char* columns;
        size_t width;
        std::vector<std::string> lastFrame;
    };
    const std::vector<Row> rows = {
        {0, "", 80, {"29 blocks (3712 bytes) in"}},
        {0, "60", 60, {"100%", "29 blocks"}},
        {50, "200", 50, {"100%", "29 blocks"}},
        {30, "", 30, {"download"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.window) + " columns, COLUMNS=" + row.columns);
        Launch l;
        l.args = {"download", "-o", "db.bin", "--driver", "sim:gen=old,delay=1200"};
        l.dir = dir.path().string();
        l.terminal = true;
        l.columns = row.window;
        l.env = {{"COLUMNS", row.columns}};
        const Result r = run(l);
        EXPECT_EQ(r.status, 0) << r;
        std::vector<std::string> frames;
        for (const std::string& frame : framesOf(r.err))
            if (frame.rfind("download", 0) == 0)
                frames.push_back(frame);
        ASSERT_GE(frames.size(), 2u) << r;
        for (const std::string& frame : frames)
            EXPECT_LT(frame.size(), row.width) << "'" << frame << "'";
        for (const std::string& part : row.lastFrame)
            EXPECT_TRUE(contains(frames.back(), part)) << frames.back();
        fs::remove(dir / "db.bin");
    }
}

// An old upload walks every block number and sends the blocks the image
// holds (here 0, 1 and 3): the count is of those written, never past them.
TEST_F(Transfers, OldUploadCountsTheBlocksWritten)
{
    Launch l;
    l.args = {"upload", "clean.imp", "--driver", "sim:gen=old,delay=2500"};
    l.dir = dir.path().string();
    l.terminal = true;
    const Result r = run(l);
    EXPECT_EQ(r.status, 0) << r;
    std::set<std::string> counts;
    for (const std::string& frame : framesOf(r.err)) {
        const size_t of = frame.find("/3 blocks");
        if (frame.rfind("upload", 0) == 0 && of != std::string::npos)
            counts.insert(frame.substr(frame.rfind(' ', of) + 1, of - frame.rfind(' ', of) - 1));
    }
    EXPECT_EQ(counts, (std::set<std::string>{"0", "1", "2", "3"})) << r;
    EXPECT_TRUE(contains(r.err, "]  33%  1/3 blocks")) << r;
}

TEST_F(Transfers, ProgressInPlainLines)
{
    // A download of some seconds: one line a second at most, and the last.
    const Result r = tool({"download", "-o", "db.bin", "--driver", "sim:gen=old,delay=1500"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(contains(r.err, "\r")) << r;
    int lines = 0;
    for (const std::string& line : r.errLines())
        if (line.rfind("download ", 0) == 0)
            ++lines;
    EXPECT_GE(lines, 2) << r;
    EXPECT_LE(lines, static_cast<int>(r.seconds) + 2) << r;
    EXPECT_TRUE(contains(r.err, "download 100%: 29 blocks (3712 bytes) in")) << r;
}

// An instrument a host left in the new mode answers no identification; the
// tool switches it back once, says so, and goes on.
TEST_F(Transfers, AnInstrumentLeftInTheNewModeIsBroughtBack)
{
    const char* line = "switching an instrument left in the new mode back";
    const Result id = tool({"identify", "--driver", "sim:mode=new"});
    EXPECT_EQ(id.status, 0) << id;
    EXPECT_TRUE(contains(id.out, "name:            KAVLO")) << id;
    EXPECT_TRUE(contains(id.err, line)) << id;
    EXPECT_EQ(id.errLines().size(), 1u) << id;

    const Result down = tool({"download", "-o", "db.bin", "--driver", "sim:mode=new"});
    EXPECT_EQ(down.status, 0) << down;
    EXPECT_TRUE(contains(down.err, line)) << down;
    EXPECT_EQ(readFile(dir / "db.bin"), sampleExport());

    const Result up = tool({"upload", "clean.imp", "--driver", "sim:mode=new,prepare=20"});
    EXPECT_EQ(up.status, 0) << up;
    EXPECT_TRUE(contains(up.err, line)) << up;

    // An instrument that answers nothing at all: one try, then the reason.
    const Result silent = tool({"identify", "--driver", "sim:fault=silence"});
    EXPECT_EQ(silent.status, 1) << silent;
    EXPECT_TRUE(contains(silent.err, line)) << silent;
    EXPECT_TRUE(contains(silent.err, "did not answer the identification")) << silent;
}

// A new-mode download that ends early must leave the instrument in the old
// mode: the emulator outlives the tool on a pseudo-terminal, and the next
// run finds it there without a switch back. SIGHUP (the terminal went away),
// SIGTERM, and the reader of the data going away end the transfer as an
// abort does.
TEST_F(Transfers, EarlyEndsSwitchTheInstrumentBack)
{
    struct Row {
        const char* name;
        int signal;          // sent once the download runs; 0: none
        bool closeStdout;    // the reader of `-o -` goes away once it runs
        int status;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"SIGHUP", SIGHUP, false, 128 + SIGHUP, "interrupted"},
        {"SIGTERM", SIGTERM, false, 128 + SIGTERM, "interrupted"},
        {"closed standard output", 0, true, 1, "standard output was closed: the download was aborted"},
    };
    // The emulator's delay on the tool's scale.
    setTimeScale(0.05);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Options options;
        std::string why;
        ASSERT_TRUE(sim::parseOptions("delay=400", options, &why)) << why;
        auto emulator = sim::Line::create(options, &why);
        ASSERT_TRUE(emulator) << why;
        simtest::PtyServer server;
        const std::string path = server.start(*emulator, &why);
        ASSERT_FALSE(path.empty()) << why;
        Launch l;
        l.args = {"download", "-o", row.closeStdout ? "-" : "db.bin", "--driver", "tty:" + path};
        l.dir = dir.path().string();
        const auto running = [](const std::string& err) { return contains(err, "download "); };
        if (row.signal != 0) {
            const int signal = row.signal;
            l.interrupt = [signal, running](const std::string& err) { return running(err) ? signal : 0; };
        }
        if (row.closeStdout)
            l.closeStdout = running;
        const Result r = run(l);
        const Result next = tool({"identify", "--driver", "tty:" + path});
        server.stop();
        EXPECT_EQ(r.status, row.status) << r;
        EXPECT_TRUE(contains(r.err, row.err)) << r;
        EXPECT_TRUE(contains(r.err + r.out, "OK - Transfer ABORT requested.")) << r;
        EXPECT_TRUE(leftBehind().empty()) << r;
        EXPECT_EQ(next.status, 0) << next;
        EXPECT_TRUE(next.err.empty()) << "the instrument was left in the new mode\n" << next;
    }
    setTimeScale(0);
}

// The same over a pseudo-terminal, with the emulator outliving the tool: the
// first run brings it back, the second finds it in the old mode.
TEST_F(Transfers, TheEmulatorOnAPseudoTerminalIsBroughtBackOnce)
{
    sim::Options options;
    std::string why;
    ASSERT_TRUE(sim::parseOptions("mode=new", options, &why)) << why;
    auto emulator = sim::Line::create(options, &why);
    ASSERT_TRUE(emulator) << why;
    simtest::PtyServer server;
    const std::string path = server.start(*emulator, &why);
    ASSERT_FALSE(path.empty()) << why;
    const Result first = tool({"identify", "--driver", "tty:" + path});
    const Result second = tool({"identify", "--driver", "tty:" + path});
    server.stop();
    EXPECT_EQ(first.status, 0) << first;
    EXPECT_TRUE(contains(first.err, "left in the new mode")) << first;
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_TRUE(second.err.empty()) << second;
    EXPECT_TRUE(contains(second.out, "new (database protocol)")) << second;
}

}  // namespace
}  // namespace tessavo::tooltest

namespace tessavo::tooltest {
namespace {

// A tester's first round trip: what a download wrote goes back up through
// convert, and the instrument keeps it; what convert cannot take is refused.
TEST_F(Transfers, ConvertTurnsADownloadIntoAnUploadTheInstrumentKeeps)
{
    for (const std::string generation : {"old", "new"}) {
        SCOPED_TRACE(generation);
        const std::string driver = "sim:gen=" + generation;
        ASSERT_EQ(tool({"download", "-o", "down.bin", "--driver", driver}).status, 0);
        const Result converted = tool({"convert", "down.bin", "-o", "up.imp"});
        ASSERT_EQ(converted.status, 0) << converted.err;
        EXPECT_TRUE(contains(converted.err, "left out: 88 measured values")) << converted.err;
        EXPECT_TRUE(contains(converted.err, "1 equipment standing directly in a customer")) << converted.err;
        const Result up = tool({"upload", "up.imp", "--verify", "--driver", driver});
        EXPECT_EQ(up.status, 0) << up.err;
        EXPECT_TRUE(contains(up.err, "verified:")) << up.err;
        EXPECT_FALSE(contains(up.err, "warning")) << up.err;
    }
    // Generated databases on the old generation's instrument: each comes back
    // as the import carries it.
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("database " + std::to_string(seed));
        long inCustomer = 0;
        ASSERT_TRUE(codec::writeImageFile(dir / "generated.pages", testing::generatedDatabase(seed, inCustomer), nullptr));
        const std::string driver = "sim:gen=old,image=generated.pages";
        ASSERT_EQ(tool({"download", "-o", "down.bin", "--driver", driver}).status, 0);
        ASSERT_EQ(tool({"convert", "down.bin", "-o", "up.imp"}).status, 0);
        const Result up = tool({"upload", "up.imp", "--verify", "--driver", driver});
        EXPECT_EQ(up.status, 0) << up.err;
        EXPECT_TRUE(contains(up.err, "verified:")) << up.err;
    }
    fs::remove(dir / "generated.pages");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"an empty download", {"convert", "empty.bin", "-o", "out.imp"}, "is empty"},
        {"text", {"convert", "text.bin", "-o", "out.imp"}, "does not read as an export buffer"},
        {"a customer left open", {"convert", "open.imp", "-o", "out.imp"}, "does not read as an export buffer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result r = tool(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, row.err)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.imp"));
    }
}

}  // namespace
}  // namespace tessavo::tooltest

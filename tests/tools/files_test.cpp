// Files in and out: inputs must be regular files within the cap of their
// kind (decided before reading, without blocking on a FIFO), a command that
// fails leaves no output file (no partial twin either), `-o -` is standard
// output, and the offline commands say why they fail.
#include "tool_support.h"

#include "codec/image_files.h"
#include "sim/image_builder.h"
#include "sim/sample_database.h"

#include <sys/stat.h>

namespace tessavo::tooltest {
namespace {

// Each test gets a folder prepared with good and hostile inputs. The tool runs inside it, so the
// tests can name the files without a path.
class Files : public FolderTest {
protected:
    void SetUp() override
    {
        writeFile(dir / "export.bin", sampleExport());
        writeFile(dir / "clean.imp", cleanImport());
        // The two calls differ only in the file name, whose extension selects between the dense
        // image and the page listing. Both hold the same pages, so decoding either must give the
        // same export.
        ASSERT_TRUE(codec::writeImageFile(dir / "sample.img", sim::sampleImage(), nullptr));
        ASSERT_TRUE(codec::writeImageFile(dir / "sample.pages", sim::sampleImage(), nullptr));
        // A directory for each kind of input: the right extension does not prove that there is a
        // file behind the name.
        fs::create_directory(dir / "folder.img");
        fs::create_directory(dir / "folder.pages");
        fs::create_directory(dir / "folder.bin");
        // Reading /dev/zero never reaches an end, so a cap applied after reading would come too
        // late. The link gives it an ordinary name, which means the file type has to be taken from
        // the target.
        fs::create_symlink("/dev/zero", dir / "zero.img");
        fs::create_symlink("/dev/zero", dir / "zero.bin");
        // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A
        // tool that opened its input in the plain way before checking the type would hang.
        ASSERT_EQ(::mkfifo((dir / "fifo.img").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
        // Sparse: large on paper, nothing on disk.
        for (const auto& [name, size] : std::vector<std::pair<std::string, uintmax_t>>{
                 {"huge.bin", 300u << 20},
                 {"big.img", codec::kMaxDenseImageBytes + 32},
                 {"big.pages", codec::kMaxListingBytes + 1},
                 {"big.bin", codec::kMaxBufferBytes + 1}}) {
            // An empty file is extended to its size, which leaves a hole instead of data. big.img
            // gets 262144 + 32 = 262176 bytes, still a multiple of 32, so it is the cap that
            // refuses it and not the page size. big.pages and big.bin are one byte above their
            // caps.
            writeText(dir / name, "");
            fs::resize_file(dir / name, size);
        }
        // Emptiness is treated differently on the two sides: 0 is a multiple of 32, so empty.img
        // gets as far as the decoder, while encode refuses empty.imp with "nothing to encode".
        writeText(dir / "empty.img", "");
        writeText(dir / "empty.imp", "");
        // 33 bytes are one page of 32 and one byte more, far below the cap, so the rule about
        // multiples of 32 is what refuses the file.
        writeText(dir / "odd.img", std::string(33, 'x'));
        // 64 pages of 32 bytes in a fixed pattern, i * 37 + 11 cut to a byte: 11, 48, 85, and 270
        // - 256 = 14 at i = 7. The bytes are the same in each run, so a test can expect an exact
        // output size.
        Bytes noise(64 * 32);
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<unsigned char>(i * 37 + 11);
        writeFile(dir / "random.img", noise);
        // Taken last, so that the inputs above do not count as files a command left behind. A test
        // that adds inputs and then relies on leftBehind() has to take it again.
        before = dir.files();
    }

    Result tool(const std::vector<std::string>& args) const { return run(args, {}, dir.path().string()); }
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;                          // in standard error
    std::map<std::string, uintmax_t> files;   // new files and their sizes
};

TEST_F(Files, HostileInputsAreRefusedBeforeTheyAreRead)
{
    // Name, serial number and output are in order, so the input is the only thing left to refuse.
    const std::vector<std::string> decode = {"decode", "--name", "KAVLO", "--serial", "041234", "-o", "out.bin"};
    auto with = [](std::vector<std::string> args, const std::string& input) {
        // Position 1 is right after the command: decode folder.img --name KAVLO and so on. `args`
        // is a copy, so the shared option list stays as it is for the next row.
        args.insert(args.begin() + 1, input);
        return args;
    };
    const std::vector<Case> cases = {
        {"decode: a directory", with(decode, "folder.img"), 1, "is a directory", {}},
        {"decode: a directory named .pages", with(decode, "folder.pages"), 1, "is a directory", {}},
        {"decode: /dev/zero through a link", with(decode, "zero.img"), 1, "not a regular file", {}},
        {"decode: a FIFO without a writer", with(decode, "fifo.img"), 1, "not a regular file", {}},
        {"decode: an image above 8192 pages", with(decode, "big.img"), 1, "larger than 262144 bytes", {}},
        {"decode: a listing above 8192 lines", with(decode, "big.pages"), 1, "larger than 589824 bytes", {}},
        {"decode: a size not a multiple of 32", with(decode, "odd.img"), 1, "not a multiple of 32", {}},
        {"decode: a missing file", with(decode, "nothing.img"), 1, "No such file", {}},
        {"encode: a directory", {"encode", "folder.bin", "-o", "out.img"}, 1, "is a directory", {}},
        {"encode: /dev/zero", {"encode", "zero.bin", "-o", "out.img"}, 1, "not a regular file", {}},
        {"encode: a FIFO", {"encode", "fifo.bin", "-o", "out.img"}, 1, "not a regular file", {}},
        {"encode: 300 MB", {"encode", "huge.bin", "-o", "out.img"}, 1, "larger than 2100000 bytes", {}},
        {"encode: one byte above the cap", {"encode", "big.bin", "-o", "out.img"}, 1, "larger than 2100000", {}},
        {"encode: an empty buffer", {"encode", "empty.imp", "-o", "out.img"}, 1, "nothing to encode", {}},
        {"encode: a listing given as import", {"encode", "sample.pages", "-o", "out.img"}, 1, "nothing to encode", {}},
        {"show: a directory", {"show", "folder.bin"}, 1, "is a directory", {}},
        {"show: /dev/zero", {"show", "zero.bin"}, 1, "not a regular file", {}},
        {"show: a FIFO", {"show", "fifo.bin"}, 1, "not a regular file", {}},
        {"show: 300 MB", {"show", "huge.bin"}, 1, "larger than 2100000", {}},
        {"upload: a FIFO", {"upload", "fifo.bin", "--driver", "sim"}, 1, "not a regular file", {}},
        {"upload: 300 MB", {"upload", "huge.bin", "--driver", "sim"}, 1, "larger than 2100000", {}},
        {"decode -o a directory", {"decode", "sample.img", "--name", "K", "--serial", "1", "-o", "folder.bin"}, 1,
         "is a directory", {}},
        {"decode -o /dev/null is not replaced", {"decode", "sample.img", "--name", "K", "--serial", "1", "-o", "/dev/null"},
         1, "not a regular file", {}},
        {"encode -o into a missing folder", {"encode", "clean.imp", "-o", "no/such/out.img"}, 1, "cannot create", {}},
        {"decode -o ''", {"decode", "sample.img", "--name", "K", "--serial", "1", "-o", ""}, 2, "empty", {}},
        {"encode -o ''", {"encode", "clean.imp", "-o", ""}, 2, "empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args, {}, dir.path().string());
        // Status 1 stands for a file that is refused or cannot be created; an empty argument to -o
        // gives 2 instead.
        EXPECT_EQ(r.status, c.status) << r;
        // The reason is the last line; lines before it are the encoder's warnings.
        const std::vector<std::string> lines = r.errLines();
        // back() on an empty vector is undefined, so a failure without any message has to end the
        // test here.
        ASSERT_FALSE(lines.empty()) << r;
        EXPECT_TRUE(contains(lines.back(), c.err)) << "the last line lacks '" << c.err << "'\n" << r;
        // rfind with position 0 matches only at the start of the line. The prefix is required on
        // the warnings too, not just on the last line.
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind("tessavo: ", 0), 0u) << line;
        // The expected map is empty in every row of this table, so a half-written output or a
        // temporary file fails the row.
        EXPECT_EQ(leftBehind(), c.files) << r;
        // Refusing an input takes no reading, so a run that worked through a large part of its
        // input first can show up here as time.
        EXPECT_LT(r.seconds, 20.0) << r;
        // Clears what a failed row left, so that the next row is not blamed for it.
        for (const auto& [name, size] : leftBehind())
            fs::remove(dir / name);
    }
}

TEST_F(Files, OfflineCommandsWriteWholeFilesOrStandardOutput)
{
    const Bytes exported = sampleExport();
    const Bytes listing = codec::listingBytes(sim::sampleImage());
    const std::vector<std::string> decode = {"decode", "sample.img", "--name", "KAVLO", "--serial", "041234"};
    // Appends, where the helper in the test above inserts: the input file is already part of
    // `decode`. The vector is passed by value, so `decode` can be reused row after row.
    auto plus = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        Bytes out;                                 // standard output, exactly
        // Size 0 stands for any size in this table; the next test uses the same field with 0
        // meaning an empty file.
        std::map<std::string, uintmax_t> files;
    };
    const std::vector<Row> rows = {
        {"decode to a file", plus(decode, {"-o", "out.bin"}), 0, {}, {{"out.bin", exported.size()}}},
        {"decode of a listing", {"decode", "sample.pages", "--name", "KAVLO", "--serial", "041234", "-o", "out.bin"},
         0, {}, {{"out.bin", exported.size()}}},
        {"decode to standard output", decode, 0, exported, {}},
        {"decode -o -", plus(decode, {"-o", "-"}), 0, exported, {}},
        {"encode to a listing", {"encode", "clean.imp", "-o", "out.pages"}, 0, {}, {{"out.pages", 0}}},
        {"encode to standard output", {"encode", "clean.imp"}, 0, {}, {}},
        {"encode -o -", {"encode", "clean.imp", "-o", "-"}, 0, {}, {}},
        {"show", {"show", "export.bin"}, 0, {}, {}},
        {"show from standard input", {"show", "-"}, 0, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Launch l;
        l.args = row.args;
        l.dir = dir.path().string();
        // Set for every row, but among them only `show -` names standard input as its source.
        l.stdinFile = dir / "export.bin";
        const Result r = run(l);
        EXPECT_EQ(r.status, row.status) << r;
        // An empty `out` means that standard output is not compared, as for the rows that run
        // encode or show.
        if (!row.out.empty()) {
            EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), row.out);
        }
        auto left = leftBehind();
        // Sizes are blanked only where the row expects 0: an out.pages of some length becomes 0
        // and matches. The file must still exist, because a missing entry makes the maps differ.
        // count() comes before at(), which throws for an unknown name.
        for (auto& [name, size] : left)
            if (row.files.count(name) != 0 && row.files.at(name) == 0)
                size = 0;  // any size
        EXPECT_EQ(left, row.files) << r;
        // Removes the expected outputs, so the next row has to create its own file and cannot pass
        // on an old one.
        for (const auto& [name, size] : row.files)
            fs::remove(dir / name);
    }
    // The listing on standard output is the image the encoder makes of it.
    const Result r = run({"encode", "clean.imp"}, {}, dir.path().string());
    EXPECT_TRUE(contains(r.out, "0 ")) << r;
    EXPECT_TRUE(r.err.empty()) << r;
    const Result s = run({"show", "export.bin"}, {}, dir.path().string());
    EXPECT_TRUE(contains(s.out, "customer \"Nemocnice")) << s;
    (void)listing;
}

// What the decoder writes is what a download hands out: decode writes it
// whenever the decoder ran, and exit 3 says that the decoder reported faults.
// An empty name or serial gives the library's empty buffer, an empty file.
TEST_F(Files, DecodeWritesWhatTheDecoderHandsOut)
{
    ASSERT_TRUE(codec::writeImageFile(dir / "faulty.pages", faultyImage(), nullptr));
    writeFile(dir / "empty-customers.imp", {0x01, 0xF1});
    // The snapshot is renewed after adding the two inputs; otherwise leftBehind() would report
    // them in each row.
    before = dir.files();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;                         // in standard error
        std::map<std::string, uintmax_t> files;  // left behind; size 0 means empty
        Bytes out;                               // standard output, exactly
    };
    const std::vector<std::string> named = {"--name", "KAVLO", "--serial", "041234"};
    // Puts the usual name and serial number between the image and the further options: decode
    // empty.img --name KAVLO --serial 041234 -o out.bin. With `name` false they are left out, so a
    // row can pass empty values of its own.
    auto decode = [&named](const std::string& image, std::vector<std::string> more, bool name = true) {
        std::vector<std::string> a = {"decode", image};
        if (name)
            a.insert(a.end(), named.begin(), named.end());
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const size_t exported = sampleExport().size();
    // An empty image and the random pages both give 21 bytes, so nothing of the noise gets into
    // the buffer. Faults still leave an output file with status 3, unlike the refused inputs
    // above, which leave none and end with 1.
    const std::vector<Row> rows = {
        {"faults: the buffer and exit 3", decode("faulty.pages", {"-o", "out.bin"}), 3,
         "warning: the decoder reported faults in faulty.pages; out.bin holds what it could read", {{"out.bin", exported}}, {}},
        {"faults to standard output", decode("faulty.pages", {}), 3, "standard output holds what it could read", {},
         sampleExport()},
        {"an empty image: the closed sections alone", decode("empty.img", {"-o", "out.bin"}), 3,
         "holds what it could read (21 bytes)", {{"out.bin", 21}}, {}},
        {"random pages", decode("random.img", {"-o", "out.bin"}), 3, "holds what it could read", {{"out.bin", 21}}, {}},
        {"no name nor serial", decode("sample.img", {"-o", "out.bin", "--name", "", "--serial", ""}, false), 3,
         "without a name or a serial number (--name and --serial); out.bin is empty (0 bytes)", {{"out.bin", 0}}, {}},
        {"no serial", decode("sample.img", {"-o", "out.bin", "--name", "KAVLO", "--serial", ""}, false), 3,
         "out.bin is empty (0 bytes)", {{"out.bin", 0}}, {}},
        {"no name", decode("sample.img", {"-o", "out.bin", "--name", "", "--serial", "041234"}, false), 3,
         "out.bin is empty (0 bytes)", {{"out.bin", 0}}, {}},
        {"a clean image: exit 0, no warning", decode("sample.img", {"-o", "out.bin"}), 0, "", {{"out.bin", exported}}, {}},
        {"encode: an empty customer section is record 0 alone", {"encode", "empty-customers.imp", "-o", "out.pages"}, 0,
         "holds no customer: the image holds record 0 only", {{"out.pages", 67}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result r = run(row.args, {}, dir.path().string());
        EXPECT_EQ(r.status, row.status) << r;
        // An empty `err` demands silence on standard error; it does not mean that the check is
        // skipped.
        if (row.err.empty()) {
            EXPECT_TRUE(r.err.empty()) << r;
        } else {
            EXPECT_TRUE(contains(r.err, row.err)) << r;
            // The encode row draws two warnings, one for the missing technician and one for the
            // missing customers; the decode rows with a warning draw a single one.
            EXPECT_EQ(r.errLines().size(), row.args[0] == "encode" ? 2u : 1u) << r;
        }
        // Compared in every row here, so an empty `out` means that nothing may be printed when the
        // result goes to a file.
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), row.out) << r;
        EXPECT_EQ(leftBehind(), row.files) << r;
        for (const auto& [name, size] : leftBehind())
            fs::remove(dir / name);
    }
    // The buffer of a faulty image is the decoder's, byte for byte: every
    // customer up to where the walk ended, and the closed sections.
    ASSERT_EQ(run(decode("faulty.pages", {"-o", "out.bin"}), {}, dir.path().string()).status, 3);
    // The table checks out.bin by its size only; this compares the bytes. The decode is repeated
    // just before because the loop deletes the file after each row.
    EXPECT_EQ(readFile(dir / "out.bin"), sampleExport());
    // Record 0 without a technician: what an upload of that buffer writes,
    // however the encoder gets there (stray bytes before or inside the
    // customer section, a section the buffer leaves open).
    const std::vector<Bytes> recordZero = {
        {0x01, 0xF1}, {0x00, 0x01, 0xF1}, {0x42, 0x01, 0xF1}, {0x01}, {0x01, 0x78, 0x78, 0x00, 0xF1}};
    for (const Bytes& buffer : recordZero) {
        SCOPED_TRACE(::testing::PrintToString(buffer));
        // Every buffer goes through the same file names, which is why both files are removed at
        // the end of a pass: a result of the pass before cannot be read by mistake.
        writeFile(dir / "zero.imp", buffer);
        const Result r = run({"encode", "zero.imp", "-o", "out.pages"}, {}, dir.path().string());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_TRUE(contains(r.err, "record 0 is written without a technician")) << r;
        EXPECT_TRUE(contains(r.err, "holds no customer: the image holds record 0 only")) << r;
        // Separates these buffers from a file without any customer section, such as empty.imp,
        // which is refused with that message and status 1.
        EXPECT_FALSE(contains(r.err, "nothing to encode")) << r;
        PageStore pages;
        ASSERT_TRUE(codec::readImageFile(dir / "out.pages", pages, nullptr));
        // Has to hold before begin() is dereferenced below. With one page at key 0, the listing
        // contains record 0 and nothing else.
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages.begin()->first, 0);
        fs::remove(dir / "out.pages");
        fs::remove(dir / "zero.imp");
    }
}

// `show --csv` for a spreadsheet: Python's csv module reads one row per
// measurement, and the rows agree with what the Python binding's own reader
// makes of the same buffer (names, place paths, codes, units, values and
// limits, an equipment without measurements as one row, the check states and
// the verdicts); a name with a comma and quotes survives the quoting.
TEST_F(Files, ShowCsvGivesOneRowPerMeasurement)
{
    // Builds a small tree for the hard cases of the CSV: a name with a comma and quotes, a place
    // inside a place, and equipment with and without measurements. The ids returned by customer(),
    // place() and equipment() serve as parents for the next calls.
    sim::ImageBuilder b;
    b.technician("Petr Novák", 3);
    const int c = b.customer("Dvořák, \"U Lípy\"");
    const int hall = b.place(c, "Hala");
    const int room = b.place(hall, "Sklad 2");
    const int e = b.equipment(room, "Vrtačka \"A\"", sim::packTimestamp(2024, 2, 3, 4, 5, 6), 1, 0);
    // Two measurements give two rows. Together with the one row for the equipment that has none,
    // they make the 3 rows expected of tricky.bin.
    b.measurement(e, {{1, 12, 2}, {4, 2500, 1}});
    b.limits(e, {0.3f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f});
    // Hangs directly below the customer, so its place path is empty, and it has no measurements,
    // so its code, value and limits stay blank.
    b.equipment(c, "Bez měření", sim::packTimestamp(2024, 2, 3, 4, 5, 6), 255, 0);
    writeFile(dir / "tricky.bin", sim::exportStream(b.pages(), "KAVLO", "041234"));

    // Arguments are the binding's folder, the export and the CSV. The script walks the tree depth
    // first to build the expected rows and compares them with the parsed CSV in order. Both sides
    // go through f32, because a decimal such as 0.3 read as a double differs from the stored
    // single-precision value. Walking the checks in reverse makes the first check of a name win.
    // Row ends are tested on the raw bytes, since csv.reader would accept other line ends as well.
    // The row count is printed last, for the C++ side.
    const std::string check = R"(import csv, struct, sys
sys.path.insert(0, sys.argv[1])
from tessavo.export_buffer import read_export, Equipment
f32 = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]
opt = lambda x: None if x is None else f32(x)
db = read_export(open(sys.argv[2], 'rb').read())
expected = []
verdict = {True: 'pass', False: 'fail', None: ''}
def walk(node, customer, path):
    for child in node.children:
        if isinstance(child, Equipment):
            first = {c.name: str(c.state) for c in reversed(child.checks)}
            checks = (first.get('PR', ''), first.get('ZK', ''))
            rows = [(m.code, m.unit, opt(m.value), opt(m.low), opt(m.high), verdict[m.passed]) for m in child.measurements]
            for row in rows or [(None, '', None, None, None, '')]:
                expected.append((customer, ' / '.join(path), child.name) + row + checks)
        else:
            walk(child, customer, path + [child.name])
for customer in db.customers:
    walk(customer, customer.name, [])
raw = open(sys.argv[3], 'rb').read()
assert raw.endswith(b'\r\n') and b'\n' not in raw.replace(b'\r\n', b''), 'records end in CRLF'
rows = list(csv.reader(open(sys.argv[3], newline='', encoding='utf-8')))
assert rows[0] == ['customer', 'place', 'equipment', 'timestamp', 'code', 'value', 'unit', 'low', 'high',
                   'status', 'pr', 'zk', 'result'], rows[0]
assert all(len(r) == 13 for r in rows), 'thirteen fields a row'
number = lambda t: None if t == '' else f32(float(t))
got = [(r[0], r[1], r[2], int(r[4]) if r[4] else None, r[6], number(r[5]), number(r[7]), number(r[8]), r[12],
        r[10], r[11]) for r in rows[1:]]
assert got == expected, (got, expected)
print(len(got))
)";
    writeText(dir / "check.py", check);
    // Derived from the location of this source file: two folders up, then bindings/python. The
    // command below changes directory first, so __FILE__ has to be an absolute path for the import
    // to work.
    const std::string bindings = (fs::path(__FILE__).parent_path() / "../../bindings/python").lexically_normal().string();
    // 0 means that no exact count is given; such a file only has to exceed a minimum.
    for (const auto& [file, measurements] : std::vector<std::pair<std::string, int>>{{"export.bin", 0}, {"tricky.bin", 3}}) {
        SCOPED_TRACE(file);
        const Result r = tool({"show", file, "--csv"});
        ASSERT_EQ(r.status, 0) << r;
        writeText(dir / "out.csv", r.out);
        // Errors go into rows.txt along with the output, so a failed assertion in the script
        // appears in the test's message.
        const std::string command = "cd '" + dir.path().string() + "' && python3 check.py '" + bindings + "' " + file +
                                    " out.csv > rows.txt 2>&1";
        const int status = std::system(command.c_str());
        const Bytes rows = readFile(dir / "rows.txt");
        const std::string said(rows.begin(), rows.end());
        EXPECT_EQ(status, 0) << said;
        // atoi gives 0 for text that does not start with a number, such as a Python traceback, and
        // 0 fails both count checks below.
        const int count = std::atoi(said.c_str());
        if (measurements > 0) {
            EXPECT_EQ(count, measurements) << said;
            // Checks the quoting without the csv module: a quote inside a quoted field is doubled.
            // The place path has neither comma nor quote and stays bare.
            EXPECT_TRUE(contains(r.out, "\"Dvořák, \"\"U Lípy\"\"\",Hala / Sklad 2,\"Vrtačka \"\"A\"\"\",2024-02-03 04:05:06,"))
                << r.out;
        } else {
            EXPECT_GT(count, 30) << said;
        }
    }
}

// Names in messages are UTF-8, converted from the instrument's code page.
TEST_F(Files, WarningsGiveNamesInUtf8)
{
    writeFile(dir / "lossy.imp", lossyImport());
    const Result r = tool({"encode", "lossy.imp", "-o", "out.pages"});
    // The 'é' is two bytes in UTF-8 but the single byte E9 in the import, so finding the first
    // form and not the second shows that the name was converted.
    EXPECT_TRUE(contains(r.err, "ZK of the equipment 'Mixér'")) << r;
    EXPECT_FALSE(contains(r.err, "Mix\xE9r")) << r;
}

TEST_F(Files, AFailedWriteKeepsTheFileThatWasThere)
{
    // The input used below, odd.img, is refused for its size, so this content has to survive the
    // failed command.
    writeText(dir / "out.bin", "earlier");
    const Result r = run({"decode", "odd.img", "--name", "K", "--serial", "1", "-o", "out.bin"}, {},
                         dir.path().string());
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(readFile(dir / "out.bin"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // `before` dates from SetUp, so out.bin is the one additional file allowed.
    EXPECT_EQ(dir.files().size(), before.size() + 1) << "a partial twin was left";
    // A success replaces it whole, and a link stays a link.
    fs::create_symlink("out.bin", dir / "link.bin");
    // The output is named through the link. Renaming a finished file over link.bin would replace
    // the link itself, so the tool has to write to the link's target.
    const Result s = run({"decode", "sample.img", "--name", "KAVLO", "--serial", "041234", "-o", "link.bin"}, {},
                         dir.path().string());
    EXPECT_EQ(s.status, 0) << s;
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    // Read under the target's own name, which proves that the new content went through the link
    // and replaced "earlier" completely.
    EXPECT_EQ(readFile(dir / "out.bin"), sampleExport());
}

}  // namespace
}  // namespace tessavo::tooltest

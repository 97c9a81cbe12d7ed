// `tessavo show` prints each block as it reads it: the tree and the JSON must
// come out as one document of the whole tree would, every customer in buffer
// order (one the layout stopped inside too), and what a block's first line
// says (the section's end, a name that stands after the children) known
// before it is printed. CSV cells that a spreadsheet would run as formulas are
// neutralised; JSON timestamps are ISO 8601.
#include "tool_support.h"

#include "codec/buffer_reader.h"

#include <cstring>
#include <sstream>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Without the JSON library the JSON tests are not compiled; the tree and CSV tests need only the
// standard library and the codec.
#define SHOW_TEST_JSON 1
#endif

namespace tessavo::tooltest {
namespace {

struct Buffer {
    // `status` is the exit status `show` must return for these bytes: 1 when the layout stops
    // early, though what was read before is still printed.
    const char* name;
    Bytes bytes;
    int status;
};

std::vector<Buffer> buffers()
{
    const Bytes whole = sampleExport();
    const codec::BufferTree tree = codec::readBuffer(whole.data(), whole.size());
    // Cut inside the last customer, a few bytes after its opening marker.
    const size_t lastCustomer = tree.customers.back().offset;
    // Five bytes of the last customer stay, its opening marker included, so the reader has begun
    // that customer when the bytes run out. The sample must hold at least one customer, since
    // back() on an empty list is undefined.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(lastCustomer + 5));
    const Bytes noCustomers = {0x01, 0xF1, 0x07, 0xF7, 0x09, 0x74, 'K', 0x00, 0x75, '1', 0x00, 0xF9};
    return {{"the sample export", whole, 0},
            {"cut inside its last customer", cut, 1},
            {"a customer section without customers", noCustomers, 0},
            {"no bytes", {}, 0}};
}

std::vector<size_t> customerOffsets(const codec::BufferTree& tree)
{
    // An offset is unique to its customer, so comparing these lists finds a customer that is
    // missing, repeated or out of order, even where names are equal.
    std::vector<size_t> offsets;
    for (const codec::BufferNode& c : tree.customers)
        offsets.push_back(c.offset);
    return offsets;
}

class Show : public FolderTest {};

// Buffer pieces.
void add(Bytes& b, std::initializer_list<int> bytes)
{
    for (const int v : bytes)
        b.push_back(static_cast<unsigned char>(v));
}

void text(Bytes& b, int tag, const std::string& value)
{
    b.push_back(static_cast<unsigned char>(tag));
    b.insert(b.end(), value.begin(), value.end());
    b.push_back(0);
}

// Stands in a value or limit field that holds nothing; the CSV shows it as an empty cell and gives
// no verdict that would depend on it.
constexpr float kMissing = -100000.0f;

void number(Bytes& b, float value)
{
    // The float's bits are copied, not converted, and written low byte first: 1.0f is 0x3F800000
    // and becomes 00 00 80 3F.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}

void entry(Bytes& b, int code, float value, const std::string& unit, float low, float high)
{
    // The order is fixed: code, value, one byte, the zero-terminated unit, then the low and the
    // high limit. The CSV prints the code in decimal, so 0x81 appears as 129.
    add(b, {0x5F, code});
    number(b, value);
    add(b, {1});
    b.insert(b.end(), unit.begin(), unit.end());
    b.push_back(0);
    number(b, low);
    number(b, high);
}

uint32_t packed(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    // Six bits each for year, minute and second, four for the month, five each for day and hour.
    // Nothing is checked, which lets the tests build impossible times: month 13 or second 60 still
    // fits its field and spills into no other. A year before 2000 would wrap. 2000-01-01 00:00:00
    // gives 1<<22 | 1<<17, that is 4325376.
    return (year - 2000) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}

void stamp(Bytes& b, uint32_t v)
{
    add(b, {0x5B, static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
            static_cast<int>(v >> 24)});
}

// The records of a CSV text (RFC 4180, CRLF), each as its cells.
std::vector<std::vector<std::string>> csvRecords(const std::string& csv)
{
    // There is one record with one empty cell from the start, so the back() calls in the loop are
    // valid even for the first character.
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        // Fetched anew for each character: adding a cell or a record may move the storage and
        // leave an older reference dangling.
        std::string& cell = records.back().back();
        if (quoted) {
            // The doubled quote must be tried before the closing one, and its second half skipped.
            // The text "a""b" in quotes thus yields a"b instead of ending at the first inner
            // quote.
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                cell.push_back(csv[++i]);
            else if (c == '"')
                quoted = false;
            else
                cell.push_back(c);
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // Reached only outside quotes; a comma within quotes is part of the cell.
            records.back().emplace_back();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            ++i;
            records.emplace_back(1);
        } else {
            cell.push_back(c);
        }
    }
    // The CRLF that ends the last record has already opened another, empty one. It is dropped, so
    // a header and one row count as two records, and an empty text as none.
    if (records.back().size() == 1 && records.back()[0].empty())
        records.pop_back();
    return records;
}

TEST_F(Show, CsvCellsThatASpreadsheetWouldRunBeginWithAnApostrophe)
{
    struct Case {
        std::string name;  // customer, place and equipment alike
        std::string cell;  // what a spreadsheet reads
        std::string raw;   // with --raw-csv
    };
    // The \x18 row shows that this leading byte is removed before the cell is judged: what remains
    // begins with "=" and so gets its apostrophe. With --raw-csv the byte is still removed, but no
    // apostrophe is added.
    const std::vector<Case> cases = {
        {"=SUM(A1)", "'=SUM(A1)", "=SUM(A1)"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0", "+cmd|' /C calc'!A0"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0", "-2+3+cmd|' /C calc'!A0"},
        {"@SUM(1)", "'@SUM(1)", "@SUM(1)"},
        {"=1,\"2\"", "'=1,\"2\"", "=1,\"2\""},
        {"\x18=template", "'=template", "=template"},
        // Plain numbers run nothing and stay readable.
        {"-2.5", "-2.5", "-2.5"},
        {"+1e3", "+1e3", "+1e3"},
        // Control bytes are shown as \xNN, which starts no formula.
        {"\tTab", "\\x09Tab", "\\x09Tab"},
        {"\rReturn", "\\x0DReturn", "\\x0DReturn"},
        {"Hall", "Hall", "Hall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One customer holds one place with one equipment, all of the same name, so a single row
        // tests the three text columns together.
        Bytes b;
        add(b, {0x01, 0x02});
        text(b, 0x30, c.name);
        add(b, {0x03});
        text(b, 0x20, c.name);
        add(b, {0x04});
        text(b, 0x50, c.name);
        entry(b, 0x81, -3.75f, "OHM", kMissing, -1.5f);
        add(b, {0xF4, 0xF3, 0xF2, 0xF1});
        writeFile(dir / "in.bin", b);
        for (const bool raw : {false, true}) {
            std::vector<std::string> args = {"show", "in.bin", "--csv"};
            if (raw)
                args.push_back("--raw-csv");
            const Result r = run(args, {}, dir.path().string());
            ASSERT_EQ(r.status, 0) << r;
            // The cells are compared after parsing, because a name such as =1,"2" is quoted in the
            // output and its quotes doubled. Columns 5 and 8 are the value and the high limit.
            const auto records = csvRecords(r.out);
            ASSERT_EQ(records.size(), 2u) << r;
            const std::string& want = raw ? c.raw : c.cell;
            EXPECT_EQ(records[1][0], want) << r;
            EXPECT_EQ(records[1][1], want) << r;
            EXPECT_EQ(records[1][2], want) << r;
            // Measured values and limits are numbers, negative ones too.
            EXPECT_EQ(records[1][5], "-3.75") << r;
            EXPECT_EQ(records[1][8], "-1.5") << r;
        }
    }
    // in.bin is still the valid buffer of the last case, so status 2 can come only from --raw-csv
    // standing without --csv.
    const Result r = run({"show", "in.bin", "--raw-csv"}, {}, dir.path().string());
    EXPECT_EQ(r.status, 2) << r;
}

TEST_F(Show, CsvHasARowForEquipmentWithoutMeasurementsItsChecksAndAVerdictPerMeasurement)
{
    Bytes b;
    add(b, {0x01, 0x02, 0x04});  // a customer without a name: its rows keep their columns
    text(b, 0x50, "Bare");
    // "Bare" has a status but no measurement and still gets a row. The same line closes it and
    // opens the next equipment.
    add(b, {0x5D, 0x80, 0xF4, 0x04});
    text(b, 0x50, "Tested");
    stamp(b, packed(2024, 3, 15, 9, 42, 10));
    // The five entries cover the verdicts: 0.12 is under its high limit 0.3 and 250 over its low
    // limit 2, both pass; 5 exceeds 3.5 and fails. A missing value, or a value without limits,
    // leaves the result empty.
    entry(b, 0x81, 0.12f, "OHM", kMissing, 0.3f);
    entry(b, 0x84, 250.0f, "MOh", 2.0f, kMissing);
    entry(b, 0x87, 5.0f, "mA", kMissing, 3.5f);
    entry(b, 0x88, kMissing, "mA", kMissing, 3.5f);
    entry(b, 0x8E, 120.0f, "W", kMissing, kMissing);
    // The two checks and the status follow the measurements in the buffer yet stand in each
    // measurement's row, so the equipment must be read to its end before its first row is printed.
    add(b, {0x5F, 0xB0, 2, 0x5F, 0xB1, 0, 0x5D, 0x92, 0xF4, 0xF2, 0xF1});
    writeFile(dir / "in.bin", b);
    const Result r = run({"show", "in.bin", "--csv"}, {}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r;
    // The second cell is empty because the equipment lies directly under the customer, without a
    // place. The status cell is quoted since it contains commas.
    const std::string tested = ",,Tested,2024-03-15 09:42:10,";
    const std::string after = ",\"0x92 (state 2, measured, sequence assigned)\",2,0,";
    EXPECT_EQ(r.out, "customer,place,equipment,timestamp,code,value,unit,low,high,status,pr,zk,result\r\n"
                     ",,Bare,,,,,,,\"0x80 (state 0, sequence assigned)\",,,\r\n" +
                         tested + "129,0.12,OHM,,0.3" + after + "pass\r\n" +
                         tested + "132,250,MOh,2," + after + "pass\r\n" +
                         tested + "135,5,mA,,3.5" + after + "fail\r\n" +
                         tested + "136,,mA,,3.5" + after + "\r\n" +
                         tested + "142,120,W,," + after + "\r\n");
}

TEST_F(Show, TheTreeReadsAheadForANameAfterTheChildren)
{
    Bytes b;
    add(b, {0x01, 0x02, 0x03, 0x04});
    text(b, 0x50, "Drill");
    add(b, {0xF4});
    // The place is named twice, after its equipment. The later name is the one shown, while the
    // template mark of the earlier one remains.
    text(b, 0x20, "\x18Old");
    text(b, 0x20, "Hall");
    add(b, {0xF3});
    text(b, 0x30, "Acme");
    add(b, {0xF2, 0xF1});
    writeFile(dir / "in.bin", b);
    const Result r = run({"show", "in.bin"}, {}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "customers\n  customer \"Acme\"\n    place \"Hall\" (template)\n      equipment \"Drill\"\n");
}

TEST_F(Show, TheTreeListsEveryCustomerInBufferOrder)
{
    for (const Buffer& b : buffers()) {
        SCOPED_TRACE(b.name);
        writeFile(dir / "in.bin", b.bytes);
        // The whole tree read in memory is the reference for what the tool prints piece by piece.
        const codec::BufferTree tree = codec::readBuffer(b.bytes.data(), b.bytes.size());
        const Result r = run({"show", "in.bin"}, {}, dir.path().string());
        EXPECT_EQ(r.status, b.status) << r;
        size_t printed = 0;
        std::string header;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Customers are recognised by their indent of exactly two spaces, so the deeper lines
            // of places and equipment are not counted.
            if (line.rfind("customers", 0) == 0)
                header = line;
            else if (line.rfind("  customer ", 0) == 0)
                ++printed;
        }
        EXPECT_EQ(printed, tree.customers.size()) << r;
        // Whether the section was closed stands in the first line, before any customer, so `show`
        // has to look ahead to the section's end. Without a section there must be no header at
        // all.
        if (tree.hasCustomerSection)
            EXPECT_EQ(header, tree.customerSectionClosed ? "customers" : "customers (not closed)") << r;
        else
            EXPECT_EQ(header, "") << r;
    }
}

#if defined(SHOW_TEST_JSON)
TEST_F(Show, TheJsonIsOneDocumentAsItsOwnDumpWritesIt)
{
    using Json = nlohmann::ordered_json;
    // The ordered type keeps the keys as they stood in the text; the library's default type would
    // sort them, and neither the dump nor the key list could then be compared.
    for (const Buffer& b : buffers()) {
        SCOPED_TRACE(b.name);
        writeFile(dir / "in.bin", b.bytes);
        const codec::BufferTree tree = codec::readBuffer(b.bytes.data(), b.bytes.size());
        const Result r = run({"show", "in.bin", "--json"}, {}, dir.path().string());
        EXPECT_EQ(r.status, b.status) << r;
        // With exceptions off, bad JSON gives a discarded value, so the assertion can report the
        // output that failed to parse.
        const Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r;
        EXPECT_EQ(r.out, doc.dump(2) + "\n");
        std::vector<size_t> offsets;
        for (const Json& c : doc.at("customers"))
            offsets.push_back(c.at("offset").get<size_t>());
        EXPECT_EQ(offsets, customerOffsets(tree));
        EXPECT_EQ(doc.contains("error"), !tree.ok);
        std::vector<std::string> keys;
        for (const auto& item : doc.items())
            keys.push_back(item.key());
        // The three sections appear even for an empty buffer. The error comes last and only when
        // reading stopped early.
        std::vector<std::string> expected = {"customers", "technicians", "instrument"};
        if (!tree.ok)
            expected.push_back("error");
        EXPECT_EQ(keys, expected);
    }
}

TEST_F(Show, JsonTimestampsAreIso8601OrNullBesideTheRawValue)
{
    struct Case {
        uint32_t raw;
        const char* iso;  // null: no calendar time
    };
    // The rows without a calendar time each break one field: 29 February in a year that is no leap
    // year, 31 April, month 13 or 0, day 0, hour 24, minute 60, second 60.
    const std::vector<Case> cases = {
        {packed(2024, 3, 15, 9, 42, 10), "2024-03-15T09:42:10"},
        {packed(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59"},
        {packed(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00"},
        {packed(2023, 2, 29, 12, 0, 0), nullptr},
        {packed(2024, 4, 31, 12, 0, 0), nullptr},
        {packed(2024, 13, 1, 12, 0, 0), nullptr},
        {packed(2024, 0, 1, 12, 0, 0), nullptr},
        {packed(2024, 1, 0, 12, 0, 0), nullptr},
        {packed(2024, 1, 1, 24, 0, 0), nullptr},
        {packed(2024, 1, 1, 12, 60, 0), nullptr},
        {packed(2024, 1, 1, 12, 0, 60), nullptr},
    };
    Bytes b;
    add(b, {0x01, 0x02});
    for (const Case& c : cases) {
        add(b, {0x04});
        text(b, 0x50, "E");
        stamp(b, c.raw);
        add(b, {0xF4});
    }
    add(b, {0xF2, 0xF1});
    writeFile(dir / "in.bin", b);
    const Result r = run({"show", "in.bin", "--json"}, {}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r;
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r;
    const auto& equipment = doc.at("customers").at(0).at("children");
    // The sizes must agree before the loop uses the same index for the equipment and its case.
    ASSERT_EQ(equipment.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The raw number is kept even where the timestamp is null, so an impossible time loses
        // nothing. at() also requires the null to be written out: a missing key would throw.
        EXPECT_EQ(equipment[i].at("timestampRaw").get<uint32_t>(), cases[i].raw);
        if (cases[i].iso == nullptr)
            EXPECT_TRUE(equipment[i].at("timestamp").is_null()) << equipment[i].dump();
        else
            EXPECT_EQ(equipment[i].at("timestamp"), cases[i].iso);
    }
}
#endif

}  // namespace
}  // namespace tessavo::tooltest

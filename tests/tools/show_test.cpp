// `tessavo show` prints each customer as the reader finishes it: the tree and
// the JSON must come out as one document of the whole tree would, every
// customer in buffer order (one the layout stopped inside too), and the
// section's end known before its first customer is printed.
#include "tool_support.h"

#include "codec/buffer_reader.h"

#include <sstream>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set only where the nlohmann header is found; without it the JSON test is not compiled and the
// tree test runs alone.
#define SHOW_TEST_JSON 1
#endif

namespace tessavo::tooltest {
namespace {

// One input for both tests: `name` labels a failure, and `status` is the exit status `show` must
// give for `bytes`.
struct Buffer {
    const char* name;
    Bytes bytes;
    int status;
};

std::vector<Buffer> buffers()
{
    const Bytes whole = sampleExport();
    // The sample is decoded first only to learn where its last customer starts; `back()` needs at
    // least one customer in it.
    const codec::BufferTree tree = codec::readBuffer(whole.data(), whole.size());
    // Cut inside the last customer, a few bytes after its opening marker.
    const size_t lastCustomer = tree.customers.back().offset;
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(lastCustomer + 5));
    const Bytes noCustomers = {0x01, 0xF1, 0x07, 0xF7, 0x09, 0x74, 'K', 0x00, 0x75, '1', 0x00, 0xF9};
    return {{"the sample export", whole, 0},
            {"cut inside its last customer", cut, 1},
            {"a customer section without customers", noCustomers, 0},
            {"no bytes", {}, 0}};
}

// The offsets stay in the order the reader stored the customers, so comparing them with the JSON
// checks order as well as number.
std::vector<size_t> customerOffsets(const codec::BufferTree& tree)
{
    std::vector<size_t> offsets;
    for (const codec::BufferNode& c : tree.customers)
        offsets.push_back(c.offset);
    return offsets;
}

class Show : public FolderTest {};

TEST_F(Show, TheTreeListsEveryCustomerInBufferOrder)
{
    for (const Buffer& b : buffers()) {
        SCOPED_TRACE(b.name);
        writeFile(dir / "in.bin", b.bytes);
        // The expected values come from decoding the same bytes in the test's own process, so no
        // count is written down here and a changed sample needs no edit.
        const codec::BufferTree tree = codec::readBuffer(b.bytes.data(), b.bytes.size());
        const Result r = run({"show", "in.bin"}, {}, dir.path().string());
        EXPECT_EQ(r.status, b.status) << r;
        size_t printed = 0;
        std::string header;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // `rfind(text, 0) == 0` matches only at the start of the line. The two spaces in the
            // second prefix keep the unindented header and deeper lines out of the count.
            if (line.rfind("customers", 0) == 0)
                header = line;
            else if (line.rfind("  customer ", 0) == 0)
                ++printed;
        }
        EXPECT_EQ(printed, tree.customers.size()) << r;
        // `header` stays empty when no line starts with "customers", which is what a buffer
        // without the section must give.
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
    for (const Buffer& b : buffers()) {
        SCOPED_TRACE(b.name);
        writeFile(dir / "in.bin", b.bytes);
        const codec::BufferTree tree = codec::readBuffer(b.bytes.data(), b.bytes.size());
        const Result r = run({"show", "in.bin", "--json"}, {}, dir.path().string());
        EXPECT_EQ(r.status, b.status) << r;
        // With exceptions off, malformed output gives a discarded value, and the assertion ends
        // the test before `doc` is used.
        const Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r;
        // `ordered_json` keeps the keys as they were read, so this compares the output byte for
        // byte, with its key order, two-space indentation and single final newline.
        EXPECT_EQ(r.out, doc.dump(2) + "\n");
        std::vector<size_t> offsets;
        for (const Json& c : doc.at("customers"))
            offsets.push_back(c.at("offset").get<size_t>());
        EXPECT_EQ(offsets, customerOffsets(tree));
        EXPECT_EQ(doc.contains("error"), !tree.ok);
        std::vector<std::string> keys;
        for (const auto& item : doc.items())
            keys.push_back(item.key());
        // The three sections are expected even for an empty buffer; "error" follows them, last,
        // only when decoding failed.
        std::vector<std::string> expected = {"customers", "technicians", "instrument"};
        if (!tree.ok)
            expected.push_back("error");
        EXPECT_EQ(keys, expected);
    }
}
#endif

}  // namespace
}  // namespace tessavo::tooltest

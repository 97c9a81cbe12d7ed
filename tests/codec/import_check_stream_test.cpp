// The import check reads a buffer a block at a time; the reading it
// replaced held a tree of each customer and of the image read back. Both must
// give the same verdict, counts, names and texts for any bytes: the tree form
// is kept here as the reference, over downloads, their conversions, damaged
// and cut buffers, and a buffer of the cases a block-wise reading can get
// wrong (names after the children, templates, same-named siblings, names the
// image cuts).
#include "codec/buffer_reader.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"
#include "codec/import_check.h"
#include "codec/import_writer.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"
#include "tests/codec/generated_database.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tessavo::codec {
namespace {

// ---- the tree form, as the check read before ------------------------------

namespace reference {

constexpr size_t kNamesShown = 5;
// Characters of a name the image keeps: the decoder reads 20 of a customer
// or place record, an equipment record holds 17.
constexpr size_t kPlaceNameChars = 20;
constexpr size_t kEquipmentNameChars = 17;

const char* kindName(BufferNode::Kind kind)
{
    switch (kind) {
    case BufferNode::Kind::Customer:
        return "customer";
    case BufferNode::Kind::Place:
        return "place";
    case BufferNode::Kind::Equipment:
        break;
    }
    return "equipment";
}

// The name as a download gives it back after an upload.
std::string asImageKeepsIt(const BufferNode& node)
{
    const size_t most = node.kind == BufferNode::Kind::Equipment ? kEquipmentNameChars : kPlaceNameChars;
    std::string out;
    for (const char c : node.name) {
        if (out.size() == most)
            break;
        const unsigned char kept = decode_v16::kavlo2czech(encode_v16::czech2kavlo(static_cast<unsigned char>(c)));
        if (kept == 0)
            break;
        out.push_back(static_cast<char>(kept));
    }
    return out.empty() ? std::string("EMPTY_ID") : out;
}

void tally(RecordCounts& counts, BufferNode::Kind kind)
{
    if (kind == BufferNode::Kind::Customer)
        ++counts.customers;
    else if (kind == BufferNode::Kind::Place)
        ++counts.places;
    else
        ++counts.equipment;
}

// The records of the image read back under one parent, to be matched once
// each: by kind and name, same-named siblings in their order (a place may
// hold thousands).
struct Held {
    struct Node {
        BufferNode::Kind kind = BufferNode::Kind::Customer;
        std::string name;
        std::unique_ptr<Held> children;
    };
    std::vector<Node> nodes;
    std::map<std::pair<BufferNode::Kind, std::string>, std::deque<size_t>> byName;

    explicit Held(const std::vector<BufferNode>& from)
    {
        nodes.reserve(from.size());
        for (const BufferNode& n : from) {
            byName[{n.kind, n.name}].push_back(nodes.size());
            nodes.push_back(Node{n.kind, n.name, std::make_unique<Held>(n.children)});
        }
    }

    // The first record of that kind and name not matched yet, or null.
    Held::Node* take(BufferNode::Kind kind, const std::string& name)
    {
        const auto it = byName.find({kind, name});
        if (it == byName.end() || it->second.empty())
            return nullptr;
        Node* node = &nodes[it->second.front()];
        it->second.pop_front();
        return node;
    }
};

// Matches what the buffer holds against what the image holds: by kind and
// name under the same parent, same-named siblings in their order.
class Matcher {
public:
    explicit Matcher(ImportCheck& result) : result_(result) {}

    void match(const BufferNode& node, Held* held)
    {
        if (node.isTemplate)
            return;  // no record, nothing lost
        tally(result_.held, node.kind);
        const std::string name = held != nullptr ? asImageKeepsIt(node) : std::string();
        Held::Node* found = held != nullptr ? held->take(node.kind, name) : nullptr;
        if (found == nullptr) {
            tally(result_.lost, node.kind);
            if (held != nullptr && result_.lostNames.size() < kNamesShown)
                result_.lostNames.push_back(std::string(kindName(node.kind)) + " '" + node.name + "'");
        } else if (node.name != name && !(node.name.empty() && name == "EMPTY_ID") && result_.changedNames++ == 0) {
            firstChange_ = std::string(kindName(node.kind)) + " '" + node.name + "' is kept as '" + name + "'";
        }
        for (const BufferNode& child : node.children)
            match(child, found != nullptr ? found->children.get() : nullptr);
    }

    void checks(const BufferNode& node)
    {
        for (const BufferEntry& e : node.entries) {
            if (!e.check || e.state == 0)
                continue;
            if (result_.swallowingChecks++ == 0)
                firstCheck_ = std::string(e.code == exportbuf::kCodePR ? "PR" : "ZK") + " of the equipment '" +
                              node.name + "' at offset " + std::to_string(e.offset) + " in state " +
                              std::to_string(e.state);
        }
        for (const BufferNode& child : node.children)
            checks(child);
    }

    const std::string& firstCheck() const { return firstCheck_; }
    const std::string& firstChange() const { return firstChange_; }

private:
    ImportCheck& result_;
    std::string firstCheck_;
    std::string firstChange_;
};

bool holdsRecordsBeyondZero(const PageStore& pages)
{
    for (const auto& [number, page] : pages) {
        if (number == 0 || page.length < 1 || !page.data)
            continue;
        switch (page.data[0]) {
        case image::kPlace:
        case image::kEquipment:
        case image::kLimit:
        case image::kTechnician:
        case image::kSequence:
            return true;
        default:
            break;
        }
    }
    return false;
}

std::string part(long lost, long of, const char* what)
{
    return std::to_string(lost) + " of the " + std::to_string(of) + " " + what;
}

// The first block of the tree that is not closed, or null.
const BufferNode* unclosed(const std::vector<BufferNode>& nodes)
{
    for (const BufferNode& node : nodes) {
        if (!node.closed)
            return &node;
        if (const BufferNode* inner = unclosed(node.children))
            return inner;
    }
    return nullptr;
}


ImportCheck treeCheckOld(const unsigned char* data, size_t size, bool logEnabled = false,
                         const std::string& logDir = std::string())
{
    ImportCheck result;
    if (data == nullptr)
        size = 0;
    if (size > static_cast<size_t>(INT_MAX)) {
        result.verdict = ImportCheck::Verdict::Unencodable;
        result.reason = "cannot be encoded: it is too large for the encoder";
        return result;
    }
    encode_v16 encoder(logEnabled, data, static_cast<int>(size), logDir);
    encoder.shareAccumulator(false);
    try {
        encoder.encodeData(result.pages);
        result.warnings = encoder.warnings();
    } catch (const std::exception& e) {
        result.verdict = ImportCheck::Verdict::Unencodable;
        result.reason = std::string("cannot be encoded: ") + e.what();
        result.pages.clear();
        return result;
    }
    result.unfinishedEntry = encoder.pendingPositions() > 0;
    result.repairs = encoder.repairs();
    if (result.pages.empty()) {
        result.verdict = ImportCheck::Verdict::Nothing;
        result.reason = "holds nothing to upload: it has no customer section (byte 0x01), the image would hold no "
                        "record";
        return result;
    }

    // What a download of this image would give: its records by name.
    std::unique_ptr<Held> held;
    {
        decode_v16 decoder(false, &result.pages, std::string());
        decoder.setDevice("KAVLO", "0");
        decoder.decode_data();
        held = std::make_unique<Held>(readBuffer(decoder.data(), static_cast<size_t>(decoder.length())).customers);
    }
    // The buffer's customers one at a time, as they are read: its tree is
    // never held whole beside the image's.
    Matcher matcher(result);
    auto take = [&matcher, &held](const BufferNode& customer) {
        matcher.match(customer, held.get());
        matcher.checks(customer);
    };
    const BufferTree tree = readBuffer(data, size, take);
    for (const BufferNode& customer : tree.customers)
        take(customer);

    std::vector<std::string> ours;
    if (result.swallowingChecks > 0)
        ours.push_back(std::to_string(result.swallowingChecks) + " check " +
                       (result.swallowingChecks == 1 ? "entry is" : "entries are") +
                       " in a non-zero state (the first: " + matcher.firstCheck() +
                       "): the encoder reads the bytes after such a check into it, so what follows is lost");
    std::string lost;
    if (result.lost.customers > 0)
        lost += part(result.lost.customers, result.held.customers, "customers");
    if (result.lost.places > 0)
        lost += (lost.empty() ? "" : ", ") + part(result.lost.places, result.held.places, "places");
    if (result.lost.equipment > 0)
        lost += (lost.empty() ? "" : ", ") + part(result.lost.equipment, result.held.equipment, "equipment");
    if (!lost.empty()) {
        std::string names;
        for (const std::string& n : result.lostNames)
            names += (names.empty() ? "" : ", ") + n;
        ours.push_back("the image lacks " + lost + " of the buffer (the first: " + names + ")");
    }
    // Names the image cannot hold whole are kept cut: no loss of a record,
    // but what the instrument shows.
    if (result.changedNames > 0)
        ours.push_back(std::to_string(result.changedNames) +
                       (result.changedNames == 1 ? " name is" : " names are") +
                       " kept shorter or with other letters than the buffer gives (the first: " +
                       matcher.firstChange() + ")");
    result.warnings.insert(result.warnings.end(), ours.begin(), ours.end());

    if (result.lost.total() > 0 || result.swallowingChecks > 0 || result.unfinishedEntry) {
        result.verdict = ImportCheck::Verdict::Lossy;
        if (!lost.empty())
            result.reason = "would lose records: the instrument would not keep " + lost;
        else if (result.swallowingChecks > 0)
            result.reason = "would lose entries: a check entry in a non-zero state swallows what follows it";
        else
            result.reason = "would lose an entry: it ends inside a measurement entry, which carries over into the next upload";
    } else if (!holdsRecordsBeyondZero(result.pages)) {
        result.verdict = ImportCheck::Verdict::Empties;
        result.reason = "holds no customer: the image would hold record 0 only, the instrument's database would be emptied";
    } else if (result.repairs > 0) {
        // The image holds what the encoder made of a damaged buffer, not
        // what the buffer says.
        result.verdict = ImportCheck::Verdict::Lossy;
        result.reason = "would be changed: the encoder closes blocks the buffer leaves open or drops entries (" +
                        std::to_string(result.repairs) + (result.repairs == 1 ? " repair" : " repairs") +
                        ", see the warnings)";
    }
    return result;
}

ImportCheck treeCheckNew(const unsigned char* data, size_t size)
{
    ImportCheck result;
    if (data == nullptr)
        size = 0;
    if (size == 0) {
        result.verdict = ImportCheck::Verdict::Empties;
        result.reason = "is empty: the instrument would store an empty database in place of its own";
        return result;
    }
    // Customers read whole are counted, not kept; one the layout stopped
    // inside stays in the tree.
    long whole = 0;
    const BufferTree tree = readBuffer(data, size, [&](const BufferNode& customer) {
        ++whole;
        Matcher(result).match(customer, nullptr);
    });
    result.lost = RecordCounts();
    std::string why;
    const BufferNode* node = unclosed(tree.customers);
    if (!tree.hasCustomerSection)
        why = "it has no customer section";
    else if (node != nullptr || !tree.customerSectionClosed) {
        // Where the reader stopped says more than what it left open.
        if (!tree.ok)
            why = "at offset " + std::to_string(tree.errorOffset) + ", " + tree.error;
        else if (node != nullptr)
            why = "the block opened at offset " + std::to_string(node->offset) + " is not closed";
        else
            why = "its customer section is not closed";
    }
    if (!why.empty()) {
        result.verdict = ImportCheck::Verdict::Unreadable;
        result.reason = "does not read as a database: " + why;
        return result;
    }
    if (whole == 0 && tree.customers.empty()) {
        result.verdict = ImportCheck::Verdict::Empties;
        result.reason = "holds no customer: the instrument would store an empty database in place of its own";
    }
    return result;
}

}  // namespace reference

using reference::treeCheckNew;
using reference::treeCheckOld;

// ---- the comparison --------------------------------------------------------

using Bytes = std::vector<unsigned char>;

bool samePages(const PageStore& a, const PageStore& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.length != j->second.length ||
            std::memcmp(i->second.data.get(), j->second.data.get(), static_cast<size_t>(i->second.length)) != 0)
            return false;
    return true;
}

void expectSame(const ImportCheck& streamed, const ImportCheck& tree)
{
    EXPECT_EQ(streamed.verdict, tree.verdict);
    EXPECT_EQ(streamed.reason, tree.reason);
    EXPECT_EQ(streamed.held.customers, tree.held.customers);
    EXPECT_EQ(streamed.held.places, tree.held.places);
    EXPECT_EQ(streamed.held.equipment, tree.held.equipment);
    EXPECT_EQ(streamed.lost.customers, tree.lost.customers);
    EXPECT_EQ(streamed.lost.places, tree.lost.places);
    EXPECT_EQ(streamed.lost.equipment, tree.lost.equipment);
    EXPECT_EQ(streamed.swallowingChecks, tree.swallowingChecks);
    EXPECT_EQ(streamed.unfinishedEntry, tree.unfinishedEntry);
    EXPECT_EQ(streamed.repairs, tree.repairs);
    EXPECT_EQ(streamed.changedNames, tree.changedNames);
    EXPECT_EQ(streamed.lostNames, tree.lostNames);
    EXPECT_EQ(streamed.warnings, tree.warnings);
    EXPECT_TRUE(samePages(streamed.pages, tree.pages));
}

// Both generations, both forms; false once an expectation failed.
bool compare(const Bytes& bytes)
{
    {
        SCOPED_TRACE("old generation");
        expectSame(checkOldImport(bytes.data(), bytes.size()), treeCheckOld(bytes.data(), bytes.size()));
    }
    {
        SCOPED_TRACE("new generation");
        expectSame(checkNewImport(bytes.data(), bytes.size()), treeCheckNew(bytes.data(), bytes.size()));
    }
    return !::testing::Test::HasFailure();
}

void put(Bytes& b, std::initializer_list<int> bytes)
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

// What a block-wise reading can get wrong, in one import buffer.
Bytes awkward()
{
    Bytes b;
    put(b, {0x01, 0x02});
    text(b, 0x30, "Firma");
    put(b, {0x03});
    text(b, 0x20, "Dilna");
    for (int i = 0; i < 3; ++i) {  // same-named siblings, the last with a check that swallows
        put(b, {0x04});
        text(b, 0x50, "Vrtacka");
        if (i == 2)
            put(b, {0x5F, 0xB0, 0x01});
        put(b, {0xF4});
    }
    put(b, {0x04});
    text(b, 0x50, "Vzor\x18");  // a template equipment
    put(b, {0xF4, 0xF3});
    // A place named after its equipment, then renamed: the last name counts.
    put(b, {0x03});
    text(b, 0x20, "Prvni");
    put(b, {0x04});
    text(b, 0x50, "Pila");
    put(b, {0x5F, 0xB1, 0x02, 0xF4});
    text(b, 0x20, "Sklad");
    put(b, {0xF3});
    // A template place (its marker after the children) holding a check.
    put(b, {0x03, 0x04});
    text(b, 0x50, "Uvnitr");
    put(b, {0x5F, 0xB1, 0x03, 0xF4});
    text(b, 0x20, "Vzor\x18");
    put(b, {0xF3});
    // Names the image keeps cut: two of them the same once cut.
    put(b, {0x03});
    text(b, 0x20, "A workshop with a long name, first");
    put(b, {0x04});
    text(b, 0x50, "Equipment with a long name 1");
    put(b, {0xF4, 0x04});
    text(b, 0x50, "Equipment with a long name 2");
    put(b, {0xF4, 0xF3, 0x03});
    text(b, 0x20, "A workshop with a long name, second");
    put(b, {0xF3, 0xF2});
    // A customer of the same name, one without a name, a template one.
    put(b, {0x02});
    text(b, 0x30, "Firma");
    put(b, {0x03});
    text(b, 0x20, "Dilna");
    put(b, {0xF3, 0xF2, 0x02, 0x03, 0xF3, 0xF2, 0x02});
    text(b, 0x30, "\x18Sablona");
    put(b, {0x03});
    text(b, 0x20, "Dilna");
    put(b, {0xF3, 0xF2, 0xF1});
    return b;
}

TEST(ImportCheckStreamed, GivesWhatTheTreeGaveForDownloadsAndTheirConversions)
{
    for (unsigned seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE("database " + std::to_string(seed));
        long inCustomer = 0;
        const PageStore image = seed == 0 ? sim::sampleImage() : testing::generatedDatabase(seed, inCustomer);
        const Bytes download = sim::exportStream(image, "KAVLO", "041234");
        ASSERT_TRUE(compare(download));
        ASSERT_TRUE(compare(writeImport(readBuffer(download.data(), download.size()))));
    }
}

TEST(ImportCheckStreamed, GivesWhatTheTreeGaveForDamagedAndCutBuffers)
{
    const Bytes sample = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    const Bytes odd = awkward();
    {
        // The awkward buffer reads whole, and does hold what it is for.
        const ImportCheck c = checkOldImport(odd.data(), odd.size());
        EXPECT_GT(c.changedNames, 0);
        EXPECT_GT(c.swallowingChecks, 1);
        ASSERT_TRUE(compare(odd));
    }
    // Cut at every byte: the layout stops inside every kind of block.
    for (size_t n = 0; n < odd.size(); ++n) {
        SCOPED_TRACE("the first " + std::to_string(n) + " bytes");
        ASSERT_TRUE(compare(Bytes(odd.begin(), odd.begin() + static_cast<long>(n))));
    }
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes bytes = round % 2 == 0 ? sample : odd;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e)
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        ASSERT_TRUE(compare(bytes));
    }
}

TEST(ImportCheckStreamed, GivesWhatTheTreeGaveAtTheDeepestNesting)
{
    // 64 levels are read, a 65th stops the layout; either way the same facts.
    for (const int levels : {62, 63, 64}) {
        SCOPED_TRACE(std::to_string(levels) + " places");
        Bytes b;
        put(b, {0x01, 0x02});
        text(b, 0x30, "Firma");
        for (int i = 0; i < levels; ++i) {
            put(b, {0x03});
            text(b, 0x20, "Level " + std::to_string(i + 1));
        }
        put(b, {0x04});
        text(b, 0x50, "Dole");
        put(b, {0xF4});
        b.insert(b.end(), static_cast<size_t>(levels), 0xF3);
        put(b, {0xF2, 0xF1});
        ASSERT_TRUE(compare(b));
    }
}

}  // namespace
}  // namespace tessavo::codec

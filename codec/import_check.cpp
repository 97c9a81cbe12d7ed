#include "codec/import_check.h"

#include "codec/buffer_reader.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"

#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <exception>
#include <utility>

namespace tessavo::codec {
namespace {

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

}  // namespace

ImportCheck checkOldImport(const unsigned char* data, size_t size, bool logEnabled, const std::string& logDir)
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

ImportCheck checkNewImport(const unsigned char* data, size_t size)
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

}  // namespace tessavo::codec

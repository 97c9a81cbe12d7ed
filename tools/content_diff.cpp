#include "tools/content_diff.h"
#include "tools/text.h"

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"

#include <cstring>

namespace tessavo::tool {
namespace {

using codec::BufferNode;

constexpr size_t kShownNames = 5;
// Characters of a name the image keeps: customer and place records hold 20
// the decoder reads, equipment records 17.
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
        const unsigned char kept =
            decode_v16::kavlo2czech(encode_v16::czech2kavlo(static_cast<unsigned char>(c)));
        if (kept == 0)
            break;
        out.push_back(static_cast<char>(kept));
    }
    return out;
}

std::string shown(const BufferNode& node)
{
    return std::string(kindName(node.kind)) + " '" + utf8(node.name) + "'";
}

void note(std::vector<std::string>& names, const std::string& text)
{
    if (names.size() < kShownNames)
        names.push_back(text);
}

void tally(TreeCounts& counts, BufferNode::Kind kind)
{
    if (kind == BufferNode::Kind::Customer)
        ++counts.customers;
    else if (kind == BufferNode::Kind::Place)
        ++counts.places;
    else
        ++counts.equipment;
}

bool hasCheck(const BufferNode& node)
{
    for (const codec::BufferEntry& e : node.entries)
        if (e.check)
            return true;
    return false;
}

// What of a matched equipment differs, or empty.
std::string difference(const BufferNode& sent, const BufferNode& held)
{
    std::string what;
    if (sent.hasTimestamp && (!held.hasTimestamp || std::memcmp(sent.timestamp, held.timestamp, 4) != 0))
        what = "timestamp";
    if (sent.hasStatus) {
        const bool wanted = (sent.status & exportbuf::kStatusHasSequence) != 0;
        const bool holds = held.hasStatus && (held.status & exportbuf::kStatusHasSequence) != 0;
        if ((wanted && hasCheck(sent) && !holds) || (!wanted && holds))
            what += std::string(what.empty() ? "" : ", ") + "measurement set";
    }
    return what;
}

class Comparison {
public:
    explicit Comparison(ContentDiff& diff) : diff_(diff) {}

    void children(const std::vector<BufferNode>& sent, const std::vector<BufferNode>& held)
    {
        std::vector<const BufferNode*> wanted;
        for (const BufferNode& node : sent)
            if (!node.isTemplate)
                wanted.push_back(&node);
        std::vector<bool> taken(held.size(), false);
        std::vector<const BufferNode*> unmatched;
        for (const BufferNode* node : wanted) {
            const std::string name = asImageKeepsIt(*node);
            const BufferNode* match = nullptr;
            for (size_t i = 0; i < held.size() && match == nullptr; ++i) {
                if (!taken[i] && held[i].kind == node->kind && held[i].name == name) {
                    taken[i] = true;
                    match = &held[i];
                }
            }
            if (match != nullptr)
                matched(*node, *match);
            else
                unmatched.push_back(node);
        }
        // A name the image cannot keep (an empty one) comes back as the
        // decoder's stand-in: such records pair up by kind, in order.
        for (const BufferNode* node : unmatched) {
            const BufferNode* match = nullptr;
            if (asImageKeepsIt(*node).empty()) {
                for (size_t i = 0; i < held.size() && match == nullptr; ++i) {
                    if (!taken[i] && held[i].kind == node->kind) {
                        taken[i] = true;
                        match = &held[i];
                    }
                }
            }
            if (match != nullptr)
                matched(*node, *match);
            else
                lost(*node, true);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (!taken[i]) {
                ++diff_.extra;
                note(diff_.extraNames, shown(held[i]));
            }
        }
    }

private:
    void matched(const BufferNode& sent, const BufferNode& held)
    {
        tally(diff_.sent, sent.kind);
        if (sent.kind == BufferNode::Kind::Equipment) {
            const std::string what = difference(sent, held);
            if (!what.empty()) {
                ++diff_.different;
                note(diff_.differentNames, shown(sent) + " (" + what + ")");
            }
            return;
        }
        children(sent.children, held.children);
    }

    // A record the instrument does not hold, with what stands inside it.
    void lost(const BufferNode& node, bool top)
    {
        if (node.isTemplate)
            return;
        tally(diff_.sent, node.kind);
        tally(diff_.missing, node.kind);
        if (top) {
            ++diff_.missingListed;
            note(diff_.missingNames, shown(node));
        }
        for (const BufferNode& child : node.children)
            lost(child, false);
    }

    ContentDiff& diff_;
};

std::string part(long count, long of, const char* what)
{
    return std::to_string(count) + " of the " + std::to_string(of) + " " + what;
}

void countIn(const BufferNode& node, TreeCounts& counts)
{
    if (node.isTemplate)
        return;
    tally(counts, node.kind);
    for (const BufferNode& child : node.children)
        countIn(child, counts);
}

}  // namespace

TreeCounts countRecords(const codec::BufferTree& tree)
{
    TreeCounts counts;
    for (const BufferNode& customer : tree.customers)
        countIn(customer, counts);
    return counts;
}

ContentDiff compareContent(const codec::BufferTree& sent, const codec::BufferTree& held)
{
    ContentDiff diff;
    Comparison(diff).children(sent.customers, held.customers);
    return diff;
}

std::string describeDiff(const ContentDiff& diff)
{
    std::string text;
    auto add = [&text](const std::string& piece) { text += (text.empty() ? "" : ", ") + piece; };
    if (diff.missing.customers > 0)
        add(part(diff.missing.customers, diff.sent.customers, "customers"));
    if (diff.missing.places > 0)
        add(part(diff.missing.places, diff.sent.places, "places"));
    if (diff.missing.equipment > 0)
        add(part(diff.missing.equipment, diff.sent.equipment, "equipment"));
    if (!text.empty())
        text += " missing";
    if (diff.different > 0)
        text += (text.empty() ? "" : "; ") + std::to_string(diff.different) + " equipment " +
                (diff.different == 1 ? "differs" : "differ");
    if (diff.extra > 0)
        text += (text.empty() ? "" : "; ") + std::to_string(diff.extra) + " record" + (diff.extra == 1 ? "" : "s") +
                " on the instrument not in the buffer";
    return text;
}

}  // namespace tessavo::tool

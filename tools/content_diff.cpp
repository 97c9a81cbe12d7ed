#include "tools/content_diff.h"
#include "tools/text.h"

#include "codec/decoder.h"
#include "codec/import_check.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace tessavo::tool {
namespace {

using codec::BufferNode;

constexpr size_t kShownNames = 5;
const char* kindName(BufferNode::Kind kind)
{
    return codec::recordKindName(kind);
}

// The name as a download gives it back after an upload.
std::string asImageKeepsIt(const BufferNode& node)
{
    return codec::nameAsImageKeepsIt(node.kind, node.name);
}

std::string shown(const BufferNode& node)
{
    return std::string(kindName(node.kind)) + " '" + fromInstrument(node.name) + "'";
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

// ---- limits -----------------------------------------------------------------
//
// An equipment record owns at most one limit record: six values, one for each
// group of measurement codes (the high limit of Rp, Rpe 10 A, dU 10 A, the
// leakage currents and the touch current, the low limit of the insulation
// resistance).

constexpr int kLimitSlots = 6;

// Each slot starts as kMissing, so a slot no entry fills compares equal to one the image leaves
// missing.
struct Limits {
    bool present = false;
    bool conflicting = false;  // the buffer gives one slot two values
    float value[kLimitSlots];
    Limits()
    {
        for (float& v : value)
            v = image::kMissing;
    }
};

// The slot of a code, and whether it takes the entry's low limit; -1 for none.
int slotOf(uint8_t code, bool& low)
{
    // Codes of one group share a slot: 0x85 gives slot 3 with `low` set, 0x8A gives slot 4 with
    // the high limit, and a code outside the table gives -1.
    low = false;
    switch (code) {
    case 0x81: return 0;
    case 0x82: return 1;
    case 0x83: return 2;
    case 0x84:
    case 0x85:
    case 0x86: low = true; return 3;
    case 0x87:
    case 0x88:
    case 0x8A:
    case 0x8B:
    case 0x8C: return 4;
    case 0x8D: return 5;
    default: return -1;
    }
}

bool sameValue(float a, float b)
{
    // Compares the bits, not the numbers: a NaN equals a NaN of the same pattern, while 0.0 and
    // -0.0 differ.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The limits the buffer gives an equipment, as an image can hold them.
Limits wantedLimits(const BufferNode& node)
{
    Limits limits;
    bool set[kLimitSlots] = {};
    for (const codec::BufferEntry& e : node.entries) {
        bool low = false;
        // Check entries give no limit, so they are passed over like codes without a slot.
        const int slot = e.check ? -1 : slotOf(e.code, low);
        if (slot < 0)
            continue;
        const float v = low ? e.low : e.high;
        // Codes 0x87 and 0x8A both fill slot 4: limits of 0.5 and 0.5 agree, 0.5 and 0.7 conflict,
        // as a record has room for one of them. The later value stays in the slot.
        if (set[slot] && !sameValue(limits.value[slot], v))
            limits.conflicting = true;
        set[slot] = true;
        limits.value[slot] = v;
    }
    // Entries whose values are all kMissing ask for no limit record, so `present` stays false and
    // an equipment without one matches.
    for (const float v : limits.value)
        if (!(v == image::kMissing))
            limits.present = true;
    return limits;
}

// The records of an image as the instrument holds them, walked along their
// links like the decoder walks them: customers, places and equipment in
// chain order, each equipment with its limit record. Every page is entered
// once, so a damaged image ends the walk early and never loops.
struct ImageNode {
    // Has the same nesting and order as the decoder's tree, so that the two can be paired by
    // index.
    BufferNode::Kind kind = BufferNode::Kind::Customer;
    std::string name;
    Limits limits;
    std::vector<ImageNode> children;
};

// Good for a single call of customers(): entered_ is shared by all chains and never cleared, so a
// second call would find its first page already entered and return nothing. The pages are held by
// reference and must outlive the walk.
class ImageWalk {
public:
    explicit ImageWalk(const PageStore& pages) : pages_(pages) {}

    std::vector<ImageNode> customers()
    {
        std::vector<ImageNode> out;
        // The chain of customers starts at the lowest-numbered place record with neither a parent
        // nor a predecessor; without such a page the result is empty.
        int head = -1;
        for (const auto& [number, page] : pages_) {
            const Souradnice links = linksOf(page);
            if (typeOf(page) == image::kPlace && links.parent == image::kNoLink && links.prev == image::kNoLink) {
                head = number;
                break;
            }
        }
        for (int at = head; at >= 0 && enter(at);) {
            const field_t& page = pages_.at(at);
            ImageNode node;
            // A customer is stored with the same record type as a place; standing in the top chain
            // is what makes it a customer.
            node.kind = BufferNode::Kind::Customer;
            node.name = nameOf(page, 8, 27);
            const Souradnice links = linksOf(page);
            node.children = below(links.child, 1);
            out.push_back(std::move(node));
            at = present(links.next) ? links.next : -1;
        }
        return out;
    }

private:
    static constexpr int kMostLevels = 64;

    std::vector<ImageNode> below(int first, int level)
    {
        std::vector<ImageNode> out;
        // Bounds the recursion: levels 1 to 64 are read, and anything deeper comes back as an
        // empty list.
        if (level > kMostLevels)
            return out;
        for (int at = present(first) ? first : -1; at >= 0 && enter(at);) {
            const field_t& page = pages_.at(at);
            const Souradnice links = linksOf(page);
            // A record of another type adds no node, but its next link is still followed, so it
            // does not cut off the records behind it.
            const uint8_t type = typeOf(page);
            ImageNode node;
            if (type == image::kPlace) {
                node.kind = BufferNode::Kind::Place;
                node.name = nameOf(page, 8, 27);
                node.children = below(links.child, level + 1);
                out.push_back(std::move(node));
            } else if (type == image::kEquipment) {
                node.kind = BufferNode::Kind::Equipment;
                node.name = nameOf(page, 14, 30);
                node.limits = limitsBelow(links.child);
                out.push_back(std::move(node));
            }
            at = present(links.next) ? links.next : -1;
        }
        return out;
    }

    // The last limit record of an equipment's chain counts.
    Limits limitsBelow(int first)
    {
        Limits limits;
        for (int at = present(first) ? first : -1; at >= 0 && enter(at);) {
            const field_t& page = pages_.at(at);
            // The six floats start at byte 8, so the record needs 8 + 4 * 6 = 32 bytes; slot 2,
            // for example, is read from bytes 16 to 19. A shorter record is ignored.
            if (typeOf(page) == image::kLimit && page.length >= 8 + 4 * kLimitSlots) {
                limits.present = true;
                for (int i = 0; i < kLimitSlots; ++i)
                    std::memcpy(&limits.value[i], page.data.get() + 8 + 4 * i, sizeof(float));
            }
            const Souradnice links = linksOf(page);
            at = present(links.next) ? links.next : -1;
        }
        return limits;
    }

    // A link has to name a page that is in the store; this is what lets the loops call pages_.at()
    // without it throwing.
    bool present(int number) const { return number != image::kNoLink && pages_.count(number) != 0; }

    // False on a second visit. Used as a loop condition, it stops a chain that runs back into
    // pages already read.
    bool enter(int number) { return entered_.insert(number).second; }

    static uint8_t typeOf(const field_t& page) { return page.length > 0 && page.data ? page.data[0] : 0xFF; }

    static Souradnice linksOf(const field_t& page)
    {
        // The links follow the type byte, so a page of fewer than 8 bytes cannot hold them and
        // gets default links instead of a read past its end.
        if (page.length < 8 || !page.data)
            return Souradnice();
        return image::unpackLinks(page.data.get() + 1);
    }

    static std::string nameOf(const field_t& page, int first, int last)
    {
        std::string name;
        // `last` is included; a zero byte or the end of a short page ends the name earlier.
        for (int i = first; i <= last && i < page.length; ++i) {
            const unsigned char c = page.data[static_cast<size_t>(i)];
            if (c == 0)
                break;
            name.push_back(static_cast<char>(decode_v16::kavlo2czech(c)));
        }
        return name;
    }

    const PageStore& pages_;
    std::set<int> entered_;
};

// What of a matched equipment differs, or empty.
std::string difference(const BufferNode& sent, const BufferNode& held, const ImageNode* stored)
{
    std::string what;
    // Compared only when the buffer gave a timestamp; one that the instrument holds beyond that is
    // no difference.
    if (sent.hasTimestamp && (!held.hasTimestamp || std::memcmp(sent.timestamp, held.timestamp, 4) != 0))
        what = "timestamp";
    if (sent.hasStatus) {
        const bool wanted = (sent.status & exportbuf::kStatusHasSequence) != 0;
        const bool holds = held.hasStatus && (held.status & exportbuf::kStatusHasSequence) != 0;
        // The two directions are not alike. A sequence that was asked for but is not held counts
        // only when the sent equipment has a check entry; one that is held but was not asked for
        // always counts.
        if ((wanted && hasCheck(sent) && !holds) || (!wanted && holds))
            what += std::string(what.empty() ? "" : ", ") + "measurement set";
    }
    if (stored != nullptr) {
        const Limits wanted = wantedLimits(sent);
        // Two values for one slot can never match, since the image keeps only one. The slots are
        // compared only when both sides have a limit record.
        bool same = wanted.present == stored->limits.present && !wanted.conflicting;
        for (int i = 0; same && wanted.present && i < kLimitSlots; ++i)
            same = sameValue(wanted.value[i], stored->limits.value[i]);
        if (!same)
            what += std::string(what.empty() ? "" : ", ") +
                    (wanted.conflicting ? "limits: two values for one limit" : "limits");
    }
    return what;
}

class Comparison {
public:
    explicit Comparison(ContentDiff& diff) : diff_(diff) {}

    // `stored`: the image's records in the places of `held`, when the walk
    // of the image found the same records as the decoder (else null).
    void children(const std::vector<BufferNode>& sent, const std::vector<BufferNode>& held,
                  const std::vector<ImageNode>* stored)
    {
        // Pairing by index makes sense only when both trees list the same records. Otherwise the
        // limits are not compared at this level or below it, while names, timestamps and
        // measurement sets still are.
        if (stored != nullptr && !sameShape(held, *stored))
            stored = nullptr;
        // The records of `held` by kind and name, in their order: a parent may
        // hold thousands of them.
        std::map<std::pair<BufferNode::Kind, std::string>, std::deque<size_t>> byName;
        for (size_t i = 0; i < held.size(); ++i)
            byName[{held[i].kind, held[i].name}].push_back(i);
        std::vector<bool> taken(held.size(), false);
        std::vector<const BufferNode*> unmatched;
        // First pass, by kind and kept name. Equal names pair in order: of three sent pumps
        // against two held ones, the first two find partners and the third stays unmatched.
        for (const BufferNode& node : sent) {
            // A template counts neither as sent nor as missing, and nothing inside it is looked
            // at.
            if (node.isTemplate)
                continue;
            const auto it = byName.find({node.kind, asImageKeepsIt(node)});
            if (it == byName.end() || it->second.empty()) {
                unmatched.push_back(&node);
                continue;
            }
            const size_t i = it->second.front();
            it->second.pop_front();
            taken[i] = true;
            matched(node, held[i], counterpart(i, stored));
        }
        // A name the image cannot keep (an empty one) comes back as the
        // decoder's stand-in: such records pair up by kind, in order.
        std::map<BufferNode::Kind, size_t> next;
        for (const BufferNode* node : unmatched) {
            bool found = false;
            // Only a name of which nothing is kept may pair by kind alone; any other unmatched
            // record is reported as lost.
            if (asImageKeepsIt(*node).empty()) {
                for (size_t i = next[node->kind]; i < held.size() && !found; ++i) {
                    if (!taken[i] && held[i].kind == node->kind) {
                        taken[i] = true;
                        // The next search for this kind resumes behind the record just used, so
                        // many nameless records do not rescan the list from its start.
                        next[node->kind] = i + 1;
                        found = true;
                        matched(*node, held[i], counterpart(i, stored));
                    }
                }
            }
            if (!found)
                lost(*node, true);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (!taken[i]) {
                // Counts the surplus record itself and not what stands inside it, unlike lost(),
                // which counts the whole subtree as missing.
                ++diff_.extra;
                note(diff_.extraNames, shown(held[i]));
            }
        }
    }

private:
    static bool sameShape(const std::vector<BufferNode>& held, const std::vector<ImageNode>& stored)
    {
        if (held.size() != stored.size())
            return false;
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].kind != stored[i].kind || held[i].name != stored[i].name)
                return false;
        return true;
    }

    static const ImageNode* counterpart(size_t index, const std::vector<ImageNode>* stored)
    {
        return stored != nullptr ? &(*stored)[index] : nullptr;
    }

    void matched(const BufferNode& sent, const BufferNode& held, const ImageNode* stored)
    {
        // Sent records are tallied here or in lost(), so the totals in diff_.sent cover both the
        // found and the missing ones.
        tally(diff_.sent, sent.kind);
        if (sent.kind == BufferNode::Kind::Equipment) {
            const std::string what = difference(sent, held, stored);
            if (!what.empty()) {
                ++diff_.different;
                note(diff_.differentNames, shown(sent) + " (" + what + ")");
            }
            return;
        }
        children(sent.children, held.children, stored != nullptr ? &stored->children : nullptr);
    }

    // A record the instrument does not hold, with what stands inside it.
    void lost(const BufferNode& node, bool top)
    {
        if (node.isTemplate)
            return;
        // A lost customer with 2 places and 5 equipment adds 1, 2 and 5 to the missing counts, but
        // just one to missingListed and at most one name.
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

void countRecords(const codec::BufferNode& node, TreeCounts& counts)
{
    // Adds to the counts it is given without resetting them, so a caller can sum over several
    // nodes.
    countIn(node, counts);
}

TreeCounts countRecords(const codec::BufferTree& tree)
{
    TreeCounts counts;
    for (const BufferNode& customer : tree.customers)
        countIn(customer, counts);
    return counts;
}

ContentDiff compareContent(const codec::BufferTree& sent, const codec::BufferTree& held, const PageStore& heldImage)
{
    ContentDiff diff;
    const std::vector<ImageNode> stored = ImageWalk(heldImage).customers();
    Comparison(diff).children(sent.customers, held.customers, &stored);
    return diff;
}

std::string describeDiff(const ContentDiff& diff)
{
    // Gives for example "1 of the 3 customers, 4 of the 20 equipment missing; 2 equipment differ",
    // and an empty text when there is nothing to report.
    std::string text;
    auto add = [&text](const std::string& piece) { text += (text.empty() ? "" : ", ") + piece; };
    if (diff.missing.customers > 0)
        add(part(diff.missing.customers, diff.sent.customers, "customers"));
    if (diff.missing.places > 0)
        add(part(diff.missing.places, diff.sent.places, "places"));
    if (diff.missing.equipment > 0)
        add(part(diff.missing.equipment, diff.sent.equipment, "equipment"));
    // Added once behind the whole list of missing kinds; the later parts are set off by semicolons
    // for that reason.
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

#include "codec/import_check.h"

#include "codec/buffer_reader.h"
#include "codec/buffer_stream.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>

namespace tessavo::codec {
namespace {

constexpr size_t kNamesShown = 5;

const char* kindName(BufferNode::Kind kind)
{
    return recordKindName(kind);
}

using Item = BufferItem::Kind;

BufferNode::Kind kindOf(BlockKind block)
{
    return block == BlockKind::Customer ? BufferNode::Kind::Customer
           : block == BlockKind::Place  ? BufferNode::Kind::Place
                                        : BufferNode::Kind::Equipment;
}

bool hasMarker(std::string_view name)
{
    return name.find(static_cast<char>(exportbuf::kTemplateMarker)) != std::string_view::npos;
}

// A block's name as readBuffer gives it: its last name field (which may
// stand anywhere among its items, after its children too) without template
// markers; a block with a marker in any name field is a template.
struct Head {
    std::string_view raw;  // the last name field as the buffer has it
    bool isTemplate = false;

    void take(std::string_view value)
    {
        raw = value;
        isTemplate = isTemplate || hasMarker(value);
    }
    std::string name() const
    {
        std::string out;
        out.reserve(raw.size());
        for (const char c : raw)
            if (static_cast<uint8_t>(c) != exportbuf::kTemplateMarker)
                out.push_back(c);
        return out;
    }
};

// Reads the block of `block`, the last item `parent` gave, to its end on a
// cursor of its own (`parent` goes on as before): its name and whether it is
// a template.
Head headOf(const BufferCursor& parent, const BufferItem& block)
{
    BufferCursor c(parent, block);
    Head head;
    BufferItem it;
    while (c.next(it))
        if (it.kind == Item::Name)
            head.take(it.value);
    return head;
}

// The name as a download gives it back after an upload (an empty one as
// the decoder names it).
std::string asImageKeepsIt(BufferNode::Kind kind, const std::string& name)
{
    std::string kept = nameAsImageKeepsIt(kind, name);
    return kept.empty() ? std::string("EMPTY_ID") : kept;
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
// hold thousands). Only the records of one parent are held, by where they
// stand in the image's export (which outlives this), never a tree of it.
class ImageLevel {
public:
    // The customers of the export's customer sections.
    explicit ImageLevel(const BufferCursor& top) : holder_(top)
    {
        BufferCursor scan = top;
        BufferItem section;
        while (scan.next(section)) {
            if (section.block != BlockKind::CustomerSection)
                continue;
            BufferCursor s(scan, section);
            holder_ = s;
            addAll(s);
            scan.resume(s);
        }
        seal();
    }

    // The places and equipment of the block `block`, which `parent` holds.
    ImageLevel(const BufferCursor& parent, const BufferItem& block) : holder_(parent, block)
    {
        BufferCursor c = holder_;
        addAll(c);
        seal();
    }

    // The first record of that kind and name not matched yet: false when
    // there is none, else `block` is set to it.
    bool take(BufferNode::Kind kind, const std::string& name, BufferItem& block)
    {
        const Key key{kind, name};
        const auto first = std::lower_bound(slots_.begin(), slots_.end(), key,
                                            [](const Slot& s, const Key& k) { return Key{s.kind, s.name} < k; });
        if (first == slots_.end() || first->kind != kind || first->name != name)
            return false;
        const auto at = first + first->taken;
        if (at == slots_.end() || at->kind != kind || at->name != name)
            return false;
        ++first->taken;
        block = BufferItem();
        block.kind = Item::Block;
        block.offset = at->offset;
        block.block = at->block;
        return true;
    }

    // The cursor of the block that holds them, for a level of one of them.
    const BufferCursor& holder() const { return holder_; }

private:
    struct Key {
        BufferNode::Kind kind;
        std::string_view name;
        bool operator<(const Key& o) const { return kind != o.kind ? kind < o.kind : name < o.name; }
    };
    struct Slot {
        BufferNode::Kind kind;
        BlockKind block;
        uint32_t taken;  // the first of its kind and name: how many of them are matched
        std::string_view name;
        size_t offset;
    };

    void addAll(BufferCursor& c)
    {
        BufferItem it;
        while (c.next(it)) {
            if (it.kind != Item::Block)
                continue;
            const Head head = headOf(c, it);
            std::string_view name = head.raw;
            if (hasMarker(head.raw)) {
                owned_.push_back(head.name());
                name = owned_.back();
            }
            slots_.push_back(Slot{kindOf(it.block), it.block, 0, name, it.offset});
        }
    }

    void seal()
    {
        // Same-named siblings stay in their order: offsets grow along the export.
        std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
            const Key ka{a.kind, a.name}, kb{b.kind, b.name};
            return ka < kb || (!(kb < ka) && a.offset < b.offset);
        });
        slots_.shrink_to_fit();
    }

    BufferCursor holder_;  // of the block that holds them
    std::vector<Slot> slots_;
    std::deque<std::string> owned_;  // names that stand with markers in the export
};

// Walks the buffer a block at a time and matches what it holds against what
// the image holds: by kind and name under the same parent, same-named
// siblings in their order. Check entries in a non-zero state are counted on
// the way, templates included.
class Walk {
public:
    explicit Walk(ImportCheck& result) : result_(result) {}

    // The block of `block`, the last item `parent` gave. `held`: the image's
    // records under the block's parent, null when that parent is lost;
    // `counted`: false inside a template, whose blocks are no records.
    void block(BufferCursor& parent, const BufferItem& block, ImageLevel* held, bool counted)
    {
        if (block.block == BlockKind::Equipment) {
            equipment(parent, block, held, counted);
            return;
        }
        const Head head = headOf(parent, block);
        const bool record = counted && !head.isTemplate;
        BufferItem found;
        const bool matched = record && match(kindOf(block.block), head.name(), held, found);
        std::optional<ImageLevel> inner;
        BufferCursor c(parent, block);
        BufferItem it;
        while (c.next(it)) {
            if (it.kind != Item::Block)
                continue;
            if (matched && !inner)
                inner.emplace(held->holder(), found);
            this->block(c, it, matched ? &*inner : nullptr, record);
        }
        parent.resume(c);
    }

    const std::string& firstCheck() const { return firstCheck_; }
    const std::string& firstChange() const { return firstChange_; }

private:
    void equipment(BufferCursor& parent, const BufferItem& block, ImageLevel* held, bool counted)
    {
        BufferCursor c(parent, block);
        Head head;
        const bool noneBefore = result_.swallowingChecks == 0;
        BufferItem it, first;
        while (c.next(it)) {
            if (it.kind == Item::Name)
                head.take(it.value);
            else if (it.kind == Item::Entry && it.check && it.state != 0 && result_.swallowingChecks++ == 0)
                first = it;
        }
        parent.resume(c);
        const std::string name = head.name();
        if (noneBefore && result_.swallowingChecks > 0)
            firstCheck_ = std::string(first.code == exportbuf::kCodePR ? "PR" : "ZK") + " of the equipment '" + name +
                          "' at offset " + std::to_string(first.offset) + " in state " + std::to_string(first.state);
        BufferItem found;
        if (counted && !head.isTemplate)
            match(BufferNode::Kind::Equipment, name, held, found);
    }

    // One record of the buffer: counted, and found in the image or lost.
    bool match(BufferNode::Kind kind, const std::string& name, ImageLevel* held, BufferItem& found)
    {
        tally(result_.held, kind);
        const std::string kept = held != nullptr ? asImageKeepsIt(kind, name) : std::string();
        if (held == nullptr || !held->take(kind, kept, found)) {
            tally(result_.lost, kind);
            if (held != nullptr && result_.lostNames.size() < kNamesShown)
                result_.lostNames.push_back(std::string(kindName(kind)) + " '" + name + "'");
            return false;
        }
        if (name != kept && !(name.empty() && kept == "EMPTY_ID") && result_.changedNames++ == 0)
            firstChange_ = std::string(kindName(kind)) + " '" + name + "' is kept as '" + kept + "'";
        return true;
    }

    ImportCheck& result_;
    std::string firstCheck_;
    std::string firstChange_;
};

// Counts the block of `block` and what stands in it into `into`, unless it is
// a template: then neither it nor anything inside. True when it closes.
bool countBlock(BufferCursor& parent, const BufferItem& block, RecordCounts& into)
{
    BufferCursor c(parent, block);
    RecordCounts inside;
    bool isTemplate = false;
    BufferItem it;
    while (c.next(it)) {
        if (it.kind == Item::Name)
            isTemplate = isTemplate || hasMarker(it.value);
        else if (it.kind == Item::Block)
            countBlock(c, it, inside);
    }
    parent.resume(c);
    if (!isTemplate) {
        tally(into, kindOf(block.block));
        into.customers += inside.customers;
        into.places += inside.places;
        into.equipment += inside.equipment;
    }
    return c.closed();
}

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

}  // namespace

ImportCheck checkOldImport(const unsigned char* data, size_t size, bool logEnabled, const std::string& logDir,
                           const MeasurementAccumulator& accumulator,
                           const std::function<void(const std::string&)>& onWarning)
{
    ImportCheck result;
    if (data == nullptr)
        size = 0;
    if (size > static_cast<size_t>(INT_MAX)) {
        result.verdict = ImportCheck::Verdict::Unencodable;
        result.reason = "cannot be encoded: it is too large for the encoder";
        return result;
    }
    // The encode works on a copy: the upload's accumulator is read once,
    // never changed, and not held while the buffer is encoded.
    const MeasurementAccumulator::Bytes start = accumulator.copy();
    // With a sink, a first encode that makes no image, no warning and no log
    // line tells whether the encoder gives up, before a line is sent: a
    // buffer it gives up on has none. It holds no record table either, so a
    // buffer that needs every record number is refused without one.
    bool sendWarnings = static_cast<bool>(onWarning);
    if (sendWarnings) {
        MeasurementAccumulator trial;
        trial.bytes = start;
        encode_v16 encoder(false, data, static_cast<int>(size), std::string());
        encoder.useAccumulator(trial);
        encoder.keepWarnings(false);
        encoder.dryRun(true);
        try {
            encoder.encodeData(result.pages);
        } catch (const std::exception& e) {
            result.pages.clear();
            if (!logEnabled) {
                result.verdict = ImportCheck::Verdict::Unencodable;
                result.reason = std::string("cannot be encoded: ") + e.what();
                return result;
            }
            // The encode below gives up the same way, with its log lines.
            sendWarnings = false;
        }
        result.pages.clear();
    }
    {
        // Let go before the image is read back: its record table is as large
        // as the image.
        MeasurementAccumulator trial;
        trial.bytes = start;
        encode_v16 encoder(logEnabled, data, static_cast<int>(size), logDir);
        encoder.useAccumulator(trial);
        if (sendWarnings)
            encoder.sendWarnings(onWarning);
        try {
            encoder.encodeData(result.pages);
            result.warnings = encoder.takeWarnings();
        } catch (const std::exception& e) {
            result.verdict = ImportCheck::Verdict::Unencodable;
            result.reason = std::string("cannot be encoded: ") + e.what();
            result.pages.clear();
            return result;
        }
        result.unfinishedEntry = encoder.pendingPositions() > 0;
        result.repairs = encoder.repairs();
    }
    if (result.pages.empty()) {
        result.verdict = ImportCheck::Verdict::Nothing;
        result.reason = "holds nothing to upload: it has no customer section (byte 0x01), the image would hold no "
                        "record";
        return result;
    }

    // What a download of this image would give, matched against the buffer
    // a block at a time: of the image only the records under one parent are
    // held at once, of the buffer none.
    Walk walk(result);
    {
        decode_v16 decoder(false, &result.pages, std::string());
        decoder.setDevice("KAVLO", "0");
        decoder.decode_data();
        BufferCursor image(decoder.data(), static_cast<size_t>(decoder.length()));
        ImageLevel customers(image);
        BufferCursor top(data, size);
        BufferItem section, customer;
        while (top.next(section)) {
            if (section.block != BlockKind::CustomerSection)
                continue;
            BufferCursor s(top, section);
            while (s.next(customer))
                walk.block(s, customer, &customers, true);
            top.resume(s);
        }
    }
    std::vector<std::string> ours;
    if (result.swallowingChecks > 0)
        ours.push_back(std::to_string(result.swallowingChecks) + " check " +
                       (result.swallowingChecks == 1 ? "entry is" : "entries are") +
                       " in a non-zero state (the first: " + walk.firstCheck() +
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
                       walk.firstChange() + ")");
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
    // Customers read whole are counted; the layout may stop inside one, which
    // is not. A block at a time: no tree of a customer is held.
    long whole = 0;
    bool hasCustomerSection = false, customerSectionClosed = false, unclosed = false;
    size_t unclosedAt = 0;
    BufferCursor top(data, size);
    BufferItem section, customer;
    while (top.next(section)) {
        if (section.block != BlockKind::CustomerSection)
            continue;
        hasCustomerSection = true;
        BufferCursor s(top, section);
        while (s.next(customer)) {
            RecordCounts inside;
            if (countBlock(s, customer, inside)) {
                ++whole;
                result.held.customers += inside.customers;
                result.held.places += inside.places;
                result.held.equipment += inside.equipment;
            } else if (!unclosed) {
                unclosed = true;
                unclosedAt = customer.offset;
            }
        }
        customerSectionClosed = customerSectionClosed || s.closed();
        top.resume(s);
    }
    std::string why;
    if (!hasCustomerSection)
        why = "it has no customer section";
    else if (unclosed || !customerSectionClosed) {
        // Where the reader stopped says more than what it left open.
        if (!top.ok())
            why = "at offset " + std::to_string(top.errorOffset()) + ", " + top.error();
        else if (unclosed)
            why = "the block opened at offset " + std::to_string(unclosedAt) + " is not closed";
        else
            why = "its customer section is not closed";
    }
    if (!why.empty()) {
        result.verdict = ImportCheck::Verdict::Unreadable;
        result.reason = "does not read as a database: " + why;
        return result;
    }
    if (whole == 0 && !unclosed) {
        result.verdict = ImportCheck::Verdict::Empties;
        result.reason = "holds no customer: the instrument would store an empty database in place of its own";
    }
    return result;
}

const char* recordKindName(BufferNode::Kind kind)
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

std::string nameAsImageKeepsIt(BufferNode::Kind kind, const std::string& name)
{
    // The decoder reads 20 characters of a customer or place record; an
    // equipment record holds 17.
    const size_t most = kind == BufferNode::Kind::Equipment ? 17 : 20;
    std::string out;
    for (const char c : name) {
        if (out.size() == most)
            break;
        const unsigned char kept = decode_v16::kavlo2czech(encode_v16::czech2kavlo(static_cast<unsigned char>(c)));
        if (kept == 0)
            break;
        out.push_back(static_cast<char>(kept));
    }
    return out;
}

}  // namespace tessavo::codec

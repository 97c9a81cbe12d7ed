#include "tools/import_check.h"
#include "tools/content_diff.h"
#include "tools/text.h"

#include "codec/buffer_stream.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"

#include <climits>
#include <exception>
#include <memory>

namespace tessavo::tool {
namespace {

// What the checks take from a buffer, read a block at a time: a customer that
// holds every equipment costs no more than any other (codec/buffer_stream.h).
struct BufferFacts {
    bool ok = true;
    size_t errorOffset = 0;
    std::string error;
    bool hasCustomerSection = false;
    bool customerSectionClosed = false;
    bool anyCustomer = false;
    bool customerUnclosed = false;  // the layout stopped inside a customer
    TreeCounts records;  // as countRecords counts them
    size_t checks = 0;   // check entries in a non-zero state
    std::string first;   // the first of them
};

// Counts the block into `into` unless it is a template (a name with a marker,
// wherever it stands in the block): then neither it nor what stands inside.
void tallyBlock(codec::BufferCursor& parent, const codec::BufferItem& block, BufferFacts& facts, TreeCounts& into)
{
    using Item = codec::BufferItem::Kind;
    codec::BufferCursor c(parent, block);
    codec::BufferItem it;
    TreeCounts inside;
    bool isTemplate = false;
    std::string_view name;
    size_t firstCheck = 0;
    uint8_t firstCode = 0, firstState = 0;
    const bool noneBefore = facts.checks == 0;
    while (c.next(it)) {
        if (it.kind == Item::Name) {
            name = it.value;
            isTemplate = isTemplate || it.value.find(static_cast<char>(exportbuf::kTemplateMarker)) != std::string_view::npos;
        } else if (it.kind == Item::Block) {
            tallyBlock(c, it, facts, inside);
        } else if (it.kind == Item::Entry && it.check && it.state != 0) {
            if (facts.checks++ == 0) {
                firstCheck = it.offset;
                firstCode = it.code;
                firstState = it.state;
            }
        }
    }
    parent.resume(c);
    if (block.block == codec::BlockKind::Equipment && noneBefore && facts.checks > 0) {
        std::string shown;
        for (const char ch : name)
            if (static_cast<uint8_t>(ch) != exportbuf::kTemplateMarker)
                shown.push_back(ch);
        facts.first = std::string(firstCode == exportbuf::kCodePR ? "PR" : "ZK") + " of the equipment '" +
                      fromInstrument(shown) + "' at offset " + std::to_string(firstCheck) + " in state " +
                      std::to_string(firstState);
    }
    if (isTemplate)
        return;
    if (block.block == codec::BlockKind::Customer)
        ++into.customers;
    else if (block.block == codec::BlockKind::Place)
        ++into.places;
    else
        ++into.equipment;
    into.customers += inside.customers;
    into.places += inside.places;
    into.equipment += inside.equipment;
}

BufferFacts readFacts(const unsigned char* bytes, size_t size)
{
    BufferFacts facts;
    codec::BufferCursor top(bytes, size);
    codec::BufferItem section;
    while (top.next(section)) {
        if (section.block != codec::BlockKind::CustomerSection)
            continue;
        facts.hasCustomerSection = true;
        codec::BufferCursor c(top, section);
        codec::BufferItem customer;
        while (c.next(customer)) {
            facts.anyCustomer = true;
            tallyBlock(c, customer, facts, facts.records);
            facts.customerUnclosed = facts.customerUnclosed || !c.ok();
        }
        facts.customerSectionClosed = facts.customerSectionClosed || c.closed();
        top.resume(c);
    }
    facts.ok = top.ok();
    facts.errorOffset = top.errorOffset();
    facts.error = top.error();
    return facts;
}

bool holdsRecords(const PageStore& pages)
{
    for (const auto& [number, page] : pages) {
        if (page.length < 1 || !page.data)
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

std::string shortfall(long held, long wanted, const char* what)
{
    return std::to_string(held) + " of the " + std::to_string(wanted) + " " + what;
}

}  // namespace

std::string databaseRefusal(const std::vector<unsigned char>& buffer, const std::string& file)
{
    if (buffer.empty())
        return file + " is empty: the instrument would store an empty database in place of its own";
    const BufferFacts facts = readFacts(buffer.data(), buffer.size());
    if (!facts.hasCustomerSection)
        return file + " does not read as a database: it has no customer section";
    if (facts.customerUnclosed || !facts.customerSectionClosed) {
        // A customer left open means the layout stopped inside it: where says more.
        if (!facts.ok)
            return file + " does not read as a database: at offset " + std::to_string(facts.errorOffset) + ", " +
                   facts.error;
        return file + " does not read as a database: its customer section is not closed";
    }
    if (!facts.anyCustomer)
        return file + " holds no customer: the instrument would store an empty database in place of its own";
    return std::string();
}

ImportCheck checkImport(const std::vector<unsigned char>& buffer, bool logEnabled, const std::string& logDir)
{
    ImportCheck result;
    // What the buffer holds is taken from its tree before the encoder runs,
    // customer by customer in buffer order (one the layout stopped inside
    // stays in the tree): no two trees or images are held at once.
    const BufferFacts facts = readFacts(buffer.data(), buffer.size());
    const TreeCounts wanted = facts.records;
    const size_t checks = facts.checks;
    const std::string& first = facts.first;
    result.readsAsImport = facts.ok && facts.hasCustomerSection;
    result.customerSection = facts.hasCustomerSection && facts.customerSectionClosed;
    if (buffer.size() > static_cast<size_t>(INT_MAX)) {
        result.failure = "the buffer is too large for the encoder";
        result.nothing = true;
        return result;
    }
    try {
        encode_v16 encoder(logEnabled, buffer.data(), static_cast<int>(buffer.size()), logDir);
        encoder.encodeData(result.pages);
        result.warnings = encoder.warnings();
    } catch (const std::exception& e) {
        result.failure = e.what();
        result.pages.clear();
    }
    // An entry the buffer left unfinished would carry over into the next
    // encode of this process: the library's own, at the upload's start.
    if (codec::pendingMeasurementPositions() > 0)
        result.losing = true;
    codec::resetMeasurementAccumulator();
    if (!result.failure.empty()) {
        result.nothing = true;
        return result;
    }
    result.nothing = !holdsRecords(result.pages);
    if (result.nothing)
        return result;

    std::vector<std::string> ours;
    if (checks > 0) {
        ours.push_back(std::to_string(checks) + " check " + (checks == 1 ? "entry is" : "entries are") +
                       " in a non-zero state (the first: " + first +
                       "): the encoder reads the bytes after such a check into it, so what follows is lost");
        result.losing = true;
    }

    // What a download of this image would give, counted against the buffer.
    TreeCounts held;
    {
        decode_v16 decoder(false, &result.pages, std::string());
        decoder.setDevice("KAVLO", "0");
        decoder.decode_data();
        held = readFacts(decoder.data(), static_cast<size_t>(decoder.length())).records;
    }
    std::string lost;
    if (held.customers < wanted.customers)
        lost += shortfall(held.customers, wanted.customers, "customers");
    if (held.places < wanted.places)
        lost += (lost.empty() ? "" : ", ") + shortfall(held.places, wanted.places, "places");
    if (held.equipment < wanted.equipment)
        lost += (lost.empty() ? "" : ", ") + shortfall(held.equipment, wanted.equipment, "equipment");
    if (!lost.empty()) {
        ours.push_back("the image holds " + lost + " of the buffer: the rest is lost");
        result.losing = true;
    }
    result.warnings.insert(result.warnings.end(), ours.begin(), ours.end());
    return result;
}

}  // namespace tessavo::tool

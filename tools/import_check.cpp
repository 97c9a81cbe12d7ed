#include "tools/import_check.h"
#include "tools/content_diff.h"
#include "tools/text.h"

#include "codec/buffer_reader.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/export_buffer.h"
#include "codec/image.h"

#include <climits>
#include <exception>
#include <memory>

namespace tessavo::tool {
namespace {

using codec::BufferNode;

void nonZeroChecks(const BufferNode& node, size_t& found, std::string& first)
{
    for (const codec::BufferEntry& e : node.entries) {
        if (!e.check || e.state == 0)
            continue;
        if (found == 0)
            first = std::string(e.code == exportbuf::kCodePR ? "PR" : "ZK") + " of the equipment '" + fromInstrument(node.name) +
                    "' at offset " + std::to_string(e.offset) + " in state " + std::to_string(e.state);
        ++found;
    }
    for (const BufferNode& child : node.children)
        nonZeroChecks(child, found, first);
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

std::string databaseRefusal(const std::vector<unsigned char>& buffer, const std::string& file)
{
    if (buffer.empty())
        return file + " is empty: the instrument would store an empty database in place of its own";
    // Customers read whole are closed to their last block: they are counted,
    // not kept. One the layout stopped inside stays in the tree.
    size_t whole = 0;
    const codec::BufferTree tree = codec::readBuffer(buffer.data(), buffer.size(), [&whole](const BufferNode&) {
        ++whole;
    });
    if (!tree.hasCustomerSection)
        return file + " does not read as a database: it has no customer section";
    const BufferNode* node = unclosed(tree.customers);
    if (node != nullptr || !tree.customerSectionClosed) {
        // Where the reader stopped says more than what it left open.
        if (!tree.ok)
            return file + " does not read as a database: at offset " + std::to_string(tree.errorOffset) + ", " +
                   tree.error;
        if (node != nullptr)
            return file + " does not read as a database: the block opened at offset " + std::to_string(node->offset) +
                   " is not closed";
        return file + " does not read as a database: its customer section is not closed";
    }
    if (whole == 0 && tree.customers.empty())
        return file + " holds no customer: the instrument would store an empty database in place of its own";
    return std::string();
}

ImportCheck checkImport(const std::vector<unsigned char>& buffer, bool logEnabled, const std::string& logDir)
{
    ImportCheck result;
    // What the buffer holds is taken from its tree before the encoder runs,
    // customer by customer in buffer order (one the layout stopped inside
    // stays in the tree): no two trees or images are held at once.
    TreeCounts wanted;
    size_t checks = 0;
    std::string first;
    {
        auto take = [&](const BufferNode& customer) {
            countRecords(customer, wanted);
            nonZeroChecks(customer, checks, first);
        };
        const codec::BufferTree tree = codec::readBuffer(buffer.data(), buffer.size(), take);
        result.readsAsImport = tree.ok && tree.hasCustomerSection;
        result.customerSection = tree.hasCustomerSection && tree.customerSectionClosed;
        for (const BufferNode& customer : tree.customers)
            take(customer);
    }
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
        auto take = [&held](const BufferNode& customer) { countRecords(customer, held); };
        const codec::BufferTree rest =
            codec::readBuffer(decoder.data(), static_cast<size_t>(decoder.length()), take);
        for (const BufferNode& customer : rest.customers)
            take(customer);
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

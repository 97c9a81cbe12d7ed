#include "tools/import_check.h"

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

struct Counts {
    long customers = 0, places = 0, equipment = 0;
};

// Customers, places and equipment that become records: templates and what
// stands inside them do not.
void count(const BufferNode& node, Counts& c)
{
    if (node.isTemplate)
        return;
    if (node.kind == BufferNode::Kind::Customer)
        ++c.customers;
    else if (node.kind == BufferNode::Kind::Place)
        ++c.places;
    else
        ++c.equipment;
    for (const BufferNode& child : node.children)
        count(child, c);
}

void nonZeroChecks(const BufferNode& node, size_t& found, std::string& first)
{
    for (const codec::BufferEntry& e : node.entries) {
        if (!e.check || e.state == 0)
            continue;
        if (found == 0)
            first = std::string(e.code == exportbuf::kCodePR ? "PR" : "ZK") + " of the equipment '" + node.name +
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

}  // namespace

ImportCheck checkImport(const std::vector<unsigned char>& buffer, bool logEnabled, const std::string& logDir)
{
    ImportCheck result;
    // What the buffer holds is taken from its tree, which goes before the
    // encoder runs: no two trees or images are held at once.
    Counts wanted;
    size_t checks = 0;
    std::string first;
    {
        // Customer by customer, in buffer order; one the layout stopped inside stays in the tree.
        auto take = [&](const BufferNode& customer) {
            count(customer, wanted);
            nonZeroChecks(customer, checks, first);
        };
        const codec::BufferTree tree = codec::readBuffer(buffer.data(), buffer.size(), take);
        result.readsAsImport = tree.ok && tree.hasCustomerSection;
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
    Counts held;
    {
        decode_v16 decoder(false, &result.pages, std::string());
        decoder.setDevice("KAVLO", "0");
        decoder.decode_data();
        auto take = [&held](const BufferNode& customer) { count(customer, held); };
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

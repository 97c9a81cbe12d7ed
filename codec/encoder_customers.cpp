// Customers and places: the customer section of the import buffer becomes
// linked place records (type 1), numbered in the order of their opening
// markers. Templates get no record.
//
// Nested places are read with an explicit stack of open blocks rather than by
// recursion: the buffer decides the depth, and a deep one must not exhaust the
// caller's stack.
#include "codec/encoder.h"

#include "codec/import_buffer.h"

#include <cstring>
#include <stdexcept>
#include <string>

using namespace tessavo;
using image::kNoLink;

namespace {

// Deeper nesting cannot be an image: every ordinary level takes a record.
constexpr size_t kMaxDepth = image::kPageCount;

void writeName(Field16& field, const std::string& name)
{
    const size_t length = name.size() < 23 ? name.size() : 23;
    std::memcpy(field.payload, name.data(), length);
    field.payload[length] = 0;
}

}  // namespace

void encode_v16::readCustomers(int& counter)
{
    int previousCustomer = kNoLink;
    const int last = importLength - 1;
    while (readPos < last && importBytes[readPos] != import::kCustomerSectionEnd) {
        if (importBytes[readPos] == import::kCustomer) {
            const int number = counter;
            if (!decodeCustomer(counter, previousCustomer)) {
                previousCustomer = number;
                ++counter;
            }
        } else {
            ++readPos;
        }
    }
}

bool encode_v16::decodeCustomer(int& counter, int& previousCustomer)
{
    blocks_.clear();
    Block customer;
    customer.isCustomer = true;
    customer.number = counter;
    customer.opened = readPos;
    customer.field.prev = previousCustomer;
    customer.field.type = image::kPlace;
    blocks_.push_back(std::move(customer));

    const int last = importLength - 1;
    for (;;) {
        if (readPos >= last) {
            bool isTemplate = false;
            while (!blocks_.empty())
                isTemplate = closeBlock(counter, previousCustomer, true);
            return isTemplate;
        }
        const uint8_t b = importBytes[++readPos];
        // Child blocks open wherever their marker stands, inside a value too.
        if (b == import::kPlace) {
            openPlace(counter);
            continue;
        }
        // The export buffer may hold equipment directly in a customer; it is
        // read as the customer's child, as in a place.
        if (b == import::kEquipment) {
            readEquipmentIn(counter);
            continue;
        }
        Block& block = blocks_.back();
        const uint8_t closing = block.isCustomer ? import::kCustomerEnd : import::kPlaceEnd;
        if (b == closing && block.tagExpected) {
            const bool isTemplate = closeBlock(counter, previousCustomer, false);
            if (blocks_.empty())
                return isTemplate;
            continue;
        }
        if (b == 0) {
            block.tagExpected = true;
        } else if (block.tagExpected) {
            block.tag = b;
            block.tagExpected = false;
        } else if (block.tag == (block.isCustomer ? import::kCustomerName : import::kPlaceName)) {
            if (b == import::kTemplateMarker)
                block.isTemplate = true;
            else
                block.name.push_back(static_cast<char>(czech2kavlo(b)));
        }
    }
}

void encode_v16::openPlace(int& counter)
{
    if (blocks_.size() >= kMaxDepth) {
        giveUp("the import buffer nests places deeper than " + std::to_string(kMaxDepth) + " levels (offset " +
               std::to_string(readPos) + ")");
    }
    const Block& parent = blocks_.back();
    Block place;
    place.opened = readPos;
    place.field.type = image::kPlace;
    // The template state is not inherited, but a block inside a template has
    // no record to hang from: it is read and left out with the template.
    place.leftOut = parent.leftOut || parent.isTemplate;
    if (!place.leftOut) {
        place.number = ++counter;
        place.field.prev = parent.previousChild;
        place.field.parent = parent.number;
    }
    blocks_.push_back(std::move(place));
}

bool encode_v16::closeBlock(int& counter, int& previousCustomer, bool reachedEnd)
{
    Block block = std::move(blocks_.back());
    blocks_.pop_back();
    Block* parent = blocks_.empty() ? nullptr : &blocks_.back();
    int& previousSibling = parent != nullptr ? parent->previousChild : previousCustomer;
    const char* kind = block.isCustomer ? "customer" : "place";

    if (reachedEnd) {
        ++repairs_;
        warn("the %s '%s' opened at offset %d has no closing marker: it is closed at the end of the buffer", kind,
             block.name.c_str(), block.opened);
    }

    if (block.isTemplate) {
        if (block.isCustomer)
            logf("Customer TEMPLATE - %s", block.name.c_str());
        else
            logf("Place TEMPLATE - %s", block.name.c_str());
        if (!block.leftOut && counter > block.number) {
            // Its marker came after blocks inside it were numbered and written;
            // without the template's record they would hang from nothing.
            const int dropped = records.eraseAbove(block.number, counter);
            if (dropped > 0)
                warn("the template %s '%s' (offset %d) got its template marker after %d records inside it: they are "
                     "left out with the template",
                     kind, block.name.c_str(), block.opened, dropped);
            // Those numbers stay used; the next customer must not take the last of them.
            if (block.isCustomer)
                ++counter;
        }
        return true;
    }
    if (block.leftOut) {
        warn("the place '%s' (offset %d) stands inside a template but has no template marker: it is left out with "
             "the template",
             block.name.c_str(), block.opened);
        return false;
    }

    if (previousSibling != kNoLink) {
        if (Field16* before = records.find(previousSibling))
            before->next = block.number;
    }
    writeName(block.field, block.name);
    insertRecord(block.number, block.field);
    previousSibling = block.number;
    if (parent != nullptr && parent->field.child == kNoLink)
        parent->field.child = block.number;
    return false;
}

void encode_v16::readEquipmentIn(int& counter)
{
    Block& holder = blocks_.back();
    const bool leftOut = holder.leftOut || holder.isTemplate;
    const int number = leftOut ? kNoLink : ++counter;
    const bool isTemplate = decodeEquipment(counter, number, holder.number, holder.previousChild, leftOut);
    if (!leftOut && !isTemplate) {
        holder.field.type = image::kPlaceWithEquipment;
        if (holder.field.child == kNoLink)
            holder.field.child = number;
    }
}

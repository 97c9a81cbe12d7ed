// The decoder's frame: set-up, the export buffer's outer layout, and the
// passes over the technician, the measurement sequences and the customers.
#include "codec/decoder.h"

#include "codec/decoder_page.h"
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

using tessavo::decoder::PageBytes;
using tessavo::decoder::typeOf;
namespace img = tessavo::image;
namespace xb = tessavo::exportbuf;

namespace {

// Tests a range, so a link above kMaxPage ends a chain even when it is not kNoLink itself.
bool isNoLink(int link)
{
    return link > img::kMaxPage;
}

}  // namespace

// Keeps only the pointer to the page store, so the store must outlive the decoder. The area is
// left uninitialised: only its first position_ bytes hold defined content.
decode_v16::decode_v16(bool logEnabled, const PageStore* pages, std::string logDir)
    : pages_(pages),
      output_(std::make_unique_for_overwrite<unsigned char[]>(xb::kCapacity)),
      logEnabled_(logEnabled),
      logDir_(std::move(logDir))
{
}

std::unique_ptr<unsigned char[]> decode_v16::releaseData()
{
    // The closing 0 needs one free byte at position_, so an exactly full area cannot be handed
    // over. position_ is left as it is, and length() still gives the size afterwards.
    if (!output_ || position_ >= xb::kCapacity)
        return nullptr;
    output_[static_cast<size_t>(position_)] = 0;
    return std::move(output_);
}

void decode_v16::setDevice(const std::string& name, const std::string& serial)
{
    // Both end up as 0-terminated texts: an embedded 0 ends them.
    name_ = name.c_str();
    serial_ = serial.c_str();
}

void decode_v16::log(const char* text) const
{
    tessavo::logMessage(logEnabled_, logDir_, text);
}

void decode_v16::logf(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    tessavo::logFormatV(logEnabled_, logDir_, format, args);
    va_end(args);
}

void decode_v16::buildIndex()
{
    // Only the entries of the last decode are cleared: a decoder that is used
    // again does not sweep all its slots.
    for (const int number : indexed_)
        index_[static_cast<size_t>(number)] = nullptr;
    indexed_.clear();
    indexBuilt_ = true;
    if (pages_ == nullptr)
        return;
    // Slots up to the highest page of the link range the store holds: the
    // image of a small database does not pay for all 8192 (64 kB).
    const auto first = pages_->lower_bound(0);
    const auto end = pages_->lower_bound(kLinkRange);
    if (first == end)
        return;
    const auto slots = static_cast<size_t>(std::prev(end)->first) + 1;
    if (index_.size() < slots)
        index_.resize(slots, nullptr);
    for (auto it = first; it != end; ++it) {
        index_[static_cast<size_t>(it->first)] = &it->second;
        indexed_.push_back(it->first);
    }
}

// Writes all of `count` bytes or none, so a unit passed in one call is never cut in the middle.
bool decode_v16::put(const unsigned char* bytes, int count)
{
    unsigned char* at = room(count);
    if (at == nullptr)
        return false;
    std::memcpy(at, bytes, static_cast<size_t>(count));
    return true;
}

void decode_v16::putReserved(const unsigned char* bytes, int count)
{
    // The reserve is sized for every closer and the tail; the test only keeps
    // a miscount from ever writing past the area.
    if (count > xb::kCapacity - position_)
        return;
    std::memcpy(output_.get() + position_, bytes, static_cast<size_t>(count));
    position_ += count;
}

void decode_v16::stopFull()
{
    if (!full_)
        logf("Err: export buffer full (%i bytes), decoding stopped.", position_);
    // Once set, room() refuses even a unit that would still fit, so nothing is written after a
    // gap.
    full_ = true;
    bounded_ = true;
}

void decode_v16::stopRevisit(const char* what, int number)
{
    logf("%s %i", what, number);
    // full_ stays clear here: only the chain with the repeated link ends, and the other branches
    // go on being written.
    bounded_ = true;
}

bool decode_v16::decode_data()
{
    // Reset before the checks below, so that a refused decode reports length 0 and not the size of
    // the previous one.
    position_ = 0;
    visits_ = 0;
    technicianNumber_ = -1;
    std::memset(technicianName_, 0, sizeof technicianName_);
    entered_.reset();
    full_ = false;
    bounded_ = false;

    if (name_.empty() || serial_.empty() || !output_)
        return false;
    closers_.clear();

    // The order matters: find_postup() follows links through the index, and the tail computed
    // below needs the technician's name.
    buildIndex();
    find_technics();
    find_postup();

    // Space kept back for what follows the customers, so that a full area
    // still ends as a complete buffer.
    const int technician = technicianNumber_ != -1 ? 4 + static_cast<int>(std::strlen(technicianName_)) : 0;
    // Mirrors the writes at the end of this method term by term and must change with them. With a
    // technician name of 6 characters, an instrument name of 5 and a serial of 8, the technician
    // block takes 10 bytes and the tail 2 + 10 + 1 + 2 + 5 + 2 + 8 + 2 = 32.
    const long long tail = 2LL + technician + 1 + 2 + static_cast<long long>(name_.size()) + 2 +
                           static_cast<long long>(serial_.size()) + 2;
    // The extra 1 is the customer section's opening byte, which is written directly, without a
    // check of its own.
    if (tail + kCloserReserve + 1 > xb::kCapacity) {
        stopFull();
        return false;
    }
    walkLimit_ = xb::kCapacity - static_cast<int>(tail) - kCloserReserve;

    output_[0] = xb::kCustomerSection;
    position_ = 1;
    // The result is held back until the end, because the tail must follow even when the customers
    // stopped early.
    const bool result = find_customers();

    putReserved(xb::closing(xb::kCustomerSection));
    putReserved(xb::kTechnicianSection);
    // ZapisZarizeni() writes its technician reference under this same condition, so references and
    // the block they need appear together.
    if (technicianNumber_ != -1) {
        putReserved(xb::kTechnician);
        putReserved(xb::kTagTechnicianName);
        putReserved(reinterpret_cast<const unsigned char*>(technicianName_),
                    static_cast<int>(std::strlen(technicianName_)));
        putReserved(0);
        putReserved(xb::closing(xb::kTechnician));
    }
    putReserved(xb::closing(xb::kTechnicianSection));
    putReserved(xb::kInstrument);
    putReserved(xb::kTagInstrumentName);
    putReserved(reinterpret_cast<const unsigned char*>(name_.data()), static_cast<int>(name_.size()));
    putReserved(0);
    putReserved(xb::kTagInstrumentSerial);
    putReserved(reinterpret_cast<const unsigned char*>(serial_.data()), static_cast<int>(serial_.size()));
    putReserved(0);
    putReserved(xb::closing(xb::kInstrument));
    // bounded_ lasts for the whole decode, so one stop anywhere makes the result false whatever
    // the last chain returned.
    return result && !bounded_;
}

// ---- technician ---------------------------------------------------------

bool decode_v16::find_technics()
{
    if (pages_ == nullptr)
        return false;
    for (const auto& [number, page] : *pages_) {
        Souradnice links;
        if (!RozkodujSouradnice(&page, links))
            continue;
        // The record must stand alone, with all four links exactly kNoLink. The first match in
        // store order wins.
        if (typeOf(&page) == img::kTechnician && links.next == img::kNoLink && links.prev == img::kNoLink &&
            links.parent == img::kNoLink && links.child == img::kNoLink) {
            technicianNumber_ = RozkodujTechnika(&page);
            return true;
        }
    }
    return false;
}

int decode_v16::RozkodujTechnika(const field_t* page)
{
    const PageBytes bytes(page);
    // Offsets 9 to 30 give at most 22 bytes. technicianName_ has 23 and is zeroed before the copy,
    // because name() adds no 0 and the later strlen calls rely on one.
    unsigned char name[22];
    const int count = bytes.name(9, 30, name, kavlo2czech);
    std::memset(technicianName_, 0, sizeof technicianName_);
    std::memcpy(technicianName_, name, static_cast<size_t>(count));
    // A byte from 0 to 255, so it cannot be mistaken for the -1 that means no technician.
    return bytes.at(8);
}

// ---- measurement sequences ------------------------------------------------

bool decode_v16::RozkodujPostup(const field_t* page, Postup& sequence)
{
    const PageBytes bytes(page);
    // The name starts at offset 13, so a page of 14 bytes is the shortest that holds any of it. A
    // shorter one leaves `sequence` untouched.
    if (bytes.length() < 14)
        return false;
    sequence.number = bytes.at(8);
    sequence.measurementSet = bytes.u32(9);
    sequence.second = 255;
    unsigned char name[18];
    const int count = bytes.name(13, 30, name, kavlo2czech);
    sequence.name.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(count));
    return true;
}

void decode_v16::find_postup()
{
    if (pages_ == nullptr)
        return;
    const field_t* head = nullptr;
    Souradnice links;
    for (const auto& [number, page] : *pages_) {
        Souradnice candidate;
        if (!RozkodujSouradnice(&page, candidate))
            continue;
        // Unlike the technician's record, `next` may be set here: this page is the head of a
        // chain.
        if (typeOf(&page) == img::kSequence && candidate.prev == img::kNoLink &&
            candidate.parent == img::kNoLink && candidate.child == img::kNoLink) {
            head = &page;
            links = candidate;
            break;
        }
    }
    if (head == nullptr)
        return;
    try {
        Postup sequence;
        RozkodujPostup(head, sequence);
    } catch (const std::exception&) {
        log("Exception while decoding Meas.Sequences.");
    }
    // This chain does not mark its pages with enter(), so the visit count is what ends a loop in
    // the links.
    while (!isNoLink(links.next) && visits_ <= img::kPageCount - 1) {
        const field_t* page = linked(links.next);
        if (page == nullptr) {
            log("ERROR while decode Meas.Sequences. Index out of range.");
            return;
        }
        if (typeOf(page) != img::kSequence) {
            log("ERROR while decode Meas.Sequences. No data in field.");
            return;
        }
        ++visits_;
        // Starts from fresh links, so that the previous page's `next` is not carried over.
        links = Souradnice{};
        RozkodujSouradnice(page, links);
        try {
            Postup sequence;
            RozkodujPostup(page, sequence);
        } catch (const std::exception&) {
            log("ERROR while decode Meas.Sequences.");
        }
    }
}

// ---- customers --------------------------------------------------------------

bool decode_v16::RozkodujCustomer(const field_t* page)
{
    // Two markers, up to 20 name bytes (offsets 8 to 27) and the 0. A name of two characters gives
    // 2 + 2 + 1 = 5 bytes.
    unsigned char unit[2 + 20 + 1];
    unit[0] = xb::kCustomer;
    unit[1] = xb::kTagCustomerName;
    const int count = PageBytes(page).name(8, 27, unit + 2, kavlo2czech);
    // Taken before the placeholder goes in, so the log shows an empty name as empty.
    const std::string name(reinterpret_cast<const char*>(unit + 2), static_cast<size_t>(count));
    int length = 2 + count;
    if (count == 0) {
        std::memcpy(unit + 2, emptyName_.data(), emptyName_.size());
        length = 2 + static_cast<int>(emptyName_.size());
    }
    unit[length++] = 0;
    if (!put(unit, length))
        return false;
    logf(" Customer: %s", name.c_str());
    return true;
}

bool decode_v16::find_customers()
{
    if (pages_ == nullptr)
        return false;

    // Phase 1: climb from the lowest page along prev and parent to a place
    // record that heads the top-level chain. Nine climbs in a row without
    // reaching one means a loop: resume after the page the climb reached.
    auto current = pages_->begin();
    auto lastClimb = pages_->end();
    int climbs = 0;
    while (current != pages_->end() && visits_ <= img::kPageCount - 1) {
        if (climbs >= 9) {
            // lastClimb is valid here: nine climbs have set it, and a climb to a page not in the
            // store ends the loop first.
            current = std::next(lastClimb);
            climbs = 0;
            if (current == pages_->end())
                break;
        }
        const field_t& page = current->second;
        if (page.length <= 0)
            return false;
        const uint8_t type = typeOf(&page);
        if (type != img::kPlace && type != img::kEquipment && type != img::kMeasurement) {
            ++current;
            continue;
        }
        ++visits_;
        Souradnice links;
        RozkodujSouradnice(&page, links);
        // `prev` goes before `parent`, so the climb reaches the head of a chain before it moves up
        // a level. From a measurement with prev 39, where page 39 has parent 12, it goes to 39 and
        // then to 12.
        if (!isNoLink(links.prev)) {
            current = pages_->find(links.prev);
            lastClimb = current;
            ++climbs;
        } else if (!isNoLink(links.parent)) {
            current = pages_->find(links.parent);
            lastClimb = current;
            ++climbs;
        } else if (type == img::kPlace) {
            break;
        } else {
            // Equipment or a measurement with neither link belongs to no tree, so the scan goes on
            // with the next page in store order.
            climbs = 0;
            ++current;
        }
    }
    if (current == pages_->end())
        return false;

    // Phase 2: the customer chain. Like the walk below it, it enters no page
    // twice.
    visits_ = 1;
    bool result = true;
    const field_t* page = &current->second;
    // The first page is marked here because the loop marks only those it reaches by `next`.
    // Without this, a chain leading back to its head would write that customer twice.
    enter(current->first);
    while (page != nullptr && visits_ <= img::kMaxPage) {
        ++visits_;
        Souradnice links;
        RozkodujSouradnice(page, links);
        // A refused opening wrote nothing, so no closer is due.
        if (!RozkodujCustomer(page))
            return false;
        if (!isNoLink(links.child))
            result = NajdiNizsiVetve(links.child, 1);
        // Written before full_ is tested, so a customer cut short by a full area is still closed.
        putReserved(xb::closing(xb::kCustomer));
        if (full_)
            return false;
        if (isNoLink(links.next))
            return result;
        page = linked(links.next);
        if (page != nullptr && !enter(links.next)) {
            stopRevisit("Err: customer page linked twice, chain ends:", links.next);
            return false;
        }
    }
    // Reached when `next` names a page that is not in the index, or when the visit bound runs out.
    return false;
}

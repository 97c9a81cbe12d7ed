/*
 * Answers the D2XX-style calls of a host program with emulated instruments. The option text is cut
 * into devices, each of them a Line that the driver owns for its own lifetime. Listings are built
 * afresh from the lines present at that moment; opening picks a line from such a listing and turns
 * its session number into a handle. A call on a handle first finds the line again through that
 * number and then passes the work on, so bytes, speed and notifier live in the Line, not here.
 * Once a link is lost, its handle is good only for closing.
 */
#include "sim/sim_driver.h"

#include "core/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessavo {
namespace sim {
namespace {

// Handles are session numbers above this base, so that no handle is null
// and none looks like a small integer the caller might pass by mistake.
constexpr uintptr_t kHandleBase = 0x5A100000;

// Expects a session above 0: session 1 becomes 0x5A100001, while 0 would give the base itself,
// which toSession rejects.
FT_HANDLE toHandle(int session)
{
    return reinterpret_cast<FT_HANDLE>(kHandleBase + static_cast<uintptr_t>(session));
}

// Gives 0 for whatever toHandle cannot have made, null included; check relies on 0 never being a
// session.
int toSession(FT_HANDLE handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // The upper bound keeps the difference within a positive int, so the cast below cannot
    // overflow.
    if (value <= kHandleBase || value > kHandleBase + 0x7FFFFFFF)
        return 0;
    return static_cast<int>(value - kHandleBase);
}

}  // namespace

// The line must not be null: the methods use the entries of lines_ without testing them.
SimDriver::SimDriver(std::unique_ptr<Line> line)
{
    lines_.push_back(std::move(line));
}

SimDriver::SimDriver(std::vector<std::unique_ptr<Line>> lines) : lines_(std::move(lines)) {}

// One bad device fails the whole call: the lines made before it are released with the vector and
// null is returned.
std::unique_ptr<SimDriver> SimDriver::create(const std::string& text, std::string* why)
{
    std::vector<std::string> parts;
    // Cuts at each ';' and skips empty pieces, so "a;;b;" gives two devices. When no ';' is left,
    // end is the text's size and the next start lies beyond it, which ends the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // A text without any piece still gives one device, with default options.
    if (parts.empty())
        parts.emplace_back();
    std::vector<std::unique_ptr<Line>> lines;
    for (size_t i = 0; i < parts.size(); ++i) {
        Options options;
        // Later devices need defaults of their own, or two that name no serial would clash below.
        // The second gets SIM00002 and location 0x1201, the third SIM00003 and 0x1301. They are
        // set before parsing, so the device's own text can override them.
        if (i > 0) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "SIM%05u", static_cast<unsigned>(i + 1) % 100000u);
            options.usbSerial = serial;
            options.location = kDefaultLocation + 0x100u * static_cast<uint32_t>(i);
        }
        std::string problem;
        if (!parseOptions(parts[i], options, &problem)) {
            if (why != nullptr)
                *why = parts.size() > 1 ? "device " + std::to_string(i + 1) + ": " + problem : problem;
            return nullptr;
        }
        // Compared after parsing, so a serial given in the text is also checked against the
        // numbered defaults: a first device named SIM00002 clashes with an unnamed second one.
        for (const auto& other : lines) {
            if (other->usbSerial() == options.usbSerial) {
                if (why != nullptr)
                    *why = "devices with one usb-serial: " + options.usbSerial;
                return nullptr;
            }
        }
        auto line = Line::create(options, why);
        if (!line)
            return nullptr;
        lines.push_back(std::move(line));
    }
    return std::make_unique<SimDriver>(std::move(lines));
}

// Searches absent devices too, unlike the listing. The pointer stays the driver's and is valid
// only as long as the driver is.
Line* SimDriver::lineBySerial(const std::string& usbSerial)
{
    for (const auto& l : lines_)
        if (l->usbSerial() == usbSerial)
            return l.get();
    return nullptr;
}

bool SimDriver::anyOpen() const
{
    for (const auto& l : lines_)
        if (l->isOpen())
            return true;
    return false;
}

// Orders the present devices by when their presence began. An index is thus only a position in the
// current listing and may mean another device after one leaves or arrives.
std::vector<Line*> SimDriver::listed()
{
    struct Entry {
        Clock::time_point since;
        size_t order;
        Line* line;
    };
    std::vector<Entry> present;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (const auto since = lines_[i]->presentSince())
            present.push_back({*since, i, lines_[i].get()});
    // Equal times fall back to the order in the option text, since std::sort alone would not keep
    // it.
    std::sort(present.begin(), present.end(), [](const Entry& a, const Entry& b) {
        return a.since != b.since ? a.since < b.since : a.order < b.order;
    });
    std::vector<Line*> out;
    for (const Entry& e : present)
        out.push_back(e.line);
    return out;
}

Line* SimDriver::listedAt(int index)
{
    if (index < 0)
        return nullptr;
    const std::vector<Line*> all = listed();
    return static_cast<size_t>(index) < all.size() ? all[static_cast<size_t>(index)] : nullptr;
}

// Asks each line in turn whether it knows the session; the first that does is taken, so session
// numbers must differ between lines.
FT_STATUS SimDriver::check(FT_HANDLE handle, Line*& line)
{
    line = nullptr;
    const int session = toSession(handle);
    if (session == 0)
        return FT_INVALID_HANDLE;
    for (const auto& l : lines_) {
        switch (l->state(session)) {
        case Line::State::Open:
            line = l.get();
            return FT_OK;
        case Line::State::Lost:
            // The line is handed out along with the error, so that close can still end a lost
            // session.
            line = l.get();
            return FT_IO_ERROR;
        case Line::State::Invalid:
            break;
        }
    }
    return FT_INVALID_HANDLE;
}

namespace {

// Cuts text that does not fit and still reports success: a 16-byte buffer holds 15 characters and
// the terminator.
FT_STATUS copyText(const std::string& text, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0) {
        const size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return FT_OK;
}

}  // namespace

FT_STATUS SimDriver::listDeviceCount(uint32_t* count)
{
    if (count != nullptr)
        *count = static_cast<uint32_t>(listed().size());
    return FT_OK;
}

FT_STATUS SimDriver::listDescription(int index, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0)
        buffer[0] = '\0';
    if (listedAt(index) == nullptr)
        return FT_DEVICE_NOT_FOUND;
    return copyText(kDeviceDescription, buffer, capacity);
}

FT_STATUS SimDriver::listSerial(int index, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0)
        buffer[0] = '\0';
    Line* l = listedAt(index);
    if (l == nullptr)
        return FT_DEVICE_NOT_FOUND;
    return copyText(l->usbSerial(), buffer, capacity);
}

FT_STATUS SimDriver::listLocation(int index, uint32_t* location)
{
    if (location != nullptr)
        *location = 0;
    Line* l = listedAt(index);
    if (l == nullptr)
        return FT_DEVICE_NOT_FOUND;
    if (location != nullptr)
        *location = l->location();
    return FT_OK;
}

// The handle is cleared first, so a failed open leaves null rather than an old value.
FT_STATUS SimDriver::openLine(Line* line, FT_HANDLE* handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    if (line == nullptr)
        return FT_DEVICE_NOT_FOUND;
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    const int session = line->open();
    if (session < 0)
        return FT_DEVICE_NOT_FOUND;  // pulled out meanwhile
    if (session == 0)
        return FT_DEVICE_NOT_OPENED;  // open already
    *handle = toHandle(session);
    return FT_OK;
}

FT_STATUS SimDriver::open(int index, FT_HANDLE* handle)
{
    return openLine(listedAt(index), handle);
}

// The device is found among those present and opened directly: a listing
// that changes between the search and the open cannot open another one.
FT_STATUS SimDriver::openBy(const OpenTarget& target, FT_HANDLE* handle)
{
    if (target.by == OpenTarget::By::Index)
        return open(target.index, handle);
    Line* found = nullptr;
    for (Line* l : listed()) {
        // Devices share one description, so a search by it opens the one present longest.
        const bool match = (target.by == OpenTarget::By::Serial && l->usbSerial() == target.text) ||
                           (target.by == OpenTarget::By::Description && target.text == kDeviceDescription) ||
                           (target.by == OpenTarget::By::Location && l->location() == target.location);
        if (match) {
            found = l;
            break;
        }
    }
    return openLine(found, handle);
}

FT_STATUS SimDriver::resetDevice(FT_HANDLE handle)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s == FT_OK)
        l->purge(true, true);
    return s;
}

FT_STATUS SimDriver::setBaudRate(FT_HANDLE handle, uint32_t baud)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    // Both limits are themselves accepted; a refused rate leaves the line's speed as it was.
    if (baud < 183 || baud > 3000000)
        return FT_INVALID_BAUD_RATE;
    l->setHostBaud(baud);
    return FT_OK;
}

// The settings are ignored; the result tells only whether the handle is open, lost or unknown.
FT_STATUS SimDriver::setDataCharacteristics(FT_HANDLE handle, uint8_t, uint8_t, uint8_t)
{
    Line* l = nullptr;
    return check(handle, l);
}

FT_STATUS SimDriver::setFlowControl(FT_HANDLE handle, uint16_t, uint8_t, uint8_t)
{
    Line* l = nullptr;
    return check(handle, l);
}

FT_STATUS SimDriver::setLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    // Only 0 can fail here, as the type ends at 255.
    if (ms < 1)
        return FT_INVALID_PARAMETER;
    l->setLatency(ms);
    return FT_OK;
}

FT_STATUS SimDriver::purge(FT_HANDLE handle, uint32_t mask)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s == FT_OK)
        l->purge((mask & FT_PURGE_RX) != 0, (mask & FT_PURGE_TX) != 0);
    return s;
}

FT_STATUS SimDriver::setTimeouts(FT_HANDLE handle, uint32_t, uint32_t)
{
    Line* l = nullptr;
    return check(handle, l);
}

FT_STATUS SimDriver::setNotifier(FT_HANDLE handle, uint32_t mask, std::function<void()> notify)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    // A mask without FT_EVENT_RXCHAR removes the notifier set earlier, since received bytes are
    // the only event passed on.
    l->setNotify((mask & FT_EVENT_RXCHAR) != 0 ? std::move(notify) : std::function<void()>());
    return FT_OK;
}

FT_STATUS SimDriver::setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event)
{
    std::function<void()> notify;
    // Only the pointer is kept, so the event must outlive the notifier: until close or another
    // call here replaces it. A null event removes the notifier.
    if (event != nullptr)
        notify = [event] { event->set(); };
    return setNotifier(handle, mask, std::move(notify));
}

FT_STATUS SimDriver::getQueueStatus(FT_HANDLE handle, uint32_t* count)
{
    if (count != nullptr)
        *count = 0;
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    const size_t n = l->queued();
    if (count != nullptr)
        *count = static_cast<uint32_t>(n);
    return FT_OK;
}

FT_STATUS SimDriver::read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    if (got != nullptr)
        *got = 0;
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    if (buffer == nullptr)
        return FT_INVALID_PARAMETER;
    // Fewer bytes than asked for, even none, still count as success; the values given to
    // setTimeouts play no part.
    const size_t n = l->read(static_cast<unsigned char*>(buffer), count);
    if (got != nullptr)
        *got = static_cast<uint32_t>(n);
    return FT_OK;
}

FT_STATUS SimDriver::write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    if (written != nullptr)
        *written = 0;
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (s != FT_OK)
        return s;
    if (buffer == nullptr && count > 0)
        return FT_INVALID_PARAMETER;
    // Success reports the full count. If these bytes make the instrument drop the link, this call
    // still succeeds and the next one on the handle gets FT_IO_ERROR.
    l->write(static_cast<const unsigned char*>(buffer), count);
    if (written != nullptr)
        *written = count;
    return FT_OK;
}

FT_STATUS SimDriver::getModemStatus(FT_HANDLE handle, uint32_t* status)
{
    Line* l = nullptr;
    const FT_STATUS s = check(handle, l);
    if (status != nullptr)
        *status = s == FT_OK ? 0x30u : 0u;  // CTS and DSR: the instrument is there
    return s;
}

FT_STATUS SimDriver::close(FT_HANDLE handle)
{
    Line* l = nullptr;
    // Only an unknown handle is refused; one with a lost link passes and is closed like an open
    // one.
    if (check(handle, l) == FT_INVALID_HANDLE)
        return FT_INVALID_HANDLE;
    l->setNotify({});
    l->close(toSession(handle));
    return FT_OK;
}

}  // namespace sim

std::unique_ptr<Driver> makeSimDriver(const std::string& options, std::string* why)
{
    return sim::SimDriver::create(options, why);
}

}  // namespace tessavo

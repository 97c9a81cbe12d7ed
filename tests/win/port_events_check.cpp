// The device notifications of the port watch on Windows, under Wine: a wait
// times out, an interrupt from another thread ends it at once and leaves the
// next wait alone, a device change of a watched class wakes it (several in
// one wake), other notifications do not, and each object has a window of its
// own that its end takes away.
//
// Wine's plug-and-play service has no USB devices to announce here, so the
// changes are the messages the system would send, sent to the object's
// message-only window (found by its class name).
//
// Usage: port_events_check
// Exit 0 when every check passed; the last line is "N passed, N failed".
#include "usb/port_events.h"

#include <windows.h>

#include <dbt.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <thread>
#include <vector>

#include "host_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kSerialPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// A wait that must end by its time-out runs this long; one that must end
// early gets far longer than any machine needs to deliver an event.
constexpr auto kShort = 60ms;
constexpr auto kLong = 60s;

std::vector<HWND> ourWindows()
{
    std::vector<HWND> windows;
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) != nullptr) {
        wchar_t name[128] = {};
        if (GetClassNameW(window, name, 128) > 0 && std::wcsncmp(name, L"TessavoPortEvents-", 18) == 0)
            windows.push_back(window);
    }
    return windows;
}

// The window that came with an object opened after `before` was taken.
HWND newWindow(const std::vector<HWND>& before)
{
    HWND found = nullptr;
    int count = 0;
    for (HWND window : ourWindows()) {
        bool old = false;
        for (HWND seen : before)
            old = old || seen == window;
        if (!old) {
            found = window;
            ++count;
        }
    }
    return count == 1 ? found : nullptr;
}

void send(HWND window, WPARAM event, const GUID& cls)
{
    DEV_BROADCAST_DEVICEINTERFACE_W device{};
    device.dbcc_size = sizeof device;
    device.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    device.dbcc_classguid = cls;
    // A sent message returns once the window's thread has handled it.
    SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&device));
}

struct Timed {
    bool woken;
    Clock::duration took;
};

Timed timedWait(tessavo::PortEvents& events, std::chrono::milliseconds timeout)
{
    const auto begun = Clock::now();
    const bool woken = events.wait(timeout);
    return {woken, Clock::now() - begun};
}

// Ended by its time-out: not woken, and not before (a floor below the time-out
// for the timer's granularity).
bool timedOut(const Timed& t)
{
    return !t.woken && t.took >= kShort - 20ms;
}

void waitsAndInterrupts(tessavo::PortEvents& events)
{
    check(timedOut(timedWait(events, kShort)), "a wait without events times out");

    // The interrupt may land before the wait begins (a loaded machine) or
    // during it: either way the wait ends at once.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(100ms);
        events.interrupt();
    });
    const Timed interrupted = timedWait(events, kLong);
    interrupter.join();
    check(!interrupted.woken && interrupted.took < kLong / 2, "an interrupt from another thread ends a wait");
    check(timedOut(timedWait(events, kShort)), "the wait after an interrupt is not affected");

    events.interrupt();
    events.interrupt();
    check(!timedWait(events, kLong).woken, "an interrupt before the wait ends it");
    check(timedOut(timedWait(events, kShort)), "interrupts do not add up");
}

void deviceChanges(tessavo::PortEvents& events, HWND window)
{
    send(window, DBT_DEVICEARRIVAL, kUsbDevice);
    check(timedWait(events, kLong).woken, "a USB device's arrival wakes the wait");
    check(timedOut(timedWait(events, kShort)), "one arrival wakes one wait");

    send(window, DBT_DEVICEREMOVECOMPLETE, kUsbDevice);
    send(window, DBT_DEVICEARRIVAL, kSerialPort);
    send(window, DBT_DEVICEREMOVECOMPLETE, kSerialPort);
    check(timedWait(events, kLong).woken, "removals and a serial port's arrival wake the wait");
    check(timedOut(timedWait(events, kShort)), "several changes are drained in one wake");

    send(window, DBT_DEVICEARRIVAL, kHid);
    send(window, DBT_DEVICEQUERYREMOVE, kUsbDevice);
    send(window, DBT_DEVICEREMOVEPENDING, kUsbDevice);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    check(timedOut(timedWait(events, kShort)), "other classes and other notifications do not wake");

    // A change while nobody waits is kept for the next wait; an interrupt
    // at the same time ends that wait and the change still comes after it.
    send(window, DBT_DEVICEARRIVAL, kUsbDevice);
    events.interrupt();
    check(!timedWait(events, kLong).woken, "an interrupt comes before a pending change");
    check(timedWait(events, kLong).woken, "the change is not lost to the interrupt");
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::string why;
    const auto before = ourWindows();
    auto first = tessavo::openPortEvents(&why);
    check(first != nullptr, "device notifications open");
    if (first == nullptr) {
        std::printf("  %s\n", why.c_str());
        return finish();
    }
    HWND firstWindow = newWindow(before);
    check(firstWindow != nullptr, "the object has a message-only window");

    waitsAndInterrupts(*first);
    if (firstWindow != nullptr)
        deviceChanges(*first, firstWindow);

    // Two at once: each has its window, a change reaches only its own, and
    // the end of one leaves the other working.
    const auto withFirst = ourWindows();
    auto second = tessavo::openPortEvents(&why);
    check(second != nullptr, "a second object opens beside the first");
    HWND secondWindow = second != nullptr ? newWindow(withFirst) : nullptr;
    check(secondWindow != nullptr && secondWindow != firstWindow, "the second object has its own window");
    if (second != nullptr && secondWindow != nullptr && firstWindow != nullptr) {
        send(firstWindow, DBT_DEVICEARRIVAL, kUsbDevice);
        check(timedOut(timedWait(*second, kShort)), "a change to the first does not wake the second");
        check(timedWait(*first, kLong).woken, "the first is woken by its change");
        second->interrupt();
        check(timedOut(timedWait(*first, kShort)), "an interrupt of the second does not end the first's wait");
        check(!timedWait(*second, kLong).woken, "it ends the second's own");

        first.reset();
        check(!IsWindow(firstWindow), "the first's window goes with it");
        send(secondWindow, DBT_DEVICEARRIVAL, kUsbDevice);
        check(timedWait(*second, kLong).woken, "the second still works after the first's end");
        second.reset();
        check(!IsWindow(secondWindow), "the second's window goes with it");
    }
    first.reset();
    second.reset();

    // Opened and ended again and again: every window and window class is
    // taken away (a class left behind would refuse an object at the same
    // address), and the thread ends promptly each time.
    bool reopened = true;
    for (int round = 0; round < 50 && reopened; ++round) {
        auto events = tessavo::openPortEvents(&why);
        reopened = events != nullptr && ourWindows().size() == before.size() + 1;
        if (events == nullptr)
            std::printf("  round %d: %s\n", round, why.c_str());
    }
    check(reopened, "50 objects open and end one after another");
    check(ourWindows().size() == before.size(), "no window is left behind");
    return finish();
}

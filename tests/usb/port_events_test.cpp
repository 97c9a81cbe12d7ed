// The kernel's device event messages as the port events read them, and the
// Linux events' wait and interrupt over the real socket.
#include "usb/port_events.h"
#include "usb/uevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each field gets its closing NUL, the last one too, as in a kernel uevent: the ACTION@DEVPATH
// header first, then KEY=value strings. The result holds NULs inside, so it has to be passed on
// with its size, not as a C string.
std::string message(std::initializer_list<std::string> fields)
{
    std::string bytes;
    for (const std::string& f : fields) {
        bytes += f;
        bytes += '\0';
    }
    return bytes;
}

TEST(Uevents, WhatWakesAWatchAndWhatARemovalNames)
{
    const std::string ttyPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";
    struct Case {
        const char* what;
        std::string bytes;
        bool parsed;
        bool concerns;
        std::string removedTty;
    };
    // Rows built with an explicit length do so because the const char* constructor would stop at
    // the first NUL. The 12 is "libudev" (7), its NUL and 4 more bytes. The 39 is 9 + 1 + 13 + 1 +
    // 15, which leaves the last field without a NUL; it must still be read, and the action then
    // comes from the header alone.
    const Case cases[] = {
        {"a ttyUSB removed",
         message({"remove@" + ttyPath, "ACTION=remove", "DEVPATH=" + ttyPath, "SUBSYSTEM=tty", "MAJOR=188",
                  "MINOR=0", "DEVNAME=ttyUSB0", "SEQNUM=4242"}),
         true, true, "/dev/ttyUSB0"},
        {"a ttyUSB added", message({"add@" + ttyPath, "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB12"}), true, true,
         ""},
        {"a console tty", message({"remove@/devices/virtual/tty/tty1", "ACTION=remove", "SUBSYSTEM=tty", "DEVNAME=tty1"}),
         true, false, ""},
        {"a ttyUSB name that is not one",
         message({"remove@/x", "ACTION=remove", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0/../../etc/passwd"}), true, false, ""},
        {"a usb device plugged", message({"add@/devices/usb1/1-2", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}),
         true, true, ""},
        {"a usb device changed", message({"change@/devices/usb1/1-2", "ACTION=change", "SUBSYSTEM=usb"}), true, false,
         ""},
        {"ftdi_sio binds its port",
         message({"bind@/devices/usb1/1-2/1-2:1.0/ttyUSB0", "ACTION=bind", "SUBSYSTEM=usb-serial", "DRIVER=ftdi_sio"}),
         true, true, ""},
        {"another usb-serial driver binds",
         message({"bind@/devices/usb1/1-2/1-2:1.0/ttyUSB0", "ACTION=bind", "SUBSYSTEM=usb-serial", "DRIVER=pl2303"}),
         true, false, ""},
        {"a disk", message({"add@/devices/virtual/block/loop0", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=loop0"}), true,
         false, ""},
        // udev's re-broadcast starts with its own header, not ACTION@DEVPATH.
        {"udev's message", std::string("libudev\0\xfe\xed\xca\xfe", 12), false, false, ""},
        {"a header alone, cut", std::string("remove@/devices/x"), true, false, ""},
        {"no action", message({"@/devices/x", "SUBSYSTEM=tty"}), false, false, ""},
        {"a field cut short",
         std::string("remove@/d\0SUBSYSTEM=tty\0DEVNAME=ttyUSB3", 39), true, true, "/dev/ttyUSB3"},
        {"nothing", std::string(), false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh event for each row, so nothing carries over from the one before. The two
        // questions below are asked even when the parse fails: a refused message must concern no
        // port and name no tty.
        tessavo::Uevent event;
        EXPECT_EQ(tessavo::parseUevent(c.bytes.data(), c.bytes.size(), event), c.parsed);
        EXPECT_EQ(tessavo::ueventConcernsPorts(event), c.concerns);
        EXPECT_EQ(tessavo::ueventRemovedTty(event), c.removedTty);
    }
}

#if defined(__linux__)
// An interrupt is kept until a wait takes it, and it ends one wait only.
TEST(PortEventsLinux, AnInterruptEndsTheWaitUnderWayOrTheNextOneOnly)
{
    std::string why;
    auto events = tessavo::openPortEvents(&why);
    if (!events)
        GTEST_SKIP() << "the kernel's uevents are refused here: " << why;
    // Under way, from another thread.
    const auto start = std::chrono::steady_clock::now();
    // The 120 s wait against the 60 s limit below tells an interrupt from a time-out even on a
    // slow machine.
    std::thread waiter([&] { EXPECT_FALSE(events->wait(120s)); });
    // Gives the thread time to enter its wait. Should it be later than that, the interrupt is
    // still pending when it gets there, and the outcome is the same.
    std::this_thread::sleep_for(20ms);
    events->interrupt();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Before a wait: that wait ends at once, the one after it runs its time.
    events->interrupt();
    const auto second = std::chrono::steady_clock::now();
    events->wait(120s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 60s);
    const auto third = std::chrono::steady_clock::now();
    // An interrupt not used up by the second wait would cut this one short of its 50 ms.
    events->wait(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - third, 50ms);
    EXPECT_TRUE(events->removedTtys().empty());
}
#endif

}  // namespace

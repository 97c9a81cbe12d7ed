#include "tools/session.h"

#include "tools/id_cache.h"
#include "tools/machine.h"

#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "session/url.h"
#include "sim/options.h"
#include "tessavo/communication.h"
#include "usb/driver.h"

#include <atomic>
#include <csignal>

namespace tessavo::tool {
namespace {

constexpr int kNewSpeed = 115200;
constexpr int kSpeedSettleMs = 200;

// 0 until a signal comes; a later signal replaces the number of an earlier one.
std::atomic<int> caughtSignal{0};

// Does no more than store the number, since little else is allowed inside a signal handler.
extern "C" void onSignal(int number)
{
    caughtSignal.store(number);
}

// False only for an emulator that cannot be made, whose reason is printed here. For the other
// kinds `why` is dropped and explainNoInstrument() works the reason out anew.
bool install(const DriverChoice& choice, const Globals& globals)
{
    std::string why;
    std::unique_ptr<Driver> chosen;
    switch (choice.kind) {
    case DriverKind::Default:
        chosen = defaultDriver(globals, &why);
        break;
    case DriverKind::D2xx:
        chosen = makeD2xxDriver(choice.argument, &why);
        break;
    case DriverKind::Tty:
        chosen = makeTtyDriver(choice.argument, &why);
        break;
    case DriverKind::Sim:
        chosen = makeSimDriver(choice.argument, &why);
        if (!chosen) {
            printError(why);
            return false;
        }
        break;
    }
    // A driver that cannot serve is "no device"; the explanation comes when
    // no device is found.
    setDriver(chosen ? std::move(chosen) : makeNoDeviceDriver());
    return true;
}

void explainNoInstrument(const DriverChoice& choice, const Globals& globals)
{
    std::string why;
    switch (choice.kind) {
    case DriverKind::Default:
        why = explainDefault(globals);
        break;
    case DriverKind::D2xx:
        why = explainD2xx(choice.argument);
        break;
    case DriverKind::Tty:
        why = explainPort(choice.argument, globals);
        break;
    case DriverKind::Sim:
        why = "the emulator could not be opened";
        break;
    }
    printError("no instrument found: " + why);
    printError("`tessavo doctor` checks this machine; `--driver sim` tries the emulator instead");
}

// An instrument whose host went away during a new-mode transfer still
// listens in the new framing at 115200 baud. The switch back is sent there;
// whatever the answer, the library returns to the old speed and framing.
void bringBackFromNewMode()
{
    ftdi.newMode.store(true);
    ftdi.setSpeed(kNewSpeed);
    sleepMs(kSpeedSettleMs);
    ftdi.sendSwitchModeOld();
}

}  // namespace

DriverChoice parseDriver(const Globals& globals)
{
    const std::string& value = globals.driver;
    const std::string source = globals.driverGiven ? "--driver" : "TESSAVO_DRIVER";
    // `prefix` is the length of the driver's name without the colon: after(4) turns "d2xx:lib.so"
    // into "lib.so" and plain "d2xx" into an empty argument.
    const auto after = [&value](size_t prefix) { return value.size() > prefix ? value.substr(prefix + 1) : std::string(); };
    DriverChoice choice;
    if (value.empty())
        return choice;
    if (value == "d2xx" || value.rfind("d2xx:", 0) == 0) {
        choice.kind = DriverKind::D2xx;
        choice.argument = after(4);
        return choice;
    }
    if (value.rfind("tty:", 0) == 0) {
        // A bare "tty" without the colon does not get here; it ends as an unknown driver.
        if (value.size() <= 4)
            throw UsageError(source + " '" + value + "': tty: needs the path of a serial port");
        choice.kind = DriverKind::Tty;
        choice.argument = after(3);
        return choice;
    }
    if (value == "sim" || value.rfind("sim:", 0) == 0) {
        choice.kind = DriverKind::Sim;
        choice.argument = after(3);
        // Parsed only to turn bad options into a usage error early; the result is dropped, and
        // install() hands the raw text to makeSimDriver().
        sim::Options options;
        std::string why;
        if (!sim::parseOptions(choice.argument, options, &why))
            throw UsageError(source + " '" + value + "': " + why + " (see tessavo sim --help)");
        return choice;
    }
    throw UsageError(source + " '" + value + "': unknown driver (use d2xx[:LIBRARY], tty:PATH or sim[:OPTIONS])");
}

bool openInstrument(const Globals& globals, Access access)
{
    if (!globals.port.empty()) {
        // The port the URL names, as the only device of the driver.
        session::PortUrl url;
        std::string why;
        if (!session::parsePortUrl(globals.port, url, &why))
            throw UsageError("--port '" + globals.port + "': " + why);
        if (url.kind == session::PortUrl::Kind::Sim) {
            sim::Options options;
            if (!sim::parseOptions(url.simOptions, options, &why))
                throw UsageError("--port '" + globals.port + "': " + why + " (see tessavo sim --help)");
        }
        applyLog(globals);
        std::unique_ptr<Driver> chosen = session::driverForUrl(url, &why);
        setDriver(chosen ? std::move(chosen) : makeNoDeviceDriver());
        char name[kDescriptionSize] = {};
        int length = 0;
        if (initUsbSerial(name, static_cast<int>(sizeof name) - 1, &length) == 0) {
            printError("no instrument found at " + globals.port + (why.empty() ? "" : ": " + why));
            printError("`tessavo list` shows the ports and their URLs");
            return false;
        }
    } else {
        const DriverChoice choice = parseDriver(globals);
        applyLog(globals);
        if (!install(choice, globals))
            return false;
        char name[kDescriptionSize] = {};
        int length = 0;
        if (initUsbSerial(name, static_cast<int>(sizeof name) - 1, &length) == 0) {
            explainNoInstrument(choice, globals);
            return false;
        }
    }
    // --no-cache asks the new identification all the same, and remembers its
    // answer; so does a session that writes: an entry that is wrong must not
    // choose the encoder for a new instrument.
    OldInstruments cache(OldInstruments::defaultFile());
    const bool useEntries = !globals.noCache && access == Access::Read;
    if (identifyRemembering(&cache, useEntries))
        return true;
    if (interruptSignal() != 0)
        return false;
    printError("no answer to the identification: switching an instrument left in the new mode back to the old mode");
    bringBackFromNewMode();
    if (identifyRemembering(&cache, useEntries))
        return true;
    printError("the instrument did not answer the identification, nor after the switch back from the new mode "
               "(is it switched on?)");
    return false;
}

// The getter's result is taken as the text's length: 1 to 511 places the terminator there, while
// zero, a negative number or 512 and more give an empty string.
std::string libraryText(int (*getter)(char*, int))
{
    char buffer[512] = {};
    const int n = getter(buffer, static_cast<int>(sizeof buffer) - 1);
    buffer[n > 0 && n < static_cast<int>(sizeof buffer) ? n : 0] = '\0';
    return buffer;
}

bool successfulEnd(const std::string& end)
{
    return end == "OK" || end == "OK - Empty DB";
}

void waitForClosingSwitch()
{
    // The switch takes at most its 3000 ms time-out and a 200 ms pause.
    Deadline deadline(3000 + 200 + 300);
    // Gives up at the deadline even if the flag is still set, so a switch that hangs cannot keep
    // the tool from exiting.
    while (ftdi.closingSwitch.load() && !deadline.expired())
        sleepMs(5);
}

void catchInterrupts()
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
#if defined(SIGHUP)
    // The terminal went away: the transfer ends as an abort, as for SIGTERM.
    std::signal(SIGHUP, onSignal);
#endif
}

int interruptSignal()
{
    return caughtSignal.load();
}

// Means something only once interruptSignal() is not 0: SIGINT (2) gives 130, but no signal at all
// gives 128.
int interruptedStatus()
{
    return 128 + caughtSignal.load();
}

}  // namespace tessavo::tool

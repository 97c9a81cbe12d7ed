// tessavo doctor: what stands between the library and an instrument on this
// machine, one line per check with its fix.
#include "tools/command.h"
#include "tools/machine.h"
#include "tools/session.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace tessavo::tool {
namespace {

// Examines the system's default devices and, when a driver setting picks something else, that
// choice too, then prints the findings and turns them into an exit status. doctor() gathers
// everything in one Findings report before it prints a line; selected() supplies the part for an
// explicit choice and word() the label of each verdict. The report's usable flag, not the
// verdicts, decides the closing line and the status.
const char* word(Verdict v)
{
    switch (v) {
    case Verdict::Ok:
        return "ok";
    case Verdict::Warning:
        return "warning";
    case Verdict::Problem:
        return "problem";
    }
    return "?";
}

// For Default the result stays empty, because doctor() words that case itself. The other kinds
// open with a line that names the setting, which ties the findings after it to the choice.
Findings selected(const DriverChoice& choice, const Globals& globals, const std::string& setting)
{
    Findings f;
    switch (choice.kind) {
    case DriverKind::Default:
        break;
    case DriverKind::D2xx:
        f.add(Verdict::Ok, setting + " selects the D2XX library " + d2xxName(choice.argument));
        f.append(examineD2xx(choice.argument));
        break;
    case DriverKind::Tty:
        f.add(Verdict::Ok, setting + " selects the serial port " + choice.argument);
        f.append(examinePort(choice.argument, globals));
        break;
    case DriverKind::Sim: {
        std::string why;
        // The driver is made only to learn whether it can start; the result is tested and dropped.
        // No examine function runs for this kind, so the usable flag and the device name are set
        // here.
        if (makeSimDriver(choice.argument, &why)) {
            f.add(Verdict::Ok, setting + " selects the built-in emulator: the library reaches an emulated instrument");
            f.usable = true;
            f.usableDevice = "the emulator";
        } else {
            f.add(Verdict::Problem, setting + " selects the built-in emulator, which cannot start: " + why);
        }
        break;
    }
    }
    return f;
}

int doctor(const Globals& globals)
{
    const DriverChoice choice = parseDriver(globals);
    Findings report = examineDefault(globals);
    // Repeats the setting as the user wrote it, for example "--driver tty:/dev/pts/3" or
    // "TESSAVO_DRIVER=tty:/dev/pts/3".
    const std::string setting = (globals.driverGiven ? "--driver " : "TESSAVO_DRIVER=") + globals.driver;
    if (choice.kind != DriverKind::Default) {
        // The library uses the chosen driver; the machine's checks stay for information.
        report.usable = false;
        report.usableDevice.clear();
        report.append(selected(choice, globals, setting));
    } else if (!globals.driver.empty() || globals.driverGiven) {
        // Reached when a setting was given, even an empty --driver, and still means the default
        // kind.
        report.add(Verdict::Ok, setting + " selects the system's devices");
    }
    for (const Finding& f : report.lines) {
        // Eight columns hold the longest label and a space; the fix line pads an empty label to
        // the same width.
        std::printf("%-8s %s\n", word(f.verdict), f.text.c_str());
        if (!f.fix.empty())
            std::printf("%-8s fix: %s\n", "", f.fix.c_str());
    }
    if (report.usable)
        std::printf("usable: %s\n", report.usableDevice.c_str());
    else
        std::printf("no usable device\n");
    std::fflush(stdout);
    // A problem line does not fail the command as long as some device is usable.
    return report.usable ? kExitOk : kExitFailed;
}

Runner addDoctor(CLI::App& app, const Globals& globals)
{
    CLI::App* sub = app.add_subcommand("doctor", "Check what stands between the library and an instrument");
    describe(*sub,
             "Checks this machine for what keeps the library from an instrument, one line per check "
                     "(ok, warning or problem) with the fix. Linux: the ftdi_sio module, every /dev/ttyUSB* "
                     "with its driver, USB product, owner, group and mode, whether you can open it, its latency "
                     "timer and the processes holding it. Windows: where FTD2XX.dll is, whether every function "
                     "the library needs resolves, and the devices it lists. Also what --driver or "
                     "TESSAVO_DRIVER selects: a port named by tty:PATH is shown with its real driver (none "
                     "for a pseudo-terminal) and judged by whether the library opens it. Exit 0 when a device "
                     "is usable, 1 otherwise.",
             "  tessavo doctor\n  tessavo doctor --driver tty:/dev/pts/3");
    // Globals is held by reference, so it must outlive the runner.
    return [&globals] { return doctor(globals); };
}

const Registrar doctorRegistrar({"doctor", 80, addDoctor});

}  // namespace
}  // namespace tessavo::tool

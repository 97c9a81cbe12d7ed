// tessavo sim: the instrument emulator on a serial line of its own, for the
// serial-port driver or any other program.
#include "tools/command.h"

#include "sim/options.h"
#if !defined(TESSAVO_NO_SIM)
#include "sim/line.h"
#include "sim/serve.h"
#endif

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

// Shared by the signal handlers, the path callback in simCommand and both serving calls. It is
// atomic because a handler may store to it while the serving reads it.
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int)
{
    stopRequested.store(true);
}

#if !defined(TESSAVO_NO_SIM) && defined(SIGUSR1) && defined(SIGUSR2)
// SIGUSR1 pulls the emulated device out, SIGUSR2 plugs it in again (--pty):
// the handlers only count, the serving acts.
sim::PlugRequests plugRequests;

extern "C" void onUnplugSignal(int)
{
    plugRequests.unplugs.fetch_add(1);
}

extern "C" void onPlugSignal(int)
{
    plugRequests.plugs.fetch_add(1);
}
// Set only where both signals exist; elsewhere simCommand hands servePty a null request pointer.
#define TESSAVO_PLUG_SIGNALS 1
#endif

struct SimOptions {
    bool pty = false;
    std::vector<std::string> words;
};

int simCommand(const SimOptions& o)
{
    std::string text;
    // The words "gen=old" and "mode=new" become "gen=old,mode=new", the one-string form that
    // sim:OPTIONS takes too. No words leave the text empty.
    for (const std::string& w : o.words)
        text += (text.empty() ? "" : ",") + w;
    sim::Options options;
    std::string why;
    // Parsed ahead of the build check below, so a bad option is a usage error even where the
    // emulator is not built in.
    if (!sim::parseOptions(text, options, &why))
        throw UsageError(why);
#if defined(TESSAVO_NO_SIM)
    printError("sim: the emulator is not built in (TESSAVO_BUILD_SIM=OFF)");
    return kExitFailed;
#else
    auto line = sim::Line::create(options, &why);
    if (!line) {
        printError(why);
        return kExitFailed;
    }
    // From here on Ctrl-C no longer kills the process: it only sets the flag, and the serving call
    // has to return for the command to end.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    bool ok = false;
    // Kept apart from the stop flag, which the callback also sets: without it, a lost path would
    // look like an ordinary interrupt.
    bool pathLost = false;
    if (o.pty) {
        sim::PlugRequests* requests = nullptr;
#if defined(TESSAVO_PLUG_SIGNALS)
        // Installed with --pty only; on the standard streams both signals keep the action they
        // had.
        std::signal(SIGUSR1, onUnplugSignal);
        std::signal(SIGUSR2, onPlugSignal);
        requests = &plugRequests;
#endif
        // Tells the first terminal from later ones: at 0 the callback prints the full description,
        // from 1 on the "plugged in again" line.
        int terminals = 0;
        ok = sim::servePty(*line, stopRequested,
                           [&options, &pathLost, &terminals](const std::string& path) {
                               std::printf("%s\n", path.c_str());
                               // Standard output into a pipe is buffered, so without the flush a
                               // waiting reader would not get the path while the emulator runs.
                               // The flush also brings out write errors.
                               if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
                                   // Nobody learns where the emulator is: no use serving it.
                                   pathLost = true;
                                   stopRequested.store(true);
                                   return;
                               }
                               // Quiet drops only the remarks on standard error; the path has
                               // already gone out.
                               if (quietOutput())
                                   return;
                               if (terminals++ > 0) {
                                   std::fprintf(stderr, "tessavo sim: plugged in again on %s\n", path.c_str());
                                   return;
                               }
                               std::fprintf(stderr,
                                            "tessavo sim: %s-generation instrument %s on %s%s; interrupt to end\n",
                                            sim::traitsOf(options.generation).label, options.name.c_str(),
                                            path.c_str(), options.startInNewMode ? ", left in the new mode" : "");
                           },
                           &why, false, requests);
    } else {
        // Descriptors 0 and 1 carry the serial bytes here, so this branch must print nothing of
        // its own to standard output.
        ok = sim::serveStreams(*line, 0, 1, stopRequested, &why);
    }
    // Tested before ok, so this failure is reported whatever the serving returned.
    if (pathLost) {
        printError("sim: cannot write the pseudo-terminal's path to standard output");
        return kExitFailed;
    }
    if (!ok) {
        printError("sim: " + why);
        return kExitFailed;
    }
    return kExitOk;
#endif
}

Runner addSim(CLI::App& app, const Globals&)
{
    // CLI11 writes into these fields while parsing, after this function has returned; the copy of
    // the pointer in the returned runner keeps them alive until then.
    auto o = std::make_shared<SimOptions>();
    CLI::App* sub = app.add_subcommand("sim", "Run the instrument emulator");
    const std::string about("Runs the instrument emulator: on a new pseudo-terminal with --pty (its path is the first "
                     "line of standard output; reach it with --driver tty:PATH), else on standard input and "
                     "output, until interrupted. With --pty, SIGUSR1 unplugs the instrument (the terminal goes "
                     "away) and SIGUSR2 plugs it in again on a new terminal, whose path is the next line of "
                     "standard output. The same options serve --driver sim:OPTIONS and TESSAVO_SIM.");
    sub->add_flag("--pty", o->pty, "Serve a new pseudo-terminal");
    sub->add_option("OPTION", o->words, "Emulator options, key=value (below)")->type_name("");
    describe(*sub, about + "\n\n" + sim::optionsHelp(),
             "  tessavo sim --pty gen=old\n"
             "  tessavo sim --pty fault=corrupt@0x2C#3\n"
             "  tessavo --driver sim:gen=new,mode=new identify\n");
    return [o] { return simCommand(*o); };
}

const Registrar simRegistrar({"sim", 70, addSim});

}  // namespace
}  // namespace tessavo::tool

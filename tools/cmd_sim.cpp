// tessavo sim: the instrument emulator on a serial line of its own, for the
// serial-port driver or any other program.
#include "tools/command.h"

#include "sim/line.h"
#include "sim/serve.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int)
{
    stopRequested.store(true);
}

int simCommand(const std::vector<std::string>& args, const Options&)
{
    bool pty = false;
    std::string text;
    for (const std::string& a : args) {
        if (a == "--pty") {
            pty = true;
        } else if (a == "--help" || a == "-h") {
            std::printf("Usage: tessavo sim [--pty] [OPTIONS]\n"
                        "OPTIONS: key=value items, separated by commas or given as words:\n"
                        "  gen=old|new name= version= serial= packet=N image=FILE|none stream=FILE\n"
                        "  status=N chunk=N prepare=MS delay=MS timing[=on|off] trace=FILE upload=FILE\n"
                        "  save=FILE fault=KIND[/CODE][@CODE][#N[+|*K]]\n"
                        "With --pty the emulator serves a new pseudo-terminal and prints its path on the\n"
                        "first line; without it, it speaks on standard input and output.\n");
            return kExitOk;
        } else {
            if (!text.empty())
                text += ',';
            text += a;
        }
    }
    sim::Options options;
    std::string why;
    if (!sim::parseOptions(text, options, &why)) {
        printError(why);
        return kExitUsage;
    }
    auto line = sim::Line::create(options, &why);
    if (!line) {
        printError(why);
        return kExitFailed;
    }
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    bool ok = false;
    if (pty) {
        ok = sim::servePty(*line, stopRequested,
                           [&options](const std::string& path) {
                               std::printf("%s\n", path.c_str());
                               std::fflush(stdout);
                               std::fprintf(stderr, "tessavo sim: %s-generation instrument %s on %s; interrupt to end\n",
                                            sim::traitsOf(options.generation).label, options.name.c_str(),
                                            path.c_str());
                           },
                           &why);
    } else {
        ok = sim::serveStreams(*line, 0, 1, stopRequested, &why);
    }
    if (!ok) {
        printError("sim: " + why);
        return kExitFailed;
    }
    return kExitOk;
}

const Registrar simRegistrar({"sim", "sim [--pty] [OPTIONS]     run the instrument emulator (see sim/README.md)", simCommand});

}  // namespace
}  // namespace tessavo::tool

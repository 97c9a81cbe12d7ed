// tessavo: the command-line face of the library.
#include "tools/command.h"

#include "core/ftdi.h"
#include "core/globals.h"
#include "usb/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef TESSAVO_VERSION
#define TESSAVO_VERSION "0.0.0"
#endif

namespace tessavo::tool {
namespace {

std::vector<Command>& commands()
{
    static std::vector<Command> list;
    return list;
}

void printHelp()
{
    std::printf("Usage: tessavo [--driver VALUE] [--log DIR] COMMAND [ARGS]\n\n"
                "Talks to the Kavlo safety-inspection instrument through Tessavo.Communication.\n\n"
                "Commands:\n");
    for (const Command& c : commands())
        std::printf("  %s\n", c.synopsis);
    std::printf("\nGlobal options:\n"
                "  --driver VALUE  which driver reaches the instrument: d2xx[:LIBRARY], tty:PATH,\n"
                "                  sim[:OPTIONS] (default: the TESSAVO_DRIVER environment variable)\n"
                "  --log DIR       write the diagnostic log comunication.log in DIR\n"
                "  --help          this text\n"
                "  --version       the tool's version\n");
}

}  // namespace

void registerCommand(const Command& command)
{
    commands().push_back(command);
}

void printError(const std::string& what)
{
    std::fprintf(stderr, "tessavo: %s\n", what.c_str());
}

void applyOptions(const Options& options)
{
    if (!options.driver.empty()) {
        std::string why;
        setDriver(selectDriver(options.driver, &why));
        if (!why.empty())
            printError(why);
    }
    if (!options.logDir.empty()) {
        ftdi.EnableLog(options.logDir.c_str());
        if (!ftdi.logEnabled.load())
            printError("log directory '" + options.logDir + "' does not exist; no log is written");
    }
}

}  // namespace tessavo::tool

int main(int argc, char** argv)
{
    using namespace tessavo::tool;
    Options options;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!words.empty()) {
            words.push_back(arg);
        } else if (arg == "--help" || arg == "-h") {
            printHelp();
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("tessavo %s\n", TESSAVO_VERSION);
            return kExitOk;
        } else if (arg == "--driver" || arg == "--log") {
            if (i + 1 >= argc) {
                printError(arg + " needs a value");
                return kExitUsage;
            }
            (arg == "--driver" ? options.driver : options.logDir) = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            printError("unknown option " + arg);
            return kExitUsage;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        printHelp();
        return kExitUsage;
    }
    for (const Command& c : commands()) {
        if (words[0] == c.name) {
            const std::vector<std::string> args(words.begin() + 1, words.end());
            return c.handler(args, options);
        }
    }
    printError("unknown command '" + words[0] + "' (see tessavo --help)");
    return kExitUsage;
}

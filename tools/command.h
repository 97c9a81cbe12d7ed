// The commands of the tessavo tool register themselves here.
#pragma once

#include <string>
#include <vector>

namespace tessavo::tool {

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the instrument or the transfer failed
constexpr int kExitUsage = 2;

struct Options {
    std::string driver;   // --driver VALUE (empty: TESSAVO_DRIVER)
    std::string logDir;   // --log DIR (empty: no log)
};

// A command gets the words after its name and the global options.
using Handler = int (*)(const std::vector<std::string>& args, const Options& options);

struct Command {
    const char* name;
    const char* synopsis;  // one line for --help
    Handler handler;
};

// Adds a command; called from a static object in each command's file.
void registerCommand(const Command& command);

struct Registrar {
    explicit Registrar(const Command& command) { registerCommand(command); }
};

// One error line on standard error: "tessavo: <what>".
void printError(const std::string& what);

// Applies --driver and --log before a command talks to the library.
void applyOptions(const Options& options);

}  // namespace tessavo::tool

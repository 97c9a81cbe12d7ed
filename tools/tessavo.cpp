// tessavo: the command-line face of the library.
#include "tools/command.h"

#include "core/ftdi.h"
#include "core/globals.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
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

constexpr const char* kFooter =
    "Exit status:\n"
    "  0    success\n"
    "  1    the instrument or the transfer failed or was aborted (no output file)\n"
    "  2    usage: a bad option, a bad driver value or bad emulator options\n"
    "  3    done, but the data is incomplete: the decoder reported faults (download,\n"
    "       decode); the output holds what the library handed out\n"
    "  130  the transfer was aborted by Ctrl-C\n"
    "\n"
    "Environment:\n"
    "  TESSAVO_DRIVER      the driver when --driver is not given: d2xx[:LIBRARY],\n"
    "                      tty:PATH or sim[:OPTIONS]; unset, the system's FTDI devices\n"
    "  TESSAVO_TIME_SCALE  multiplies every time-out and sleep of the library\n"
    "                      (a positive decimal; for tests and emulators)\n"
    "  TESSAVO_SIM         the emulator's options for its D2XX library\n"
    "                      (FTD2XX.dll, libftd2xx-sim.so)\n"
    "\n"
    "`tessavo help COMMAND` (or `tessavo COMMAND --help`) shows a command's options and an\n"
    "example; `tessavo sim --help` lists the emulator's options and faults.\n";

std::string commandPath(const CLI::App& app)
{
    std::string path;
    for (const CLI::App* a = &app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// The deepest subcommand the parse reached.
const CLI::App* reached(const CLI::App& app)
{
    const CLI::App* at = &app;
    for (;;) {
        const auto subs = at->get_subcommands();
        if (subs.empty())
            return at;
        at = subs.front();
    }
}

int run(int argc, char** argv)
{
    CLI::App app{"Talks to the Kavlo safety-inspection instrument through Tessavo.Communication.", "tessavo"};
    app.set_version_flag("-V,--version", std::string("tessavo ") + TESSAVO_VERSION, "Print the tool's version and exit");
    app.footer(kFooter);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    app.get_formatter()->label("Subcommands", "Commands");
    app.get_formatter()->column_width(24);
    app.fallthrough();
    app.require_subcommand(0, 1);

    Globals globals;
    CLI::Option* driver = app.add_option("--driver", globals.driver,
                                         "Which driver reaches the instrument: d2xx[:LIBRARY], tty:PATH or "
                                         "sim[:OPTIONS] (default: TESSAVO_DRIVER)");
    driver->type_name("VALUE");
    app.add_option("--log", globals.logDir, "Write the diagnostic log comunication.log in DIR")->type_name("DIR");
    app.add_option("--machine-root", globals.machineRoot)->group("");
    app.add_option("--as-user", globals.asUser)->group("");

    std::vector<Command> sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.order < b.order; });
    std::map<const CLI::App*, Runner> runners;
    for (const Command& c : sorted) {
        Runner runner = c.add(app, globals);
        runners[app.get_subcommand(c.name)] = std::move(runner);
    }

    CLI::App* help = app.add_subcommand("help", "Show the help of the tool or of one command");
    std::string topic;
    help->add_option("COMMAND", topic, "The command");
    describe(*help, "", "  tessavo help download\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        const CLI::App* at = reached(app);
        const auto extra = app.remaining();
        if (at == &app && !extra.empty() && !extra.front().empty() && extra.front()[0] != '-')
            printError("unknown command '" + extra.front() + "' (see tessavo --help)");
        else
            printError(std::string(e.what()) + " (see tessavo " +
                       (at == &app ? std::string() : commandPath(*at) + " ") + "--help)");
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        const CLI::App* at = reached(app);
        printError(std::string(e.what()) + " (see tessavo " + (at == &app ? std::string() : commandPath(*at) + " ") +
                   "--help)");
        return kExitUsage;
    }

    globals.driverGiven = driver->count() > 0;
    if (!globals.driverGiven) {
        const char* value = std::getenv("TESSAVO_DRIVER");
        globals.driver = value != nullptr ? value : "";
    }

    if (help->parsed()) {
        if (topic.empty()) {
            // App::help would show the help of the command parsed: `help` itself.
            std::fputs(app.get_formatter()->make_help(&app, "tessavo", CLI::AppFormatMode::Normal).c_str(), stdout);
            return kExitOk;
        }
        try {
            std::fputs(app.get_subcommand(topic)->help("tessavo").c_str(), stdout);
        } catch (const CLI::OptionNotFound&) {
            printError("unknown command '" + topic + "' (see tessavo --help)");
            return kExitUsage;
        }
        return kExitOk;
    }
    const auto chosen = app.get_subcommands();
    if (chosen.empty()) {
        printError("a command is needed (see tessavo --help)");
        return kExitUsage;
    }
    const auto it = runners.find(chosen.front());
    if (it == runners.end() || !it->second) {
        printError("unknown command (see tessavo --help)");
        return kExitUsage;
    }
    try {
        return it->second();
    } catch (const UsageError& e) {
        const std::string what = e.what();
        printError(what.find("(see ") != std::string::npos
                       ? what
                       : what + " (see tessavo " + chosen.front()->get_name() + " --help)");
        return kExitUsage;
    }
}

}  // namespace

void registerCommand(const Command& command)
{
    commands().push_back(command);
}

namespace {

// Paragraphs wrapped at 88 columns; lines that start with a space (tables)
// stay as they are.
std::string wrapped(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == ' ' || line.size() <= 88) {
            out += line + "\n";
            continue;
        }
        size_t column = 0;
        size_t from = 0;
        while (from < line.size()) {
            size_t to = line.find(' ', from);
            if (to == std::string::npos)
                to = line.size();
            const std::string word = line.substr(from, to - from);
            if (column > 0 && column + 1 + word.size() > 88) {
                out += "\n";
                column = 0;
            }
            out += (column > 0 ? " " : "") + word;
            column += (column > 0 ? 1 : 0) + word.size();
            from = to + 1;
        }
        out += "\n";
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

void describe(CLI::App& command, const std::string& about, const std::string& examples)
{
    std::string text;
    if (!about.empty())
        text += wrapped(about) + "\n\n";
    std::string lines = examples;
    while (!lines.empty() && lines.back() == '\n')
        lines.pop_back();
    text += std::string(lines.find('\n') != std::string::npos ? "Examples" : "Example") + ":\n" + lines + "\n\n";
    text += "Global options, before or after the command: --driver VALUE, --log DIR (see tessavo --help).\n";
    command.footer(text);
}

void printError(const std::string& what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "tessavo: %s\n", what.c_str());
    std::fflush(stderr);
}

void printWarning(const std::string& what)
{
    printError("warning: " + what);
}

void printEnd(const std::string& text, bool dataOnStdout)
{
    std::FILE* stream = dataOnStdout ? stderr : stdout;
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

void applyLog(const Globals& globals)
{
    if (globals.logDir.empty())
        return;
    ftdi.EnableLog(globals.logDir.c_str());
    if (!ftdi.logEnabled.load())
        printWarning("log directory '" + globals.logDir + "' does not exist; no log is written");
}

void requireName(const std::string& value, const char* option)
{
    if (value.empty())
        throw UsageError(std::string(option) + ": the file name is empty (use - for standard output)");
}

}  // namespace tessavo::tool

int main(int argc, char** argv)
{
    // Nothing may escape: whatever goes wrong ends as one line and exit 1.
    try {
        return tessavo::tool::run(argc, argv);
    } catch (const std::exception& e) {
        tessavo::tool::printError(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        tessavo::tool::printError("unexpected failure");
    }
    return tessavo::tool::kExitFailed;
}

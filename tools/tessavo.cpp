// tessavo: the command-line face of the library.
#include "tools/command.h"
#include "tools/output.h"
#include "tools/text.h"

#include "core/ftdi.h"
#include "core/globals.h"
#include "core/log.h"
#include "tessavo/communication.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <vector>

#if defined(_WIN32)
#include <process.h>
// Lets applyLog() build its folder name with the same call on both platforms.
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace tessavo::tool {
namespace {

std::atomic<bool> quiet{false};
std::atomic<bool> verbose{false};
std::atomic<bool> transfer{false};
// The folder of the log that --verbose turns on when --log names none.
std::string verboseLogDir;

const std::string kVersion = std::string("tessavo ") + TESSAVO_VERSION_STRING + "\n" +
                             "library Tessavo.Communication " + TESSAVO_VERSION_STRING + " (linked in)\n" +
#if defined(_WIN32)
                             "drivers: FTD2XX.dll (the default), d2xx:LIBRARY"
#else
                             "drivers: ttyUSB ports bound to ftdi_sio (the default), d2xx[:LIBRARY], tty:PATH"
#endif
#if defined(TESSAVO_NO_SIM)
                             "";  // built without the emulator: sim means "no device"
#else
                             ", sim[:OPTIONS]";
#endif

// The library's log lines as they are written, from any of its threads.
extern "C" void echoLogLine(const char* line)
{
    // Formatted first and written with a single call, so that lines from different threads do not
    // mix within a line.
    const std::string text = printable(line);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// "--opt=" is an option with an empty value; CLI11 would take the next word
// for it. Given as two words, the empty value reaches the option.
std::vector<std::string> splitEmptyValues(int argc, char** argv)
{
    std::vector<std::string> words;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // After a bare "--" the words are positional and pass through unchanged, even one such as
        // "--log=".
        if (word == "--")
            options = false;
        // Matches only when the first '=' is also the last character: "--log=" becomes "--log" and
        // an empty word, while "--log=a=" stays whole. The length test keeps "--=" out, which has
        // no name before the sign.
        if (options && word.size() > 3 && word.rfind("--", 0) == 0 && word.back() == '=' &&
            word.find('=') == word.size() - 1) {
            words.push_back(word.substr(0, word.size() - 1));
            words.emplace_back();
        } else {
            words.push_back(word);
        }
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes them last first
    return words;
}

// The list is built on first use, so registerCommand() can be called while static objects are
// still being initialized, whatever their order.
std::vector<Command>& commands()
{
    static std::vector<Command> list;
    return list;
}

constexpr const char* kFooter =
    "Exit status:\n"
    "  0    success\n"
    "  1    the instrument or the transfer failed or was aborted, or an output could\n"
    "       not be written (no output file)\n"
    "  2    usage: a bad option, a bad driver value or bad emulator options\n"
    "  3    done, but the data is incomplete: the decoder reported faults (download,\n"
    "       decode); the output holds what the library handed out\n"
    "  130  the transfer was aborted by Ctrl-C (129: SIGHUP, 143: SIGTERM)\n"
    "  141  (killed by SIGPIPE) the reader of standard output went away before\n"
    "       the end, as with `tessavo show --csv FILE | head -2`; during a transfer\n"
    "       the transfer is aborted instead (1)\n"
    "\n"
    "Environment:\n"
    "  TESSAVO_DRIVER      the driver when --driver is not given: d2xx[:LIBRARY],\n"
    "                      tty:PATH or sim[:OPTIONS]; unset, the system's FTDI devices\n"
    "  TESSAVO_TIME_SCALE  multiplies every time-out and sleep of the library\n"
    "                      (a positive decimal; for tests and emulators)\n"
    "  TESSAVO_SIM         the emulator's options for its D2XX library\n"
    "                      (FTD2XX.dll, libftd2xx-sim.so)\n"
    "  XDG_CACHE_HOME      where the tool remembers old-generation instruments\n"
    "                      (tessavo/old-instruments; default ~/.cache, on Windows\n"
    "                      %LOCALAPPDATA%), so only the first session waits for the\n"
    "                      new identification they never answer\n"
    "\n"
    "`tessavo help COMMAND` (or `tessavo COMMAND --help`) shows a command's options and an\n"
    "example; `tessavo sim --help` lists the emulator's options and faults.\n";

// Climbs to the main app and puts each name in front. The main app has no parent and is left out,
// so `tessavo sim` gives "sim" and the main app itself an empty path.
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
        // Without a filter this lists the subcommands that were parsed, not those defined, so the
        // walk follows what the user typed.
        const auto subs = at->get_subcommands();
        if (subs.empty())
            return at;
        at = subs.front();
    }
}

int run(int argc, char** argv)
{
    CLI::App app{"Talks to the Kavlo safety-inspection instrument through Tessavo.Communication.", "tessavo"};
    app.set_version_flag("-V,--version", kVersion,
                         "Print the versions of the tool and the library and the drivers built in, and exit");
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
    CLI::Option* port = app.add_option("--port", globals.port,
                                       "The port to open, by URL: d2xx:serial=S, d2xx:desc=D, d2xx:loc=0xL, "
                                       "d2xx:index=N, tty:PATH, sim:OPTIONS or auto (see tessavo list)");
    port->type_name("URL");
    CLI::Option* log =
        app.add_option("--log", globals.logDir, "Write the diagnostic log comunication.log in DIR")->type_name("DIR");
    app.add_flag("-q,--quiet", globals.quiet, "No progress and no notes: errors and warnings only");
    app.add_flag("-v,--verbose", globals.verbose, "The library's log lines on standard error as they are written");
    app.add_flag("--no-cache", globals.noCache,
                 "Ask the new identification even of an instrument remembered as old (and remember the answer)");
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
        app.parse(splitEmptyValues(argc, argv));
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
    if (globals.driverGiven && globals.driver.empty()) {
        printError("--driver: the value is empty (use d2xx[:LIBRARY], tty:PATH or sim[:OPTIONS], or leave --driver "
                   "out for the system's devices)");
        return kExitUsage;
    }
    if (port->count() > 0 && globals.port.empty()) {
        printError("--port: the URL is empty (see tessavo list)");
        return kExitUsage;
    }
    if (port->count() > 0 && globals.driverGiven) {
        printError("--port and --driver exclude each other: the URL names its driver (see tessavo --help)");
        return kExitUsage;
    }
    if (globals.quiet && globals.verbose) {
        printError("--quiet and --verbose exclude each other (see tessavo --help)");
        return kExitUsage;
    }
    if (log->count() > 0 && globals.logDir.empty()) {
        printError("--log: the folder name is empty");
        return kExitUsage;
    }
    quiet.store(globals.quiet);
    verbose.store(globals.verbose);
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

// Only collects the command; run() copies the list once, so a registration after that has no
// effect.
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
        // Without another newline the end of the text is taken, and `at` then moves one past it,
        // which ends the loop.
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
            // The joining space counts: at column 80 a word of 7 letters fills the 88 exactly and
            // stays, one of 8 moves down. A word longer than 88 is never split, as an empty line
            // takes it whole.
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
    // Leaves the spacing after the text to the caller.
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
    text += "Global options, before or after the command: --driver VALUE, --port URL, --log DIR, --quiet, --verbose, "
            "--no-cache (see tessavo --help).\n";
    command.footer(text);
}

void printError(const std::string& what)
{
    // Pushes out earlier output first, so that the order holds when both streams go to the same
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "tessavo: %s\n", printable(what).c_str());
    std::fflush(stderr);
}

void printWarning(const std::string& what)
{
    printError("warning: " + what);
}

void printNote(const std::string& what)
{
    if (!quietOutput())
        printError(what);
}

bool quietOutput()
{
    return quiet.load();
}

bool verboseOutput()
{
    return verbose.load();
}

void noteTransfer()
{
    transfer.store(true);
}

bool transferNoted()
{
    return transfer.load();
}

void printEnd(const std::string& text, bool dataOnStdout)
{
    // With the data on standard output, a successful end is a note.
    if (dataOnStdout && quietOutput() && (text == "OK" || text == "OK - Empty DB"))
        return;
    // The end text must not mix with data on standard output. A failed end is printed there even
    // with --quiet.
    std::FILE* stream = dataOnStdout ? stderr : stdout;
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

void applyLog(const Globals& globals)
{
    if (globals.verbose) {
        // Set before the log is turned on, so that its first lines are echoed too.
        setLogEcho(echoLogLine);
        // A folder made by an earlier call is used again.
        if (globals.logDir.empty() && verboseLogDir.empty()) {
            // The log needs a folder: one of our own, removed at the end.
            namespace fs = std::filesystem;
            std::error_code ec;
            const fs::path base = fs::temp_directory_path(ec);
            for (int n = 0; !ec && n < 100 && verboseLogDir.empty(); ++n) {
                const fs::path folder = base / ("tessavo-log-" + std::to_string(getpid()) + "-" + std::to_string(n));
                // A folder that exists already gives false without an error, and the next number
                // is tried; a real error ends the search.
                if (fs::create_directory(folder, ec) && !ec) {
                    // Narrows the folder to its owner, since the umask may allow more.
                    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
                    // Must only ever name a folder made here, because removeVerboseLog() deletes
                    // it with everything in it. A folder from --log is never stored.
                    verboseLogDir = folder.string();
                }
            }
            if (verboseLogDir.empty()) {
                printWarning("no folder for the log: --verbose shows no log lines");
                return;
            }
        }
        if (globals.logDir.empty()) {
            ftdi.EnableLog(verboseLogDir.c_str());
            return;
        }
    }
    if (globals.logDir.empty())
        return;
    ftdi.EnableLog(globals.logDir.c_str());
    // The flag is read back to learn whether the log came on; a missing folder costs a warning,
    // not the command.
    if (!ftdi.logEnabled.load())
        printWarning("log directory '" + globals.logDir + "' does not exist; no log is written");
}

void requireName(const std::string& value, const char* option)
{
    if (value.empty())
        throw UsageError(std::string(option) + ": the file name is empty (use - for standard output)");
}

}  // namespace tessavo::tool

namespace tessavo::tool {
namespace {

// Whatever a command wrote to standard output must have gone out: a full
// disk or a closed pipe is a failure of the command, said once.
int checkStandardOutput(int status)
{
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && std::ferror(stdout) == 0 && !std::cout.fail())
        return status;
    if (status != kExitOk && status != kExitIncomplete)
        return status;  // the command failed and said why already
    // A reader that went away (`show --csv | head -2`) has all it wanted: no
    // message. A transfer was aborted by it and fails as it says.
    if (!transferNoted() && ((!flushed && reason == EPIPE) || standardOutputClosed()))
        return kExitClosedPipe;
    printError(std::string("cannot write to standard output") +
               (!flushed && reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()));
    return kExitFailed;
}

void removeVerboseLog()
{
    if (verboseLogDir.empty())
        return;
    std::error_code ec;
    // With the error code a failed removal neither throws nor changes the exit status.
    std::filesystem::remove_all(verboseLogDir, ec);
}

}  // namespace
}  // namespace tessavo::tool

int main(int argc, char** argv)
{
#if defined(SIGPIPE)
    // A closed pipe is a write error the tool looks at: during a transfer it
    // aborts the transfer; otherwise the tool ends as by SIGPIPE at its end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = tessavo::tool::kExitFailed;
    // Nothing may escape: whatever goes wrong ends as one line and exit 1.
    try {
        status = tessavo::tool::run(argc, argv);
    } catch (const std::exception& e) {
        tessavo::tool::printError(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        tessavo::tool::printError("unexpected failure");
    }
    status = tessavo::tool::checkStandardOutput(status);
    tessavo::tool::removeVerboseLog();
#if defined(SIGPIPE)
    if (status == tessavo::tool::kExitClosedPipe) {
        // Ended by the signal itself, as `yes | head -1` ends `yes`.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
#endif
    return status;
}

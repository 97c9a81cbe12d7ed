// What the commands of the tessavo tool share: exit codes, the global
// options, the registry the commands add themselves to, and the messages.
//
// Streams: the end text of a transfer goes to standard output, every other
// message to standard error as one line "tessavo: ..."; when a command writes
// its data to standard output (`-o -`), everything else goes to standard
// error, the end text too. Every message is one line of UTF-8. --quiet keeps
// the progress and the notes back (errors and warnings stay); --verbose adds
// the library's log lines on standard error.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace tessavo::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the instrument or the transfer failed or was aborted
constexpr int kExitUsage = 2;         // a bad command line
constexpr int kExitIncomplete = 3;    // done, but the data is incomplete: the decoder reported faults
constexpr int kExitInterrupted = 130; // the user's Ctrl-C (128 + SIGINT)
// The reader of standard output went away (`show --csv | head -2`): the tool
// ends quietly as if killed by SIGPIPE, as coreutils do; a shell reports 141.
constexpr int kExitClosedPipe = 141;

struct Globals {
    std::string driver;        // --driver, else TESSAVO_DRIVER
    bool driverGiven = false;  // --driver was on the command line
    std::string port;          // --port URL: the one port to open (session/url.h), in place of the driver's first
    std::string logDir;        // --log
    bool quiet = false;        // --quiet
    bool verbose = false;      // --verbose
    bool noCache = false;      // --no-cache: the new identification is asked even of an instrument remembered as old
    // Hidden, for tests: a made-up machine (its sys/, dev/ and proc/ folders)
    // in place of this one, and a user in place of the caller
    // ("UID:GID[,GID...]").
    std::string machineRoot;
    std::string asUser;
};

// A usage error found after the command line was parsed: one line, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a parsed command and gives its exit status.
using Runner = std::function<int()>;

struct Command {
    const char* name;
    int order;  // place in `tessavo --help`
    // Adds the command's subcommand (options, help, example) to `app`.
    Runner (*add)(CLI::App& app, const Globals& globals);
};

void registerCommand(const Command& command);

struct Registrar {
    explicit Registrar(const Command& command) { registerCommand(command); }
};

// The help of a command below its options: what it does, examples, and a
// word on the global options.
void describe(CLI::App& command, const std::string& about, const std::string& examples);

// "tessavo: <what>" on standard error, as one line of UTF-8.
void printError(const std::string& what);
void printWarning(const std::string& what);
// What went right or what the tool did on its own ("N bytes written to ..."):
// left out with --quiet.
void printNote(const std::string& what);
// --quiet was given: no progress, no notes.
bool quietOutput();
// --verbose was given: the library's log lines go to standard error as they
// are written (and the progress is drawn as plain lines between them).
bool verboseOutput();
// The end text of a transfer.
void printEnd(const std::string& text, bool dataOnStdout);

// Turns the diagnostic log on when --log or --verbose was given.
void applyLog(const Globals& globals);

// A transfer with the instrument has started: from now on a closed standard
// output aborts it and is a failure with its reason (exit 1), not the quiet
// end of a reader that has seen enough.
void noteTransfer();
bool transferNoted();

// Refuses an empty value of an option that names a file.
void requireName(const std::string& value, const char* option);

}  // namespace tessavo::tool

// The command line: help for every command, both forms of an option's value,
// global options on either side of the command, and usage errors that exit
// 2 with one line naming the bad word.
#include "tool_support.h"

#include "codec/image_files.h"
#include "tessavo/communication.h"

namespace tessavo::tooltest {
namespace {

// Runs the tool as a user would and judges it by its exit status and its two output streams. One
// test walks a table of Case rows and gives each row a new folder. A second sends the output of
// commands that print to a target that cannot take it, and tells the two ways of failing apart.
// The last asks for the help of each name in kCommands in three ways. The tests share no state,
// and a failed EXPECT lets the loops go on, so one run reports every bad row.
struct Case {
    const char* name;
    std::vector<std::string> args;
    // Variables set for this run, such as TESSAVO_DRIVER, to test a default or what overrides it.
    Env env;
    int status;
    std::vector<std::string> out;  // each must be in standard output
    std::vector<std::string> err;  // each must be in standard error
    // Also demands that standard output is empty. A row that leaves it out gets false, and then
    // its streams are only searched for the parts listed.
    bool oneErrorLine = false;     // standard error is exactly one line
};

// Read by the help test alone. A new command has to be added here and, separately, to the first
// row of the table, which spells out the same names.
const std::vector<std::string> kCommands = {"identify", "download", "upload", "decode",
                                            "encode",   "show",     "sim",    "doctor"};

TEST(CommandLine, TheTable)
{
    // Rows are filled by position: name, args without the tool's own name, env, status, out, err,
    // oneErrorLine. Where bytes matter they are spelled out: the argument byte E9 has to come back
    // as the UTF-8 pair C3 A9, and a line break as the four characters \x0A, so that the message
    // stays on one line. Those two rows expect 1 and not 2, since the words are well-formed
    // arguments that name a file the empty folder does not have.
    const std::vector<Case> cases = {
        {"help lists commands, exit codes, environment and the emulator's help",
         {"--help"},
         {},
         0,
         {"identify", "download", "upload", "decode", "encode", "show", "sim", "doctor", "Exit status", "130",
          "usage", "TESSAVO_DRIVER", "TESSAVO_TIME_SCALE", "TESSAVO_SIM", "tessavo sim --help"},
         {}},
        {"help command", {"help"}, {}, 0, {"Exit status", "download"}, {}},
        {"help of one command", {"help", "download"}, {}, 0, {"Usage: tessavo download", "-o", "Example"}, {}},
        {"help of an unknown command", {"help", "frob"}, {}, 2, {}, {"unknown command 'frob'"}, true},
        {"-V", {"-V"}, {}, 0, {std::string("tessavo ") + TESSAVO_VERSION_STRING + "\n"}, {}},
        {"--version: the tool, the library, the drivers",
         {"--version"},
         {},
         0,
         {std::string("tessavo ") + TESSAVO_VERSION_STRING + "\n",
          std::string("library Tessavo.Communication ") + TESSAVO_VERSION_STRING, "drivers: ", "ftdi_sio", "d2xx",
          "tty:PATH", "sim"},
         {}},
        {"no command", {}, {}, 2, {}, {"a command is needed"}, true},
        {"unknown command", {"frob"}, {}, 2, {}, {"unknown command 'frob'"}, true},
        {"unknown option", {"download", "--bogus", "-o", "x"}, {}, 2, {}, {"--bogus"}, true},
        {"unknown global option", {"--bogus", "identify"}, {}, 2, {}, {"--bogus"}, true},
        {"option without its value", {"decode", "x.img", "--serial", "S", "--name"}, {}, 2, {}, {"--name"}, true},
        {"missing required option", {"decode", "x.img", "--serial", "S"}, {}, 2, {}, {"--name"}, true},
        {"extra argument", {"show", "a", "b"}, {}, 2, {}, {"b"}, true},
        {"empty -o", {"download", "-o", ""}, {}, 2, {}, {"-o", "empty"}, true},
        {"--driver=VALUE", {"--driver=sim", "identify"}, {}, 0, {"name:            KAVLO", "new (database"}, {}},
        {"--driver VALUE after the command", {"identify", "--driver", "sim:gen=old"}, {}, 0, {"old (page protocol)"}, {}},
        {"--driver=VALUE after the command", {"identify", "--driver=sim:gen=old,serial=9"}, {}, 0, {"serial:          9"}, {}},
        {"TESSAVO_DRIVER is the default", {"identify"}, {{"TESSAVO_DRIVER", "sim:name=ENV"}}, 0, {"name:            ENV"}, {}},
        {"--driver wins over TESSAVO_DRIVER", {"identify", "--driver", "sim:name=OPT"},
         {{"TESSAVO_DRIVER", "sim:name=ENV"}}, 0, {"name:            OPT"}, {}},
        {"bad driver value", {"identify", "--driver=bogus"}, {}, 2, {}, {"'bogus'", "unknown driver"}, true},
        {"tty: without a path", {"--driver", "tty:", "identify"}, {}, 2, {}, {"'tty:'"}, true},
        // An empty value is a value: it never takes the next word for itself.
        {"--driver= before the command", {"--driver=", "identify"}, {}, 2, {}, {"--driver", "empty"}, true},
        {"--driver= after the command", {"identify", "--driver="}, {{"TESSAVO_DRIVER", "sim"}}, 2, {},
         {"--driver", "empty"}, true},
        {"--driver with an empty word", {"--driver", "", "identify"}, {}, 2, {}, {"--driver", "empty"}, true},
        {"--log=", {"--log=", "--driver", "sim", "identify"}, {}, 2, {}, {"--log", "empty"}, true},
        {"--output= is an empty -o", {"download", "--output=", "--driver", "sim"}, {}, 2, {}, {"-o", "empty"}, true},
        {"--quiet and --verbose exclude each other", {"--quiet", "--verbose", "identify"}, {}, 2, {},
         {"--quiet and --verbose exclude"}, true},
        {"--json and --csv exclude each other", {"show", "x.bin", "--json", "--csv"}, {}, 2, {},
         {"--json and --csv exclude each other"}, true},
        // Messages are one line of UTF-8, whatever bytes a word brought.
        {"a word in the instrument's code page", {"show", "Mix\xE9r.bin"}, {}, 1, {}, {"Mix\xC3\xA9r.bin"}, true},
        {"a word with a line break", {"show", "a\nb.bin"}, {}, 1, {}, {"a\\x0Ab.bin"}, true},
        {"identify gives the instrument's texts in UTF-8", {"identify", "--driver", "sim:name=\x8Aip"}, {}, 0,
         {"name:            \xC5\xA0ip\n"}, {}},
        {"identify --json", {"identify", "--json", "--driver", "sim:gen=old,serial=77"}, {}, 0,
         {"\"name\": \"KAVLO\"", "\"serial\": \"77\"", "\"protocol\": \"old\"", "\"maxPacketSize\": ",
          "\"versionNumber\": "},
         {}},
        {"bad driver in TESSAVO_DRIVER", {"download", "-o", "x.bin"}, {{"TESSAVO_DRIVER", "weird"}}, 2, {},
         {"TESSAVO_DRIVER 'weird'"}, true},
        {"bad emulator option", {"--driver", "sim:gen=weird", "identify"}, {}, 2, {}, {"gen=weird"}, true},
        {"bad emulator fault", {"identify", "--driver", "sim:fault=melt"}, {}, 2, {}, {"fault 'melt'"}, true},
        {"old generation has no new mode", {"identify", "--driver", "sim:gen=old,mode=new"}, {}, 2, {}, {"mode=new"}, true},
        {"bad option of tessavo sim", {"sim", "gen=weird"}, {}, 2, {}, {"gen=weird"}, true},
        {"sim --help lists options and faults", {"sim", "--help"}, {}, 0,
         {"gen=old|new", "mode=old|new", "fault=KIND", "corrupt", "forget", "unplug", "@0x05#3"}, {}},
    };
    for (const Case& c : cases) {
        // Names the row in each failure below, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        // New for each row, so that a file left by one row cannot change the next or spoil the
        // check for an empty folder.
        Folder dir;
        const Result r = run(c.args, c.env, dir.path().string());
        EXPECT_EQ(r.status, c.status) << r;
        // Each part is looked for on its own: order and place do not count, and an empty list
        // accepts any text. A part that ends in \n, as in the -V row, also pins the end of its
        // line.
        for (const std::string& part : c.out)
            EXPECT_TRUE(contains(r.out, part)) << "stdout lacks '" << part << "'\n" << r;
        for (const std::string& part : c.err)
            EXPECT_TRUE(contains(r.err, part)) << "stderr lacks '" << part << "'\n" << r;
        if (c.oneErrorLine) {
            EXPECT_EQ(r.errLines().size(), 1u) << r;
            EXPECT_TRUE(r.out.empty()) << r;
        }
        // A usage error touches nothing.
        if (c.status == 2) {
            // Goes by the status the row expects. The row with `download --bogus -o x`, for
            // example, must not leave an x behind.
            EXPECT_TRUE(dir.files().empty());
        }
    }
}

// Whatever a command prints must reach standard output: a full disk makes it
// fail with one line, whatever the command. A pipe closed at its other end
// ends it quietly, killed by SIGPIPE as coreutils are; only the emulator,
// whose path nobody can learn then, fails with its reason. (Downloads to
// standard output, which abort the transfer: the transfer tests.)
TEST(CommandLine, EveryCommandChecksItsOutput)
{
    // Shared by all the runs below, so the inputs are written once; no command in the list names
    // an output file.
    Folder dir;
    writeFile(dir / "export.bin", sampleExport());
    writeFile(dir / "clean.imp", cleanImport());
    ASSERT_TRUE(codec::writeImageFile(dir / "small.pages", smallImage(), nullptr));
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"--version"},
        {"help", "download"},
        {"show", "--help"},
        {"show", "export.bin"},
        {"show", "export.bin", "--json"},
        {"show", "export.bin", "--csv"},
        {"identify", "--driver", "sim"},
        {"identify", "--json", "--driver", "sim"},
        {"doctor", "--driver", "sim"},
        {"encode", "clean.imp"},
        {"decode", "small.pages", "--name", "K", "--serial", "1"},
        {"sim", "--pty"},
    };
    // "/dev/full" is a real device on which every write fails for lack of space; "closed" is only
    // a marker for the pipe case, not a path.
    for (const std::string& target : {std::string("/dev/full"), std::string("closed")}) {
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(target + ": tessavo " + args.front() + (args.size() > 1 ? " " + args[1] : ""));
            Launch l;
            l.args = args;
            l.dir = dir.path().string();
            // Bounds a command that would go on running instead of failing on its output.
            l.timeoutSeconds = 20;
            // The callback answers true whatever text it is handed, so closing does not depend on
            // what the command has printed.
            if (target == "closed")
                l.closeStdout = [](const std::string&) { return true; };
            else
                l.stdoutFile = target;
            const Result r = run(l);
            if (target == "closed" && args.front() != "sim") {
                // A reader that went away: a quiet end, as by SIGPIPE.
                EXPECT_EQ(r.status, 128 + SIGPIPE) << r;
                EXPECT_TRUE(r.err.empty()) << r;
                // Skips the checks below, which ask for status 1 and an error line.
                continue;
            }
            // Reached by all 13 commands on /dev/full and by `sim --pty` on the closed pipe: 14 of
            // the 26 runs.
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_EQ(r.errLines().size(), 1u) << r;
            // Tells this failure from others that also exit 1 with one line, such as an input that
            // cannot be read.
            EXPECT_TRUE(contains(r.err, "standard output")) << r;
        }
    }
}

TEST(CommandLine, EveryCommandHasHelpWithAnExample)
{
    for (const std::string& command : kCommands) {
        SCOPED_TRACE(command);
        // The vector type is written out because a range-for cannot deduce it from nested braces.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command},
              std::vector<std::string>{command, "-h"}}) {
            const Result r = run(args);
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_TRUE(contains(r.out, "Usage: tessavo " + command)) << r;
            EXPECT_TRUE(contains(r.out, "Example")) << r;
            EXPECT_TRUE(contains(r.out, "tessavo " + command) || command == "sim") << r;
            // Help that was asked for is a result and belongs on standard output alone.
            EXPECT_TRUE(r.err.empty()) << r;
        }
    }
}

}  // namespace
}  // namespace tessavo::tooltest

// `tessavo doctor` and "no instrument found" on a made-up machine: sysfs,
// /dev and /proc under one root, read on behalf of a made-up user.
#include "tool_support.h"

#include "tests/sim/pty_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace tessavo::tooltest {
namespace {

// Falls back to the bare number when the system has no entry for the gid, so the expected text can
// be built whatever groups the test machine has.
std::string nameOfGroup(gid_t gid)
{
    // getgrgid hands out static storage that a later call may overwrite; the name is copied into
    // the returned string at once.
    const group* g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// Gives "uid 54321" for a uid without an account, the same wording the tests expect from the tool
// for the made-up user.
std::string nameOfUser(uid_t uid)
{
    const passwd* p = ::getpwuid(uid);
    return p != nullptr ? p->pw_name : "uid " + std::to_string(uid);
}

// A machine with ttyUSB ports as the kernel shows them.
class Machine {
public:
    // Creates the three directories empty, so the "nothing there" cases meet directories without
    // ports or processes rather than missing directories.
    Machine()
    {
        fs::create_directories(root.path() / "sys/class/tty");
        fs::create_directories(root.path() / "dev");
        fs::create_directories(root.path() / "proc");
    }

    // The driver's directory alone stands for a loaded module. port() with the driver "ftdi_sio"
    // creates the same directory, so this call makes a difference only on a machine without such a
    // port, as in the cp210x cases.
    void loadFtdiSio() { fs::create_directories(root.path() / "sys/bus/usb-serial/drivers/ftdi_sio"); }

    // A port bound to `driver`, its node with `mode`, the latency timer.
    void port(int n, const std::string& driver, unsigned mode, int latency = 2, const std::string& product = "FT232R USB UART")
    {
        const std::string name = "ttyUSB" + std::to_string(n);
        // Port 0 becomes sys/devices/usb1/1-0/1-0:1.0/ttyUSB0. The USB ids and the product belong
        // to the device directory 1-0, two levels above the port's own directory, which holds
        // latency_timer and the driver link.
        const fs::path usb = root.path() / ("sys/devices/usb1/1-" + std::to_string(n));
        const fs::path dev = usb / ("1-" + std::to_string(n) + ":1.0") / name;
        fs::create_directories(dev);
        // The attribute files end in a newline, as those of sysfs do; expected output such as
        // (0403:6001) requires that the tool strips it.
        writeText((usb / "idVendor").string(), "0403\n");
        writeText((usb / "idProduct").string(), "6001\n");
        writeText((usb / "product").string(), product + "\n");
        writeText((dev / "latency_timer").string(), std::to_string(latency) + "\n");
        // The last component of this path carries the driver name, "cp210x" for example. The
        // directory may be there already from loadFtdiSio(), which create_directories accepts.
        // Creating a link that exists throws, though, so a port number can be used once per
        // machine.
        fs::create_directories(root.path() / "sys/bus/usb-serial/drivers" / driver);
        fs::create_directory_symlink(root.path() / "sys/bus/usb-serial/drivers" / driver, dev / "driver");
        fs::create_directories(root.path() / "sys/class/tty" / name);
        // The target is the full path under the root, so following sys/class/tty/ttyUSB0/device
        // stays inside the made-up machine and reaches driver and latency_timer.
        fs::create_directory_symlink(dev, root.path() / "sys/class/tty" / name / "device");
        const std::string node = root / ("dev/" + name);
        // The node is an empty regular file owned by the user who runs the tests. Its mode is set
        // afterwards with chmod, because the mode at creation is narrowed by the umask.
        writeText(node, "");
        ::chmod(node.c_str(), mode);
    }

    // A file of the machine, such as a udev rule.
    void file(const std::string& path, const std::string& text)
    {
        // Parent directories come first, since writing a file does not create them. An empty
        // `text` is meaningful too: it makes the masked udev rule.
        fs::create_directories((root.path() / path).parent_path());
        writeText(root / path, text);
    }

    // Process `pid` called `comm` holds the node of port `n` open.
    void holder(int pid, const std::string& comm, int n)
    {
        const fs::path proc = root.path() / "proc" / std::to_string(pid);
        fs::create_directories(proc / "fd");
        writeText((proc / "comm").string(), comm + "\n");
        // In /proc/PID/fd each open descriptor is a link whose target names the open file. The
        // target here is the node's path under the root, the same one port() writes; nothing in
        // these tests depends on the descriptor number 7.
        fs::create_symlink(root.path() / ("dev/ttyUSB" + std::to_string(n)), proc / "fd" / "7");
    }

    Result tool(std::vector<std::string> args, const std::string& user = {}, const Env& env = {})
    {
        // Both inserts go to the front, so the options end up before the command: {"doctor"} with
        // a user becomes --as-user 54321:54321 --machine-root ROOT doctor. An empty user leaves
        // --as-user out.
        args.insert(args.begin(), {"--machine-root", root.path().string()});
        if (!user.empty())
            args.insert(args.begin(), {"--as-user", user});
        return run(args, env);
    }

    // Public, because the group test changes the owner of a node below it directly.
    Folder root;
};

// A user who is neither the owner of the made-up nodes nor in their group.
std::string stranger()
{
    // Uid and gid, joined by a colon. For this user only the last octal digit of a node's mode
    // counts: 0666 lets it in, 0600 and 0660 do not. The expected messages spell it "uid 54321",
    // which presumes that the system has no account with that uid.
    return "54321:54321";
}

struct Case {
    const char* name;
    // Receives a machine with nothing but empty directories and adds what the case needs.
    std::function<void(Machine&)> build;
    std::string user;
    Env env;
    int status;
    // Substrings, each looked for on its own, so neither their order nor further output matters.
    // The doctor table looks in standard output, the identify table in standard error.
    std::vector<std::string> out;
};

TEST(Doctor, OneLinePerCheckWithItsFix)
{
    // The nodes belong to whoever runs the tests, so the owner in the expected text is looked up
    // at run time.
    const std::string owner = nameOfUser(::getuid());
    const std::vector<Case> cases = {
        {"nothing there", [](Machine&) {}, "", {}, 1,
         {"problem  the ftdi_sio kernel module is not loaded", "fix: sudo modprobe ftdi_sio",
          "problem  no /dev/ttyUSB* is there", "no usable device"}},
        {"a usable port", [](Machine& m) { m.loadFtdiSio(); m.port(0, "ftdi_sio", 0666); }, stranger(), {}, 0,
         {"ok       the ftdi_sio kernel module is loaded",
          "ok       /dev/ttyUSB0: driver ftdi_sio, USB product \"FT232R USB UART\" (0403:6001), owner " + owner,
          "mode 0666", "can open /dev/ttyUSB0", "latency_timer 2 ms", "no other process holds /dev/ttyUSB0",
          "usable: /dev/ttyUSB0"}},
        {"not an FTDI adapter", [](Machine& m) { m.loadFtdiSio(); m.port(0, "cp210x", 0666); }, "", {}, 1,
         {"warning  /dev/ttyUSB0: driver cp210x", "not an FTDI adapter", "problem  no /dev/ttyUSB* is bound to ftdi_sio"}},
        {"no permission: our udev rule", [](Machine& m) { m.loadFtdiSio(); m.port(0, "ftdi_sio", 0600); }, stranger(),
         {}, 1,
         {"warning  the udev rule 60-tessavo.rules is not installed: only root and the port's group (dialout)",
          "problem  uid 54321 cannot open /dev/ttyUSB0: permission denied (owner " + owner, "mode 0600",
          "fix: install the udev rule 60-tessavo.rules (the tessavo package does; from the sources: sudo cp "
          "tools/udev/60-tessavo.rules /etc/udev/rules.d/",
          "no usable device"}},
        {"no permission although the rule is there: a remote login",
         [](Machine& m) {
             // Same port and user as in the case before, with the installed rule added. The advice
             // changes with it, from installing the rule to plugging in again or joining the
             // group.
             m.loadFtdiSio();
             m.port(0, "ftdi_sio", 0600);
             m.file("usr/lib/udev/rules.d/60-tessavo.rules", "TAG+=\"uaccess\"\n");
         },
         stranger(), {}, 1,
         {"ok       the udev rule /usr/lib/udev/rules.d/60-tessavo.rules is installed: the user at the seat may open "
          "the instrument's port without the dialout group",
          "fix: the udev rule /usr/lib/udev/rules.d/60-tessavo.rules serves the user at the seat: plug the "
          "instrument in again",
          "from a remote login: sudo usermod -aG dialout uid 54321"}},
        {"the rule masked in /etc",
         [](Machine& m) {
             m.file("usr/lib/udev/rules.d/60-tessavo.rules", "TAG+=\"uaccess\"\n");
             // A file in /etc/udev/rules.d overrides one of the same name under /usr/lib, and an
             // empty one turns the rule off. The tool has to report the masking although the other
             // file is in place.
             m.file("etc/udev/rules.d/60-tessavo.rules", "");
         },
         "", {}, 1,
         {"warning  the udev rule /etc/udev/rules.d/60-tessavo.rules is masked",
          "fix: remove /etc/udev/rules.d/60-tessavo.rules"}},
        {"latency timer the library cannot set", [](Machine& m) { m.loadFtdiSio(); m.port(0, "ftdi_sio", 0666, 16); },
         stranger(), {}, 0,
         {"warning  /dev/ttyUSB0: latency_timer 16 ms; the library wants 2 ms",
          "fix: echo 2 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer", "usable: /dev/ttyUSB0"}},
        {"held by a modem manager",
         [](Machine& m) {
             m.loadFtdiSio();
             m.port(0, "ftdi_sio", 0666);
             // Mode 0666 rules out a permission problem, so it is the holder that makes the port
             // unusable and the status 1.
             m.holder(4242, "ModemManager", 0);
         },
         "", {}, 1,
         {"problem  /dev/ttyUSB0 is held by ModemManager (pid 4242)", "fix: sudo systemctl stop ModemManager",
          "no usable device"}},
        {"held by a braille driver",
         [](Machine& m) {
             m.loadFtdiSio();
             m.port(0, "ftdi_sio", 0666);
             // The name read from comm must appear both in the finding and in the service that the
             // fix stops.
             m.holder(77, "brltty", 0);
         },
         "", {}, 1, {"held by brltty (pid 77)", "fix: sudo systemctl stop brltty"}},
        {"TESSAVO_DRIVER selects the emulator", [](Machine&) {}, "", {{"TESSAVO_DRIVER", "sim:gen=old"}}, 0,
         {"problem  the ftdi_sio kernel module is not loaded", "ok       TESSAVO_DRIVER=sim:gen=old selects the built-in emulator",
          "usable: the emulator"}},
        {"TESSAVO_DRIVER names a D2XX library that is not there", [](Machine&) {}, "",
         {{"TESSAVO_DRIVER", "d2xx:/no/libftd2xx.so"}}, 1,
         {"TESSAVO_DRIVER=d2xx:/no/libftd2xx.so selects the D2XX library libftd2xx.so",
          "problem  libftd2xx.so could not be loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine per case, so ports, links and holders of one case cannot reach the next.
        Machine m;
        c.build(m);
        const Result r = m.tool({"doctor"}, c.user, c.env);
        // The status follows whether a device is usable, not whether problems were found: a
        // latency of 16 ms only warns and gives 0, and the emulator case gives 0 although it
        // reports the missing kernel module.
        EXPECT_EQ(r.status, c.status) << r;
        for (const std::string& part : c.out)
            EXPECT_TRUE(contains(r.out, part)) << "stdout lacks '" << part << "'\n" << r;
        // Findings are the command's output, so even a run that ends with 1 keeps standard error
        // empty.
        EXPECT_TRUE(r.err.empty()) << r;
    }
}

TEST(Doctor, TheFixForAPortOfAGroupIsToJoinIt)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "giving the node another group needs root";
    Machine m;
    m.loadFtdiSio();
    // Mode 0660 lets in the owner and the group and nobody else, so stranger() is refused and
    // membership of the group would change that.
    m.port(0, "ftdi_sio", 0660);
    const std::string node = m.root / "dev/ttyUSB0";
    // Owner root and group 20 replace the owner and group the node was created with, so neither
    // matches 54321. Asserted because the expected fix names this group.
    ASSERT_EQ(::chown(node.c_str(), 0, 20), 0);
    const Result r = m.tool({"doctor"}, stranger());
    EXPECT_EQ(r.status, 1) << r;
    // The name of gid 20 differs between systems, hence the lookup; without such a group the
    // expected text is "usermod -aG 20".
    EXPECT_TRUE(contains(r.out, "fix: sudo usermod -aG " + nameOfGroup(20) + " uid 54321")) << r;
}

// Without an instrument, the tool says what it searched and why each port
// was not used, and where to go next.
TEST(Doctor, NoInstrumentFoundSaysWhy)
{
    const std::string owner = nameOfUser(::getuid());
    const std::vector<Case> cases = {
        {"nothing there", [](Machine&) {}, "", {}, 1,
         {"no instrument found: no /dev/ttyUSB* is bound to ftdi_sio (the ftdi_sio kernel module is not loaded)"}},
        {"another driver", [](Machine& m) { m.loadFtdiSio(); m.port(0, "cp210x", 0666); }, "", {}, 1,
         {"no /dev/ttyUSB* is bound to ftdi_sio; /dev/ttyUSB0 is bound to cp210x, not ftdi_sio"}},
        {"permission", [](Machine& m) { m.loadFtdiSio(); m.port(0, "ftdi_sio", 0600); }, stranger(), {}, 1,
         {"no instrument found: /dev/ttyUSB0: permission denied (owner " + owner}},
        {"busy",
         [](Machine& m) {
             m.loadFtdiSio();
             m.port(0, "ftdi_sio", 0666);
             m.holder(4242, "ModemManager", 0);
         },
         "", {}, 1, {"no instrument found: /dev/ttyUSB0 is busy: held by ModemManager (pid 4242)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        c.build(m);
        // No --driver is given, so identify has to look through the made-up ports itself.
        const Result r = m.tool({"identify"}, c.user, c.env);
        EXPECT_EQ(r.status, c.status) << r;
        for (const std::string& part : c.out)
            EXPECT_TRUE(contains(r.err, part)) << "stderr lacks '" << part << "'\n" << r;
        EXPECT_TRUE(contains(r.err, "`tessavo doctor` checks this machine; `--driver sim` tries the emulator")) << r;
        // One line for the reason and one for the hint; a reason spread over two lines would fail
        // here.
        EXPECT_EQ(r.errLines().size(), 2u) << r;
    }
}

// --driver tty:PATH: the port's real driver, and a verdict from opening it as
// the library does. The emulator's pseudo-terminal (held open by the program
// that serves it) is usable, as identify shows; what is no terminal is not.
TEST(Doctor, JudgesTheTtyTheDriverNamesByWhetherTheLibraryOpensIt)
{
    sim::Options options;
    std::string why;
    ASSERT_TRUE(sim::parseOptions("", options, &why)) << why;
    auto emulator = sim::Line::create(options, &why);
    ASSERT_TRUE(emulator) << why;
    simtest::PtyServer server;
    // An empty path signals a failure with its reason in `why`; otherwise the path names the
    // pseudo-terminal on which the emulator answers.
    const std::string path = server.start(*emulator, &why);
    ASSERT_FALSE(path.empty()) << why;
    // Without --machine-root the commands look at the real system. Both run while the server still
    // answers; the checks come after stop() and use the saved results.
    const Result doctor = run({"doctor", "--driver", "tty:" + path});
    const Result identify = run({"identify", "--driver", "tty:" + path});
    server.stop();
    EXPECT_EQ(doctor.status, 0) << doctor;
    EXPECT_TRUE(contains(doctor.out, "ok       " + path + ": a pseudo-terminal, no driver")) << doctor;
    EXPECT_TRUE(contains(doctor.out, "ok       the library opens " + path + " as its serial port")) << doctor;
    EXPECT_TRUE(contains(doctor.out, "usable: " + path)) << doctor;
    EXPECT_FALSE(contains(doctor.out, "ftdi_sio, owner")) << doctor;
    // Every problem is the machine's (no ftdi_sio here), none the port's.
    for (const std::string& line : {std::string("problem  ") + path, std::string("is held by")})
        EXPECT_FALSE(contains(doctor.out, line)) << doctor;
    EXPECT_EQ(identify.status, 0) << identify;

    // /dev/null normally opens for any user but is no terminal, so the refusal tested here does
    // not come from permissions.
    const Result null = run({"doctor", "--driver", "tty:/dev/null"});
    EXPECT_EQ(null.status, 1) << null;
    EXPECT_TRUE(contains(null.out, "/dev/null: no driver")) << null;
    EXPECT_TRUE(contains(null.out, "problem  the library cannot open /dev/null as a serial port: it is not a terminal"))
        << null;
    EXPECT_TRUE(contains(null.out, "no usable device")) << null;
    const Result none = run({"identify", "--driver", "tty:/dev/null"});
    EXPECT_EQ(none.status, 1) << none;
    // The newline in the expected text pins the end of the line: nothing may follow the reason.
    EXPECT_TRUE(contains(none.err, "no instrument found: /dev/null cannot be opened as a serial port: it is not a "
                                   "terminal\n"))
        << none;
}

#if defined(TESSAVO_SIM_D2XX) && defined(TESSAVO_PARTIAL_D2XX)
// A D2XX library named by --driver: found, its functions, its devices.
TEST(Doctor, ExaminesTheD2xxLibraryTheDriverNames)
{
    // The two macros hold library paths supplied by the build, and the prefix d2xx: turns each
    // into a driver name. The test is compiled only when both are defined.
    const std::string sim = std::string("d2xx:") + TESSAVO_SIM_D2XX;
    const std::string partial = std::string("d2xx:") + TESSAVO_PARTIAL_D2XX;
    const std::string partialName = fs::path(TESSAVO_PARTIAL_D2XX).filename().string();
    // The machine has neither module nor ports, so the status 0 of the first run must come from
    // the library.
    Machine m;
    Result r = m.tool({"doctor", "--driver", sim});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "ok       all 15 functions the library calls resolve")) << r;
    EXPECT_TRUE(contains(r.out, "lists 1 device (0: KAVLO USB (emulated))")) << r;
    r = m.tool({"doctor", "--driver", partial});
    EXPECT_EQ(r.status, 1) << r;
    // The expected text stops at the common prefix FT_, so the check does not depend on which
    // function is named.
    EXPECT_TRUE(contains(r.out, "problem  " + partialName + " lacks FT_")) << r;
    r = m.tool({"identify", "--driver", partial});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(contains(r.err, "no instrument found: " + partialName + " lacks FT_")) << r;
}
#endif

}  // namespace
}  // namespace tessavo::tooltest

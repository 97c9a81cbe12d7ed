// The kernel's FTDI serial ports as the library finds them: every ttyUSB in
// sysfs, its driver, its adapter's USB strings, the device node's owner and
// mode, the latency timer, and the processes that hold the node open. The
// machine is read under sys/, dev/ and proc/ of one root ("/" unless a test
// hands in a made-up tree), and on behalf of one user (the caller unless a
// test names another).
#include "tools/machine.h"

#include "usb/tty_driver.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessavo::tool {
namespace {

namespace fs = std::filesystem;

// The four paths are built together from one root, so a made-up tree replaces the whole machine at
// once and no lookup mixes it with the real one.
struct Roots {
    fs::path sys, dev, proc;
    fs::path top;  // the root of the folders udev reads its rules from
};

// With a machine root of /tmp/m, sysfs is read at /tmp/m/sys and the udev folders at
// /tmp/m/etc/udev/rules.d and so on. Without one, the real absolute paths are used.
Roots rootsOf(const Globals& g)
{
    if (g.machineRoot.empty())
        return {"/sys", "/dev", "/proc", "/"};
    const fs::path root(g.machineRoot);
    return {root / "sys", root / "dev", root / "proc", root};
}

// The text of kUdevRuleFix spells this file name out again, so a change of name has to be made in
// both.
constexpr const char* kUdevRule = "60-tessavo.rules";

// Where udev finds our rule, in the order udev prefers a file of that name
// (/etc over /run over the packages' folders); empty when none is there. A
// rule in /etc that is empty or a link to /dev/null masks the others.
struct UdevRule {
    std::string path;  // as the machine names it
    bool masked = false;
};

// Returns at the first folder that has the file, even when that file is masked. Going on to a
// later folder would report a rule that udev does not apply, as a masking file hides those of the
// same name after it.
UdevRule udevRule(const Roots& roots)
{
    for (const char* folder : {"etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d", "lib/udev/rules.d",
                               "usr/local/lib/udev/rules.d"}) {
        const fs::path at = roots.top / folder / kUdevRule;
        std::error_code ec;
        // The link itself is looked at, not its target. A link to /dev/null must count as a file
        // that is there, and under a made-up root its target may mean nothing.
        const fs::file_status st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st))
            continue;
        // The path is put together without the root, so messages say /etc/udev/rules.d/... even
        // when the file was read from a test's tree.
        UdevRule rule{"/" + std::string(folder) + "/" + kUdevRule, false};
        // For a link, the stored target is compared as text and not resolved. For a regular file,
        // a size that cannot be read comes back as the largest value, not 0, so such a rule counts
        // as not masked.
        if (fs::is_symlink(st))
            rule.masked = fs::read_symlink(at, ec) == "/dev/null";
        else
            rule.masked = fs::is_regular_file(st) && fs::file_size(at, ec) == 0;
        return rule;
    }
    return {};
}

// How to install the rule: the package does; from the sources, by hand.
constexpr const char* kUdevRuleFix =
    "install the udev rule 60-tessavo.rules (the tessavo package does; from the sources: sudo cp "
    "tools/udev/60-tessavo.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm "
    "trigger), then plug the instrument in again";

// Whoever the permission checks are made for. The gids hold the primary and the supplementary
// groups in one list, as permits treats them alike; the name is only for messages and suggested
// commands.
struct User {
    unsigned uid = 0;
    std::vector<unsigned> gids;
    std::string name;
};

// The name comes from the account database of the running system, also when a made-up root is
// read. It is copied into a string at once because getpwuid may reuse its storage on the next
// call. A uid without an account, say 4242, gives "uid 4242".
std::string userName(unsigned uid)
{
    if (const passwd* pw = ::getpwuid(uid))
        return pw->pw_name;
    return "uid " + std::to_string(uid);
}

// A group without an entry is given as its bare number.
std::string groupName(unsigned gid)
{
    if (const group* gr = ::getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

// Takes decimal digits only, over the whole text: "", "-1", "16 ms" and "0x10" all give false. On
// false, `out` keeps its value, so callers can rely on what they set before.
bool parseNumber(const std::string& text, unsigned& out)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// Throws UsageError when --as-user is malformed, so callers get either a complete user or none.
// Names are not accepted there, only numbers.
User userOf(const Globals& g)
{
    User u;
    if (!g.asUser.empty()) {
        // UID:GID[,GID...]
        const size_t colon = g.asUser.find(':');
        if (colon == std::string::npos || !parseNumber(g.asUser.substr(0, colon), u.uid))
            throw UsageError("--as-user '" + g.asUser + "': expected UID:GID[,GID...]");
        std::string rest = g.asUser.substr(colon + 1);
        size_t at = 0;
        // The bound is <= so that an empty last piece is still seen and refused. For "1000,20"
        // (size 7) the pieces end at 4 and 7, then `at` is 8 and the loop ends. For "1000," `at`
        // becomes 5, equal to the size, and the empty piece throws; "UID:" with nothing after it
        // throws in the same way.
        while (at <= rest.size()) {
            const size_t comma = std::min(rest.find(',', at), rest.size());
            unsigned gid = 0;
            if (!parseNumber(rest.substr(at, comma - at), gid))
                throw UsageError("--as-user '" + g.asUser + "': expected UID:GID[,GID...]");
            u.gids.push_back(gid);
            at = comma + 1;
        }
    } else {
        // This is the real user id, not the effective one. The primary group is added by itself
        // because getgroups need not list it; a group that comes twice does no harm, since the
        // list is only searched.
        u.uid = ::getuid();
        u.gids.push_back(::getgid());
        gid_t groups[256];
        // On failure n is -1, the loop does not run and the primary group stands alone.
        const int n = ::getgroups(256, groups);
        for (int i = 0; i < n; ++i)
            u.gids.push_back(groups[i]);
    }
    u.name = userName(u.uid);
    return u;
}

// The mask drops the file type that st_mode also carries: a character device with 020660 is shown
// as "0660". Four digits and the terminator fit in the eight bytes.
std::string octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Whether `user` may do what `bits` (read 4, write 2) asks of a file.
bool permits(const User& user, unsigned owner, unsigned group, unsigned mode, unsigned bits)
{
    // Root is let through whatever the mode says, as the kernel does for opening a device node.
    if (user.uid == 0)
        return true;
    // The first class that fits decides, as in the kernel: an owner is judged by the owner bits
    // alone, even if the group or others may do more. With mode 0660 and bits 6, the owner's 6
    // passes; with mode 0060, the owner is refused although the group would pass.
    if (user.uid == owner)
        return (mode >> 6 & bits) == bits;
    if (std::find(user.gids.begin(), user.gids.end(), group) != user.gids.end())
        return (mode >> 3 & bits) == bits;
    return (mode & bits) == bits;
}

struct Holder {
    long pid = 0;
    std::string name;
};

// One look at a port, filled by describe and not refreshed afterwards. Fields that could not be
// read keep their defaults, so an empty driver or a latency of -1 means "not known" and not a
// failure of the survey.
struct Port {
    std::string name;   // ttyUSB0
    std::string shown;  // /dev/ttyUSB0, as the user knows it
    // The same as `shown` on the real machine, but under a made-up root it points into that tree.
    // File access goes through this path, messages through `shown`.
    fs::path node;      // where it is read
    bool inSysfs = false;
    std::string driver;
    std::string product, vendorId, productId;
    bool hasNode = false;
    // These mean something only when hasNode is true; otherwise the zeros would read as root's
    // file with no permissions.
    unsigned owner = 0, group = 0, mode = 0;
    bool canOpen = false;
    std::string latencyFile;
    int latency = -1;
    bool latencyWritable = false;
    std::vector<Holder> holders;

    // The name is compared with what the driver link in sysfs points to, so a port missing from
    // sysfs is not an FTDI port either.
    bool isFtdi() const { return driver == "ftdi_sio"; }
    // Says nothing about the driver; examineDefault asks isFtdi first.
    bool usable() const { return hasNode && canOpen && holders.empty(); }
};

// Processes with a descriptor on `node`.
std::vector<Holder> holdersOf(const fs::path& node, const Roots& roots)
{
    std::vector<Holder> found;
    // Paths are compared as text after normalizing, so the caller has to pass the path that the
    // descriptor links show. That is why examinePort and explainPort resolve symbolic links before
    // they come here.
    const std::string wanted = node.lexically_normal().string();
    std::error_code ec;
    // This process is left out, so that a descriptor of our own is not reported as another program
    // in the way.
    const std::string self = std::to_string(::getpid());
    for (fs::directory_iterator it(roots.proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            pid == self)
            continue;
        // Each process has its own error code. One that ended meanwhile, or whose descriptors the
        // caller may not read, is passed over without stopping the scan of the others.
        std::error_code fdError;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || target.lexically_normal().string() != wanted)
                continue;
            std::string name = firstLine(it->path() / "comm");
            found.push_back({std::strtol(pid.c_str(), nullptr, 10), name.empty() ? "pid " + pid : name});
            // One descriptor is enough: a process that has the node open several times is listed
            // once.
            break;
        }
    }
    // The order of entries in a folder is not defined; sorting by pid keeps the messages the same
    // from run to run.
    std::sort(found.begin(), found.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return found;
}

// Fills the fields that come from sysfs and returns early, leaving the defaults, when the kernel
// has no tty of this name. That is the usual case for a pseudo-terminal.
void readSysfs(Port& p, const Roots& roots, const User& user)
{
    const fs::path entry = roots.sys / "class" / "tty" / p.name;
    std::error_code ec;
    if (!fs::exists(entry, ec))
        return;
    p.inSysfs = true;
    const fs::path device = entry / "device";
    // The link ends in the driver's name, as in .../drivers/ftdi_sio, so its last component is all
    // that is needed. A link that is missing leaves the driver empty, which is reported as no
    // driver.
    const fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec)
        p.driver = driver.filename().string();
    const fs::path latency = device / "latency_timer";
    if (fs::exists(latency, ec)) {
        p.latencyFile = latency.string();
        const std::string value = firstLine(latency);
        unsigned ms = 0;
        if (parseNumber(value, ms))
            p.latency = static_cast<int>(ms);
        struct stat st {};
        // Worked out from owner and mode for `user`, not by trying to write, so it holds for a
        // user named with --as-user too.
        if (::stat(latency.c_str(), &st) == 0)
            p.latencyWritable = permits(user, st.st_uid, st.st_gid, st.st_mode, 2);
    }
    // The adapter's USB device is the nearest parent with a vendor id.
    fs::path at = fs::canonical(device, ec);
    // This call resets `ec`, so a failure of the one before shows only as an empty `at`, which the
    // loop tests for itself.
    const fs::path root = fs::canonical(roots.sys, ec);
    // Climbs from the port through its USB interface to the adapter: for .../1-1/1-1:1.0/ttyUSB0
    // the ids are found at depth 2, in 1-1. Stopping at the first hit matters, as the hub above
    // has an idVendor of its own. The depth limit and the sysfs root end the climb for ports that
    // are not on USB.
    for (int depth = 0; !ec && depth < 6 && !at.empty() && at != root && at != at.root_path(); ++depth) {
        std::error_code fileError;
        if (fs::exists(at / "idVendor", fileError)) {
            p.vendorId = firstLine(at / "idVendor");
            p.productId = firstLine(at / "idProduct");
            p.product = firstLine(at / "product");
            break;
        }
        at = at.parent_path();
    }
}

// `name` finds the port in sysfs, `node` is the file looked at, and `shown` is only carried along
// for messages. The three differ for a link given by the user and under a made-up root.
Port describe(const std::string& name, const std::string& shown, const fs::path& node, const Roots& roots,
              const User& user)
{
    Port p;
    p.name = name;
    p.shown = shown;
    p.node = node;
    readSysfs(p, roots, user);
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0) {
        p.hasNode = true;
        p.owner = st.st_uid;
        p.group = st.st_gid;
        p.mode = st.st_mode;
        // Asks for 6, read and write together, since the library opens the port for both.
        p.canOpen = permits(user, p.owner, p.group, p.mode, 6);
        p.holders = holdersOf(node, roots);
    }
    return p;
}

// The number makes the order right and -1 marks a name that is no such port: "ttyUSB10" gives 10,
// while "ttyUSB" and "ttyUSBx" give -1. Port 0 is valid, so callers test for >= 0.
long ttyUsbNumber(const std::string& name)
{
    static const std::string prefix = "ttyUSB";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    unsigned n = 0;
    return parseNumber(name.substr(prefix.size()), n) ? static_cast<long>(n) : -1;
}

// Every ttyUSB the kernel has in sysfs or in /dev, in the order of their numbers.
std::vector<Port> surveyPorts(const Roots& roots, const User& user)
{
    std::vector<std::pair<long, std::string>> names;
    auto collect = [&names](const fs::path& folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const long n = ttyUsbNumber(name);
            // A port normally stands in both folders and must be described once. One that is in
            // only one of them is kept, so that a missing node or a missing driver can be
            // reported.
            if (n >= 0 && std::find(names.begin(), names.end(), std::make_pair(n, name)) == names.end())
                names.emplace_back(n, name);
        }
    };
    collect(roots.sys / "class" / "tty");
    collect(roots.dev);
    // Pairs sort by number first, so ttyUSB2 comes before ttyUSB10, which plain text order would
    // reverse. Which port counts as the first FTDI one in examineDefault and explainDefault
    // depends on this order.
    std::sort(names.begin(), names.end());
    std::vector<Port> ports;
    for (const auto& [number, name] : names)
        ports.push_back(describe(name, "/dev/" + name, roots.dev / name, roots, user));
    return ports;
}

bool ftdiSioLoaded(const Roots& roots)
{
    std::error_code ec;
    // Either folder will do: a driver built into the kernel registers on the usb-serial bus but
    // need not appear under module.
    return fs::exists(roots.sys / "module" / "ftdi_sio", ec) ||
           fs::exists(roots.sys / "bus" / "usb-serial" / "drivers" / "ftdi_sio", ec);
}

// Gives, for example, "brltty (pid 90), ModemManager (pid 812)", in the order of the pids; empty
// when there is no holder.
std::string holderText(const Port& p)
{
    std::string out;
    for (const Holder& h : p.holders)
        out += (out.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
    return out;
}

// One remedy per holder, joined by semicolons. The two named services are singled out because they
// are stopped through systemd; for other programs, ending them or closing the port is enough.
std::string holderFix(const Port& p)
{
    std::string out;
    for (const Holder& h : p.holders) {
        std::string one;
        if (h.name == "ModemManager")
            one = "sudo systemctl stop ModemManager (it probes serial adapters; to keep it, a udev rule with "
                  "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter makes it leave the port alone)";
        else if (h.name == "brltty")
            one = "sudo systemctl stop brltty (a braille display driver that takes FTDI adapters; remove the "
                  "brltty package when no braille display is used)";
        else
            one = "end " + h.name + " (pid " + std::to_string(h.pid) + ") or close the port in it";
        out += (out.empty() ? "" : "; ") + one;
    }
    return out;
}

// Empty when there is no vendor id, so a caller can tell an unknown adapter from a known one;
// otherwise of the form "0403:6001".
std::string usbIds(const Port& p)
{
    return p.vendorId.empty() ? std::string() : p.vendorId + ":" + p.productId;
}

// The fix for a port the user may not open: our udev rule, which gives the
// user at the seat the port, else the port's group.
std::string accessFix(const Port& p, const User& user, const UdevRule& rule)
{
    // Both group bits are needed: 0660 & 060 is 060, but 0640 gives 040 and joining the group
    // would not help. Group 0 is left out so that nobody is told to join root's group.
    const bool groupMayOpen = p.group != 0 && (p.mode & 060) == 060;
    if (groupMayOpen && (rule.path.empty() || rule.masked))
        return "sudo usermod -aG " + groupName(p.group) + " " + user.name +
               ", then log out and in again; or, for the user at the seat, " + kUdevRuleFix;
    if (rule.path.empty() || rule.masked)
        return kUdevRuleFix;
    // An adapter whose ids could not be read is taken for the instrument's chip, so the advice
    // about the installed rule still appears.
    const bool chip = usbIds(p).empty() || usbIds(p) == "0403:6001";
    if (!chip)
        return "the udev rule " + rule.path + " covers the instrument's chip (0403:6001) only; for this adapter (" +
               usbIds(p) + "), a rule of its own with TAG+=\"uaccess\" or GROUP=\"dialout\", MODE=\"0660\"";
    // Names the port's own group when joining it gives access now, else dialout.
    const std::string group = groupMayOpen ? groupName(p.group) : "dialout";
    return "the udev rule " + rule.path + " serves the user at the seat: plug the instrument in again (a rule "
           "installed since it came applies then); from a remote login: sudo usermod -aG " + group + " " + user.name +
           ", then log out and in again";
}

std::string accessProblem(const Port& p)
{
    return "permission denied (owner " + userName(p.owner) + ", group " + groupName(p.group) + ", mode " +
           octal(p.mode) + ")";
}

// One phrase: why the library could not use this port.
std::string reasonFor(const Port& p)
{
    // The order is that of the obstacles: each test makes sense only once those before it have
    // passed. Without a node, canOpen is false as well, so asking for it first would blame
    // permissions for a missing file. The last line is reached when nothing in the survey explains
    // the failure.
    if (!p.isFtdi())
        return p.shown + (p.driver.empty() ? " has no driver" : " is bound to " + p.driver) + ", not ftdi_sio";
    if (!p.hasNode)
        return p.shown + " has no device node";
    if (!p.canOpen)
        return p.shown + ": " + accessProblem(p);
    if (!p.holders.empty())
        return p.shown + " is busy: held by " + holderText(p);
    return p.shown + " could not be opened as a serial port (--log DIR tells more)";
}

// Adds one finding about the port as a whole, then one each for access, latency and holders.
// `first` changes only the wording; whether the port is usable is decided by the caller.
void examine(const Port& p, const User& user, bool first, const UdevRule& rule, Findings& f)
{
    std::string head = p.shown + ": ";
    head += p.driver.empty() ? "no driver" : "driver " + p.driver;
    if (!p.product.empty() || !p.vendorId.empty())
        head += ", USB product \"" + p.product + "\"" + (p.vendorId.empty() ? "" : " (" + usbIds(p) + ")");
    if (p.hasNode)
        head += ", owner " + userName(p.owner) + ", group " + groupName(p.group) + ", mode " + octal(p.mode);
    else
        head += ", no device node";
    if (!p.isFtdi()) {
        f.add(Verdict::Warning, head + ": not an FTDI adapter; the library leaves it alone");
        return;
    }
    f.add(p.hasNode ? Verdict::Ok : Verdict::Problem, head + (first ? "" : " (the library uses the first FTDI port only)"),
          p.hasNode ? "" : "unplug and plug the adapter again; `dmesg` tells what the kernel saw");
    // The findings below need a node to say anything; without one there are no holders and no
    // owner to speak of.
    if (!p.hasNode)
        return;
    if (p.canOpen)
        f.add(Verdict::Ok, user.name + " can open " + p.shown);
    else
        f.add(Verdict::Problem, user.name + " cannot open " + p.shown + ": " + accessProblem(p),
              accessFix(p, user, rule));
    if (!p.latencyFile.empty()) {
        // 1 ms is accepted like 2 because the timer is then no slower than the library wants. A
        // timer of 16 ms is fine too if the user may write the file, and a warning only if not.
        if (p.latency == 2 || p.latency == 1)
            f.add(Verdict::Ok, p.shown + ": latency_timer " + std::to_string(p.latency) + " ms");
        else if (p.latencyWritable)
            f.add(Verdict::Ok, p.shown + ": latency_timer " + std::to_string(p.latency) +
                                   " ms; the library sets 2 ms when it opens the port");
        else
            f.add(Verdict::Warning,
                  p.shown + ": latency_timer " + (p.latency < 0 ? std::string("unreadable") : std::to_string(p.latency) + " ms") +
                      "; the library wants 2 ms and may not set it (replies wait for the timer)",
                  "echo 2 | sudo tee /sys/bus/usb-serial/devices/" + p.name +
                      "/latency_timer (for good: a udev rule with ATTR{latency_timer}=\"2\")");
    }
    if (p.holders.empty())
        f.add(Verdict::Ok, "no other process holds " + p.shown);
    else
        f.add(Verdict::Problem, p.shown + " is held by " + holderText(p), holderFix(p));
}

}  // namespace

// `why` may be null. With a made-up root the system's driver selection is skipped, so no real port
// can turn up in a test.
std::unique_ptr<Driver> defaultDriver(const Globals& globals, std::string* why)
{
    if (globals.machineRoot.empty())
        return selectDriver("", why);
    const Roots roots = rootsOf(globals);
    if (why != nullptr)
        why->clear();
    // The paths are captured as copies, because `roots` ends with this function while the driver
    // keeps the callable.
    return makeSerialPortDriver(
        [sys = roots.sys.string(), dev = roots.dev.string()] { return listKernelFtdiPorts(sys, dev); });
}

Findings examineDefault(const Globals& globals)
{
    const Roots roots = rootsOf(globals);
    const User user = userOf(globals);
    Findings f;
    const bool loaded = ftdiSioLoaded(roots);
    if (loaded)
        f.add(Verdict::Ok, "the ftdi_sio kernel module is loaded");
    else
        f.add(Verdict::Problem, "the ftdi_sio kernel module is not loaded", "sudo modprobe ftdi_sio");
    const UdevRule rule = udevRule(roots);
    if (rule.path.empty())
        f.add(Verdict::Warning,
              std::string("the udev rule ") + kUdevRule +
                  " is not installed: only root and the port's group (dialout) may open the instrument's port",
              kUdevRuleFix);
    else if (rule.masked)
        f.add(Verdict::Warning, "the udev rule " + rule.path + " is masked (empty or a link to /dev/null)",
              "remove " + rule.path + " to use the installed rule, or put the rule there");
    else
        f.add(Verdict::Ok, "the udev rule " + rule.path +
                               " is installed: the user at the seat may open the instrument's port without the "
                               "dialout group");
    const std::vector<Port> ports = surveyPorts(roots, user);
    // With no port at all, this stands in for the "not bound" finding after the loop, which is
    // skipped for an empty list.
    if (ports.empty())
        f.add(Verdict::Problem, "no /dev/ttyUSB* is there",
              "plug the instrument in and switch it on; `dmesg` tells whether the kernel saw its adapter");
    bool firstFtdi = true;
    for (const Port& p : ports) {
        // With a foreign adapter on ttyUSB0 and FTDI ports on ttyUSB1 and ttyUSB2, ttyUSB1 counts
        // as the first and ttyUSB2 gets the remark that the library does not use it.
        examine(p, user, firstFtdi || !p.isFtdi(), rule, f);
        if (p.isFtdi()) {
            // Only the first FTDI port can make the result usable. If it is held or may not be
            // opened, a free second one does not help, since the library would not turn to it.
            if (firstFtdi && p.usable()) {
                f.usable = true;
                f.usableDevice = p.shown;
            }
            firstFtdi = false;
        }
    }
    // firstFtdi is still true here only if the loop met no FTDI port.
    if (!ports.empty() && firstFtdi)
        f.add(Verdict::Problem, "no /dev/ttyUSB* is bound to ftdi_sio",
              loaded ? "is the instrument's adapter plugged in?" : "sudo modprobe ftdi_sio");
    return f;
}

// Surveys the machine anew and condenses it into one phrase: each foreign port gives a reason, but
// of the FTDI ports only the first does, being the one the library would use.
std::string explainDefault(const Globals& globals)
{
    const Roots roots = rootsOf(globals);
    const User user = userOf(globals);
    const std::vector<Port> ports = surveyPorts(roots, user);
    std::vector<std::string> reasons;
    bool ftdi = false;
    for (const Port& p : ports) {
        if (!p.isFtdi()) {
            reasons.push_back(reasonFor(p));
        } else if (!ftdi) {
            ftdi = true;
            reasons.push_back(reasonFor(p));
        }
    }
    std::string text;
    if (!ftdi)
        text = "no /dev/ttyUSB* is bound to ftdi_sio";
    if (!ftdi && !ftdiSioLoaded(roots))
        text += " (the ftdi_sio kernel module is not loaded)";
    // When an FTDI port was found, the text is still empty here, so its reason opens the phrase
    // without a separator.
    for (const std::string& r : reasons)
        text += (text.empty() ? "" : "; ") + r;
    return text;
}

namespace {

// Pseudo-terminal slaves have the majors 136 to 143 (Unix 98 ptys).
bool isPseudoTerminal(const fs::path& node)
{
    // stat follows links, so a link to a pseudo-terminal is recognized too. A node that cannot be
    // read counts as none.
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned major = static_cast<unsigned>(::major(st.st_rdev));
    return major >= 136 && major <= 143;
}

// examinePort and explainPort recognize the busy case by comparing with this text, so it has to be
// returned unchanged, with nothing added.
constexpr const char* kBusy = "it is busy: another program uses it exclusively";

// Opens the port as the library does (its serial-port driver: exclusive,
// raw); empty when that works, else why not.
std::string libraryOpenProblem(const std::string& path)
{
    // Tries the real thing first and looks for the cause only after a failure. This opens the path
    // as given, so the caller checks permissions beforehand for the user in question; the attempt
    // itself runs as the caller.
    std::string why;
    std::unique_ptr<Driver> driver = makeTtyDriver(path, &why);
    if (!driver)
        return why;
    uint32_t count = 0;
    FT_HANDLE handle = nullptr;
    if (driver->listDeviceCount(&count) == FT_OK && count > 0 && driver->open(0, &handle) == FT_OK) {
        // Closed at once: the port is exclusive while open, and the check must not keep it from
        // the library.
        driver->close(handle);
        return {};
    }
    // The driver says only that it failed; a plain open tells why.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // EBUSY is what a terminal gives when another program has claimed it exclusively. Other errors
    // are passed on in the system's words.
    if (fd < 0)
        return errno == EBUSY ? std::string(kBusy) : std::string(std::strerror(errno));
    // Asked before the close, while the descriptor is still valid.
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return terminal ? "it opens, but not as a serial port" : "it is not a terminal";
}

}  // namespace

Findings examinePort(const std::string& path, const Globals& globals)
{
    const Roots roots = rootsOf(globals);
    const User user = userOf(globals);
    std::error_code ec;
    // A link such as one under /dev/serial/by-id is resolved to ttyUSB0, the name sysfs uses and
    // the path the descriptor links show. If that fails the path is kept as given, and describe
    // then finds no node.
    fs::path real = fs::canonical(path, ec);
    if (ec)
        real = path;
    const Port p = describe(real.filename().string(), path, real, roots, user);
    Findings f;
    if (!p.hasNode) {
        f.add(Verdict::Problem, path + " does not exist", "check the path given to tty:");
        return f;
    }
    // tty:PATH takes any serial port: its driver is told, not judged.
    const bool pty = isPseudoTerminal(real);
    std::string head = path + ": ";
    head += pty ? "a pseudo-terminal, no driver" : p.driver.empty() ? "no driver" : "driver " + p.driver;
    if (!p.product.empty() || !p.vendorId.empty())
        head += ", USB product \"" + p.product + "\"" + (p.vendorId.empty() ? "" : " (" + usbIds(p) + ")");
    head += ", owner " + userName(p.owner) + ", group " + groupName(p.group) + ", mode " + octal(p.mode);
    f.add(Verdict::Ok, head);
    if (!p.canOpen) {
        f.add(Verdict::Problem, user.name + " cannot open " + path + ": " + accessProblem(p),
              accessFix(p, user, udevRule(roots)));
        // Stops before the trial open, which runs as the caller and could succeed where the user
        // named by --as-user may not.
        return f;
    }
    const std::string problem = libraryOpenProblem(path);
    const bool busy = problem == kBusy;
    if (problem.empty()) {
        f.add(Verdict::Ok, "the library opens " + path + " as its serial port");
    } else {
        // A fix is offered only when the port is busy and a holder was found, because there is
        // then a program to name.
        f.add(Verdict::Problem, "the library cannot open " + path + " as a serial port: " + problem,
              busy && !p.holders.empty() ? holderFix(p) : "");
        // A busy port goes on to the latency and holder findings, which can show who has it.
        if (!busy)
            return f;  // not a port the library could use: who else has it open does not matter
    }
    if (!p.latencyFile.empty() && p.latency != 1 && p.latency != 2 && !p.latencyWritable)
        f.add(Verdict::Warning,
              path + ": latency_timer " + (p.latency < 0 ? std::string("unreadable") : std::to_string(p.latency) + " ms") +
                  "; the library wants 2 ms and may not set it (replies wait for the timer)",
              "echo 2 | sudo tee /sys/bus/usb-serial/devices/" + p.name + "/latency_timer");
    bool heldAway = false;
    if (pty && !p.holders.empty()) {
        // The program on the other side of a pseudo-terminal keeps it open.
        f.add(Verdict::Ok, path + " is open in " + holderText(p) + ": a pseudo-terminal is, in the program that serves it");
    } else if (!p.holders.empty()) {
        // Another program reading the port takes the instrument's replies.
        f.add(Verdict::Problem, path + " is held by " + holderText(p), holderFix(p));
        // Set only for a real port. The program serving a pseudo-terminal is expected to hold it
        // and takes nothing away.
        heldAway = true;
    } else {
        f.add(Verdict::Ok, "no other process holds " + path);
    }
    // Both conditions are needed: an exclusive holder may not show among the processes, and a
    // program that shares the port lets the open succeed but still reads from it.
    f.usable = problem.empty() && !heldAway;
    f.usableDevice = path;
    return f;
}

// Follows the order of examinePort but returns the first obstacle as a phrase. A path that cannot
// be resolved ends here, since there is nothing to describe.
std::string explainPort(const std::string& path, const Globals& globals)
{
    const Roots roots = rootsOf(globals);
    const User user = userOf(globals);
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec)
        return path + " does not exist";
    const Port p = describe(real.filename().string(), path, real, roots, user);
    if (!p.canOpen)
        return path + ": " + accessProblem(p);
    const std::string problem = libraryOpenProblem(path);
    if (!problem.empty())
        return path + " cannot be opened as a serial port: " + problem +
               (problem == kBusy && !p.holders.empty() ? " (held by " + holderText(p) + ")" : std::string());
    // The open has succeeded at this point, so the holder did not claim the port exclusively; a
    // pseudo-terminal is exempt because its serving program has it open.
    if (!p.holders.empty() && !isPseudoTerminal(real))
        return path + " is busy: held by " + holderText(p);
    return path + " opened, but the library found no device there (--log DIR tells more)";
}

}  // namespace tessavo::tool

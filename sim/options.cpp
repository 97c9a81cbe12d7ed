/*
 * Turns the text of simulator options into an Options value, and supplies the help text,
 * generation traits and fault names that go with it. parseOptions cuts its text at commas and
 * compares the key of each item in one chain, where a helper checks the number, switch or adapter
 * serial. Fault items go to parseFault, which has a small grammar of its own for kind, frame code
 * and trigger. Both parsers fill a local object and store it in the caller's as their last step,
 * so a refused text changes nothing there and leaves only a message in `why`. The functions share
 * no mutable state.
 */
#include "sim/options.h"

#include <cerrno>
#include <cstdlib>

namespace tessavo::sim {
namespace {

// traitsOf picks these rows by position, so the old generation must stay first and the new one
// second.
constexpr Traits kTraits[] = {
    {Generation::Old, "old", "1.6", false, false},
    {Generation::New, "new", "2.1", true, true},
};

struct FaultName {
    const char* name;
    FaultKind kind;
};

// Read in both directions: parseFault looks up a kind by its name, toString a name by its kind. A
// kind added here must also be added by hand to the help text and to the list in parseFault's
// unknown-kind message.
constexpr FaultName kFaultNames[] = {
    {"silence", FaultKind::Silence},   {"drop", FaultKind::Drop},         {"badsum", FaultKind::BadChecksum},
    {"error", FaultKind::Error},       {"bytewise", FaultKind::Bytewise}, {"double", FaultKind::Double},
    {"unsolicited", FaultKind::Unsolicited}, {"unplug", FaultKind::Unplug},   {"corrupt", FaultKind::Corrupt},
    {"forget", FaultKind::Forget},
};

// Plain text that nothing checks against the code: a default, limit or key changed in the parser
// or in Options has to be changed here too.
constexpr const char* kHelp =
    "Options: key=value items, separated by commas or given as separate words;\n"
    "numbers are decimal or 0x hexadecimal; times are instrument milliseconds and\n"
    "follow TESSAVO_TIME_SCALE.\n"
    "  gen=old|new (or old, new)  firmware generation (default new)\n"
    "  mode=old|new               the mode it starts in; mode=new is an instrument left in\n"
    "                             the new mode (new framing at 115200 baud) by a host that\n"
    "                             went away during a transfer (new generation only)\n"
    "  name=TEXT version=TEXT serial=TEXT\n"
    "                             identification (default KAVLO, 1.6 or 2.1, 041234)\n"
    "  packet=N                   maximum packet size of the new identification (256)\n"
    "  image=FILE|none|sample     database image, .img or .pages (default the sample)\n"
    "  stream=FILE                the bytes a new-mode download streams (default the\n"
    "                             image's export buffer)\n"
    "  status=N                   database status, free memory in percent (100 = empty)\n"
    "  chunk=N                    data bytes per new-mode data frame (packet size - 6)\n"
    "  prepare=MS                 time from the write preparation to ready (1500)\n"
    "  delay=MS                   the instrument's time to answer each command (0)\n"
    "  timing[=on|off]            bytes take their time on the line (off)\n"
    "  chip[=on|off]              with timing: the FTDI chip hands bytes on in packets and\n"
    "                             on its latency timer; off: each byte as the line delivers\n"
    "                             it, as from a serial port with no chip between (on)\n"
    "  checkbaud[=on|off]         with --pty: every frame read must come at the line speed\n"
    "                             the instrument listens at (57600; 115200 in the new mode)\n"
    "                             as the other side set it on the terminal; a frame at\n"
    "                             another speed is lost and logged, and the emulator ends\n"
    "                             with exit status 1 (off)\n"
    "  trace=FILE                 every frame in and out, one line each\n"
    "  upload=FILE                the bytes of each completed new-mode upload\n"
    "  save=FILE                  the image at each re-initialisation (.pages or dense)\n"
    "  fault=KIND[/CODE][@TRIGGER]  a fault on request; repeat for several\n"
    "\n"
    "The adapter and its presence (TESSAVO_SIM and --driver sim: take several devices,\n"
    "option texts separated by ';', listed in the order they became present):\n"
    "  usb-serial=TEXT            the adapter's D2XX serial (not the identification's),\n"
    "                             1 to 15 characters (SIM00001; further devices SIM00002,\n"
    "                             SIM00003, ...)\n"
    "  location=N                 its USB location (0x1101; further devices 0x1201, ...)\n"
    "  replug=MS                  after an unplug (the unplug fault, a host's or a\n"
    "                             signal's) the device is absent this long, then back on\n"
    "                             the next USB port (location + 1) with the same serial;\n"
    "                             without it, the unplug fault's device is back at the next\n"
    "                             open, where it was\n"
    "  arrive=MS                  absent until this long after it was made (0)\n"
    "  leave=MS                   unplugged this long after it was made (never)\n"
    "\n"
    "Fault kinds:\n"
    "  silence      the command is ignored: no effect, no answer\n"
    "  drop         the command takes effect, its answer is lost\n"
    "  badsum       the answer's checksum is off by one\n"
    "  error        an error answer: 0xF3 to 0x03, 0xEE to 0x2C, 0x28 to 0x25/0x27\n"
    "  bytewise     the answer arrives one byte per read\n"
    "  double       the answer and a copy of it arrive in one read\n"
    "  unsolicited[/CODE]  a frame nobody asked for (default a progress report 0xA0)\n"
    "  unplug       the link is lost instead of the answer\n"
    "  corrupt      a block write (0x03) or data frame (0x2C) is stored with one byte changed\n"
    "  forget       a block write or data frame is answered as stored but not kept\n"
    "Triggers count the good frames the instrument receives:\n"
    "  @0x05 every frame with code 0x05; @0x05#3 the third; @0x05#3+ the third and later;\n"
    "  @0x05#3*4 four from the third on; @#7, @#7+, @#7*2 the same over frames of any code.\n";

// Gives back false in every case, so a parser can store its message and leave in one return
// statement. A null `why` means the caller wants no message.
bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// A whole decimal or 0x-hex number within [low, high].
bool number(const std::string& text, long low, long high, long& value)
{
    // strtol turns an empty text into 0 and leaves `end` on the terminator, which would pass the
    // test below as a valid 0.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    // The test of `*end` refuses trailing text: "12ms" stops at the m. On failure `value` may
    // already hold the rejected number, so callers use it only after true.
    return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high;
}

// `out` keeps its old value on failure. An item without a value arrives here as an empty text and
// is refused with the range message, which is why the numeric keys in parseOptions need no test
// for a missing "=".
bool intValue(const std::string& key, const std::string& text, long low, long high, int& out, std::string* why)
{
    long v = 0;
    if (!number(text, low, high, v))
        return fail(why, "sim option " + key + "=" + text + ": expected a number from " + std::to_string(low) +
                             " to " + std::to_string(high));
    // The cast loses nothing as long as `high` fits an int; the largest limit passed in this file
    // is 100000000.
    out = static_cast<int>(v);
    return true;
}

// A whole decimal or 0x-hex number of 32 bits.
bool unsigned32(const std::string& key, const std::string& text, uint32_t& out, std::string* why)
{
    // Separate from number() because a long has 32 bits on Windows and could not hold values above
    // 0x7FFFFFFF.
    errno = 0;
    char* end = nullptr;
    // strtoull accepts a minus sign and wraps the result around instead of failing, so a leading
    // minus is caught before the call.
    const unsigned long long v = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 0);
    // `end` is still null when the conversion was skipped, so the null test has to come before the
    // dereference. The wider type lets 0x100000000 be seen as too large instead of being cut to 0.
    if (text.empty() || text[0] == '-' || errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull)
        return fail(why, "sim option " + key + "=" + text + ": expected a number from 0 to 0xFFFFFFFF");
    out = static_cast<uint32_t>(v);
    return true;
}

// An adapter's serial: what a D2XX listing can carry and a caller can type.
bool usbSerialValue(const std::string& text, std::string& out, std::string* why)
{
    bool plain = !text.empty() && text.size() <= kMaxUsbSerial;
    // Bytes from 0x80 up fail on either kind of char: as negative values they are not above the
    // space, as positive ones not below 0x7F.
    for (const char c : text)
        plain = plain && c > ' ' && c < 0x7F;
    if (!plain)
        return fail(why, "sim option usb-serial=" + text + ": expected 1 to 15 printable characters, no spaces");
    out = text;
    return true;
}

bool onOff(const std::string& key, const std::string& text, bool& out, std::string* why)
{
    // An empty text counts as on, so that a bare "timing" switches timing on; "timing=" does the
    // same.
    if (text.empty() || text == "on" || text == "1" || text == "yes") {
        out = true;
        return true;
    }
    if (text == "off" || text == "0" || text == "no") {
        out = false;
        return true;
    }
    return fail(why, "sim option " + key + "=" + text + ": expected on or off");
}

}  // namespace

const char* optionsHelp()
{
    return kHelp;
}

// Any value other than Old gets the row of the new generation. The reference is to a constant
// table and stays valid for the whole run.
const Traits& traitsOf(Generation generation)
{
    return generation == Generation::Old ? kTraits[0] : kTraits[1];
}

const char* toString(FaultKind kind)
{
    for (const FaultName& f : kFaultNames)
        if (f.kind == kind)
            return f.name;
    // Reached only by a kind that has no row in the name table.
    return "?";
}

// Splits KIND[/CODE][@TRIGGER] at the first '@', then the left part at its first '/'. Example:
// "unsolicited/0xA0@0x05#3" gives frame code 0xA0, command code 5 and first 3. `fault` is written
// only on success.
bool parseFault(const std::string& text, Fault& fault, std::string* why)
{
    const std::string where = "sim fault '" + text + "': ";
    Fault f;
    const size_t at = text.find('@');
    // Without an '@', `at` is npos and substr takes the whole text as the kind.
    std::string kind = text.substr(0, at);
    std::string trigger = at == std::string::npos ? std::string() : text.substr(at + 1);
    const size_t slash = kind.find('/');
    std::string frameCode;
    if (slash != std::string::npos) {
        frameCode = kind.substr(slash + 1);
        kind.resize(slash);
    }
    bool known = false;
    for (const FaultName& n : kFaultNames) {
        if (kind == n.name) {
            f.kind = n.kind;
            known = true;
        }
    }
    if (!known)
        return fail(why, where +
                             "unknown kind (silence, drop, badsum, error, bytewise, double, unsolicited, unplug, "
                             "corrupt, forget)");
    long v = 0;
    // An empty code after the slash counts as none, and the fault keeps its default frame code.
    if (!frameCode.empty()) {
        if (f.kind != FaultKind::Unsolicited || !number(frameCode, 0, 255, v))
            return fail(why, where + "only unsolicited takes a frame code (0 to 255)");
        f.frameCode = static_cast<int>(v);
    }
    if (at != std::string::npos) {
        // The part before '#' is the command code and may be missing: "#7" leaves the code at its
        // default and so counts frames of any code.
        const size_t hash = trigger.find('#');
        const std::string code = trigger.substr(0, hash);
        if (!code.empty()) {
            if (!number(code, 0, 255, v))
                return fail(why, where + "the command code must be 0 to 255");
            f.code = static_cast<int>(v);
        }
        if (hash == std::string::npos) {
            // Catches a lone '@', which would otherwise pass as a fault with no trigger at all.
            if (code.empty())
                return fail(why, where + "'@' needs a command code or #N");
        } else {
            std::string n = trigger.substr(hash + 1);
            // A plain "#N" fires once; the suffixes below replace this count.
            f.count = 1;
            if (!n.empty() && n.back() == '+') {
                // -1 marks a count without end. "*K" cannot produce it, since K must be at least
                // 1.
                f.count = -1;
                n.pop_back();
            } else if (const size_t star = n.find('*'); star != std::string::npos) {
                if (!number(n.substr(star + 1), 1, 1000000, v))
                    return fail(why, where + "'*K' needs a count of at least 1");
                f.count = static_cast<int>(v);
                // Cuts off "*K" so that just N is left for the check below. For "0x05#3*4" the
                // count is now 4 and n is "3", which gives code 5, first 3.
                n.resize(star);
            }
            // Also refuses an empty N, and the two suffixes together: "3*4+" loses its plus above
            // and arrives here as "3*4", which is no number.
            if (!number(n, 1, 100000000, v))
                return fail(why, where + "'#N' needs N of at least 1");
            f.first = static_cast<int>(v);
        }
    }
    // A code of -1 cannot come from the text, where codes run from 0 to 255; it stands for a fault
    // not tied to one command and passes here. "error@0x05" is refused, "error@#7" accepted.
    if (f.kind == FaultKind::Error && f.code != -1 && f.code != 0x03 && f.code != 0x2C && f.code != 0x25 &&
        f.code != 0x27)
        return fail(why, where + "error answers exist for 0x03, 0x2C, 0x25 and 0x27 only");
    if ((f.kind == FaultKind::Corrupt || f.kind == FaultKind::Forget) && f.code != -1 && f.code != 0x03 &&
        f.code != 0x2C)
        return fail(why, where + "only block writes (0x03) and data frames (0x2C) store anything");
    fault = f;
    return true;
}

// Starts from the values already in `options`, so calls add up: a later item replaces an earlier
// one with the same key, while faults accumulate.
bool parseOptions(const std::string& text, Options& options, std::string* why)
{
    Options o = options;
    size_t start = 0;
    // Empty items are skipped, so an empty text and doubled or trailing commas are accepted. After
    // a trailing comma `start` equals the size, which substr still allows.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Only the first '=' separates, so a value may contain more of them: "name=a=b" gives the
        // name "a=b". A comma cannot be part of a value, as there is no way to escape it.
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        // Tells "name" from "name=", which both have an empty value. Text options require the '=';
        // without it they run through the chain to the unknown-option message.
        const bool bare = eq == std::string::npos;
        if (key == "old" && bare) {
            o.generation = Generation::Old;
        } else if (key == "new" && bare) {
            o.generation = Generation::New;
        } else if (key == "gen") {
            if (value == "old")
                o.generation = Generation::Old;
            else if (value == "new")
                o.generation = Generation::New;
            else
                return fail(why, "sim option gen=" + value + ": expected old or new");
        } else if (key == "mode") {
            if (value == "old")
                o.startInNewMode = false;
            else if (value == "new")
                o.startInNewMode = true;
            else
                return fail(why, "sim option mode=" + value + ": expected old or new");
        } else if (key == "name" && !bare) {
            o.name = value;
        } else if (key == "version" && !bare) {
            o.version = value;
        } else if (key == "serial" && !bare) {
            o.serial = value;
        } else if (key == "packet") {
            if (!intValue(key, value, 0, 4499, o.packetSize, why))
                return false;
        } else if (key == "image" && !bare) {
            // Both fields are set each time, so a later image item fully replaces an earlier one:
            // "image=none,image=a.img" ends with the path a.img and emptyImage false. The words
            // none and sample are taken before any file name; a file called that needs a path such
            // as "./none".
            o.emptyImage = value == "none";
            o.imagePath = o.emptyImage || value == "sample" ? std::string() : value;
        } else if (key == "stream" && !bare) {
            o.streamPath = value;
        } else if (key == "status") {
            if (!intValue(key, value, 0, 255, o.status, why))
                return false;
        } else if (key == "chunk") {
            if (!intValue(key, value, 0, 4495, o.chunk, why))
                return false;
        } else if (key == "prepare") {
            if (!intValue(key, value, 0, 100000000, o.prepareMs, why))
                return false;
        } else if (key == "delay") {
            if (!intValue(key, value, 0, 100000000, o.replyDelayMs, why))
                return false;
        } else if (key == "timing") {
            if (!onOff(key, value, o.timing, why))
                return false;
        } else if (key == "chip") {
            if (!onOff(key, value, o.chip, why))
                return false;
        } else if (key == "checkbaud") {
            if (!onOff(key, value, o.checkBaud, why))
                return false;
        } else if (key == "fault" && !bare) {
            Fault f;
            if (!parseFault(value, f, why))
                return false;
            // Appended in the order of the text, after any faults already in `options`.
            o.faults.push_back(f);
        } else if (key == "trace" && !bare) {
            o.tracePath = value;
        } else if (key == "upload" && !bare) {
            o.uploadPath = value;
        } else if (key == "save" && !bare) {
            o.savePath = value;
        } else if (key == "usb-serial" && !bare) {
            if (!usbSerialValue(value, o.usbSerial, why))
                return false;
        } else if (key == "location") {
            if (!unsigned32(key, value, o.location, why))
                return false;
        } else if (key == "replug") {
            if (!intValue(key, value, 0, 100000000, o.replugMs, why))
                return false;
        } else if (key == "arrive") {
            if (!intValue(key, value, 0, 100000000, o.arriveMs, why))
                return false;
        } else if (key == "leave") {
            if (!intValue(key, value, 0, 100000000, o.leaveMs, why))
                return false;
        } else {
            return fail(why, "unknown sim option '" + item + "'");
        }
    }
    // Checked after the loop so that the order of items in one text does not matter. With separate
    // calls, each call must leave a valid combination. A negative leaveMs means no leave was
    // given; equal times are refused, so arrive=500 needs leave=501 or later.
    if (o.leaveMs >= 0 && o.leaveMs <= o.arriveMs)
        return fail(why, "sim option leave=" + std::to_string(o.leaveMs) + ": the device leaves after it arrives (arrive=" +
                             std::to_string(o.arriveMs) + ")");
    // Also waits for the end of the loop, because "mode=new,gen=old" is as wrong as the reverse
    // order and the generation may be set after the mode.
    if (o.startInNewMode && !traitsOf(o.generation).databaseProtocol)
        return fail(why, "sim option mode=new: an old-generation instrument has no new mode");
    options = o;
    return true;
}

}  // namespace tessavo::sim

#include "sim/options.h"

#include <cerrno>
#include <cstdlib>

namespace tessavo::sim {
namespace {

constexpr Traits kTraits[] = {
    {Generation::Old, "old", "1.6", false, false},
    {Generation::New, "new", "2.1", true, true},
};

struct FaultName {
    const char* name;
    FaultKind kind;
};

constexpr FaultName kFaultNames[] = {
    {"silence", FaultKind::Silence},   {"drop", FaultKind::Drop},         {"badsum", FaultKind::BadChecksum},
    {"error", FaultKind::Error},       {"bytewise", FaultKind::Bytewise}, {"double", FaultKind::Double},
    {"unsolicited", FaultKind::Unsolicited}, {"unplug", FaultKind::Unplug},
};

bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// A whole decimal or 0x-hex number within [low, high].
bool number(const std::string& text, long low, long high, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high;
}

bool intValue(const std::string& key, const std::string& text, long low, long high, int& out, std::string* why)
{
    long v = 0;
    if (!number(text, low, high, v))
        return fail(why, "sim option " + key + "=" + text + ": expected a number from " + std::to_string(low) +
                             " to " + std::to_string(high));
    out = static_cast<int>(v);
    return true;
}

bool onOff(const std::string& key, const std::string& text, bool& out, std::string* why)
{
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

const Traits& traitsOf(Generation generation)
{
    return generation == Generation::Old ? kTraits[0] : kTraits[1];
}

const char* toString(FaultKind kind)
{
    for (const FaultName& f : kFaultNames)
        if (f.kind == kind)
            return f.name;
    return "?";
}

bool parseFault(const std::string& text, Fault& fault, std::string* why)
{
    const std::string where = "sim fault '" + text + "': ";
    Fault f;
    const size_t at = text.find('@');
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
        return fail(why, where + "unknown kind (silence, drop, badsum, error, bytewise, double, unsolicited, unplug)");
    long v = 0;
    if (!frameCode.empty()) {
        if (f.kind != FaultKind::Unsolicited || !number(frameCode, 0, 255, v))
            return fail(why, where + "only unsolicited takes a frame code (0 to 255)");
        f.frameCode = static_cast<int>(v);
    }
    if (at != std::string::npos) {
        const size_t hash = trigger.find('#');
        const std::string code = trigger.substr(0, hash);
        if (!code.empty()) {
            if (!number(code, 0, 255, v))
                return fail(why, where + "the command code must be 0 to 255");
            f.code = static_cast<int>(v);
        }
        if (hash == std::string::npos) {
            if (code.empty())
                return fail(why, where + "'@' needs a command code or #N");
        } else {
            std::string n = trigger.substr(hash + 1);
            f.count = 1;
            if (!n.empty() && n.back() == '+') {
                f.count = -1;
                n.pop_back();
            } else if (const size_t star = n.find('*'); star != std::string::npos) {
                if (!number(n.substr(star + 1), 1, 1000000, v))
                    return fail(why, where + "'*K' needs a count of at least 1");
                f.count = static_cast<int>(v);
                n.resize(star);
            }
            if (!number(n, 1, 100000000, v))
                return fail(why, where + "'#N' needs N of at least 1");
            f.first = static_cast<int>(v);
        }
    }
    if (f.kind == FaultKind::Error && f.code != -1 && f.code != 0x03 && f.code != 0x2C && f.code != 0x25 &&
        f.code != 0x27)
        return fail(why, where + "error answers exist for 0x03, 0x2C, 0x25 and 0x27 only");
    fault = f;
    return true;
}

bool parseOptions(const std::string& text, Options& options, std::string* why)
{
    Options o = options;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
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
        } else if (key == "fault" && !bare) {
            Fault f;
            if (!parseFault(value, f, why))
                return false;
            o.faults.push_back(f);
        } else if (key == "trace" && !bare) {
            o.tracePath = value;
        } else if (key == "upload" && !bare) {
            o.uploadPath = value;
        } else if (key == "save" && !bare) {
            o.savePath = value;
        } else {
            return fail(why, "unknown sim option '" + item + "'");
        }
    }
    options = o;
    return true;
}

}  // namespace tessavo::sim

// A D2XX library as the library would load it: where it is, whether every
// function the library calls resolves, and which devices it lists.
#include "tools/machine.h"

#include "usb/dynlib.h"

#include <filesystem>

namespace tessavo::tool {
namespace {

#if defined(_WIN32)
// Loaded under this bare name when no path is given and no copy beside the tool loads.
constexpr const char* kDefaultLibrary = "FTD2XX.dll";
#else
constexpr const char* kDefaultLibrary = "libftd2xx.so";
#endif

// The functions the library resolves when it loads the D2XX library.
constexpr const char* kFunctions[] = {
    "FT_ListDevices",  "FT_Open",       "FT_ResetDevice",          "FT_SetBaudRate",    "FT_SetDataCharacteristics",
    "FT_SetFlowControl", "FT_SetLatencyTimer", "FT_Purge",         "FT_SetTimeouts",    "FT_SetEventNotification",
    "FT_GetQueueStatus", "FT_Read",     "FT_Write",                "FT_GetModemStatus", "FT_Close",
};

// Filled stage by stage: loading, symbols, listing. probe() returns at the first stage that fails
// and leaves the later fields at their defaults, so callers test `loaded`, then `missing`, then
// `listed` before they trust `devices`.
struct Probe {
    std::string path;      // what was loaded
    std::string where;     // "beside the tool", "from the system's search path", or the path given
    bool loaded = false;
    std::string loadError;
    std::vector<std::string> missing;
    // Tells two empty device lists apart: false means the driver could not be made or gave no
    // count, true with no `devices` means it counted zero.
    bool listed = false;
    std::vector<std::string> devices;
};

Probe probe(const std::string& library)
{
    Probe p;
    std::unique_ptr<DynamicLibrary> loaded;
    if (library.empty()) {
        // The library looks beside itself first, then where the system looks.
        const std::string beside = DynamicLibrary::directoryOfThisLibrary() + kDefaultLibrary;
        std::error_code ec;
        // An empty directory leaves `beside` equal to the bare name, which belongs to the system
        // search below. A file that exists here but does not load is passed over without an error
        // text, and the search goes on there.
        if (beside != kDefaultLibrary && std::filesystem::exists(beside, ec) &&
            (loaded = DynamicLibrary::open(beside, nullptr))) {
            p.path = beside;
            p.where = "beside the tool (" + beside + ")";
        }
    }
    // A path given by the user comes straight here and is the sole candidate. `loadError` is
    // filled by this attempt alone.
    if (!loaded) {
        p.path = library.empty() ? kDefaultLibrary : library;
        loaded = DynamicLibrary::open(p.path, &p.loadError);
        p.where = library.empty() ? "from the system's search path" : p.path;
    }
    if (!loaded)
        return p;
    p.loaded = true;
    for (const char* name : kFunctions)
        if (loaded->symbol(name) == nullptr)
            p.missing.emplace_back(name);
    // No driver is made from a library that lacks a function; the names gathered so far are the
    // whole result.
    if (!p.missing.empty())
        return p;
    std::string why;
    std::unique_ptr<Driver> d = makeD2xxDriver(p.path, &why);
    if (!d)
        return p;
    uint32_t count = 0;
    if (d->listDeviceCount(&count) != FT_OK)
        return p;
    p.listed = true;
    // Reads at most 64 descriptions, so the number reported from `devices` stops at 64 too.
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        char text[kDescriptionSize] = {};
        // A failed read still adds an entry, with whatever was written to the buffer dropped. That
        // keeps the position in `devices` equal to the driver's index, which examineD2xx prints.
        if (d->listDescription(static_cast<int>(i), text, sizeof text) != FT_OK)
            text[0] = '\0';
        p.devices.emplace_back(text[0] != '\0' ? text : "(no description)");
    }
    return p;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& s : items)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

std::string d2xxName(const std::string& library)
{
    if (library.empty())
        return kDefaultLibrary;
    // Messages show the file name without its folders: "/opt/lib/libftd2xx.so" gives
    // "libftd2xx.so".
    return std::filesystem::path(library).filename().string();
}

// Turns the stages of a probe into findings, from loading to listing. Each failed stage adds one
// problem and returns, so `usable` and `usableDevice` are set here just when at least one device
// was listed.
Findings examineD2xx(const std::string& library)
{
    const std::string name = d2xxName(library);
    const Probe p = probe(library);
    Findings f;
    if (!p.loaded) {
        f.add(Verdict::Problem, name + " could not be loaded (" + p.loadError + ")",
              library.empty() ? "install FTDI's D2XX driver, or put " + name + " beside the tool"
                              : "check the path given to d2xx:");
        return f;
    }
    f.add(Verdict::Ok, name + " found " + p.where);
    if (!p.missing.empty()) {
        f.add(Verdict::Problem, name + " lacks " + joined(p.missing) + "; the library does not use it",
              "install a current D2XX driver from the adapter's maker");
        return f;
    }
    f.add(Verdict::Ok, "all " + std::to_string(std::size(kFunctions)) + " functions the library calls resolve");
    if (!p.listed) {
        f.add(Verdict::Problem, name + " does not list its devices", "reinstall the D2XX driver");
        return f;
    }
    if (p.devices.empty()) {
        f.add(Verdict::Problem, name + " found no device",
              "plug the instrument in and switch it on; the device manager shows whether the adapter is seen");
        return f;
    }
    // Numbers the devices from 0 as the driver does: two devices A and B give "0: A, 1: B".
    std::string list;
    for (size_t i = 0; i < p.devices.size(); ++i)
        list += (i == 0 ? "" : ", ") + std::to_string(i) + ": " + p.devices[i];
    f.add(Verdict::Ok, name + " lists " + std::to_string(p.devices.size()) +
                           (p.devices.size() == 1 ? " device (" : " devices (") + list + "); the library uses the first");
    f.usable = true;
    f.usableDevice = p.devices.front();
    return f;
}

// Explains in one sentence why opening failed, for a caller that has already tried. The last
// return states that the first device could not be opened, yet nothing here tries it: probe() just
// lists.
std::string explainD2xx(const std::string& library)
{
    const std::string name = d2xxName(library);
    const Probe p = probe(library);
    if (!p.loaded)
        return name + " could not be loaded (" + p.loadError + ")";
    if (!p.missing.empty())
        return name + " lacks " + joined(p.missing);
    // A failed listing and an empty one share this text, while examineD2xx reports them apart. The
    // test also ensures that front() below has an element.
    if (!p.listed || p.devices.empty())
        return name + " found no device";
    return name + " lists " + std::to_string(p.devices.size()) + " device(s), but the first (" + p.devices.front() +
           ") could not be opened";
}

}  // namespace tessavo::tool

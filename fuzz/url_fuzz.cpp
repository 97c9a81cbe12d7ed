// Fuzzes the port URLs of the session API: the parser every tsv_open goes
// through, and for the emulator's URLs the open itself, the port list that
// shows the port held and a second open of what the list prints.
//
// The input is the URL. For every input:
// - the parser accepts it or says why not; an accepted URL keeps its text,
//   and its key (what two sessions holding the same port share) is a URL
//   of its own that parses to the same port and the same key;
// - tsv_open refuses what the parser refuses (TSV_ERR_INVALID_ARGUMENT, no
//   session), the URL cut at its first zero byte as a C host passes it;
// - an emulator URL (sim:) whose options are all of the kinds below is
//   opened on the run's one context. The port list must show it held, under
//   a URL that parses to the same port, and for a port with a key an open
//   of that URL must be refused as busy. Then the session is closed.
// Nothing else is opened: a tty: URL names a file, a d2xx: URL loads FTDI's
// library and reaches real devices, auto picks the first real one, and the
// emulator's options that name files (image=PATH, stream=, trace=, upload=,
// save=) would read or write what the input names. The D2XX library the
// port list looks for is a file that does not exist, so the list reaches
// no device either (it reads the kernel's list of FTDI serial ports).
#include "core/clock.h"
#include "session/url.h"
#include "tessavo/session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using tessavo::session::PortUrl;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameTarget(const tessavo::OpenTarget& a, const tessavo::OpenTarget& b)
{
    if (a.by != b.by)
        return false;
    switch (a.by) {
    case tessavo::OpenTarget::By::Location:
        return a.location == b.location;
    case tessavo::OpenTarget::By::Index:
        return a.index == b.index;
    default:
        return a.text == b.text;
    }
}

// The port two parses name: the same kind and key, and for a keyed port the
// same device.
bool samePort(const PortUrl& a, const PortUrl& b)
{
    if (a.kind != b.kind || a.key != b.key)
        return false;
    switch (a.kind) {
    case PortUrl::Kind::D2xx:
        return sameTarget(a.target, b.target);
    case PortUrl::Kind::Tty:
        return a.path == b.path;
    case PortUrl::Kind::Sim:
        return a.simId == b.simId;
    default:
        return true;
    }
}

// The emulator's options that neither read nor write a file the input names.
bool harmlessSimOptions(const std::string& options)
{
    static const char* const kinds[] = {"gen",   "old",  "new",    "mode",  "name",      "version", "serial",
                                        "packet", "status", "chunk", "prepare", "checkbaud", "fault"};
    size_t at = 0;
    while (at <= options.size()) {
        size_t comma = options.find(',', at);
        if (comma == std::string::npos)
            comma = options.size();
        const std::string item = options.substr(at, comma - at);
        at = comma + 1;
        if (item.empty())
            continue;
        const size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        if (key == "image" && (value == "none" || value == "sample"))
            continue;
        bool known = false;
        for (const char* kind : kinds)
            known = known || key == kind;
        if (!known)
            return false;
    }
    return true;
}

tsv_context* context()
{
    // One context for the run, never freed: the process ends with it.
    static tsv_context* made = [] {
        tsv_context* c = nullptr;
        check(tsv_context_new(TSV_CONTEXT_HOST_DISPATCH, &c) == TSV_OK);
        return c;
    }();
    return made;
}

void openAndList(const std::string& url, const PortUrl& parsed)
{
    tsv_session* session = nullptr;
    const tsv_status opened = tsv_open(context(), url.c_str(), 0, nullptr, nullptr, &session);
    // Options the emulator refuses: no device, and no session left behind.
    check(opened == TSV_OK || (opened == TSV_ERR_NO_DEVICE && session == nullptr));
    if (opened != TSV_OK)
        return;
    check(session != nullptr);

    tsv_port_info** ports = nullptr;
    size_t count = 0;
    check(tsv_list_ports(context(), &ports, &count) == TSV_OK);
    check(ports != nullptr && ports[count] == nullptr);
    bool listed = false;
    std::string shown;
    for (size_t i = 0; i < count; ++i) {
        const tsv_port_info& port = *ports[i];
        check(port.size == sizeof port);
        check(std::memchr(port.url, '\0', sizeof port.url) != nullptr);
        PortUrl again;
        if (port.held != 1 || !tessavo::session::parsePortUrl(port.url, again, nullptr))
            continue;
        // A port without a key is listed by its own text, as much of it as
        // the field holds; one with a key by a URL of the same port.
        const std::string text = url.substr(0, sizeof port.url - 1);
        if (parsed.key.empty() ? port.url == text : samePort(again, parsed)) {
            listed = true;
            shown = port.url;
        }
    }
    tsv_free_port_list(ports);
    check(listed);
    if (!parsed.key.empty()) {
        tsv_session* second = nullptr;
        check(tsv_open(context(), shown.c_str(), 0, nullptr, nullptr, &second) == TSV_ERR_BUSY);
        check(second == nullptr);
    }
    check(tsv_close(session) == TSV_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The opens' and closes' waits and pauses round to nothing.
    tessavo::setTimeScale(1e-6);
    // The port list's D2XX library: none.
    setenv("TESSAVO_DRIVER", "d2xx:/nonexistent/libftd2xx-none.so", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    PortUrl parsed;
    std::string why;
    if (!tessavo::session::parsePortUrl(url, parsed, &why)) {
        check(!why.empty());
    } else {
        check(parsed.text == url);
        check((parsed.kind == PortUrl::Kind::Auto) == (url == "auto"));
        if (!parsed.key.empty()) {
            PortUrl keyed;
            check(tessavo::session::parsePortUrl(parsed.key, keyed, nullptr));
            check(samePort(keyed, parsed));
        }
    }

    // What a C host can pass: the text up to its first zero byte.
    const std::string host(url.c_str());
    PortUrl hostParsed;
    if (!tessavo::session::parsePortUrl(host, hostParsed, nullptr)) {
        tsv_session* session = nullptr;
        check(tsv_open(context(), host.c_str(), 0, nullptr, nullptr, &session) == TSV_ERR_INVALID_ARGUMENT);
        check(session == nullptr);
    } else if (hostParsed.kind == PortUrl::Kind::Sim && harmlessSimOptions(hostParsed.simOptions)) {
        openAndList(host, hostParsed);
    }
    return 0;
}

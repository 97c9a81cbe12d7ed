// tessavo list [--identify] [--json] [--watch]: the ports the drivers see, each
// with the URL that opens it (--port URL), with --identify the instrument on
// each, and with --watch their arrivals and removals as they happen.
#include "tools/command.h"
#include "tools/session.h"

#include "core/clock.h"

#include "tessavo/session.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

// Copies each port record the driver library gives into a row that owns its text, then renders
// rows as table lines, a JSON array or one line per event. The registrar at the end hands over
// addList, whose runner calls list with the parsed flags; list either enumerates once or passes
// control to watch. Both modes go through rowOf, jsonFields and tableLine, so a port reads the
// same in each. While watching, events are printed on the context's callback thread, which shares
// just a Watcher with the polling loop.
struct ListOptions {
    bool identify = false;
    bool json = false;
    bool watch = false;
};

struct Row {
    std::string url, serial, description, tty;
    unsigned long location = 0;
    // Kept apart from the number so that a port without a location prints as null in JSON, not as
    // location 0.
    bool hasLocation = false;
    bool held = false;
    // --identify
    std::string status;  // tsv_strerror of the identification, empty when not asked
    // Set once both the open and the identification succeeded. The four strings below stay empty
    // until then, so the printers test this flag first.
    bool identified = false;
    std::string generation, name, version, instrumentSerial;
};

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    // Unsigned matters: where char is signed, a byte such as 0xC3 would be negative, pass the test
    // for less than 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Records a failure in the row instead of returning it, so one port that does not answer leaves
// the others to be tried.
void identifyOn(tsv_context* context, Row& row)
{
    tsv_session* session = nullptr;
    tsv_status status = tsv_open(context, row.url.c_str(), 0, nullptr, nullptr, &session);
    // Left uninitialised but for its size, so the fields are read only after TSV_OK.
    tsv_identity identity;
    identity.size = sizeof identity;
    if (status == TSV_OK)
        status = tsv_identify(session, &identity);
    // Holds the code of the step that failed: when the open fails, the identification is skipped
    // and the open's code stays.
    row.status = tsv_strerror(status);
    if (status == TSV_OK) {
        row.identified = true;
        row.generation = identity.generation == TSV_GENERATION_NEW ? "new" : "old";
        row.name = identity.name;
        row.version = identity.link_version;
        row.instrumentSerial = identity.serial;
    }
    // Reached on failure too, so a session that opened but could not be identified is closed
    // before the next port's turn.
    tsv_close(session);
}

Row rowOf(const tsv_port_info& port)
{
    Row r;
    r.url = port.url;
    r.serial = port.serial;
    r.description = port.description;
    r.tty = port.tty_path;
    r.location = port.location;
    r.hasLocation = port.has_location != 0;
    r.held = port.held != 0;
    return r;
}

// The fields of one port's JSON object, without the braces.
std::string jsonFields(const Row& r, bool identify)
{
    // The location is decimal here and hexadecimal in the table, JSON having no hexadecimal
    // numbers: 0x21 appears as 33.
    std::string out = "\"url\": " + jsonText(r.url) + ", \"serial\": " + jsonText(r.serial) +
                      ", \"description\": " + jsonText(r.description) + ", \"location\": " +
                      (r.hasLocation ? std::to_string(r.location) : std::string("null")) + ", \"tty\": " +
                      jsonText(r.tty) + ", \"held\": " + (r.held ? "true" : "false");
    if (identify) {
        if (r.identified)
            out += ", \"instrument\": {\"generation\": " + jsonText(r.generation) + ", \"name\": " +
                   jsonText(r.name) + ", \"version\": " + jsonText(r.version) + ", \"serial\": " +
                   jsonText(r.instrumentSerial) + "}";
        else
            out += ", \"instrument\": null, \"problem\": " + jsonText(r.status);
    }
    return out;
}

void printJson(const std::vector<Row>& rows, bool identify)
{
    std::printf("[");
    // The comma goes before each object but the first, so none trails the last one. No rows at all
    // give "[]".
    for (size_t i = 0; i < rows.size(); ++i)
        std::printf("%s\n  {%s}", i == 0 ? "" : ",", jsonFields(rows[i], identify).c_str());
    std::printf("%s]\n", rows.empty() ? "" : "\n");
}

// One port's line of the table.
std::string tableLine(const Row& r, bool identify)
{
    std::string line = r.url;
    if (!r.description.empty())
        line += "  \"" + r.description + "\"";
    if (!r.serial.empty())
        line += "  serial " + r.serial;
    if (r.hasLocation) {
        // The fixed text takes 13 characters and a 64-bit value at most 16 digits, 30 bytes with
        // the terminator.
        char location[32];
        std::snprintf(location, sizeof location, "  location 0x%lx", r.location);
        line += location;
    }
    if (r.held)
        line += "  (held)";
    if (identify)
        line += r.identified ? "  " + r.name + " " + r.version + " serial " + r.instrumentSerial + " (" +
                                   r.generation + " generation)"
                             : "  no instrument: " + r.status;
    return line;
}

void printTable(const std::vector<Row>& rows, bool identify)
{
    for (const Row& r : rows)
        std::printf("%s\n", tableLine(r, identify).c_str());
}

// ---- --watch -------------------------------------------------------------------

constexpr int kWatchPollMs = 50;

// Used by two threads: json is set before the subscription and only read afterwards, while
// outputFailed is written by the callback and polled by watch, hence atomic.
struct Watcher {
    bool json = false;
    std::atomic<bool> outputFailed{false};
};

// On the context's callback thread: one line per event, flushed at once so
// that a reader of a pipe sees it as it happens.
void onPortEvent(tsv_context*, void* user, int event, const tsv_port_info* port)
{
    auto* w = static_cast<Watcher*>(user);
    if (port == nullptr || w->outputFailed.load())
        return;
    const char* name = event == TSV_PORT_ARRIVED ? "arrived" : event == TSV_PORT_REMOVED ? "removed" : nullptr;
    if (name == nullptr)
        return;
    const Row r = rowOf(*port);
    const std::string line = w->json ? "{\"event\": \"" + std::string(name) + "\", " + jsonFields(r, false) + "}"
                                     : std::string(name) + "  " + tableLine(r, false);
    // printf may merely fill the buffer, so the flush is checked as well. Once the flag is set,
    // later events are dropped and the polling loop ends.
    if (std::printf("%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        w->outputFailed.store(true);
}

int watch(const ListOptions& o)
{
    catchInterrupts();
    tsv_context* context = nullptr;
    if (tsv_context_new(0, &context) != TSV_OK) {
        printError("the ports cannot be watched: no context");
        return kExitFailed;
    }
    // Lives on this stack frame while the callback holds its address, so the subscription must end
    // before the function returns.
    Watcher w;
    w.json = o.json;
    printNote("watching the ports (Ctrl-C ends)");
    unsigned id = 0;
    const tsv_status watched = tsv_watch_ports(context, onPortEvent, &w, 1, &id);
    if (watched != TSV_OK) {
        tsv_context_free(context);
        printError(std::string("the ports cannot be watched: ") + tsv_strerror(watched));
        return kExitFailed;
    }
    // The signal only sets a number: it is looked at between short sleeps.
    while (interruptSignal() == 0 && !w.outputFailed.load())
        sleepMs(kWatchPollMs);
    // The subscription goes first, while its context and the Watcher it points to still exist.
    tsv_unwatch_ports(context, id);
    tsv_context_free(context);
    // A reader that went away ends the watch as it ends `list`; the main
    // function turns the failed output into its status.
    return kExitOk;
}

int list(const ListOptions& o)
{
    if (o.watch) {
        // Refused because watching never calls identifyOn, and the flag would otherwise be ignored
        // silently.
        if (o.identify)
            throw UsageError("--watch reports the ports alone: --identify does not go with it");
        return watch(o);
    }
    tsv_context* context = nullptr;
    if (tsv_context_new(0, &context) != TSV_OK) {
        printError("the ports cannot be listed: no context");
        return kExitFailed;
    }
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    const tsv_status listed = tsv_list_ports(context, &ports, &count);
    if (listed != TSV_OK) {
        tsv_context_free(context);
        printError(std::string("the ports cannot be listed: ") + tsv_strerror(listed));
        return kExitFailed;
    }
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i)
        rows.push_back(rowOf(*ports[i]));
    // The rows hold their own copies by now, and identification needs only their URLs.
    tsv_free_port_list(ports);
    if (o.identify)
        for (Row& r : rows)
            identifyOn(context, r);
    // Comes after the identification, which opens its sessions on this context; printing needs the
    // rows alone.
    tsv_context_free(context);
    // Tested before the empty case, so that a JSON reader gets an empty array and not a note.
    if (o.json)
        printJson(rows, o.identify);
    else if (rows.empty())
        printNote("no port found (`tessavo doctor` says why)");
    else
        printTable(rows, o.identify);
    std::fflush(stdout);
    return kExitOk;
}

Runner addList(CLI::App& app, const Globals&)
{
    CLI::App* sub = app.add_subcommand("list", "List the ports the drivers see, with the URL that opens each");
    // The flags are bound to this object and filled in at parsing, after addList has returned. The
    // runner's copy of the pointer keeps it alive until then.
    auto o = std::make_shared<ListOptions>();
    sub->add_flag("--identify", o->identify, "Also open each port and identify the instrument on it");
    sub->add_flag("--json", o->json, "JSON: one object per port (with --watch: one object a line, with its event)");
    sub->add_flag("--watch", o->watch,
                  "Print each port's arrival and removal as it happens, the ports there already first (as "
                  "arrivals), until Ctrl-C");
    describe(*sub,
             "Lists every port the drivers see: FTDI's D2XX devices (by serial, with description and USB "
             "location) and the kernel's FTDI serial ports (tty:PATH). Each line starts with the port's URL, "
             "which --port takes. With --identify each port is opened in turn and the instrument on it "
             "identified (its name, firmware version, serial and generation). Exit 0, also when there is no "
             "port. With --watch the tool stays and prints one line per event, \"arrived\" or \"removed\" and the "
             "port as the list shows it (--json: an object a line with \"event\" and the port's fields), each "
             "as it happens, the ports there already first as arrivals; Ctrl-C or SIGTERM ends it with exit 0.",
             "  tessavo list\n  tessavo list --identify --json\n  tessavo list --watch --json\n"
             "  tessavo --port d2xx:serial=FT12AB identify");
    return [o] { return list(*o); };
}

// Constructed during static initialisation, so no other file has to call addList, which is local
// to this one.
const Registrar listRegistrar({"list", 5, addList});

}  // namespace
}  // namespace tessavo::tool

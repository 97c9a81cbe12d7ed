// tessavo list [--identify] [--json]: the ports the drivers see, each with the
// URL that opens it (--port URL), and with --identify the instrument on each.
#include "tools/command.h"

#include "tessavo/session.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

struct ListOptions {
    bool identify = false;
    bool json = false;
};

struct Row {
    std::string url, serial, description, tty;
    unsigned long location = 0;
    bool hasLocation = false;
    bool held = false;
    // --identify
    std::string status;  // tsv_strerror of the identification, empty when not asked
    bool identified = false;
    std::string generation, name, version, instrumentSerial;
};

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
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

void identifyOn(tsv_context* context, Row& row)
{
    tsv_session* session = nullptr;
    tsv_status status = tsv_open(context, row.url.c_str(), 0, nullptr, nullptr, &session);
    tsv_identity identity;
    identity.size = sizeof identity;
    if (status == TSV_OK)
        status = tsv_identify(session, &identity);
    row.status = tsv_strerror(status);
    if (status == TSV_OK) {
        row.identified = true;
        row.generation = identity.generation == TSV_GENERATION_NEW ? "new" : "old";
        row.name = identity.name;
        row.version = identity.link_version;
        row.instrumentSerial = identity.serial;
    }
    tsv_close(session);
}

void printJson(const std::vector<Row>& rows, bool identify)
{
    std::printf("[");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("%s\n  {\"url\": %s, \"serial\": %s, \"description\": %s, \"location\": ", i == 0 ? "" : ",",
                    jsonText(r.url).c_str(), jsonText(r.serial).c_str(), jsonText(r.description).c_str());
        if (r.hasLocation)
            std::printf("%lu", r.location);
        else
            std::printf("null");
        std::printf(", \"tty\": %s, \"held\": %s", jsonText(r.tty).c_str(), r.held ? "true" : "false");
        if (identify) {
            if (r.identified)
                std::printf(", \"instrument\": {\"generation\": %s, \"name\": %s, \"version\": %s, \"serial\": %s}",
                            jsonText(r.generation).c_str(), jsonText(r.name).c_str(), jsonText(r.version).c_str(),
                            jsonText(r.instrumentSerial).c_str());
            else
                std::printf(", \"instrument\": null, \"problem\": %s", jsonText(r.status).c_str());
        }
        std::printf("}");
    }
    std::printf("%s]\n", rows.empty() ? "" : "\n");
}

void printTable(const std::vector<Row>& rows, bool identify)
{
    for (const Row& r : rows) {
        std::string line = r.url;
        if (!r.description.empty())
            line += "  \"" + r.description + "\"";
        if (!r.serial.empty())
            line += "  serial " + r.serial;
        if (r.hasLocation) {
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
        std::printf("%s\n", line.c_str());
    }
}

int list(const ListOptions& o)
{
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
    for (size_t i = 0; i < count; ++i) {
        Row r;
        r.url = ports[i]->url;
        r.serial = ports[i]->serial;
        r.description = ports[i]->description;
        r.tty = ports[i]->tty_path;
        r.location = ports[i]->location;
        r.hasLocation = ports[i]->has_location != 0;
        r.held = ports[i]->held != 0;
        rows.push_back(r);
    }
    tsv_free_port_list(ports);
    if (o.identify)
        for (Row& r : rows)
            identifyOn(context, r);
    tsv_context_free(context);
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
    auto o = std::make_shared<ListOptions>();
    sub->add_flag("--identify", o->identify, "Also open each port and identify the instrument on it");
    sub->add_flag("--json", o->json, "JSON: one object per port");
    describe(*sub,
             "Lists every port the drivers see: FTDI's D2XX devices (by serial, with description and USB "
             "location) and the kernel's FTDI serial ports (tty:PATH). Each line starts with the port's URL, "
             "which --port takes. With --identify each port is opened in turn and the instrument on it "
             "identified (its name, firmware version, serial and generation). Exit 0, also when there is no "
             "port.",
             "  tessavo list\n  tessavo list --identify --json\n  tessavo --port d2xx:serial=FT12AB identify");
    return [o] { return list(*o); };
}

const Registrar listRegistrar({"list", 5, addList});

}  // namespace
}  // namespace tessavo::tool

// tessavo show FILE [--json]: an export or import buffer as an indented tree
// (or as JSON). A buffer that stops fitting the layout is shown up to that
// point, and the point is reported.
#include "codec/buffer_reader.h"
#include "codec/export_buffer.h"
#include "codec/image_files.h"
#include "tools/command.h"
#include "tools/text.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#if defined(TESSAVO_HAVE_JSON)
#include <nlohmann/json.hpp>
#endif

namespace tessavo::tool {

using codec::BufferEntry;
using codec::BufferNode;
using codec::BufferTechnician;
using codec::BufferTree;
using codec::readBinaryFile;
using codec::readBuffer;

namespace {

namespace xb = tessavo::exportbuf;

// Windows-1250 bytes 0x80 to 0xFF as code points; 0 where the code page has
// no character.
constexpr uint16_t kCp1250High[128] = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021, 0x0000, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string utf8(const std::string& text, bool forJson)
{
    std::string out;
    for (const char c : text) {
        const uint8_t b = static_cast<uint8_t>(c);
        const uint32_t cp = b < 0x80 ? b : kCp1250High[b - 0x80];
        if ((b < 0x20 || b == 0x7F || cp == 0) && !(forJson && cp != 0)) {
            if (forJson) {
                appendUtf8(out, 0xFFFD);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
                out += escaped;
            }
        } else {
            appendUtf8(out, cp);
        }
    }
    return out;
}

namespace {

bool isMissing(float value)
{
    return value == -100000.0f;
}

// The shortest decimal that reads back as the same float.
std::string number(float value)
{
    char text[48];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    // 500 rather than 5e+02.
    if (std::strstr(text, "e+") != nullptr && std::fabs(value) < 1e9f) {
        for (int decimals = 0; decimals <= 3; ++decimals) {
            std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
            if (std::strtof(text, nullptr) == value)
                break;
        }
    }
    return text;
}

std::string hexByte(uint8_t b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

uint32_t stampValue(const uint8_t bytes[4])
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The timestamp's fields as stored (out-of-range fields shown as they are).
std::string stampText(const uint8_t bytes[4])
{
    const uint32_t v = stampValue(bytes);
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 2000 + (v >> 26 & 0x3F), v >> 22 & 0x0F,
                  v >> 17 & 0x1F, v >> 12 & 0x1F, v >> 6 & 0x3F, v & 0x3F);
    return text;
}

std::string statusText(uint8_t status)
{
    std::string text = hexByte(status) + " (state " + std::to_string(status & xb::kStatusStateMask);
    if ((status & xb::kStatusMeasured) != 0)
        text += ", measured";
    text += (status & xb::kStatusHasSequence) != 0 ? ", sequence assigned" : ", no sequence";
    return text + ")";
}

const char* checkName(uint8_t code)
{
    return code == xb::kCodePR ? "PR" : "ZK";
}

// ---- the tree ---------------------------------------------------------------

void line(int depth, const std::string& text)
{
    std::printf("%*s%s\n", 2 * depth, "", text.c_str());
}

std::string quoted(const std::string& name)
{
    return "\"" + utf8(name, false) + "\"";
}

void printFields(int depth, const std::vector<std::pair<uint8_t, std::string>>& fields)
{
    for (const auto& [tag, value] : fields)
        line(depth, "field " + hexByte(tag) + " " + quoted(value));
}

void printNode(const BufferNode& node, int depth)
{
    const char* kind = node.kind == BufferNode::Kind::Customer ? "customer"
                       : node.kind == BufferNode::Kind::Place  ? "place"
                                                               : "equipment";
    std::string head = std::string(kind) + " " + (node.hasName ? quoted(node.name) : "(no name)");
    if (node.isTemplate)
        head += " (template)";
    if (!node.closed)
        head += " (not closed)";
    line(depth, head);
    printFields(depth + 1, node.otherFields);
    if (node.kind == BufferNode::Kind::Equipment) {
        if (node.hasTimestamp) {
            char raw[16];
            std::snprintf(raw, sizeof raw, "0x%08X", stampValue(node.timestamp));
            line(depth + 1, "timestamp " + stampText(node.timestamp) + " (" + raw + ")");
        }
        if (node.hasTechnicianRef)
            line(depth + 1, "technician field " + std::to_string(node.technicianRef));
        for (const BufferEntry& e : node.entries) {
            if (e.check) {
                line(depth + 1, std::string(checkName(e.code)) + " check: state " + std::to_string(e.state));
                continue;
            }
            std::string text = "measurement " + std::to_string(e.code) + " (" + hexByte(e.code) + "): ";
            text += isMissing(e.value) ? "no value" : number(e.value) + " " + utf8(e.unit, false);
            text += ", format " + std::to_string(e.format);
            text += ", low " + (isMissing(e.low) ? std::string("-") : number(e.low));
            text += ", high " + (isMissing(e.high) ? std::string("-") : number(e.high));
            line(depth + 1, text);
        }
        if (node.hasStatus)
            line(depth + 1, "status " + statusText(node.status));
    }
    for (const BufferNode& child : node.children)
        printNode(child, depth + 1);
}

void printTree(const BufferTree& tree)
{
    if (tree.hasCustomerSection) {
        line(0, tree.customerSectionClosed ? "customers" : "customers (not closed)");
        for (const BufferNode& customer : tree.customers)
            printNode(customer, 1);
    }
    if (tree.hasTechnicianSection) {
        line(0, "technicians");
        for (const BufferTechnician& t : tree.technicians) {
            line(1, "technician " + (t.hasName ? quoted(t.name) : "(no name)") + (t.closed ? "" : " (not closed)"));
            printFields(2, t.otherFields);
        }
    }
    if (tree.hasInstrument)
        line(0, "instrument " + quoted(tree.instrumentName) + " serial " + quoted(tree.instrumentSerial) +
                    (tree.instrumentClosed ? "" : " (not closed)"));
}

// ---- JSON -------------------------------------------------------------------

#if defined(TESSAVO_HAVE_JSON)
using Json = nlohmann::ordered_json;

Json limitJson(float value)
{
    if (isMissing(value) || std::isnan(value))
        return Json(nullptr);
    if (std::isinf(value))
        return Json(value > 0 ? "inf" : "-inf");
    return Json(std::strtod(number(value).c_str(), nullptr));
}

Json fieldsJson(const std::vector<std::pair<uint8_t, std::string>>& fields)
{
    Json out = Json::array();
    for (const auto& [tag, value] : fields)
        out.push_back({{"tag", tag}, {"value", utf8(value, true)}});
    return out;
}

Json nodeJson(const BufferNode& node)
{
    Json out;
    out["type"] = node.kind == BufferNode::Kind::Customer ? "customer"
                  : node.kind == BufferNode::Kind::Place  ? "place"
                                                          : "equipment";
    out["offset"] = node.offset;
    out["name"] = node.hasName ? Json(utf8(node.name, true)) : Json(nullptr);
    if (node.isTemplate)
        out["template"] = true;
    if (!node.closed)
        out["closed"] = false;
    if (!node.otherFields.empty())
        out["fields"] = fieldsJson(node.otherFields);
    if (node.kind == BufferNode::Kind::Equipment) {
        if (node.hasTimestamp) {
            out["timestamp"] = stampText(node.timestamp);
            out["timestampRaw"] = stampValue(node.timestamp);
        }
        if (node.hasTechnicianRef)
            out["technicianField"] = node.technicianRef;
        Json measurements = Json::array();
        Json checks = Json::array();
        for (const BufferEntry& e : node.entries) {
            if (e.check) {
                checks.push_back({{"code", e.code}, {"check", checkName(e.code)}, {"state", e.state}});
                continue;
            }
            measurements.push_back({{"code", e.code},
                                    {"value", limitJson(e.value)},
                                    {"unit", utf8(e.unit, true)},
                                    {"format", e.format},
                                    {"low", limitJson(e.low)},
                                    {"high", limitJson(e.high)}});
        }
        out["measurements"] = measurements;
        out["checks"] = checks;
        if (node.hasStatus) {
            out["status"] = {{"value", node.status},
                             {"state", node.status & xb::kStatusStateMask},
                             {"measured", (node.status & xb::kStatusMeasured) != 0},
                             {"sequence", (node.status & xb::kStatusHasSequence) != 0}};
        }
    } else {
        Json children = Json::array();
        for (const BufferNode& child : node.children)
            children.push_back(nodeJson(child));
        out["children"] = children;
    }
    return out;
}

void printJson(const BufferTree& tree)
{
    Json out;
    Json customers = Json::array();
    for (const BufferNode& customer : tree.customers)
        customers.push_back(nodeJson(customer));
    out["customers"] = customers;
    Json technicians = Json::array();
    for (const BufferTechnician& t : tree.technicians) {
        Json one = {{"offset", t.offset}, {"name", t.hasName ? Json(utf8(t.name, true)) : Json(nullptr)}};
        if (!t.otherFields.empty())
            one["fields"] = fieldsJson(t.otherFields);
        technicians.push_back(one);
    }
    out["technicians"] = technicians;
    out["instrument"] = tree.hasInstrument ? Json{{"name", utf8(tree.instrumentName, true)},
                                                  {"serial", utf8(tree.instrumentSerial, true)}}
                                           : Json(nullptr);
    if (!tree.ok)
        out["error"] = {{"offset", tree.errorOffset}, {"message", tree.error}};
    std::printf("%s\n", out.dump(2).c_str());
}
#endif

// Standard input ("-") is read with the same cap as a file.
bool readInput(const std::string& name, std::vector<unsigned char>& bytes, std::string* why)
{
    if (name != "-")
        return codec::readBinaryFile(name, bytes, why);
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    bytes.clear();
    unsigned char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (bytes.size() + n > codec::kMaxBufferBytes) {
            *why = "standard input holds more than " + std::to_string(codec::kMaxBufferBytes) +
                   " bytes, the most a buffer holds";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(stdin) != 0) {
        *why = "cannot read standard input";
        return false;
    }
    return true;
}

struct ShowOptions {
    std::string file;
    bool json = false;
};

int showCommand(const ShowOptions& o)
{
    requireName(o.file, "FILE");
#if !defined(TESSAVO_HAVE_JSON)
    if (o.json)
        throw UsageError("--json: this build has no JSON support");
#endif
    std::vector<unsigned char> bytes;
    std::string why;
    if (!readInput(o.file, bytes, &why)) {
        printError(why);
        return kExitFailed;
    }
    const BufferTree tree = readBuffer(bytes.data(), bytes.size());
#if defined(TESSAVO_HAVE_JSON)
    if (o.json)
        printJson(tree);
    else
        printTree(tree);
#else
    printTree(tree);
#endif
    std::fflush(stdout);
    if (!tree.ok) {
        printError((o.file == "-" ? std::string("standard input") : o.file) + ": malformed at offset " +
                   std::to_string(tree.errorOffset) + ": " + tree.error);
        return kExitFailed;
    }
    return kExitOk;
}

Runner addShow(CLI::App& app, const Globals&)
{
    auto o = std::make_shared<ShowOptions>();
    CLI::App* sub = app.add_subcommand("show", "Print an export or import buffer as a tree (or JSON)");
    sub->add_option("FILE", o->file, "The buffer; - for standard input")->type_name("")->required();
    sub->add_flag("--json", o->json, "JSON instead of the tree");
    describe(*sub,
             "Prints an export or import buffer as an indented tree, or as JSON. A buffer that stops "
                     "fitting the layout is shown up to that point, and the point is reported (exit 1).",
             "  tessavo show kavlo.bin\n  tessavo download -o - | tessavo show --json -");
    return [o] { return showCommand(*o); };
}

const Registrar showRegistrar({"show", 60, addShow});

}  // namespace
}  // namespace tessavo::tool

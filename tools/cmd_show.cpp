// tessavo show FILE [--json | --csv]: an export or import buffer as an indented
// tree, as JSON, or as CSV with one row per measurement. A buffer that stops
// fitting the layout is shown up to that point, and the point is reported.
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

// Reads a whole export or import buffer into memory and prints it as a tree, JSON or CSV.
// showCommand() picks one of three printers; each hands readBuffer() a callback that prints a
// customer as soon as it is complete, then prints the customers left in the returned tree, and
// last whatever else its format carries. The returned tree also brings back the reader's verdict,
// so a malformed buffer is first printed as far as it goes and then reported with its offset. The
// small text helpers are shared, so a value or timestamp reads the same in the tree and in CSV.
std::string utf8(const std::string& text, bool forJson)
{
    return fromInstrument(text, forJson);
}

// The marker for "no value" is compared exactly, which works because -100000 has an exact float
// form. A NaN is not missing by this test, so limitJson() checks for it separately.
bool isMissing(float value)
{
    return value == -100000.0f;
}

// The shortest decimal that reads back as the same float.
std::string number(float value)
{
    char text[48];
    // Nine significant digits are enough to tell any two floats apart, so the loop ends with a
    // faithful text at the latest there. 0.1f stops at precision 1 with "0.1". A NaN equals
    // nothing, runs through all nine rounds and keeps its "nan" text.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    // 500 rather than 5e+02.
    if (std::strstr(text, "e+") != nullptr && std::fabs(value) < 1e9f) {
        // %g turns to an exponent when the precision is too small for the integer digits: 500
        // matches at precision 1 as "5e+02", and zero decimals then give "500". From 1e9 up the
        // exponent stays, and so does a negative one such as 1e-05.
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

// The bytes are stored lowest first: 78 56 34 12 gives 0x12345678. Each is widened to unsigned
// before the shift, since a plain byte becomes a signed int and a high one would not fit after 24
// places.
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
    // From the top: 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of minute and 6
    // of second, 32 in all. 0x6162978F gives 2024-05-17 09:30:15, and four zero bytes give
    // 2000-00-00 00:00:00. Nothing is range-checked, so a month of 15 or a minute of 63 can
    // appear.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 2000 + (v >> 26 & 0x3F), v >> 22 & 0x0F,
                  v >> 17 & 0x1F, v >> 12 & 0x1F, v >> 6 & 0x3F, v & 0x3F);
    return text;
}

// "measured" is added only when its bit is set, while the sequence bit is always spelled out one
// way or the other. The raw byte comes first, so bits without a word here can still be read.
std::string statusText(uint8_t status)
{
    std::string text = hexByte(status) + " (state " + std::to_string(status & xb::kStatusStateMask);
    if ((status & xb::kStatusMeasured) != 0)
        text += ", measured";
    text += (status & xb::kStatusHasSequence) != 0 ? ", sequence assigned" : ", no sequence";
    return text + ")";
}

// Every code other than kCodePR yields "ZK", so call this only for entries whose check flag is
// set, as printNode() and nodeJson() do.
const char* checkName(uint8_t code)
{
    return code == xb::kCodePR ? "PR" : "ZK";
}

// ---- the tree ---------------------------------------------------------------

void line(int depth, const std::string& text)
{
    // The width argument pads an empty string, two columns per level. The text is passed as an
    // argument and not as the format, so a percent sign in a name prints as itself.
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

// Prints the node's own lines first and then its children one level deeper, by recursion. Missing
// parts are either named in the head line, as "(no name)" and "(not closed)", or left out, as an
// absent timestamp or status is.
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
            // The raw word is shown beside the decoded date, which helps when the fields are out
            // of range.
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
            // The conditional spans the whole concatenation, so a missing value prints without its
            // unit.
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

// Customers are printed as the reader finishes each, so that a full buffer's
// tree is never held whole; a first reading tells how the section ends.
BufferTree printTree(const std::vector<unsigned char>& bytes)
{
    // The heading says whether the section is closed, yet it has to be printed before the first
    // customer. This pass therefore drops every customer and keeps only the flags.
    const BufferTree shape = readBuffer(bytes.data(), bytes.size(), [](const BufferNode&) {});
    if (shape.hasCustomerSection)
        line(0, shape.customerSectionClosed ? "customers" : "customers (not closed)");
    const BufferTree tree =
        readBuffer(bytes.data(), bytes.size(), [](const BufferNode& customer) { printNode(customer, 1); });
    // Prints the customers that were not handed to the callback. This relies on the reader never
    // doing both with the same customer, or it would appear twice; printJson() and printCsv() rely
    // on the same.
    for (const BufferNode& customer : tree.customers)
        printNode(customer, 1);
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
    return tree;
}

// ---- JSON -------------------------------------------------------------------

#if defined(TESSAVO_HAVE_JSON)
using Json = nlohmann::ordered_json;

// Serves measured values as well as limits. JSON has no infinity or NaN: missing and NaN become
// null, and infinities become the strings "inf" and "-inf", so they stay distinct from a missing
// value.
Json limitJson(float value)
{
    if (isMissing(value) || std::isnan(value))
        return Json(nullptr);
    if (std::isinf(value))
        return Json(value > 0 ? "inf" : "-inf");
    // Going through the shortest text keeps float noise out: 0.1f widened directly to double would
    // be written as 0.10000000149011612, but this way it is 0.1.
    return Json(std::strtod(number(value).c_str(), nullptr));
}

Json fieldsJson(const std::vector<std::pair<uint8_t, std::string>>& fields)
{
    Json out = Json::array();
    // nlohmann's dump() throws on a string that is not valid UTF-8, so instrument text is
    // converted with utf8() before it enters any JSON value.
    for (const auto& [tag, value] : fields)
        out.push_back({{"tag", tag}, {"value", utf8(value, true)}});
    return out;
}

// Keys come out in the order they are assigned, because Json is the ordered variant; moving an
// assignment changes the output. "template" and "closed" are written only for a template or an
// unclosed node, so a consumer must read their absence as the ordinary case.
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
        // Starting from array() makes equipment without entries show [] here; a
        // default-constructed Json would be written as null.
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
        // Only customers and places get "children", even when empty; equipment has "measurements"
        // and "checks" instead.
        Json children = Json::array();
        for (const BufferNode& child : node.children)
            children.push_back(nodeJson(child));
        out["children"] = children;
    }
    return out;
}

// A value as dump(2) writes it at `depth` inside a document.
std::string nested(const Json& value, int depth)
{
    const std::string text = value.dump(2);
    const std::string indent(static_cast<size_t>(2 * depth), ' ');
    std::string out;
    out.reserve(text.size());
    // dump() escapes line breaks inside strings, so each newline met here is layout and may be
    // followed by an indent. The first line gets none: the caller has already written what
    // precedes it.
    for (const char c : text) {
        out.push_back(c);
        if (c == '\n')
            out += indent;
    }
    return out;
}

// The document dump(2) writes for the whole tree, with each customer written
// as the reader finishes it, so that neither the tree nor its JSON is held
// whole.
BufferTree printJson(const std::vector<unsigned char>& bytes)
{
    size_t written = 0;
    // The counter puts a comma before every customer but the first. The four spaces in the format
    // match depth 2 in nested(), the place of an array element inside the top-level object.
    auto put = [&written](const BufferNode& customer) {
        std::printf("%s\n    %s", written++ == 0 ? "" : ",", nested(nodeJson(customer), 2).c_str());
    };
    std::printf("{\n  \"customers\": [");
    const BufferTree tree = readBuffer(bytes.data(), bytes.size(), put);
    for (const BufferNode& customer : tree.customers)
        put(customer);
    // With no customer the bracket closes at once as "[]"; otherwise it goes on a line of its own.
    std::printf(written == 0 ? "]" : "\n  ]");
    Json out;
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
    // Present only for a malformed buffer. The document is still completed with its closing brace,
    // so it parses as JSON even then.
    if (!tree.ok)
        out["error"] = {{"offset", tree.errorOffset}, {"message", tree.error}};
    // Each remaining key can start with a comma because "customers" always precedes it.
    for (const auto& [key, value] : out.items())
        std::printf(",\n  %s: %s", Json(key).dump().c_str(), nested(value, 1).c_str());
    std::printf("\n}\n");
    return tree;
}
#endif

// ---- CSV --------------------------------------------------------------------

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled; records end in CRLF.
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    // For example, the text 5" pipe, left becomes "5"" pipe, left".
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

void csvRecord(const std::vector<std::string>& fields)
{
    std::string line;
    for (const std::string& f : fields)
        line += (line.empty() ? "" : ",") + csvField(f);
    std::printf("%s\r\n", line.c_str());
}

// A node without a name and one with an empty name look alike here, whereas the tree prints "(no
// name)" and JSON writes null for the first.
std::string nameOf(const BufferNode& node)
{
    return node.hasName ? utf8(node.name, false) : std::string();
}

// One record per measurement of every piece of equipment under `node`;
// `places` is the path of places above it.
void csvNode(const BufferNode& node, const std::string& customer, const std::string& places)
{
    if (node.kind != BufferNode::Kind::Equipment) {
        // A place adds its name to the path and a customer passes it on unchanged: place B inside
        // place A gives its equipment the path "A / B".
        const std::string path =
            node.kind == BufferNode::Kind::Place ? (places.empty() ? "" : places + " / ") + nameOf(node) : places;
        for (const BufferNode& child : node.children)
            csvNode(child, customer, path);
        return;
    }
    const std::string stamp = node.hasTimestamp ? stampText(node.timestamp) : std::string();
    const std::string status = node.hasStatus ? statusText(node.status) : std::string();
    for (const BufferEntry& e : node.entries) {
        // Check entries have no row, so equipment with nothing but checks does not appear in the
        // CSV at all.
        if (e.check)
            continue;
        // The order of these fields must match the header in printCsv().
        csvRecord({customer, places, nameOf(node), stamp, std::to_string(e.code),
                   isMissing(e.value) ? std::string() : number(e.value), utf8(e.unit, false),
                   isMissing(e.low) ? std::string() : number(e.low), isMissing(e.high) ? std::string() : number(e.high),
                   status});
    }
}

// Customer by customer as the reader finishes each, as the tree and JSON are.
BufferTree printCsv(const std::vector<unsigned char>& bytes)
{
    csvRecord({"customer", "place", "equipment", "timestamp", "code", "value", "unit", "low", "high", "status"});
    // The customer's name is passed down separately and the place path starts empty.
    auto put = [](const BufferNode& customer) { csvNode(customer, nameOf(customer), ""); };
    const BufferTree tree = readBuffer(bytes.data(), bytes.size(), put);
    for (const BufferNode& customer : tree.customers)
        put(customer);
    return tree;
}

// Standard input ("-") is read with the same cap as a file.
bool readInput(const std::string& name, std::vector<unsigned char>& bytes, std::string* why)
{
    if (name != "-")
        return codec::readBinaryFile(name, bytes, why);
#if defined(_WIN32)
    // In text mode the Windows runtime would turn CR LF into LF and take a 0x1A byte as the end of
    // input, which damages binary data.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    bytes.clear();
    unsigned char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        // Tested before the chunk is added, so the vector never grows past the cap; input of
        // exactly kMaxBufferBytes is accepted.
        if (bytes.size() + n > codec::kMaxBufferBytes) {
            *why = "standard input holds more than " + std::to_string(codec::kMaxBufferBytes) +
                   " bytes, the most a buffer holds";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread() returns 0 at the end of input and on an error alike; only ferror() tells a cut-off
    // read from a complete one.
    if (std::ferror(stdin) != 0) {
        *why = "cannot read standard input";
        return false;
    }
    return true;
}

struct ShowOptions {
    std::string file;
    bool json = false;
    bool csv = false;
};

int showCommand(const ShowOptions& o)
{
    requireName(o.file, "FILE");
    // Option conflicts are settled before any input is read, so a wrong call does not wait on
    // standard input.
    if (o.json && o.csv)
        throw UsageError("--json and --csv exclude each other");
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
#if defined(TESSAVO_HAVE_JSON)
    const BufferTree tree = o.csv ? printCsv(bytes) : o.json ? printJson(bytes) : printTree(bytes);
#else
    const BufferTree tree = o.csv ? printCsv(bytes) : printTree(bytes);
#endif
    // Flushed first, so that the output shown so far comes before the message about the malformed
    // point.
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
    // The parser fills these fields after this function has returned. The runner's copy of the
    // pointer keeps them alive, so the runner must exist until parsing is done.
    auto o = std::make_shared<ShowOptions>();
    CLI::App* sub = app.add_subcommand("show", "Print an export or import buffer as a tree, JSON or CSV");
    sub->add_option("FILE", o->file, "The buffer; - for standard input")->type_name("")->required();
    sub->add_flag("--json", o->json, "JSON instead of the tree");
    sub->add_flag("--csv", o->csv,
                  "CSV instead of the tree: one row per measurement (customer, place path, equipment, "
                  "timestamp, code, value, unit, low and high limit, status)");
    describe(*sub,
             "Prints an export or import buffer as an indented tree, as JSON, or as CSV for a spreadsheet "
                     "(RFC 4180, UTF-8, a header row, then one row per measurement; nested places are joined "
                     "with \" / \"). Names are converted from the instrument's code page to UTF-8. A buffer that "
                     "stops fitting the layout is shown up to that point, and the point is reported (exit 1).",
             "  tessavo show kavlo.bin\n  tessavo download -o - | tessavo show --json -\n"
             "  tessavo show kavlo.bin --csv > kavlo.csv");
    return [o] { return showCommand(*o); };
}

const Registrar showRegistrar({"show", 60, addShow});

}  // namespace
}  // namespace tessavo::tool

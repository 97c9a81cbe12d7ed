// tessavo show FILE [--json | --csv]: an export or import buffer as an indented
// tree, as JSON, or as CSV with one row per measurement. A buffer that stops
// fitting the layout is shown up to that point, and the point is reported.
//
// Nothing of the buffer is held but its bytes: each block is printed as a
// cursor reads it (codec/buffer_stream.h), and what a block's first line needs
// from further on (its name, whether it closes) is read ahead with a cursor of
// its own. A buffer of one customer with every equipment in it, or of blocks
// nested as deep as the layout allows, costs no more memory than any other.
#include "codec/buffer_stream.h"
#include "codec/export_buffer.h"
#include "codec/image_files.h"
#include "tools/command.h"
#include "tools/text.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#if defined(TESSAVO_HAVE_JSON)
#include <nlohmann/json.hpp>
#endif

namespace tessavo::tool {

using codec::BlockKind;
using codec::BufferCursor;
using codec::BufferItem;

namespace {

namespace xb = tessavo::exportbuf;

using Item = BufferItem::Kind;

void put(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void indent(int depth)
{
    std::printf("%*s", 2 * depth, "");
}

// `raw` converted from the instrument's code page a piece at a time, without
// the template markers when it is a name, so that a name of any length costs
// no more than a piece.
template <class Sink>
void convert(std::string_view raw, bool name, bool forJson, Sink&& sink)
{
    constexpr size_t kPiece = 4096;
    std::string piece;
    size_t at = 0;
    while (at < raw.size()) {
        piece.clear();
        while (at < raw.size() && piece.size() < kPiece) {
            const char c = raw[at++];
            if (!name || static_cast<uint8_t>(c) != xb::kTemplateMarker)
                piece.push_back(c);
        }
        if (!piece.empty())
            sink(fromInstrument(piece, forJson));
    }
}

void putText(std::string_view raw, bool name)
{
    convert(raw, name, false, [](const std::string& text) { put(text); });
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
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 2000 + (v >> 26 & 0x3F), v >> 22 & 0x0F,
                  v >> 17 & 0x1F, v >> 12 & 0x1F, v >> 6 & 0x3F, v & 0x3F);
    return text;
}

// The timestamp as ISO 8601 local time (2024-03-15T09:42:10), or null when
// its fields are no calendar time (month 13, 31 February, second 60).
#if defined(TESSAVO_HAVE_JSON)
nlohmann::ordered_json isoStamp(const uint8_t bytes[4])
{
    const uint32_t v = stampValue(bytes);
    const unsigned year = 2000 + (v >> 26 & 0x3F), month = v >> 22 & 0x0F, day = v >> 17 & 0x1F;
    const unsigned hour = v >> 12 & 0x1F, minute = v >> 6 & 0x3F, second = v & 0x3F;
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
        minute > 59 || second > 59)
        return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute, second);
    return text;
}
#endif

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

const char* kindName(BlockKind kind)
{
    return kind == BlockKind::Customer ? "customer" : kind == BlockKind::Place ? "place" : "equipment";
}

// ---- reading ahead ----------------------------------------------------------

// What a block's own items say of it as a whole: a name tag further on wins,
// a template marker in any of them makes a template.
struct Summary {
    bool hasName = false;
    std::string_view name;  // raw, with its template markers
    bool isTemplate = false;
    bool closed = false;
    bool hasFields = false;
    size_t lastField = 0;  // offset of the last field
    bool hasTimestamp = false;
    uint8_t timestamp[4] = {};
    bool hasTechnicianRef = false;
    uint8_t technicianRef = 0;
    bool hasStatus = false;
    uint8_t status = 0;
    // The first check entry of each kind.
    bool hasPR = false;
    uint8_t prState = 0;
    bool hasZK = false;
    uint8_t zkState = 0;
};

Summary summarize(const BufferCursor& parent, const BufferItem& block)
{
    Summary s;
    BufferCursor c(parent, block);
    BufferItem it;
    while (c.next(it)) {
        switch (it.kind) {
        case Item::Name:
            s.hasName = true;
            s.name = it.value;
            if (it.value.find(static_cast<char>(xb::kTemplateMarker)) != std::string_view::npos)
                s.isTemplate = true;
            break;
        case Item::Field:
            s.hasFields = true;
            s.lastField = it.offset;
            break;
        case Item::Timestamp:
            s.hasTimestamp = true;
            std::memcpy(s.timestamp, it.timestamp, 4);
            break;
        case Item::TechnicianRef:
            s.hasTechnicianRef = true;
            s.technicianRef = it.byte;
            break;
        case Item::Status:
            s.hasStatus = true;
            s.status = it.byte;
            break;
        case Item::Entry:
            if (it.check && it.code == xb::kCodePR && !s.hasPR) {
                s.hasPR = true;
                s.prState = it.state;
            } else if (it.check && it.code == xb::kCodeZK && !s.hasZK) {
                s.hasZK = true;
                s.zkState = it.state;
            }
            break;
        default: break;
        }
    }
    s.closed = c.closed();
    return s;
}

// Hands `c`, read to its end, back to its parent.
void finish(BufferCursor& parent, BufferCursor& c)
{
    BufferItem it;
    while (c.next(it)) {
    }
    parent.resume(c);
}

// Calls `each` with every field of the block, stopping after the last one.
template <class Each>
void eachField(const BufferCursor& parent, const BufferItem& block, const Summary& s, Each&& each)
{
    if (!s.hasFields)
        return;
    BufferCursor c(parent, block);
    BufferItem it;
    while (c.next(it)) {
        if (it.kind == Item::Field) {
            each(it);
            if (it.offset == s.lastField)
                return;
        }
    }
}

// What the whole buffer says at its top level, read ahead of the customers.
struct TopSummary {
    bool hasCustomerSection = false;
    bool customerSectionClosed = false;
    bool hasTechnicianSection = false;
    bool hasInstrument = false;
    bool instrumentClosed = false;
    std::string_view instrumentName;
    std::string_view instrumentSerial;
    bool ok = true;
    size_t errorOffset = 0;
    std::string error;
};

TopSummary summarizeTop(const std::vector<unsigned char>& bytes)
{
    TopSummary t;
    BufferCursor top(bytes.data(), bytes.size());
    BufferItem section;
    while (top.next(section)) {
        BufferCursor c(top, section);
        BufferItem it;
        while (c.next(it)) {
            if (section.block == BlockKind::Instrument && it.tag == xb::kTagInstrumentName)
                t.instrumentName = it.value;
            else if (section.block == BlockKind::Instrument && it.tag == xb::kTagInstrumentSerial)
                t.instrumentSerial = it.value;
        }
        if (section.block == BlockKind::CustomerSection) {
            t.hasCustomerSection = true;
            t.customerSectionClosed = t.customerSectionClosed || c.closed();
        } else if (section.block == BlockKind::TechnicianSection) {
            t.hasTechnicianSection = true;
        } else {
            t.hasInstrument = true;
            t.instrumentClosed = t.instrumentClosed || c.closed();
        }
        top.resume(c);
    }
    t.ok = top.ok();
    t.errorOffset = top.errorOffset();
    t.error = top.error();
    return t;
}

// Calls `each(section, member)` with every block of every section of the kind
// `kind` in buffer order; `each` hands the member's cursor back itself.
template <class Each>
void eachMember(const std::vector<unsigned char>& bytes, BlockKind kind, Each&& each)
{
    BufferCursor top(bytes.data(), bytes.size());
    BufferItem section;
    while (top.next(section)) {
        if (section.block != kind)
            continue;
        BufferCursor c(top, section);
        BufferItem member;
        while (c.next(member))
            each(c, member);
        top.resume(c);
    }
}

// ---- the tree ---------------------------------------------------------------

void quotedText(std::string_view raw, bool name)
{
    put("\"");
    putText(raw, name);
    put("\"");
}

void treeFields(const BufferCursor& parent, const BufferItem& block, const Summary& s, int depth)
{
    eachField(parent, block, s, [depth](const BufferItem& f) {
        indent(depth);
        put("field " + hexByte(f.tag) + " ");
        quotedText(f.value, false);
        put("\n");
    });
}

void treeNode(BufferCursor& parent, const BufferItem& block, int depth)
{
    const Summary s = summarize(parent, block);
    indent(depth);
    put(kindName(block.block));
    put(" ");
    if (s.hasName)
        quotedText(s.name, true);
    else
        put("(no name)");
    if (s.isTemplate)
        put(" (template)");
    if (!s.closed)
        put(" (not closed)");
    put("\n");
    treeFields(parent, block, s, depth + 1);
    BufferCursor c(parent, block);
    BufferItem it;
    if (block.block == BlockKind::Equipment) {
        if (s.hasTimestamp) {
            char raw[16];
            std::snprintf(raw, sizeof raw, "0x%08X", stampValue(s.timestamp));
            indent(depth + 1);
            put("timestamp " + stampText(s.timestamp) + " (" + raw + ")\n");
        }
        if (s.hasTechnicianRef) {
            indent(depth + 1);
            put("technician field " + std::to_string(s.technicianRef) + "\n");
        }
        while (c.next(it)) {
            if (it.kind != Item::Entry)
                continue;
            indent(depth + 1);
            if (it.check) {
                put(std::string(checkName(it.code)) + " check: state " + std::to_string(it.state) + "\n");
                continue;
            }
            put("measurement " + std::to_string(it.code) + " (" + hexByte(it.code) + "): ");
            if (isMissing(it.measured)) {
                put("no value");
            } else {
                put(number(it.measured) + " ");
                putText(it.unit, false);
            }
            put(", format " + std::to_string(it.format));
            put(", low " + (isMissing(it.low) ? std::string("-") : number(it.low)));
            put(", high " + (isMissing(it.high) ? std::string("-") : number(it.high)) + "\n");
        }
        if (s.hasStatus) {
            indent(depth + 1);
            put("status " + statusText(s.status) + "\n");
        }
    } else {
        while (c.next(it))
            if (it.kind == Item::Block)
                treeNode(c, it, depth + 1);
    }
    finish(parent, c);
}

void technicianNode(BufferCursor& section, const BufferItem& block, int depth)
{
    const Summary s = summarize(section, block);
    indent(depth);
    put("technician ");
    if (s.hasName)
        quotedText(s.name, false);
    else
        put("(no name)");
    put(s.closed ? "\n" : " (not closed)\n");
    BufferCursor c(section, block);
    BufferItem it;
    while (c.next(it)) {
        if (it.kind != Item::Field)
            continue;
        indent(depth + 1);
        put("field " + hexByte(it.tag) + " ");
        quotedText(it.value, false);
        put("\n");
    }
    section.resume(c);
}

TopSummary printTree(const std::vector<unsigned char>& bytes)
{
    TopSummary top = summarizeTop(bytes);
    if (top.hasCustomerSection)
        put(top.customerSectionClosed ? "customers\n" : "customers (not closed)\n");
    eachMember(bytes, BlockKind::CustomerSection,
               [](BufferCursor& section, const BufferItem& customer) { treeNode(section, customer, 1); });
    if (top.hasTechnicianSection) {
        put("technicians\n");
        eachMember(bytes, BlockKind::TechnicianSection,
                   [](BufferCursor& section, const BufferItem& t) { technicianNode(section, t, 1); });
    }
    if (top.hasInstrument) {
        put("instrument ");
        quotedText(top.instrumentName, false);
        put(" serial ");
        quotedText(top.instrumentSerial, false);
        put(top.instrumentClosed ? "\n" : " (not closed)\n");
    }
    return top;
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

// Writes one document as nlohmann's dump(2) writes it, a value at a time:
// small values are dumped whole, objects and arrays opened and closed.
class JsonWriter {
public:
    void key(const char* name)
    {
        separate();
        put(Json(name).dump());
        put(": ");
        keyed_ = true;
    }
    void value(const Json& v)
    {
        start();
        put(nested(v, static_cast<int>(open_.size())));
    }
    // Instrument text as a JSON string, converted a piece at a time.
    void text(std::string_view raw, bool name)
    {
        start();
        put("\"");
        convert(raw, name, true, [](const std::string& piece) {
            const std::string quoted = Json(piece).dump();
            put(std::string_view(quoted).substr(1, quoted.size() - 2));
        });
        put("\"");
    }
    void open(char bracket)
    {
        start();
        put(std::string_view(&bracket, 1));
        open_.push_back(false);
    }
    void close(char bracket)
    {
        const bool any = open_.back();
        open_.pop_back();
        if (any) {
            put("\n");
            indent(static_cast<int>(open_.size()));
        }
        put(std::string_view(&bracket, 1));
    }

private:
    void start()
    {
        if (keyed_)
            keyed_ = false;
        else
            separate();
    }
    void separate()
    {
        if (open_.empty())
            return;
        put(open_.back() ? ",\n" : "\n");
        open_.back() = true;
        indent(static_cast<int>(open_.size()));
    }

    std::vector<bool> open_;  // per open object or array: whether it holds a value yet
    bool keyed_ = false;
};

void jsonFields(JsonWriter& w, const BufferCursor& parent, const BufferItem& block, const Summary& s)
{
    if (!s.hasFields)
        return;
    w.key("fields");
    w.open('[');
    eachField(parent, block, s, [&w](const BufferItem& f) {
        w.open('{');
        w.key("tag");
        w.value(f.tag);
        w.key("value");
        w.text(f.value, false);
        w.close('}');
    });
    w.close(']');
}

void jsonNode(JsonWriter& w, BufferCursor& parent, const BufferItem& block)
{
    const Summary s = summarize(parent, block);
    w.open('{');
    w.key("type");
    w.value(kindName(block.block));
    w.key("offset");
    w.value(block.offset);
    w.key("name");
    if (s.hasName)
        w.text(s.name, true);
    else
        w.value(nullptr);
    if (s.isTemplate) {
        w.key("template");
        w.value(true);
    }
    if (!s.closed) {
        w.key("closed");
        w.value(false);
    }
    jsonFields(w, parent, block, s);
    BufferItem it;
    if (block.block == BlockKind::Equipment) {
        if (s.hasTimestamp) {
            w.key("timestamp");
            w.value(isoStamp(s.timestamp));
            w.key("timestampRaw");
            w.value(stampValue(s.timestamp));
        }
        if (s.hasTechnicianRef) {
            w.key("technicianField");
            w.value(s.technicianRef);
        }
        w.key("measurements");
        w.open('[');
        {
            BufferCursor c(parent, block);
            while (c.next(it)) {
                if (it.kind != Item::Entry || it.check)
                    continue;
                w.value(Json{{"code", it.code},
                             {"value", limitJson(it.measured)},
                             {"unit", fromInstrument(std::string(it.unit), true)},
                             {"format", it.format},
                             {"low", limitJson(it.low)},
                             {"high", limitJson(it.high)}});
            }
        }
        w.close(']');
        w.key("checks");
        w.open('[');
        BufferCursor c(parent, block);
        while (c.next(it))
            if (it.kind == Item::Entry && it.check)
                w.value(Json{{"code", it.code}, {"check", checkName(it.code)}, {"state", it.state}});
        w.close(']');
        if (s.hasStatus) {
            w.key("status");
            w.value(Json{{"value", s.status},
                         {"state", s.status & xb::kStatusStateMask},
                         {"measured", (s.status & xb::kStatusMeasured) != 0},
                         {"sequence", (s.status & xb::kStatusHasSequence) != 0}});
        }
        finish(parent, c);
    } else {
        w.key("children");
        w.open('[');
        BufferCursor c(parent, block);
        while (c.next(it))
            if (it.kind == Item::Block)
                jsonNode(w, c, it);
        w.close(']');
        finish(parent, c);
    }
    w.close('}');
}

void jsonTechnician(JsonWriter& w, BufferCursor& section, const BufferItem& block)
{
    const Summary s = summarize(section, block);
    w.open('{');
    w.key("offset");
    w.value(block.offset);
    w.key("name");
    if (s.hasName)
        w.text(s.name, false);
    else
        w.value(nullptr);
    jsonFields(w, section, block, s);
    w.close('}');
    BufferCursor c(section, block);
    finish(section, c);
}

TopSummary printJson(const std::vector<unsigned char>& bytes)
{
    TopSummary top = summarizeTop(bytes);
    JsonWriter w;
    w.open('{');
    w.key("customers");
    w.open('[');
    eachMember(bytes, BlockKind::CustomerSection,
               [&w](BufferCursor& section, const BufferItem& customer) { jsonNode(w, section, customer); });
    w.close(']');
    w.key("technicians");
    w.open('[');
    eachMember(bytes, BlockKind::TechnicianSection,
               [&w](BufferCursor& section, const BufferItem& t) { jsonTechnician(w, section, t); });
    w.close(']');
    w.key("instrument");
    if (top.hasInstrument) {
        w.open('{');
        w.key("name");
        w.text(top.instrumentName, false);
        w.key("serial");
        w.text(top.instrumentSerial, false);
        w.close('}');
    } else {
        w.value(nullptr);
    }
    if (!top.ok) {
        w.key("error");
        w.value(Json{{"offset", top.errorOffset}, {"message", top.error}});
    }
    w.close('}');
    put("\n");
    return top;
}
#endif

// ---- CSV --------------------------------------------------------------------

struct NamePart {
    bool separated = false;
    std::string_view raw;
};

// A cell that a spreadsheet would run as a formula begins with one of these
// (tab and carriage return too: some split a cell there and read on). A cell
// that is a plain decimal number, a negative measured value such as "-0.5",
// runs nothing and stays as it is.
bool startsFormula(char c)
{
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

bool isPlainNumber(std::string_view text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    const auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - from;
    };
    size_t count = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        count += digits();
    }
    if (count == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            ++at;
        if (digits() == 0)
            return false;
    }
    return at == text.size();
}

// Whether a cell of this text is given a leading apostrophe, which makes a
// spreadsheet show it as text instead of running it.
bool needsNeutralising(std::string_view text)
{
    return !text.empty() && startsFormula(text.front()) && !isPlainNumber(text);
}

// One CSV record, written a field at a time. RFC 4180: a field with a comma, a
// quote or a line break is quoted, its quotes doubled. Converted names hold no
// line break (control bytes are shown as \xNN), so a comma or a quote in the
// raw bytes is what asks for quotes. Unless `raw`, a cell that a spreadsheet
// would run as a formula begins with an apostrophe.
class CsvRow {
public:
    explicit CsvRow(bool raw) : raw_(raw) {}

    void field(const std::string& text)
    {
        begin(text.find_first_of(",\"\r\n") != std::string::npos, !raw_ && needsNeutralising(text));
        write(text);
        end();
    }
    // Names from the buffer, each converted, with " / " before those that ask for it.
    void names(const std::vector<NamePart>& parts)
    {
        bool quote = false;
        for (const NamePart& p : parts)
            quote = quote || p.raw.find_first_of(",\"") != std::string_view::npos;
        begin(quote, !raw_ && needsNeutralising(leading(parts)));
        for (const NamePart& p : parts) {
            if (p.separated)
                put(" / ");
            convert(p.raw, true, false, [this](const std::string& text) { write(text); });
        }
        end();
    }
    void endRecord()
    {
        put("\r\n");
        first_ = true;
    }

private:
    // Enough of the cell's text to tell a formula from a number: names
    // convert byte for byte where it matters (ASCII), and a longer cell is no
    // plain number anyway.
    static std::string leading(const std::vector<NamePart>& parts)
    {
        constexpr size_t kEnough = 64;
        std::string text;
        for (const NamePart& p : parts) {
            if (p.separated)
                text += " / ";
            for (size_t i = 0; i < p.raw.size() && text.size() <= kEnough; ++i)
                if (static_cast<uint8_t>(p.raw[i]) != xb::kTemplateMarker)
                    text.push_back(p.raw[i]);
            if (text.size() > kEnough)
                break;
        }
        // A control byte is shown as \xNN: it starts no formula.
        if (!text.empty() && (static_cast<uint8_t>(text[0]) < 0x20 || text[0] == 0x7F))
            text[0] = '\\';
        return text;
    }
    void begin(bool quote, bool neutralise)
    {
        if (!first_)
            put(",");
        first_ = false;
        quote_ = quote;
        if (quote)
            put("\"");
        if (neutralise)
            put("'");
    }
    void end() const
    {
        if (quote_)
            put("\"");
    }
    void write(const std::string& text) const
    {
        if (!quote_) {
            put(text);
            return;
        }
        size_t from = 0;
        for (size_t q = text.find('"'); q != std::string::npos; q = text.find('"', from)) {
            put(std::string_view(text).substr(from, q + 1 - from));
            put("\"");
            from = q + 1;
        }
        put(std::string_view(text).substr(from));
    }

    bool raw_;
    bool first_ = true;
    bool quote_ = false;
};

// Where an equipment stands: its customer and the places above it, as the
// place column joins them.
struct CsvPath {
    std::vector<NamePart> customer;
    std::vector<NamePart> places;
    bool placesEmpty = true;  // the joined places give no text
    bool raw = false;         // cells as they are, formulas too
};

// "pass" when the measured value lies within its limits, "fail" when not,
// nothing without a value or without limits.
std::string verdict(const BufferItem& m)
{
    if (isMissing(m.measured) || (isMissing(m.low) && isMissing(m.high)))
        return std::string();
    const bool within = (isMissing(m.low) || m.measured >= m.low) && (isMissing(m.high) || m.measured <= m.high);
    return within ? "pass" : "fail";
}

bool convertsEmpty(std::string_view raw)
{
    for (const char c : raw)
        if (static_cast<uint8_t>(c) != xb::kTemplateMarker)
            return false;
    return true;
}

// One record per measurement of every piece of equipment under the block.
void csvNode(BufferCursor& parent, const BufferItem& block, CsvPath& path)
{
    const Summary s = summarize(parent, block);
    const std::string_view name = s.hasName ? s.name : std::string_view();
    BufferCursor c(parent, block);
    BufferItem it;
    if (block.block != BlockKind::Equipment) {
        const bool wasEmpty = path.placesEmpty;
        if (block.block == BlockKind::Customer) {
            path.customer = {{false, name}};
        } else {
            path.places.push_back({!path.placesEmpty, name});
            path.placesEmpty = path.placesEmpty && convertsEmpty(name);
        }
        while (c.next(it))
            if (it.kind == Item::Block)
                csvNode(c, it, path);
        if (block.block == BlockKind::Place) {
            path.places.pop_back();
            path.placesEmpty = wasEmpty;
        }
        finish(parent, c);
        return;
    }
    const std::string stamp = s.hasTimestamp ? stampText(s.timestamp) : std::string();
    const std::string status = s.hasStatus ? statusText(s.status) : std::string();
    const std::string pr = s.hasPR ? std::to_string(s.prState) : std::string();
    const std::string zk = s.hasZK ? std::to_string(s.zkState) : std::string();
    // An equipment without measurements still has its row, with the
    // measurement's cells empty.
    bool any = false;
    auto record = [&](const BufferItem* m) {
        CsvRow row(path.raw);
        row.names(path.customer);
        row.names(path.places);
        row.names({{false, name}});
        row.field(stamp);
        row.field(m != nullptr ? std::to_string(m->code) : std::string());
        row.field(m == nullptr || isMissing(m->measured) ? std::string() : number(m->measured));
        row.field(m != nullptr ? fromInstrument(std::string(m->unit)) : std::string());
        row.field(m == nullptr || isMissing(m->low) ? std::string() : number(m->low));
        row.field(m == nullptr || isMissing(m->high) ? std::string() : number(m->high));
        row.field(status);
        row.field(pr);
        row.field(zk);
        row.field(m != nullptr ? verdict(*m) : std::string());
        row.endRecord();
    };
    while (c.next(it)) {
        if (it.kind != Item::Entry || it.check)
            continue;
        record(&it);
        any = true;
    }
    if (!any)
        record(nullptr);
    finish(parent, c);
}

TopSummary printCsv(const std::vector<unsigned char>& bytes, bool raw)
{
    CsvRow head(raw);
    for (const char* title : {"customer", "place", "equipment", "timestamp", "code", "value", "unit", "low", "high",
                              "status", "pr", "zk", "result"})
        head.field(title);
    head.endRecord();
    CsvPath path;
    path.raw = raw;
    eachMember(bytes, BlockKind::CustomerSection,
               [&path](BufferCursor& section, const BufferItem& customer) { csvNode(section, customer, path); });
    return summarizeTop(bytes);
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
    bool rawCsv = false;
};

int showCommand(const ShowOptions& o)
{
    requireName(o.file, "FILE");
    if (o.json && o.csv)
        throw UsageError("--json and --csv exclude each other");
    if (o.rawCsv && !o.csv)
        throw UsageError("--raw-csv goes with --csv");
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
    const TopSummary top = o.csv ? printCsv(bytes, o.rawCsv) : o.json ? printJson(bytes) : printTree(bytes);
#else
    const TopSummary top = o.csv ? printCsv(bytes, o.rawCsv) : printTree(bytes);
#endif
    std::fflush(stdout);
    if (!top.ok) {
        printError((o.file == "-" ? std::string("standard input") : o.file) + ": malformed at offset " +
                   std::to_string(top.errorOffset) + ": " + top.error);
        return kExitFailed;
    }
    return kExitOk;
}
Runner addShow(CLI::App& app, const Globals&)
{
    auto o = std::make_shared<ShowOptions>();
    CLI::App* sub = app.add_subcommand("show", "Print an export or import buffer as a tree, JSON or CSV");
    sub->add_option("FILE", o->file, "The buffer; - for standard input")->type_name("")->required();
    sub->add_flag("--json", o->json, "JSON instead of the tree");
    sub->add_flag("--csv", o->csv,
                  "CSV instead of the tree: one row per measurement, one for an equipment without (customer, "
                  "place path, equipment, timestamp, code, value, unit, low and high limit, status, PR and ZK "
                  "check states, pass or fail)");
    sub->add_flag("--raw-csv", o->rawCsv,
                  "With --csv: cells as they are, also those that a spreadsheet would run as a formula");
    describe(*sub,
             "Prints an export or import buffer as an indented tree, as JSON, or as CSV for a spreadsheet "
                     "(RFC 4180, UTF-8, a header row, then one row per measurement; nested places are joined "
                     "with \" / \"). Names are converted from the instrument's code page to UTF-8. A CSV cell "
                     "that begins with =, +, -, @, a tab or a carriage return, and is not a plain number such "
                     "as -0.5, gets a leading apostrophe, so that a spreadsheet shows it as text instead of "
                     "running it as a formula (--raw-csv: not). JSON gives timestamps as ISO 8601 "
                     "(2024-03-15T09:42:10; null when the fields are no calendar time) beside the raw value. A "
                     "buffer that stops fitting the layout is shown up to that point, and the point is reported "
                     "(exit 1).",
             "  tessavo show kavlo.bin\n  tessavo download -o - | tessavo show --json -\n"
             "  tessavo show kavlo.bin --csv > kavlo.csv");
    return [o] { return showCommand(*o); };
}

const Registrar showRegistrar({"show", 60, addShow});

}  // namespace
}  // namespace tessavo::tool

// The encoder's driver: the record counter, the sequence records and the
// conversion of the record map into pages.
#include "codec/encoder.h"

#include "codec/encoder_charset.h"
#include "codec/import_buffer.h"
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

using namespace tessavo;
using image::kNoLink;

namespace {

// Problems kept for warnings(); a pathological buffer could otherwise produce
// one per byte.
constexpr size_t kMaxWarnings = 1000;

}  // namespace

namespace tessavo::codec {

MeasurementAccumulator& defaultMeasurementAccumulator()
{
    // The exports' instance's, zero at load; it outlives every encoder.
    static MeasurementAccumulator accumulator;
    return accumulator;
}

void resetMeasurementAccumulator()
{
    defaultMeasurementAccumulator().reset();
}

int pendingMeasurementPositions()
{
    return defaultMeasurementAccumulator().pending();
}

}  // namespace tessavo::codec

Field16::Field16()
{
    std::memset(payload, 0xFF, sizeof payload);
}

uint32_t ConvUnion::value() const
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

encode_v16::encode_v16(bool logEnabled_, const unsigned char* data, int length, std::string logDir_)
    : importBytes(data), importLength(data != nullptr && length > 0 ? length : 0), logEnabled(logEnabled_),
      logDir(std::move(logDir_))
{
}

encode_v16::~encode_v16() = default;

unsigned char encode_v16::czech2kavlo(unsigned char c)
{
    return tessavo::encoder::kCzechToKavlo[c];
}

void encode_v16::encodeData(PageStore* pages)
{
    if (pages != nullptr)
        encodeData(*pages);
}

void encode_v16::encodeData(PageStore& pages)
{
    std::lock_guard<std::mutex> guard(accumulator_->lock);
    const Accumulator before = accumulator_->bytes;
    Accumulator trial = accumulator_->bytes;
    tbyte_ = shareAccumulator_ ? &accumulator_->bytes : &trial;
    warnings_.clear();
    warningsMade_ = 0;
    suppressedWarnings_ = 0;
    pendingPositions_ = 0;
    repairs_ = 0;
    try {
        pages.clear();
        records.clear();
        // A block takes at least two bytes of the buffer (its opening and
        // closing markers) and an image no number above kMaxPage: room for
        // that at once, so the table does not double its way there. A buffer
        // that needs more (sequence records) still grows it.
        if (!dryRun_)
            records.reserve(std::min(static_cast<size_t>(image::kMaxPage) + 1,
                                     static_cast<size_t>(std::max(importLength, 0)) / 2 + 4));
        blocks_.clear();
        Field16 technician;
        sequences.clear();
        templates.clear();
        if ((*tbyte_)[0] != 0)
            warn("a measurement entry left unfinished by an earlier encode (%d positions) continues in this one",
                 (*tbyte_)[0]);

        int counter = 1;  // the technician is record 0
        readPos = import::findByte(importBytes, 0, importLength, import::kCustomerSection);
        if (readPos >= importLength) {
            // Without customers nothing is written; the search still logs the technician.
            decodeTechMeasDev(technician, 1);
            warn("no customer section (byte 0x01): the image is empty");
        } else {
            readCustomers(counter);
            // The technician section follows the byte that closed the customer
            // section; searching from there keeps an 0xF1 0x07 pair among the
            // binary bytes of an equipment from being taken for it.
            if (readPos < importLength && importBytes[readPos] == import::kCustomerSectionEnd) {
                decodeTechMeasDev(technician, readPos);
            } else {
                ++repairs_;
                warn("the customer section has no closing 0xF1: it ends with the buffer, and no technician is read");
            }
            if (technician.type != image::kTechnician)
                warn("no technician block: record 0 is written without a technician (type 0xFF)");
            insertRecord(0, technician);
            appendSequences(counter);
            if (!dryRun_)
                writePages(pages);
        }
        if ((*tbyte_)[0] != 0)
            warn("the buffer ends inside a measurement entry (%d positions): it continues in the next encode",
                 (*tbyte_)[0]);
        pendingPositions_ = (*tbyte_)[0];
    } catch (...) {
        pages.clear();
        records.clear();
        blocks_.clear();
        accumulator_->bytes = before;
        tbyte_ = nullptr;
        throw;
    }
    tbyte_ = nullptr;
    if (suppressedWarnings_ > 0) {
        std::string last = "... and " + std::to_string(suppressedWarnings_) + " more problems of the same buffer";
        if (warningSink_)
            warningSink_(last);
        else
            warnings_.push_back(std::move(last));
    }
}

void encode_v16::insertRecord(int number, const Field16& field)
{
    if (number < 0 || number > image::kMaxPage) {
        char why[200];
        std::snprintf(why, sizeof why,
                      "the import buffer needs record number %d, but an image holds records 0 to %d only", number,
                      image::kMaxPage);
        giveUp(why);
    }
    if (!dryRun_)
        records.insert(number, field);  // a number already present keeps its record
}

void encode_v16::giveUp(const std::string& why)
{
    records.release();
    std::vector<Block>().swap(blocks_);
    sequences.clear();
    templates.clear();
    throw std::runtime_error(why);
}

void encode_v16::appendSequences(int& counter)
{
    if (templates.empty() && sequences.empty())
        return;
    // The sequence chain starts a block of its own.
    counter = counter / 4 * 4 + 4;
    int previous = kNoLink;
    auto append = [&](const Postup& postup) {
        Field16 field;
        field.type = image::kSequence;
        field.prev = previous;
        field.payload[0] = postup.number;
        const uint32_t set = postup.measurementSet;
        for (int i = 0; i < 4; ++i)
            field.payload[1 + i] = static_cast<uint8_t>(set >> (8 * i));
        const size_t length = postup.name.size() < 18 ? postup.name.size() : 18;
        std::memcpy(field.payload + 5, postup.name.data(), length);
        field.payload[5 + length] = 0;
        insertRecord(counter, field);
        if (previous != kNoLink) {
            if (Field16* before = records.find(previous))
                before->next = counter;
        }
        previous = counter;
        ++counter;
    };
    for (const auto& entry : templates)
        append(entry.second);
    for (const auto& entry : sequences)
        append(entry.second);
}

void encode_v16::writePages(PageStore& pages) const
{
    records.forEach([&](int number, const Field16& field) {
        if (logEnabled) {
            int from = 0;
            if (field.type == image::kSequence)
                from = 5;
            else if (field.type == image::kEquipment)
                from = 6;
            else if (field.type == image::kTechnician)
                from = 1;
            std::string text;
            for (int i = from; i < 24 && field.payload[i] != 0; ++i)
                text.push_back(static_cast<char>(field.payload[i]));
            logf("Field nr: %i  typ: %i  data: '%s'   NEXT: %i PREV: %i PARNT: %i CHILD: %i", number, field.type,
                 text.c_str(), field.next, field.prev, field.parent, field.child);
        }
        unsigned char bytes[image::kPageSize];
        std::memset(bytes, 0xFF, sizeof bytes);
        const bool holdsEquipment = field.type == image::kPlaceWithEquipment;
        bytes[0] = holdsEquipment ? static_cast<uint8_t>(image::kPlace) : field.type;
        Souradnice links;
        links.next = field.next;
        links.prev = field.prev;
        links.parent = field.parent;
        links.child = field.child;
        links.flags = holdsEquipment ? 1 : 0;
        image::packLinks(links, bytes + 1);
        std::memcpy(bytes + 8, field.payload, sizeof field.payload);
        // In ascending order into a store that encodeData emptied.
        pages.emplace_hint(pages.end(), number, field_t(bytes, image::kPageSize));
    });
}

void encode_v16::warn(const char* format, ...)
{
    if (!keepWarnings_)
        return;
    if (warningsMade_ >= kMaxWarnings) {
        ++suppressedWarnings_;
        return;
    }
    va_list args;
    va_start(args, format);
    keepWarning(format, args);
    va_end(args);
}

// Apart from warn(), so that a warning nobody keeps costs no line buffer:
// a malformed buffer gives many of them.
void encode_v16::keepWarning(const char* format, va_list args)
{
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    // Names come from the buffer; a control byte in one must not break the line.
    for (char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20)
            *c = '?';
    ++warningsMade_;
    if (warningSink_)
        warningSink_(std::string(text));
    else
        warnings_.emplace_back(text);
}

void encode_v16::log(const char* text) const
{
    logMessage(logEnabled, logDir, text);
}

void encode_v16::logf(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    tessavo::logFormatV(logEnabled, logDir, format, args);
    va_end(args);
}

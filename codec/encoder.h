// The encoder: turns an import buffer into the database image that an
// old-mode upload writes page by page.
//
// Records are numbered in buffer order (technician 0, then the customers with
// everything inside them depth first, then the sequence records), linked as
// they are read, kept in a table by number and written out as 32-byte pages
// at the end.
//
// Threads: one encoder serves one upload on the caller's thread. The
// measurement-entry accumulator (codec/measurement_accumulator.h) is the
// instance's the encoder is given, or the default one (an unfinished entry
// carries over into that accumulator's next encode); encodeData holds its
// lock for the whole run, so encodes on one accumulator take turns.
#pragma once

#include "codec/image.h"
#include "codec/measurement_accumulator.h"
#include "codec/page_store.h"
#include "codec/postup.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One record before paging: its links, its type and bytes 8 to 31. A link
// holds a record number (0 to 8190, or kNoLink): 16 bits keep it, and the
// table of a full image (8191 records) is 80 kB smaller than with 32. A page
// takes a link's low 13 bits either way.
struct Field16 {
    int16_t next = tessavo::image::kNoLink;
    int16_t prev = tessavo::image::kNoLink;
    int16_t parent = tessavo::image::kNoLink;
    int16_t child = tessavo::image::kNoLink;
    // Record 0 keeps 0xFF, an unused type, when the buffer has no technician
    // block, so that no reader takes it for a technician.
    uint8_t type = 0xFF;
    uint8_t payload[24];

    Field16();
};
static_assert(tessavo::image::kMaxPage <= INT16_MAX && tessavo::image::kNoLink <= INT16_MAX);

// The records of an image by number (0 to 8190), in number order: a table as
// long as the highest number used, so that storing and finding one costs no
// search and no allocation of its own.
class RecordTable {
public:
    void clear()
    {
        fields_.clear();
        present_.clear();
        count_ = 0;
    }
    // Empties the table and gives its storage back (clear() keeps it).
    void release()
    {
        std::vector<Field16>().swap(fields_);
        std::vector<uint8_t>().swap(present_);
        count_ = 0;
    }
    // Makes room for the numbers below `count` at once, so that the table does
    // not grow by doubling (each step holding the old table and the new).
    void reserve(size_t count)
    {
        fields_.reserve(count);
        present_.reserve(count);
    }
    // Stores `field` under `number` (0 or more) unless one is there already.
    void insert(int number, const Field16& field)
    {
        const size_t at = static_cast<size_t>(number);
        if (at >= fields_.size()) {
            fields_.resize(at + 1);
            present_.resize(at + 1, 0);
        }
        if (present_[at] != 0)
            return;
        fields_[at] = field;
        present_[at] = 1;
        ++count_;
    }
    // The record under `number`, or null.
    Field16* find(int number)
    {
        const size_t at = static_cast<size_t>(number);
        return number >= 0 && at < fields_.size() && present_[at] != 0 ? &fields_[at] : nullptr;
    }
    // Removes the records above `after` up to `upTo`; returns how many there were.
    int eraseAbove(int after, int upTo)
    {
        int erased = 0;
        const size_t end = std::min(fields_.size(), static_cast<size_t>(std::max(upTo, -1) + 1));
        for (size_t at = static_cast<size_t>(std::max(after, -1) + 1); at < end; ++at) {
            if (present_[at] != 0) {
                present_[at] = 0;
                ++erased;
            }
        }
        count_ -= erased;
        return erased;
    }
    size_t size() const { return count_; }
    // Calls visit(number, field) for every record in number order.
    template <typename Visit>
    void forEach(Visit visit) const
    {
        for (size_t at = 0; at < fields_.size(); ++at)
            if (present_[at] != 0)
                visit(static_cast<int>(at), fields_[at]);
    }

private:
    std::vector<Field16> fields_;
    std::vector<uint8_t> present_;
    size_t count_ = 0;
};

// The four timestamp bytes of an equipment, readable as one 32-bit value.
struct ConvUnion {
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t value() const;
};

namespace tessavo::codec {

// Empties the default accumulator as a fresh library load has it (tests,
// fuzzing); an instance's is emptied with its reset().
void resetMeasurementAccumulator();
// Positions an unfinished entry holds in the default accumulator (0 when none).
int pendingMeasurementPositions();

}  // namespace tessavo::codec

class encode_v16 {
public:
    // Reads the `length` bytes at `data` where they are: they must stay as
    // they are while the encoder lives (a full buffer is not held twice).
    encode_v16(bool logEnabled, const unsigned char* data, int length, std::string logDir);
    ~encode_v16();
    encode_v16(const encode_v16&) = delete;
    encode_v16& operator=(const encode_v16&) = delete;

    // Empties `pages` and fills it with the image of the import buffer.
    // Throws std::runtime_error when the buffer cannot be represented (it needs
    // record numbers above 8190, or nests blocks deeper than any image can);
    // the store is then left empty, as it is after an allocation failure.
    void encodeData(PageStore& pages);
    void encodeData(PageStore* pages);

    // The problems the last encodeData met in the buffer and what it did about
    // them, one line each; the image holds what the lines describe.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The same lines handed over, which leaves warnings() empty: a caller
    // that keeps them holds them once.
    std::vector<std::string> takeWarnings() { return std::move(warnings_); }
    // Off for a caller that never reads them: encodeData then formats no
    // warning, and warnings() stays empty. On by default.
    void keepWarnings(bool keep) { keepWarnings_ = keep; }
    // Where the warnings go as encodeData makes them, instead of being kept
    // (warnings() stays empty): the same lines in the same order, the last
    // one ("... and N more problems") once the encode is done. A caller that
    // prints them holds none. An encode that gives up has sent the lines
    // made before it did.
    void sendWarnings(std::function<void(const std::string&)> sink) { warningSink_ = std::move(sink); }
    // On for a caller that only asks whether the buffer can be encoded:
    // encodeData then stores no record and writes no page (the store stays
    // empty), and gives up exactly where the whole encode would, with the
    // same reason, since what it stores decides nothing of the numbering or
    // the nesting. Off by default.
    void dryRun(bool dry) { dryRun_ = dry; }
    // The accumulator encodeData continues and leaves an unfinished entry
    // in: the instance's whose upload this is. The default one otherwise.
    // It must outlive the encoder.
    void useAccumulator(tessavo::codec::MeasurementAccumulator& accumulator) { accumulator_ = &accumulator; }
    // Off for a trial run (the import check): encodeData then works on a copy
    // of the accumulator and leaves it as it was, so a check changes nothing
    // the next upload's encode starts from.
    void shareAccumulator(bool share) { shareAccumulator_ = share; }
    // Positions of an unfinished entry the last encodeData left in the
    // accumulator it worked on (0 when none).
    int pendingPositions() const { return pendingPositions_; }
    // Repairs the last encodeData made to the buffer that change what the
    // image holds: a block closed at the end of the buffer, a section
    // without its closer, an unfinished entry dropped. Counted with the
    // warnings kept or not.
    int repairs() const { return repairs_; }

    // Application (Windows-1250) byte to instrument byte.
    static unsigned char czech2kavlo(unsigned char c);

private:
    // A customer or place block open at readPos.
    struct Block {
        bool isCustomer = false;
        bool leftOut = false;     // inside a template: gets no record whatever its name says
        bool isTemplate = false;  // its own name carried the template marker
        bool tagExpected = true;
        uint8_t tag = 0;
        int number = tessavo::image::kNoLink;
        int previousChild = tessavo::image::kNoLink;
        int opened = 0;  // offset of its opening marker
        std::string name;
        Field16 field;
    };

    // Technician (encoder_technician.cpp).
    void decodeTechMeasDev(Field16& technician, int searchFrom);

    // Customers and places (encoder_customers.cpp).
    void readCustomers(int& counter);
    bool decodeCustomer(int& counter, int& previousCustomer);
    void openPlace(int& counter);
    bool closeBlock(int& counter, int& previousCustomer, bool reachedEnd);
    void readEquipmentIn(int& counter);

    // Equipment (encoder_equipment.cpp).
    using Accumulator = tessavo::codec::MeasurementAccumulator::Bytes;
    // What the field values of one equipment block set.
    struct EquipmentValues {
        std::string name;
        bool isTemplate = false;
        Postup postup;
        ConvUnion timestamp;
        // limRp, limRpe10a, limDu10a, limRisol, limIL, limIT
        float limits[6] = {tessavo::image::kMissing, tessavo::image::kMissing, tessavo::image::kMissing,
                           tessavo::image::kMissing, tessavo::image::kMissing, tessavo::image::kMissing};
    };
    bool decodeEquipment(int& counter, int number, int parent, int& previousSibling, bool leftOut);
    void makeLimitField(int equipment, int number, const float (&limits)[6]);
    // Reads the value of field `tag` from the byte after readPos on, which
    // `t` may already have begun: true when it ended (readPos on its last
    // byte), false when the buffer ended first (readPos on the last byte).
    bool readEquipmentValue(uint8_t tag, EquipmentValues& values, Accumulator& t);
    bool readMeasurement(EquipmentValues& values, Accumulator& t);
    // A complete entry in `t`: its limit and measurement bit; empties `t`.
    void finishEntry(EquipmentValues& values, Accumulator& t);

    // Driver (encoder.cpp).
    void insertRecord(int number, const Field16& field);
    // Gives up on the buffer: lets the record table and the open blocks go,
    // then throws std::runtime_error(why). The table of a buffer that needs
    // every record number is 280 kB, and throwing (finding the handlers,
    // unwinding) brings code of its own into memory: not both at once.
    [[noreturn]] void giveUp(const std::string& why);
    void appendSequences(int& counter);
    void writePages(PageStore& pages) const;
    void warn(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // The line of a kept warning; warn() calls it only for a warning kept.
    void keepWarning(const char* format, va_list args);
    void log(const char* text) const;
    void logf(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    const unsigned char* importBytes;  // the caller's, not copied
    int importLength = 0;
    int readPos = 0;
    RecordTable records;
    std::map<int, Postup> sequences;  // automatic sequences by measurement set
    std::map<int, Postup> templates;  // template sequences by measurement set
    bool logEnabled = false;
    std::string logDir;

    std::vector<Block> blocks_;  // the customer and places open at readPos
    tessavo::codec::MeasurementAccumulator* accumulator_ = &tessavo::codec::defaultMeasurementAccumulator();
    Accumulator* tbyte_ = nullptr;  // the bytes worked on; set while encodeData runs
    std::vector<std::string> warnings_;
    std::function<void(const std::string&)> warningSink_;
    size_t warningsMade_ = 0;  // kept or sent, up to kMaxWarnings
    int suppressedWarnings_ = 0;
    bool keepWarnings_ = true;
    bool shareAccumulator_ = true;
    bool dryRun_ = false;
    int pendingPositions_ = 0;
    int repairs_ = 0;
};

// What an upload of an import buffer leaves on the instrument, judged before
// anything is sent: one check for the tool, the bindings and every other door
// of the library (tsv_check_import in tessavo/session.h).
//
// Old generation: the library's encoder turns the buffer into a database
// image, so the check runs that encoder, exactly as an upload start does, and
// decodes its image again. The image is judged, not the buffer's layout: a
// stray byte the encoder skips costs nothing. Lost are customers, places and
// equipment of the buffer the image does not hold (templates are no records
// and never count), a check entry in a non-zero state (the encoder reads the
// bytes after it into the entry, so what follows is swallowed) and an entry
// the buffer leaves unfinished (it would carry over into the next encode).
//
// New generation: the instrument stores the bytes as they come, no encoder
// runs: they must read as a database (a customer section whose blocks all
// close) that holds a customer.
//
// Both read the buffer a block at a time (codec/buffer_stream.h), and the old
// generation's image read back alike, holding of it only the records under
// the parent being matched: a buffer of one customer with every equipment, or
// of one equipment with every entry, costs little more than the buffer, the
// encoder and the image.
#pragma once

#include "codec/buffer_reader.h"
#include "codec/measurement_accumulator.h"
#include "codec/page_store.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tessavo::codec {

struct RecordCounts {
    long customers = 0, places = 0, equipment = 0;
    long total() const { return customers + places + equipment; }
};

struct ImportCheck {
    enum class Verdict {
        Clean,        // the instrument keeps what the buffer holds
        Lossy,        // old: records or entries of the buffer are lost, or the encoder repaired it
        Empties,      // the instrument's database would be left empty (old: record 0 alone)
        Nothing,      // old: the encoder writes no record at all (no customer section)
        Unreadable,   // new: the bytes do not read as a database
        Unencodable,  // old: the encoder gives up; no upload can start
    };
    Verdict verdict = Verdict::Clean;
    RecordCounts held;     // records the buffer holds (as far as its layout reads)
    RecordCounts lost;     // old: of those, not in the image
    long swallowingChecks = 0;  // old: check entries in a non-zero state
    bool unfinishedEntry = false;  // old: the buffer ends inside a measurement entry
    long repairs = 0;  // old: blocks the encoder closed at the end of the buffer, entries it dropped
    long changedNames = 0;  // old: names the image keeps cut or with other letters (no refusal)
    // The first few records lost, as "customer 'NAME'" (names as the buffer
    // has them, Windows-1250).
    std::vector<std::string> lostNames;
    // One line each: the encoder's warnings, then the check's own findings
    // (those alone when the encoder's went to checkOldImport's onWarning).
    std::vector<std::string> warnings;
    // Why the verdict is what it is, to follow the buffer's name ("FILE holds
    // no customer: ..."); empty when clean.
    std::string reason;
    // Old: the image the encoder makes (what an upload writes).
    PageStore pages;

    // An upload door refuses unless forced (an unencodable buffer never starts).
    bool refused() const { return verdict != Verdict::Clean; }
    bool forcible() const { return verdict != Verdict::Unencodable; }
};

// Old generation. `logEnabled` and `logDir` go to the encoder as an upload's
// would. The encode starts from a copy of `accumulator`, the one of the
// instance that will upload (an entry its last upload left unfinished
// continues in the check as in the upload), and leaves it as it was.
//
// `onWarning`, when given, gets the encoder's warnings as the encoder makes
// them, instead of `warnings`, which then holds the check's own findings
// only: a caller that prints them line by line prints the same lines in the
// same order, without holding up to a thousand of them at once. None is sent
// for a buffer the encoder gives up on (whose check has no warnings): the
// encode runs once without warnings first to find that out, and again with
// them.
ImportCheck checkOldImport(const unsigned char* data, size_t size, bool logEnabled = false,
                           const std::string& logDir = std::string(),
                           const MeasurementAccumulator& accumulator = defaultMeasurementAccumulator(),
                           const std::function<void(const std::string&)>& onWarning = nullptr);

// New generation.
ImportCheck checkNewImport(const unsigned char* data, size_t size);

// "customer", "place" or "equipment".
const char* recordKindName(BufferNode::Kind kind);

// A record's name as a download gives it back after an upload: cut to what
// the record holds (20 characters of a customer or place, 17 of an
// equipment) and through the instrument's code page and back, up to the
// first character it cannot carry. Empty when nothing of it is kept.
std::string nameAsImageKeepsIt(BufferNode::Kind kind, const std::string& name);

}  // namespace tessavo::codec

// tsv_check_import: the import check at the C boundary. Nothing here throws.
#define TESSAVO_BUILDING_LIBRARY 1
#include "tessavo/session.h"

#include "codec/import_check.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// tsv_check_import hands the verdict over as a plain cast to int, so inserting or reordering an
// enumerator here or in the header has to stop the build rather than give callers a wrong verdict.
static_assert(static_cast<int>(tessavo::codec::ImportCheck::Verdict::Lossy) == TSV_IMPORT_LOSSY &&
                  static_cast<int>(tessavo::codec::ImportCheck::Verdict::Empties) == TSV_IMPORT_EMPTIES &&
                  static_cast<int>(tessavo::codec::ImportCheck::Verdict::Nothing) == TSV_IMPORT_NOTHING &&
                  static_cast<int>(tessavo::codec::ImportCheck::Verdict::Unreadable) == TSV_IMPORT_UNREADABLE &&
                  static_cast<int>(tessavo::codec::ImportCheck::Verdict::Unencodable) == TSV_IMPORT_UNENCODABLE,
              "the verdicts are numbered as the header numbers them");

// The first version of the struct: what every caller passes at least.
constexpr size_t kFirstSize = sizeof(tsv_import_check);

// Where long has 64 bits a count can exceed an int; 3,000,000,000 becomes 2,147,483,647 instead of
// wrapping to a negative number.
int clampCount(long n)
{
    return n > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<int>(n);
}

// The verdict's line and the warnings, as many whole lines as fit.
void fillText(const tessavo::codec::ImportCheck& check, char* text, size_t capacity)
{
    // The reason is worded to follow "the buffer ", so a new reason must read on from those words.
    std::string out = "the buffer " + (check.verdict == tessavo::codec::ImportCheck::Verdict::Clean
                                           ? std::string("keeps what it holds on the instrument")
                                           : check.reason) + "\n";
    // Warnings not yet written, the current one included, so the closing line counts the one that
    // did not fit.
    size_t left = check.warnings.size();
    for (const std::string& w : check.warnings) {
        const std::string more = "... and " + std::to_string(left) + " more lines\n";
        // Each warning must leave room for its newline, the "... and N more lines" line and the
        // final 0x00. With capacity 100, 40 characters written and three warnings of 20, the first
        // needs 40+20+1+21+1 = 83 and goes in; the second needs 61+20+1+21+1 = 104, so "... and 2
        // more lines" follows the first.
        if (out.size() + w.size() + 1 + more.size() + 1 > capacity) {
            // Once a warning has been written this room is there, since it was reserved; the test
            // fails when the verdict's line alone nearly fills the text.
            if (out.size() + more.size() + 1 <= capacity)
                out += more;
            break;
        }
        out += w + "\n";
        --left;
    }
    // Reached when the verdict's line is too long by itself: it is cut, newline included, to leave
    // the terminator its byte. The capacity must be at least 1.
    if (out.size() + 1 > capacity)
        out.resize(capacity - 1);
    std::memcpy(text, out.c_str(), out.size() + 1);
}

}  // namespace

extern "C" TESSAVO_EXPORT tsv_status tsv_check_import(int generation, const unsigned char* data, size_t size,
                                                      tsv_import_check* result)
{
    using tessavo::codec::ImportCheck;
    // The caller fills in result->size before the call. Null data passes with size 0, as an empty
    // buffer.
    if (result == nullptr || result->size < kFirstSize || (data == nullptr && size > 0) ||
        (generation != TSV_GENERATION_OLD && generation != TSV_GENERATION_NEW))
        return TSV_ERR_INVALID_ARGUMENT;
    try {
        const ImportCheck check = generation == TSV_GENERATION_OLD ? tessavo::codec::checkOldImport(data, size)
                                                                   : tessavo::codec::checkNewImport(data, size);
        // Filled apart from the caller's struct, so that an exception on the way leaves the result
        // untouched.
        tsv_import_check out;
        std::memset(&out, 0, sizeof out);
        // Without this the final copy would overwrite the caller's size with 0.
        out.size = result->size;
        out.verdict = static_cast<int>(check.verdict);
        out.refused = check.refused() ? 1 : 0;
        out.forcible = check.forcible() ? 1 : 0;
        // Also set when every customer held is lost, whatever the verdict: 3 held and 3 lost leave
        // 0.
        out.empty = check.verdict == ImportCheck::Verdict::Empties || check.verdict == ImportCheck::Verdict::Nothing ||
                            check.held.customers - check.lost.customers <= 0
                        ? 1
                        : 0;
        out.customers = clampCount(check.held.customers);
        out.places = clampCount(check.held.places);
        out.equipment = clampCount(check.held.equipment);
        out.lost_customers = clampCount(check.lost.customers);
        out.lost_places = clampCount(check.lost.places);
        out.lost_equipment = clampCount(check.lost.equipment);
        out.swallowing_checks = clampCount(check.swallowingChecks);
        out.unfinished_entry = check.unfinishedEntry ? 1 : 0;
        out.changed_names = clampCount(check.changedNames);
        out.warnings = clampCount(static_cast<long>(check.warnings.size()));
        fillText(check, out.text, sizeof out.text);
        // The part of the struct this library knows; a larger one's rest stays the caller's.
        std::memcpy(result, &out, sizeof out);
        return TSV_OK;
    } catch (const std::bad_alloc&) {
        return TSV_ERR_NO_MEMORY;
    } catch (...) {
        return TSV_ERR_NO_MEMORY;
    }
}

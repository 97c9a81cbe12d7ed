// The tool's memory of old-generation instruments.
//
// Both generations answer the old identification; only the new one answers
// the new identification, and the only sign of an old instrument is that the
// new one stays unanswered for its whole time-out. The tool identifies with
// the old link first and remembers each instrument (name, version and serial
// of the old answer) that then left the new one unanswered twice in a row, so
// that only the first session with an old instrument waits. One lost answer
// is not silence: a new instrument whose answer was lost once is asked again
// and found new.
//
// An entry can only cost speed: it is used only by sessions that read (an
// identification, a download), which serve an instrument remembered as old
// in the old mode, correctly, only more slowly if it is new after all. A
// session that writes to the instrument (an upload) identifies fully, since
// the old mode's encoder would apply to a new instrument. Entries expire after
// 30 days and are learned anew.
//
// The file is "old-instruments" in the user's cache folder ($XDG_CACHE_HOME or
// ~/.cache, on Windows %LOCALAPPDATA%, then tessavo/): at most a few kilobytes,
// and read defensively: whatever does not parse is ignored, as is a file that
// is too large. A change is made under a lock ("old-instruments.lock" beside
// it): the file is read anew, changed and replaced whole through a temporary
// file ("old-instruments.tmp") created afresh, never opened through a link, so
// tools running at once all keep what they learned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessavo::tool {

struct InstrumentKey {
    std::string name;
    std::string version;
    std::string serial;
    bool operator==(const InstrumentKey& other) const
    {
        return name == other.name && version == other.version && serial == other.serial;
    }
};

class OldInstruments {
public:
    // The file in the user's cache folder; empty when there is no such folder.
    static std::filesystem::path defaultFile();

    explicit OldInstruments(std::filesystem::path file);

    // True when `key` was remembered as old (and the entry has not expired).
    bool isOld(const InstrumentKey& key) const;
    // Remembers `key` as old, or forgets it; the file is written at once,
    // merged under the lock with what other runs wrote meanwhile. Failures
    // to write (no lock within a few seconds, a folder that takes no file)
    // are silent: they only cost the next session its wait.
    void remember(const InstrumentKey& key, bool old);

private:
    struct Entry {
        InstrumentKey key;
        int64_t seen = 0;  // seconds since the epoch
    };
    void load();
    bool save() const;

    std::filesystem::path file_;
    std::vector<Entry> entries_;
};

// Identifies the instrument: the old link first, then the new one unless
// `useEntries` and `cache` remembers the instrument as old. A silence is
// asked about once more before it counts, unless `cache` remembers the
// instrument as old (that entry came from two silences). What the new link's answer or
// twofold silence teaches goes into `cache` (if any), unless the user
// interrupted the wait. True when an identification was answered.
bool identifyRemembering(OldInstruments* cache, bool useEntries);

}  // namespace tessavo::tool

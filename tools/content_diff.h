// What an old-generation instrument holds after an upload, against what the
// user meant to send: the tree of the import buffer, as far as a database
// image can carry it, against the tree of the export buffer a download reads
// back.
//
// Customers, places and equipment are matched by kind and name under the same
// parent (names as the image keeps them: in the instrument's character set and
// cut to its field), same-named siblings in their order. A matched equipment
// differs when its timestamp does, its measurement set (an equipment the
// buffer gives a sequence, by its status and a check entry, must have one on
// the instrument; one it gives none must have none) or its limits. Measured
// values travel in no upload, and an export shows limits only beside measured
// values, so the limits are read from the image read back: its limit record
// against the limits of the buffer's entries, one value for each limit.
#pragma once

#include "codec/buffer_reader.h"
#include "codec/page_store.h"

#include <string>
#include <vector>

namespace tessavo::tool {

struct TreeCounts {
    long customers = 0, places = 0, equipment = 0;
};

// Customers, places and equipment that become records: templates and what
// stands inside them do not.
TreeCounts countRecords(const codec::BufferTree& tree);
// Adds those of one block and what stands inside it.
void countRecords(const codec::BufferNode& node, TreeCounts& counts);

struct ContentDiff {
    TreeCounts sent;     // what the buffer holds (templates left out)
    TreeCounts missing;  // of those, not on the instrument
    long different = 0;  // equipment found with other content
    long extra = 0;      // records on the instrument the buffer does not hold
    // The first few, as "customer 'NAME'" or "equipment 'NAME' (timestamp)"
    // (names in UTF-8). A missing record is named, not what stands inside it:
    // `missingListed` counts the records that could be named.
    std::vector<std::string> missingNames, differentNames, extraNames;
    long missingListed = 0;
    long missingTotal() const { return missing.customers + missing.places + missing.equipment; }
    bool agrees() const { return missingTotal() == 0 && different == 0 && extra == 0; }
};

// `heldImage`: the image the export `held` was decoded from.
ContentDiff compareContent(const codec::BufferTree& sent, const codec::BufferTree& held, const PageStore& heldImage);

// The counts as one line: "2 of the 3 customers, 25 of the 30 equipment are
// missing, 1 equipment differs".
std::string describeDiff(const ContentDiff& diff);

}  // namespace tessavo::tool

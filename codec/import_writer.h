// Writes an import buffer from a tree of the buffer reader: what `tessavo
// convert` makes of a download, so that it can go back up.
//
// It carries what an import can carry: customers, places and equipment by
// name and nesting, each equipment's timestamp, status, limits and the
// measurement set its entries name, and the technician. Left out is what no
// upload carries: measured values (entries are written with the missing
// value), check states (written as 0: a check in another state would
// swallow the bytes after it in the encoder), the instrument block, and the
// fields the encoder ignores. Two more things cannot travel: equipment that
// stands directly in a customer block (the encoder reads no equipment
// there) and, in names, the bytes that would end or open a block.
#pragma once

#include "codec/buffer_reader.h"

#include <string>
#include <vector>

namespace tessavo::codec {

struct ImportWriteReport {
    long measuredValues = 0;       // values left out
    long checkStates = 0;          // checks in a non-zero state written as 0
    long equipmentInCustomer = 0;  // equipment directly in a customer block, left out
    long namesChanged = 0;         // names that lost bytes an import cannot carry in them
    long sequencesKept = 0;        // equipment given the two check entries to keep its sequence

    // One line of what was left out ("measured values: 120, ..."), empty when nothing.
    std::string leftOut() const;
};

// The import buffer of `tree`'s customers and first technician.
std::vector<unsigned char> writeImport(const BufferTree& tree, ImportWriteReport* report = nullptr);

}  // namespace tessavo::codec

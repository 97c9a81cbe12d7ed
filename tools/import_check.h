// What the encoder makes of an import buffer, and what of the buffer it
// would lose: `tessavo encode` prints it, an old-mode upload refuses on it.
//
// The encoder's own warnings say where it repaired the buffer. Two losses it
// does not report are found here: a check entry in a non-zero state (the
// encoder's counting rule reads the bytes after it into the entry, so what
// follows is swallowed), and customers, places or equipment of the buffer
// that the image does not hold (the image is decoded again and counted).
#pragma once

#include "codec/page_store.h"

#include <string>
#include <vector>

namespace tessavo::tool {

struct ImportCheck {
    PageStore pages;                    // the image the encoder makes
    std::vector<std::string> warnings;  // one line each: the encoder's, then ours
    std::string failure;                // the encoder gave up (the image is empty)
    bool nothing = false;               // the image holds no record
    bool losing = false;                // records or entries of the buffer are lost
    bool readsAsImport = false;         // the buffer fits the import layout to its end
    bool customerSection = false;       // the buffer has a customer section, closed
};

ImportCheck checkImport(const std::vector<unsigned char>& buffer, bool logEnabled, const std::string& logDir);

// A new-generation instrument stores the bytes as they come, no encoder runs:
// what is uploaded there must read as a database (a customer section whose
// blocks all close) that holds a customer. Empty when it does; otherwise why
// not, as "FILE ...".
std::string databaseRefusal(const std::vector<unsigned char>& buffer, const std::string& file);

}  // namespace tessavo::tool

// The encoder step of an old-link upload, on the application's thread, before
// the upload thread is released.
#include "codec/encoder.h"
#include "transfer/common.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace tessavo::transfer {

bool encodeImport(FTDI& f)
{
    f.log("start encode data to v 1.x ... ");
    // The encoder's lines go where the instance's go.
    const tessavo::ScopedLogSink sink(f.logSink.load());
    try {
        // The caller holds dataLock: the length is read against the buffer
        // it describes, and never reaches past what that buffer holds.
        const int length = f.dataBuffer ? std::clamp(f.dataLength.load(), 0, f.dataCapacity.load()) : 0;
        auto encoder = std::make_unique<encode_v16>(f.logEnabled.load(), f.dataBuffer.get(), length, f.logDirectory());
        // An upload start reads no warning: a malformed buffer would have up
        // to a thousand lines formatted for nobody.
        encoder->keepWarnings(false);
        // An entry an earlier upload of this instance left unfinished
        // continues here, and one this buffer leaves stays with this
        // instance: no other instrument's upload sees it.
        encoder->useAccumulator(f.measurementAccumulator);
        encoder->encodeData(&f.pages);
        f.logf("pages in MemBuff: %i", static_cast<int>(f.pages.size()));
        f.setLastError("Decode finished...");
    } catch (const std::exception& e) {
        f.logf("Exception catched: %s", e.what());
        return false;
    } catch (...) {
        f.log("Exception catched.");
        return false;
    }
    return true;
}

}  // namespace tessavo::transfer

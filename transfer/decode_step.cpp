// After an old-mode download: the page store becomes the export buffer, which
// replaces the instance's data buffer.
#include "codec/decoder.h"
#include "core/ftdi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

bool FTDI::decodeFieldsData()
{
    // The download thread calls this; nothing may escape it, so a failed
    // allocation ends as a failed decode with an empty buffer.
    std::unique_ptr<decode_v16> decoder;
    // The decoder's lines go where the instance's go.
    const tessavo::ScopedLogSink sink(logSink.load());
    try {
        decoder = std::make_unique<decode_v16>(logEnabled.load(), &pages, logDirectory());
    } catch (const std::bad_alloc&) {
        log("decodeFieldsData: out of memory.");
    }
    bool result = false;
    if (decoder) {
        log("decodeFieldsData start...");
        decoder->setDevice(textOf(linkName), textOf(linkSerial));
        result = decoder->decode_data();
    }

    // No data frame may land in the buffer while it is replaced, and no copy
    // sees it half replaced; the length goes from the download's straight
    // to the export's (readers never see an intermediate value).
    std::lock_guard<std::mutex> lock(dataLock);
    dataIsDownload.store(false);
    dataCapacity.store(0);
    dataBuffer.reset();
    const int length = decoder ? decoder->length() : 0;
    try {
        // The decoder's area becomes the buffer as it is: a copy would hold
        // the export twice for a moment.
        std::unique_ptr<unsigned char[]> area = decoder ? decoder->releaseData() : nullptr;
        if (area) {
            dataBuffer = std::move(area);
        } else {
            dataBuffer = std::make_unique<unsigned char[]>(static_cast<size_t>(length) + 1);
            if (length > 0)
                std::memcpy(dataBuffer.get(), decoder->data(), static_cast<size_t>(length));
        }
        dataCapacity.store(length + 1);
        dataLength.store(length);
    } catch (const std::bad_alloc&) {
        log("decodeFieldsData: out of memory.");
        dataLength.store(0);
        result = false;
    }
    logf("decode_data END. Buffer size: %i", dataLength.load());
    return result;
}

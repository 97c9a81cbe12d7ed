// The encoder's measurement-entry accumulator: an entry left unfinished at
// the end of one import buffer continues in the next encode, as the
// instrument software always had it. Each instance (`FTDI`) owns one, so one
// instrument's unfinished entry never reaches another's upload; the exports'
// instance (and every encoder given none) uses the default one.
//
// Threads: an encode holds `lock` for its whole run; the import check copies
// the bytes under it, so a check on any thread sees one consistent state.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace tessavo::codec {

// Position 0 holds the count of collected positions, 1 to 28 the positions.
constexpr int kAccumulatorSize = 29;

class MeasurementAccumulator {
public:
    using Bytes = std::array<uint8_t, kAccumulatorSize>;

    // Empty, as a fresh library load has it.
    MeasurementAccumulator() = default;
    MeasurementAccumulator(const MeasurementAccumulator&) = delete;
    MeasurementAccumulator& operator=(const MeasurementAccumulator&) = delete;

    // Empties it (tests, fuzzing).
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        bytes.fill(0);
    }
    // Positions an unfinished entry holds (0 when none).
    int pending() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return bytes[0];
    }
    Bytes copy() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return bytes;
    }

    mutable std::mutex lock;
    Bytes bytes{};  // guarded by lock
};

// The exports' instance's accumulator, which an encoder given no other uses.
MeasurementAccumulator& defaultMeasurementAccumulator();

}  // namespace tessavo::codec

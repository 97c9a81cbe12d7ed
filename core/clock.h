// The one clock of the library. Every time-out and every sleep goes through it,
// so that tests (and the emulator) can run the instrument's timing faster or
// slower by setting TESSAVO_TIME_SCALE.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessavo {

// Factor applied to every time-out and sleep; read once from TESSAVO_TIME_SCALE
// (a positive decimal, default 1). Invalid values are ignored.
double timeScale();

// Overrides the factor for the rest of the process (tests); a value that is
// not positive restores the environment's value.
void setTimeScale(double scale);

// A duration in the instrument's milliseconds, scaled to real time.
std::chrono::nanoseconds scaledMs(int64_t ms);

// Sleeps for `ms` instrument milliseconds (scaled).
void sleepMs(int64_t ms);

// A deadline `ms` scaled milliseconds from now, on the steady clock.
class Deadline {
public:
    explicit Deadline(int64_t ms);
    bool expired() const;
    std::chrono::nanoseconds remaining() const;
    std::chrono::steady_clock::time_point when() const { return when_; }

private:
    std::chrono::steady_clock::time_point when_;
};

}  // namespace tessavo

/*
 * Turns instrument milliseconds into real durations through one process-wide factor, which sleeps
 * and deadlines read when they start.
 */
#include "core/clock.h"

#include "core/decimal.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tessavo {
namespace {

double scaleFromEnvironment()
{
    const char* text = std::getenv("TESSAVO_TIME_SCALE");
    if (text == nullptr || *text == '\0')
        return 1.0;
    // The host's locale does not change what "0.1" means.
    const char* end = nullptr;
    const double value = readDecimal(text, &end);
    // Text without a number, or a factor outside 0 to 1e6, falls back to 1.
    if (end == text || value <= 0.0 || value > 1e6)
        return 1.0;
    return value;
}

std::atomic<double>& scaleSlot()
{
    // Set up on first use, thread-safely; a later change of the environment is seen when
    // setTimeScale gets a non-positive value.
    static std::atomic<double> slot{scaleFromEnvironment()};
    return slot;
}

}  // namespace

double timeScale()
{
    return scaleSlot().load(std::memory_order_relaxed);
}

void setTimeScale(double scale)
{
    scaleSlot().store(scale > 0.0 ? scale : scaleFromEnvironment(), std::memory_order_relaxed);
}

// At scale 0.1, 250 ms become 25,000,000 ns.
std::chrono::nanoseconds scaledMs(int64_t ms)
{
    if (ms <= 0)
        return std::chrono::nanoseconds(0);
    const double ns = static_cast<double>(ms) * 1e6 * timeScale();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void sleepMs(int64_t ms)
{
    const auto d = scaledMs(ms);
    if (d.count() > 0)
        std::this_thread::sleep_for(d);
}

// Scaled once here; a later setTimeScale does not move it.
Deadline::Deadline(int64_t ms) : when_(std::chrono::steady_clock::now() + scaledMs(ms)) {}

bool Deadline::expired() const
{
    return std::chrono::steady_clock::now() >= when_;
}

std::chrono::nanoseconds Deadline::remaining() const
{
    // Never negative, so usable directly as a wait.
    const auto left = when_ - std::chrono::steady_clock::now();
    return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                            : std::chrono::nanoseconds(0);
}

}  // namespace tessavo

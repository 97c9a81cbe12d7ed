// Import buffers of a chosen size for the benchmarks: customers, places and
// equipment with measurement entries, checks, status and some limits.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessavo::bench {

// Builds a synthetic import buffer by appending to one byte vector, strictly in order.
// importBuffer nests customers, places and equipment, and the put helpers append raw bytes,
// zero-terminated text, floats and whole measurement entries. Nothing is padded or patched
// afterwards, so the order of the calls is the layout.
inline void put(std::vector<uint8_t>& b, std::initializer_list<int> bytes)
{
    for (int v : bytes)
        b.push_back(static_cast<uint8_t>(v));
}

inline void putText(std::vector<uint8_t>& b, const std::string& s)
{
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

inline void putFloat(std::vector<uint8_t>& b, float value)
{
    // Copying the bits and shifting them out puts the low byte first on any host: 1.0f
    // (0x3F800000) becomes 00 00 80 3F.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

inline void putEntry(std::vector<uint8_t>& b, uint8_t code, float value, const char* unit, float low, float high)
{
    put(b, {0x5F, code});
    putFloat(b, value);
    put(b, {1});
    putText(b, unit);
    putFloat(b, low);
    putFloat(b, high);
}

// customers x places x equipment; every equipment carries four measurements,
// both checks and a status; every `limitEvery`-th one has limits.
inline std::vector<uint8_t> importBuffer(int customers, int places, int equipment, int limitEvery)
{
    // Passed as a bound to mean that the entry has no limit on that side.
    const float none = -100000.0f;
    std::vector<uint8_t> b;
    put(b, {0x01});
    // Runs on across places and customers, so device names stay unique while place names restart
    // for each customer.
    int n = 0;
    for (int c = 0; c < customers; ++c) {
        put(b, {0x02, 0x30});
        putText(b, "Customer " + std::to_string(c));
        for (int p = 0; p < places; ++p) {
            put(b, {0x03, 0x20});
            putText(b, "Place " + std::to_string(p));
            for (int e = 0; e < equipment; ++e, ++n) {
                put(b, {0x04, 0x50});
                putText(b, "Device " + std::to_string(n));
                put(b, {0x5B, n & 0x3F, 0x10, 0x2A, 0x64, 0x5C, 0x00});
                // limitEvery must not be 0. Equipment 0 always gets limits, even with an interval
                // of 1 << 30.
                const bool limits = n % limitEvery == 0;
                putEntry(b, static_cast<uint8_t>(0x81 + n % 3), 0.12f, "OHM", none, limits ? 0.3f : none);
                putEntry(b, 0x84, 250.0f, "MOh", limits ? 2.0f : none, none);
                putEntry(b, 0x87, 0.4f, "mA", none, limits ? 3.5f : none);
                putEntry(b, static_cast<uint8_t>(0x8E + n % 2), 120.0f, "W", none, none);
                put(b, {0x5F, 0xB0, 0x00, 0x5F, 0xB1, 0x00, 0x5D, 0x80, 0xF4});
            }
            put(b, {0xF3});
        }
        put(b, {0xF2});
    }
    put(b, {0xF1, 0x07, 0x08, 0x72});
    putText(b, "Technician");
    put(b, {0xF8, 0xF7});
    return b;
}

}  // namespace tessavo::bench

// The time the wire itself needs for what an emulator's trace shows: every
// byte in and out at the baud rate it travelled at. Shared by the benchmarks
// that set a transfer beside its wire time.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tessavo::bench {

struct Wire {
    double seconds = 0;
    long bytes = 0;
    int exchanges = 0;  // frames the instrument sent
    // The median time from an answer of the instrument to the next request
    // it received: the answer's and the request's bytes on the line, the
    // chip's latency and the host's turnaround, which alone differs between
    // the library and the bare host. Robust against the odd exchange that a
    // busy machine delays.
    double turnaround = 0;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Sums the bytes of the emulator's trace, from `from` on, at the baud rate
// they travelled at: 57600 until the answer to the switch to the new mode,
// 115200 until the answer to the switch back.
inline Wire wireTime(const std::string& tracePath, std::streamoff from = 0)
{
    Wire wire;
    std::ifstream in(tracePath);
    in.seekg(from);
    bool fast = false;
    double answered = -1;
    std::vector<double> turnarounds;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string stamp, direction;
        words >> stamp >> direction;
        if (direction != "in" && direction != "out")
            continue;
        const double ms = std::atof(stamp.c_str());
        if (direction == "in" && answered >= 0)
            turnarounds.push_back(ms - answered);
        answered = direction == "out" ? ms : -1;
        std::vector<unsigned char> bytes;
        for (std::string word; words >> word;) {
            if (word.size() != 2 || word[0] == '(')
                break;
            bytes.push_back(static_cast<unsigned char>(std::stoi(word, nullptr, 16)));
        }
        const double baud = fast ? 115200.0 : 57600.0;
        wire.seconds += static_cast<double>(bytes.size()) * 10.0 / baud;
        wire.bytes += static_cast<long>(bytes.size());
        if (direction == "out" && bytes.size() >= 3) {
            ++wire.exchanges;
            // The code follows a one- or two-byte length field.
            const int oldCode = bytes[1];
            const int newCode = bytes.size() >= 4 ? bytes[2] : -1;
            if (!fast && oldCode == 0x81)
                fast = true;
            else if (fast && newCode == 0x82)
                fast = false;
        }
    }
    wire.turnaround = median(turnarounds);
    return wire;
}

inline std::streamoff traceSize(const std::string& tracePath)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(tracePath, error);
    return error ? 0 : static_cast<std::streamoff>(size);
}

}  // namespace tessavo::bench

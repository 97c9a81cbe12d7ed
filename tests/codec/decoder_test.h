// Helpers shared by the decoder's tests: running a decode, spelling expected
// export bytes, and reading the log of a decode.
#pragma once

#include "codec/decoder.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace tessavo::testing {

using Bytes = std::vector<unsigned char>;

// What a test keeps of a decode. The bytes are a copy, so they stay valid after the decoder is
// gone.
struct Decoded {
    bool ok = false;
    Bytes bytes;
};

inline Decoded decode(const PageStore& store, const std::string& name = "KAVLO", const std::string& serial = "S1",
                      const std::string& logDir = "")
{
    // A log directory switches logging on; an empty one leaves it off.
    auto decoder = std::make_unique<decode_v16>(!logDir.empty(), &store, logDir);
    // The device must be set before decode_data(), which writes nothing when the name or serial is
    // empty.
    decoder->setDevice(name, serial);
    Decoded out;
    out.ok = decoder->decode_data();
    // The bytes are taken whatever the result, because many tests check what a failed decode has
    // written.
    out.bytes.assign(decoder->data(), decoder->data() + decoder->length());
    return out;
}

// Expected bytes, spelled out.
class Expect {
public:
    // Returning the object lets calls follow one another, so an expected export reads in the order
    // of its bytes.
    Expect& operator()(std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            v_.push_back(static_cast<unsigned char>(b));
        return *this;
    }
    // Text and its 0x00.
    Expect& text(const std::string& value)
    {
        v_.insert(v_.end(), value.begin(), value.end());
        v_.push_back(0);
        return *this;
    }
    Expect& f32(float value)
    {
        // Copying the bits and shifting them out writes the low byte first on any host: 2.0f is
        // 0x40000000 and gives 00 00 00 40.
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i)
            v_.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        return *this;
    }
    Expect& u32(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            v_.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    // Everything after the customers, for instrument "KAVLO" / "S1".
    Expect& tail(const char* technician = nullptr)
    {
        (*this)({0xF1, 0x07});
        // Null leaves the block out, while an empty name still gives 0x08 0x72 0x00 0xF8.
        if (technician != nullptr)
            (*this)({0x08, 0x72}).text(technician)({0xF8});
        return (*this)({0xF7, 0x09, 0x74}).text("KAVLO")({0x75}).text("S1")({0xF9});
    }
    Bytes bytes() const { return v_; }
    // This serves assignments to a Bytes variable. Comparing with a vector deduces its types and
    // ignores the conversion, so those places call bytes().
    operator Bytes() const { return v_; }

private:
    Bytes v_;
};

// A log directory of its own for one test; lines() gives the texts logged.
class LogDir {
public:
    LogDir()
    {
        static std::atomic<int> counter{0};
        path_ = (std::filesystem::temp_directory_path() /
                 ("tessavo-decoder-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this))))
                    .string();
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~LogDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    LogDir(const LogDir&) = delete;
    LogDir& operator=(const LogDir&) = delete;

    const std::string& path() const { return path_; }

    // The texts of the lines, without their time stamp.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        // If no log was written the stream fails to open and the result is empty.
        std::ifstream in(tessavo::logFilePath(path_), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // The text starts after the first " : ", three characters long; a line without it is
            // kept whole.
            const size_t at = line.find(" : ");
            std::string text = at == std::string::npos ? line : line.substr(at + 3);
            if (!text.empty() && text.back() == ' ')
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }

    // Counts lines that contain the part, not occurrences, and reads the file anew at each call.
    int count(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : lines())
            if (line.find(part) != std::string::npos)
                ++n;
        return n;
    }

private:
    std::string path_;
};

}  // namespace tessavo::testing

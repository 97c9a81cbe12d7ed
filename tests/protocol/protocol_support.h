// Helpers of the protocol tests: reply contents and frames, and the log of an
// instance read back as its line texts.
#pragma once

#include <gtest/gtest.h>

#include "core/globals.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace protocol_test {

using Bytes = std::vector<unsigned char>;

// A reply's content: the code followed by the bytes of `text` (no zero added).
inline Bytes content(unsigned char code, const std::string& text)
{
    Bytes out{code};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

inline unsigned char checksum(const Bytes& bytes)
{
    unsigned sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    return static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF);
}

// The content framed as the instrument sends it: a one-byte length field in
// the old mode, two bytes (high first) in the new mode, then the checksum.
inline Bytes frame(const Bytes& body, bool newMode = false)
{
    const size_t n = body.size() + 1;
    Bytes out;
    if (newMode)
        out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(checksum(out));
    return out;
}

// What the library writes for the bytes it hands to the frame sender.
inline Bytes sent(const Bytes& bytes)
{
    Bytes out = bytes;
    out.push_back(checksum(bytes));
    return out;
}

// A log directory of its own for every test.
class LogDir {
public:
    LogDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process in the name: the same test of another build may run beside it.
        std::string name = "tessavo-proto-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~LogDir() { std::filesystem::remove_all(dir_); }
    LogDir(const LogDir&) = delete;
    LogDir& operator=(const LogDir&) = delete;

    std::string path() const { return dir_.string(); }

    // The texts of the log lines, without the time stamp and the space the
    // writer puts after every text.
    std::vector<std::string> texts() const
    {
        std::ifstream in(dir_ / "comunication.log", std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" : ");
            if (at == std::string::npos)
                continue;
            std::string text = line.substr(at + 3);
            if (!text.empty() && text.back() == ' ')
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }

    // From now on protocolTexts() begins here.
    void mark() { mark_ = texts().size(); }

    // The texts written after the mark, or after the banner of EnableLog.
    std::vector<std::string> protocolTexts() const
    {
        std::vector<std::string> all = texts();
        if (mark_ > 0)
            return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end());
        const auto banner = std::find(all.begin(), all.end(), "Comunication log started OK ");
        if (banner == all.end())
            return all;
        // The banner ends with a line of stars after its text.
        return std::vector<std::string>(std::min(banner + 2, all.end()), all.end());
    }

    size_t count(const std::string& text) const
    {
        const auto all = texts();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }

private:
    std::filesystem::path dir_;
    size_t mark_ = 0;
};

// Runs `step` on a thread of its own once the write preparation waits for
// the instrument; joined at the end of the scope.
class WhilePreparing {
public:
    explicit WhilePreparing(std::function<void()> step)
        : thread_([step] {
              for (int i = 0; i < 200000 && !ftdi.preparing.load(); ++i)
                  std::this_thread::sleep_for(std::chrono::microseconds(50));
              step();
          })
    {
    }
    ~WhilePreparing() { thread_.join(); }
    WhilePreparing(const WhilePreparing&) = delete;
    WhilePreparing& operator=(const WhilePreparing&) = delete;

private:
    std::thread thread_;
};

}  // namespace protocol_test

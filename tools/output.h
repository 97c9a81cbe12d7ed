// Where a command's data goes: a file that appears whole and only on
// success, or standard output for "-".
#pragma once

#include "codec/image_files.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tessavo::tool {

class Output {
public:
    // Makes the file's temporary twin at once, so that a target that cannot
    // be written fails before any work. False with `why` set.
    bool open(const std::string& name, std::string* why);
    bool toStdout() const { return stdout_; }
    // Everything at once, then renamed into place (or flushed out).
    bool commit(const unsigned char* bytes, size_t count, std::string* why);
    bool commit(const std::vector<unsigned char>& bytes, std::string* why)
    {
        return commit(bytes.data(), bytes.size(), why);
    }
    void discard() { file_.discard(); }
    std::string shown() const { return stdout_ ? "standard output" : name_; }

private:
    std::string name_;
    bool stdout_ = false;
    codec::OutputFile file_;
};

}  // namespace tessavo::tool

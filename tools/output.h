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
    Output() = default;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Makes the file's temporary twin at once, so that a target that cannot
    // be written fails before any work. False with `why` set. Temporary
    // twins that runs killed before their end left in the same folder are
    // removed (see removeLeftovers).
    bool open(const std::string& name, std::string* why);
    bool toStdout() const { return stdout_; }
    // Everything at once, then renamed into place (or flushed out).
    bool commit(const unsigned char* bytes, size_t count, std::string* why);
    bool commit(const std::vector<unsigned char>& bytes, std::string* why)
    {
        return commit(bytes.data(), bytes.size(), why);
    }
    void discard();
    std::string shown() const { return stdout_ ? "standard output" : name_; }

private:
    void release();

    std::string name_;
    bool stdout_ = false;
    codec::OutputFile file_;
    int lock_ = -1;  // holds the temporary twin's lock while it is ours
    bool marked_ = false;  // the twin holds the tool's mark (see removeLeftovers)
};

// Removes from `folder` the temporary twins (".NAME.partial-PID-N") of
// runs that are gone: only regular files of this user whose process no
// longer exists, that no one holds locked and that hold exactly the mark a
// twin holds until its data goes in (a run killed outright leaves it so; a
// file of the user's with such a name does not hold it, nor does an empty
// twin of an earlier version of the tool); never `keep`. Gives the names
// removed.
std::vector<std::string> removeLeftovers(const std::string& folder, const std::string& keep);

// The reader of standard output went away (a pipe closed at its other end,
// a terminal hung up). Never true for a file.
bool standardOutputClosed();

}  // namespace tessavo::tool

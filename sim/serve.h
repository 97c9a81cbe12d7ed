// The emulated instrument on a serial line of the operating system: a new
// pseudo-terminal (`tessavo sim --pty`), or a pair of file descriptors such
// as standard input and output (`tessavo sim`).
#pragma once

#include "sim/line.h"

#include <atomic>
#include <functional>
#include <string>

namespace tessavo::sim {

// Serves on a new pseudo-terminal until `stop` is set; `ready` gets the
// terminal's path once a program can open it. False with `why` set when no
// terminal can be made (or on Windows, which has none), and, with the option
// checkbaud, when bytes came at a line speed the instrument did not listen at
// (each is logged on standard error as it comes). `endOnUnplug`: a link lost
// by the unplug fault ends the serving at once, before anything else is read
// or answered: the terminal goes away under the program that has it open, as
// an adapter pulled out at that frame (tests); otherwise the instrument stays
// silent on it.
bool servePty(Line& line, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& ready,
              std::string* why, bool endOnUnplug = false);

// Serves on `in` and `out` until `stop` is set or `in` ends.
bool serveStreams(Line& line, int in, int out, const std::atomic<bool>& stop, std::string* why);

}  // namespace tessavo::sim

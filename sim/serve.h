// The emulated instrument on a serial line of the operating system: a new
// pseudo-terminal (`tessavo sim --pty`), or a pair of file descriptors such
// as standard input and output (`tessavo sim`).
#pragma once

#include "sim/line.h"

#include <atomic>
#include <functional>
#include <string>

namespace tessavo::sim {

// Requests to pull the device out and plug it in again, from outside the
// serving: each increment of `unplugs` is one Line::unplug(), each of `plugs`
// one Line::plug(), served within some 50 ms (an unplug before a plug that
// came with it). Lock-free, so a signal handler may make them.
struct PlugRequests {
    std::atomic<unsigned> unplugs{0};
    std::atomic<unsigned> plugs{0};
};
static_assert(std::atomic<unsigned>::is_always_lock_free, "requests made by signal handlers");

// Serves on a new pseudo-terminal until `stop` is set; `ready` gets the
// terminal's path once a program can open it. The terminal follows the
// device: while it is absent (pulled out by `requests`, by Line::unplug(), by
// the options leave and, with replug, by the unplug fault; or not yet there,
// arrive) there is none: the terminal's master side is closed, so the program
// that has it open sees a hang-up and the path goes away (logged on standard
// error). When the device is back, a new terminal with another path is made
// and handed to `ready` again. False with `why` set when no terminal can be
// made (or on Windows, which has none), and, with the option checkbaud, when
// bytes came at a line speed the instrument did not listen at (each is
// logged on standard error as it comes). `endOnUnplug`: a link lost by the
// unplug fault without replug ends the serving at once, before anything else
// is read or answered: the terminal goes away under the program that has it
// open, as an adapter pulled out at that frame (tests); otherwise the
// instrument stays silent on it.
bool servePty(Line& line, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& ready,
              std::string* why, bool endOnUnplug = false, PlugRequests* requests = nullptr);

// Serves on `in` and `out` until `stop` is set or `in` ends; while the
// device is absent nothing answers.
bool serveStreams(Line& line, int in, int out, const std::atomic<bool>& stop, std::string* why);

}  // namespace tessavo::sim

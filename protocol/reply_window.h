// Replies that fill shared storage (page responses fill the page store, data
// frames fill the data buffer) are stored only while a request for them waits
// for its answer. The receive thread stores under the window's lock, and the
// requesting thread closes the window under the same lock before it goes on,
// so once a command has returned no frame from the instrument, solicited,
// late or stray, touches the store or the buffer: the threads that empty,
// read or replace them work on them undisturbed.
#pragma once

#include <functional>

class FTDI;

namespace tessavo {

enum class Awaited { Pages, Data };

// Opens the window for `kind` replies of `instance` for its lifetime. One
// command is outstanding at a time, so one window is open at a time.
class ReplyWindow {
public:
    ReplyWindow(const FTDI& instance, Awaited kind);
    ~ReplyWindow();
    ReplyWindow(const ReplyWindow&) = delete;
    ReplyWindow& operator=(const ReplyWindow&) = delete;

private:
    const FTDI* instance_;
    Awaited kind_;
};

// Runs `store` under the window's lock when a window for `kind` replies of
// `instance` is open; false (and `store` not run) otherwise.
bool storeIfAwaited(const FTDI& instance, Awaited kind, const std::function<void()>& store);

}  // namespace tessavo

#include "protocol/reply_window.h"

#include "core/lasting.h"

#include <mutex>

namespace tessavo {
namespace {

struct Window {
    std::mutex lock;
    const FTDI* instance = nullptr;
    Awaited kind = Awaited::Pages;
};

// Never destroyed: a transfer thread may still wait for a reply while the
// statics of a process that returns from main go away.
Window& window()
{
    static Lasting<Window> w;
    return w.get();
}

}  // namespace

ReplyWindow::ReplyWindow(const FTDI& instance, Awaited kind) : instance_(&instance), kind_(kind)
{
    Window& w = window();
    std::lock_guard<std::mutex> guard(w.lock);
    w.instance = instance_;
    w.kind = kind_;
}

ReplyWindow::~ReplyWindow()
{
    Window& w = window();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.instance == instance_ && w.kind == kind_)
        w.instance = nullptr;
}

bool storeIfAwaited(const FTDI& instance, Awaited kind, const std::function<void()>& store)
{
    Window& w = window();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.instance != &instance || w.kind != kind)
        return false;
    store();
    return true;
}

}  // namespace tessavo

#include "protocol/reply_window.h"

#include "core/ftdi.h"

#include <mutex>

namespace tessavo {
namespace {

// The window as the instance keeps it: the awaited kind plus one, 0 closed.
int valueOf(Awaited kind)
{
    return static_cast<int>(kind) + 1;
}

}  // namespace

// Each instance has its own window: the instance lives until its threads
// have ended, so no thread waits on a window that is gone.
ReplyWindow::ReplyWindow(const FTDI& instance, Awaited kind) : instance_(&instance), kind_(kind)
{
    std::lock_guard<std::mutex> guard(instance.windowLock);
    instance.windowAwaited = valueOf(kind_);
}

ReplyWindow::~ReplyWindow()
{
    std::lock_guard<std::mutex> guard(instance_->windowLock);
    if (instance_->windowAwaited == valueOf(kind_))
        instance_->windowAwaited = 0;
}

bool storeIfAwaited(const FTDI& instance, Awaited kind, const std::function<void()>& store)
{
    std::lock_guard<std::mutex> guard(instance.windowLock);
    if (instance.windowAwaited != valueOf(kind))
        return false;
    store();
    return true;
}

}  // namespace tessavo

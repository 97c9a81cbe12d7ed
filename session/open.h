// Opening a session on a driver made elsewhere: tsv_open() is this with the
// driver its URL names; tests hand in drivers of their own.
#pragma once

#include "tessavo/session.h"
#include "session/url.h"
#include "usb/driver.h"

#include <memory>

namespace tessavo::session {

// tsv_open() on `driver` (null: the driver the URL names, session/url.h).
// The URL is parsed all the same: it names the port in the port list and
// for the refusal of a port held twice. `roots` (null: the system's) is
// where a reattaching session looks its tty up in sysfs.
tsv_status openOnDriver(tsv_context* context, const char* url, std::unique_ptr<Driver> driver, unsigned flags,
                        const tsv_callbacks* callbacks, void* user, tsv_session** session,
                        const DeviceRoots* roots = nullptr);

}  // namespace tessavo::session

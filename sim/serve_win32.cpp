// Windows has no pseudo-terminals; the emulator reaches Windows programs as
// FTD2XX.dll instead.
#include "sim/serve.h"

namespace tessavo::sim {

bool servePty(Line&, const std::atomic<bool>&, const std::function<void(const std::string&)>&, std::string* why, bool,
              PlugRequests*)
{
    if (why != nullptr)
        *why = "pseudo-terminals do not exist on Windows; use FTD2XX.dll from the build instead";
    return false;
}

bool serveStreams(Line&, int, int, const std::atomic<bool>&, std::string* why)
{
    if (why != nullptr)
        *why = "serving on standard input and output is not available on Windows; use FTD2XX.dll instead";
    return false;
}

}  // namespace tessavo::sim

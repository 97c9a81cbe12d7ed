// On Windows the library reaches the instrument through FTDI's D2XX library,
// FTD2XX.dll, beside the library (here: the tool) or where the system finds it.
#include "tools/machine.h"

namespace tessavo::tool {

std::unique_ptr<Driver> defaultDriver(const Globals&, std::string* why)
{
    return selectDriver("", why);
}

Findings examineDefault(const Globals&)
{
    return examineD2xx("");
}

std::string explainDefault(const Globals&)
{
    return explainD2xx("");
}

Findings examinePort(const std::string& path, const Globals&)
{
    Findings f;
    f.add(Verdict::Problem, "tty:" + path + ": this build has no serial-port driver", "use d2xx or leave --driver out");
    return f;
}

std::string explainPort(const std::string& path, const Globals&)
{
    return "tty:" + path + ": this build has no serial-port driver";
}

}  // namespace tessavo::tool

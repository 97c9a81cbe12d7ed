// Placeholder for the built-in emulator until it lands: choosing it means
// "no device".
#include "usb/driver.h"

namespace tessavo {

std::unique_ptr<Driver> makeSimDriver(const std::string&, std::string* why)
{
    if (why != nullptr)
        *why = "the instrument emulator is not available in this build";
    return nullptr;
}

}  // namespace tessavo

// Placeholder for the serial-port driver until it lands: choosing it means
// "no device".
#include "usb/driver.h"

namespace tessavo {

std::unique_ptr<Driver> makeTtyDriver(const std::string& path, std::string* why)
{
    if (why != nullptr)
        *why = "serial-port driver for " + path + " is not available in this build";
    return nullptr;
}

std::unique_ptr<Driver> makeKernelFtdiDriver(std::string* why)
{
    if (why != nullptr)
        why->clear();
    return makeNoDeviceDriver();
}

}  // namespace tessavo

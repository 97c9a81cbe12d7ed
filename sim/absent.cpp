// A build without the emulator (TESSAVO_BUILD_SIM=OFF): the driver value
// "sim" still parses, and names a driver that cannot serve.
#include "usb/driver.h"

namespace tessavo {

std::unique_ptr<Driver> makeSimDriver(const std::string&, std::string* why)
{
    if (why != nullptr)
        *why = "emulator driver 'sim' is not built in (TESSAVO_BUILD_SIM=OFF); no device";
    return nullptr;
}

}  // namespace tessavo

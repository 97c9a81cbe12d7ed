// The kernel's FTDI serial ports, found through sysfs: every ttyUSB whose
// port device is bound to ftdi_sio, first number first. The adapter's USB
// product string is the description, as D2XX would report it, and ftdi_sio's
// latency_timer file lets the driver set the 2 ms the line timing wants
// (the kernel's default is 16 ms).
#include "usb/tty_driver.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

namespace tessavo {

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
        line.pop_back();
    return line;
}

namespace {

namespace fs = std::filesystem;

// The USB product string of the device above a tty's port device: the
// nearest parent directory with a "product" file, within sysfs.
std::string productOf(const fs::path& portDevice, const fs::path& sysRoot)
{
    std::error_code ec;
    fs::path at = fs::canonical(portDevice, ec);
    if (ec)
        return {};
    const fs::path root = fs::canonical(sysRoot, ec);
    for (int depth = 0; depth < 6 && !at.empty() && at != root && at != at.root_path(); ++depth) {
        if (fs::is_regular_file(at / "product", ec)) {
            std::string product = firstLine(at / "product");
            if (!product.empty())
                return product;
        }
        at = at.parent_path();
    }
    return {};
}

// The USB serial above a tty's port device: the `serial` file of the nearest
// USB device (a directory with `idVendor`) within sysfs, and in `interface`
// the interface the port belongs to (the part after the colon of the
// directory below the USB device, "1.0"), which tells the ports of a chip
// with several apart. A device without a serial has none: the hub above
// it, with a serial of its own, is not asked.
std::string serialOf(const fs::path& portDevice, const fs::path& sysRoot, std::string* interface)
{
    std::error_code ec;
    fs::path at = fs::canonical(portDevice, ec);
    if (ec)
        return {};
    const fs::path root = fs::canonical(sysRoot, ec);
    std::string below;
    for (int depth = 0; depth < 6 && !at.empty() && at != root && at != at.root_path(); ++depth) {
        const bool usbDevice = fs::exists(at / "idVendor", ec);
        if (usbDevice || fs::is_regular_file(at / "serial", ec)) {
            if (interface != nullptr) {
                const size_t colon = below.rfind(':');
                *interface = colon == std::string::npos ? std::string() : below.substr(colon + 1);
            }
            return fs::is_regular_file(at / "serial", ec) ? firstLine(at / "serial") : std::string();
        }
        below = at.filename().string();
        at = at.parent_path();
    }
    return {};
}

// "ttyUSB12" -> ("ttyUSB", 12): names sort by their letters, then their number.
std::pair<std::string, long> nameOrder(const std::string& name)
{
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0)
        --digits;
    const std::string number = name.substr(digits);
    return {name.substr(0, digits), number.empty() || number.size() > 9 ? -1 : std::strtol(number.c_str(), nullptr, 10)};
}

SerialPortInfo describeTty(const std::string& name, const std::string& path, const fs::path& sysRoot)
{
    SerialPortInfo info;
    info.path = path;
    const fs::path device = sysRoot / "class" / "tty" / name / "device";
    std::error_code ec;
    if (fs::exists(device, ec)) {
        info.description = productOf(device, sysRoot);
        if (fs::exists(device / "latency_timer", ec))
            info.latencyTimer = (device / "latency_timer").string();
    }
    if (info.description.empty())
        info.description = path;
    return info;
}

// "ttyUSB12" -> 12; -1 for other names.
long ttyUsbNumber(const std::string& name)
{
    static const std::string prefix = "ttyUSB";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

}  // namespace

SerialPortInfo describeSerialPort(const std::string& path, const std::string& sysRoot)
{
    std::error_code ec;
    // /dev/serial/by-id/... and other links name the same tty.
    fs::path real = fs::canonical(path, ec);
    if (ec)
        real = path;
    return describeTty(real.filename().string(), path, sysRoot);
}

std::string usbSerialOfPort(const std::string& path, const std::string& sysRoot, std::string* interface)
{
    if (interface != nullptr)
        interface->clear();
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec)
        real = path;
    const fs::path device = fs::path(sysRoot) / "class" / "tty" / real.filename() / "device";
    if (!fs::exists(device, ec))
        return {};
    return serialOf(device, sysRoot, interface);
}

std::vector<SerialPortInfo> findPortsBySerial(const std::string& serial, const std::string& interface,
                                              const std::string& sysRoot, const std::string& devRoot)
{
    std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
    if (serial.empty())
        return {};
    std::error_code ec;
    // At most so many entries are looked at: sysfs is the kernel's, but the
    // walk stays bounded whatever the tree holds.
    constexpr int kMostEntries = 4096;
    int seen = 0;
    for (fs::directory_iterator it(fs::path(sysRoot) / "class" / "tty", ec), end;
         !ec && it != end && seen < kMostEntries; it.increment(ec), ++seen) {
        const std::string name = it->path().filename().string();
        std::error_code deviceError;
        const fs::path device = it->path() / "device";
        if (!fs::exists(device, deviceError))
            continue;  // a virtual terminal, no hardware behind it
        std::string itsInterface;
        if (serialOf(device, sysRoot, &itsInterface) == serial && (interface.empty() || itsInterface == interface))
            found.emplace_back(nameOrder(name), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<SerialPortInfo> ports;
    for (const auto& entry : found)
        ports.push_back(describeTty(entry.second, (fs::path(devRoot) / entry.second).string(), sysRoot));
    return ports;
}

std::vector<SerialPortInfo> listKernelFtdiPorts(const std::string& sysRoot, const std::string& devRoot)
{
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysRoot) / "class" / "tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long number = ttyUsbNumber(name);
        if (number < 0)
            continue;
        std::error_code linkError;
        const fs::path driver = fs::read_symlink(it->path() / "device" / "driver", linkError);
        if (linkError || driver.filename() != "ftdi_sio")
            continue;
        found.emplace_back(number, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<SerialPortInfo> ports;
    for (const auto& [number, name] : found)
        ports.push_back(describeTty(name, (fs::path(devRoot) / name).string(), sysRoot));
    return ports;
}

std::unique_ptr<Driver> makeKernelFtdiDriver(std::string* why)
{
    // No adapter attached is plain "no device", nothing to explain.
    if (why != nullptr)
        why->clear();
    return makeSerialPortDriver([] { return listKernelFtdiPorts(); });
}

}  // namespace tessavo

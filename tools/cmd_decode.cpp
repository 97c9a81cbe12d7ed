// tessavo decode IMAGE --name NAME --serial SERIAL [-o FILE]: turns a database
// image (.img or .pages) into the export buffer the library would hand out
// after a download from that instrument.
#include "codec/decoder.h"
#include "codec/image_files.h"
#include "core/globals.h"
#include "tools/command.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tessavo::tool {

using codec::readImageFile;
using codec::writeBinaryFile;

namespace {

int decodeCommand(const std::vector<std::string>& args, const Options& options)
{
    std::string image, name, serial, output;
    bool haveName = false, haveSerial = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--name" || arg == "--serial" || arg == "-o") {
            if (i + 1 >= args.size()) {
                printError("decode: " + arg + " needs a value");
                return kExitUsage;
            }
            const std::string& value = args[++i];
            if (arg == "--name") {
                name = value;
                haveName = true;
            } else if (arg == "--serial") {
                serial = value;
                haveSerial = true;
            } else {
                output = value;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            printError("decode: unknown option " + arg);
            return kExitUsage;
        } else if (image.empty()) {
            image = arg;
        } else {
            printError("decode: only one image, got '" + image + "' and '" + arg + "'");
            return kExitUsage;
        }
    }
    if (image.empty() || !haveName || !haveSerial) {
        printError("decode: usage: tessavo decode IMAGE --name NAME --serial SERIAL [-o FILE]");
        return kExitUsage;
    }
    if (name.empty() || serial.empty()) {
        // The library writes no export at all for an instrument without them.
        printError("decode: --name and --serial must not be empty");
        return kExitUsage;
    }

    applyOptions(options);
    PageStore pages;
    std::string why;
    if (!readImageFile(image, pages, &why)) {
        printError("decode: " + why);
        return kExitFailed;
    }
    auto decoder = std::make_unique<decode_v16>(ftdi.logEnabled.load(), &pages, ftdi.logDirectory());
    decoder->setDevice(name, serial);
    const bool clean = decoder->decode_data();

    if (output.empty()) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        const size_t length = static_cast<size_t>(decoder->length());
        if (std::fwrite(decoder->data(), 1, length, stdout) != length || std::fflush(stdout) != 0) {
            printError("decode: cannot write to standard output");
            return kExitFailed;
        }
    } else if (!writeBinaryFile(output, decoder->data(), static_cast<size_t>(decoder->length()), &why)) {
        printError("decode: " + why);
        return kExitFailed;
    }
    if (!clean) {
        printError("decode: " + image + " did not decode cleanly; the buffer holds what could be read" +
                   (ftdi.logEnabled.load() ? "" : " (--log DIR may tell more)"));
        return kExitFailed;
    }
    return kExitOk;
}

const Registrar decodeRegistrar({"decode",
                                 "decode IMAGE --name NAME --serial SERIAL [-o FILE]\n"
                                 "                            decode a database image (.img or .pages) into an export "
                                 "buffer",
                                 decodeCommand});

}  // namespace
}  // namespace tessavo::tool

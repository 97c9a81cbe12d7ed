// encode: an import buffer into a database image, offline, with the encoder an
// old-mode upload uses.
#include "codec/image_files.h"
#include "tools/command.h"

#include "codec/encoder.h"
#include "core/globals.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace tessavo::tool {

using codec::readBinaryFile;
using codec::writeImageFile;

namespace {

// The `.pages` listing on standard output.
void printListing(const PageStore& pages)
{
    static const char digits[] = "0123456789abcdef";
    for (const auto& [number, page] : pages) {
        std::printf("%d ", number);
        for (int i = 0; i < 32; ++i) {
            const unsigned char b = i < page.length ? page.data[i] : 0xFF;
            std::putchar(digits[b >> 4]);
            std::putchar(digits[b & 15]);
        }
        std::putchar('\n');
    }
}

int encode(const std::vector<std::string>& args, const Options& options)
{
    std::string input, output;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size() && output.empty()) {
            output = args[++i];
        } else if (input.empty() && !args[i].empty() && args[i][0] != '-') {
            input = args[i];
        } else {
            printError("usage: tessavo encode IMPORT [-o FILE]");
            return kExitUsage;
        }
    }
    if (input.empty()) {
        printError("usage: tessavo encode IMPORT [-o FILE]");
        return kExitUsage;
    }
    applyOptions(options);

    std::vector<unsigned char> data;
    std::string why;
    if (!readBinaryFile(input, data, &why)) {
        printError(why);
        return kExitFailed;
    }
    if (data.size() > static_cast<size_t>(INT_MAX)) {
        printError(input + ": an import buffer holds at most " + std::to_string(INT_MAX) + " bytes");
        return kExitFailed;
    }

    PageStore pages;
    std::vector<std::string> warnings;
    try {
        encode_v16 encoder(ftdi.logEnabled.load(), data.data(), static_cast<int>(data.size()), ftdi.logDirectory());
        encoder.encodeData(pages);
        warnings = encoder.warnings();
    } catch (const std::exception& e) {
        printError("cannot encode " + input + ": " + e.what());
        return kExitFailed;
    }
    for (const std::string& warning : warnings)
        std::fprintf(stderr, "tessavo: warning: %s\n", warning.c_str());

    if (output.empty()) {
        printListing(pages);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    if (!writeImageFile(output, pages, &why)) {
        printError(why);
        return kExitFailed;
    }
    return kExitOk;
}

const Registrar encodeCommand(
    {"encode", "encode IMPORT [-o FILE]   encode an import buffer into a database image (.pages or .img)", encode});

}  // namespace
}  // namespace tessavo::tool

// tessavo decode IMAGE --name NAME --serial SERIAL [-o FILE]: turns a database
// image (.img or .pages) into the export buffer the library would hand out
// after a download from that instrument.
#include "tools/command.h"
#include "tools/output.h"

#include "codec/decoder.h"
#include "codec/image_files.h"
#include "core/ftdi.h"
#include "core/globals.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

struct DecodeOptions {
    std::string image, name, serial, output;
    CLI::Option* outputOption = nullptr;
};

int decodeCommand(const Globals& globals, const DecodeOptions& o)
{
    if (o.outputOption->count() > 0)
        requireName(o.output, "-o");
    requireName(o.image, "IMAGE");
    applyLog(globals);
    Output out;
    std::string why;
    if (!out.open(o.outputOption->count() > 0 ? o.output : "-", &why)) {
        printError(why);
        return kExitFailed;
    }
    PageStore pages;
    if (!codec::readImageFile(o.image, pages, &why)) {
        printError(why);
        return kExitFailed;
    }
    // The identification goes to the decoder as the library hands it over,
    // empty texts too; the decoder has its own rule for them.
    auto decoder = std::make_unique<decode_v16>(ftdi.logEnabled.load(), &pages, ftdi.logDirectory());
    decoder->setDevice(o.name, o.serial);
    const bool clean = decoder->decode_data();
    // What the decoder wrote is what a download hands out: it is written
    // whether the decode was clean or not, and the status tells which.
    if (!out.commit(decoder->data(), static_cast<size_t>(decoder->length()), &why)) {
        printError(why);
        return kExitFailed;
    }
    if (clean)
        return kExitOk;
    if (o.name.empty() || o.serial.empty())
        printWarning("the decoder writes no export buffer for an instrument without a name or a serial number "
                     "(--name and --serial); " +
                     out.shown() + " is empty (0 bytes)");
    else
        printWarning("the decoder reported faults in " + o.image + "; " + out.shown() + " holds what it could read (" +
                     std::to_string(decoder->length()) + " bytes)" +
                     (ftdi.logEnabled.load() ? "; the log tells where" : "; --log DIR tells where"));
    return kExitIncomplete;
}

Runner addDecode(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<DecodeOptions>();
    CLI::App* sub = app.add_subcommand("decode", "Decode a database image into an export buffer (offline)");
    sub->add_option("IMAGE", o->image, "The database image (.img or .pages)")->type_name("FILE")->required();
    sub->add_option("--name", o->name, "The instrument's name, as its identification gives it")
        ->type_name("NAME")
        ->required();
    sub->add_option("--serial", o->serial, "The instrument's serial number")->type_name("SERIAL")->required();
    o->outputOption = sub->add_option("-o,--output", o->output, "The file to write; - for standard output")
                          ->type_name("FILE");
    describe(*sub,
             "Decodes a database image, dense (.img) or a page listing (.pages, by the name's ending), "
                     "with the library's decoder into the export buffer a download from that instrument gives. "
                     "The export buffer goes to standard output unless -o names a file. When the decoder "
                     "reports faults (as a download's \"ERR: Conversion v1.6 error.\"), the output holds what it "
                     "could read, a warning says so and the exit status is 3; an empty --name or --serial gives "
                     "an empty output and exit 3, as the library gives an empty buffer.",
             "  tessavo decode kavlo.img --name KAVLO --serial 041234 -o export.bin");
    return [&globals, o] { return decodeCommand(globals, *o); };
}

const Registrar decodeCommandRegistrar({"decode", 40, addDecode});

}  // namespace
}  // namespace tessavo::tool

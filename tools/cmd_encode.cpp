// tessavo encode IMPORT [-o FILE]: an import buffer into a database image,
// offline, with the encoder an old-mode upload uses.
#include "tools/command.h"
#include "tools/output.h"

#include "codec/image_files.h"
#include "codec/import_check.h"
#include "core/ftdi.h"
#include "core/globals.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

struct EncodeOptions {
    std::string input, output;
    CLI::Option* outputOption = nullptr;
};

int encode(const Globals& globals, const EncodeOptions& o)
{
    if (o.outputOption->count() > 0)
        requireName(o.output, "-o");
    requireName(o.input, "IMPORT");
    applyLog(globals);
    Output out;
    std::string why;
    if (!out.open(o.outputOption->count() > 0 ? o.output : "-", &why)) {
        printError(why);
        return kExitFailed;
    }
    std::vector<unsigned char> data;
    if (!codec::readBinaryFile(o.input, data, &why)) {
        printError(why);
        return kExitFailed;
    }
    // The library's import check runs the encoder an upload runs: the image
    // it makes is the one written here, so encode and upload always agree.
    // The encoder's warnings are printed as it makes them, the check's own
    // findings after them.
    const codec::ImportCheck check =
        codec::checkOldImport(data.data(), data.size(), ftdi.logEnabled.load(), ftdi.logDirectory(),
                              ftdi.measurementAccumulator, printWarning);
    for (const std::string& w : check.warnings)
        printWarning(w);
    using Verdict = codec::ImportCheck::Verdict;
    if (check.verdict == Verdict::Unencodable) {
        printError(o.input + " " + check.reason);
        return kExitFailed;
    }
    // Only an image without any record is refused: record 0 alone is what an
    // upload of the buffer writes, so it is written here too.
    if (check.verdict == Verdict::Nothing) {
        printError(o.input + " holds nothing to encode: it has no customer section (byte 0x01), the image would "
                             "hold no record");
        return kExitFailed;
    }
    if (check.verdict == Verdict::Empties)
        printWarning(o.input + " holds no customer: the image holds record 0 only (an upload of it leaves the "
                               "instrument's database empty)");
    else if (check.refused())
        printWarning(o.input + " " + check.reason);
    // The image is all that is written: the buffer is let go before its
    // bytes are made.
    std::vector<unsigned char>().swap(data);
    // Standard output gets the listing; a file the form its name asks for.
    const bool listing = out.toStdout() || codec::endsWith(o.output, ".pages");
    if (!out.commit(listing ? codec::listingBytes(check.pages) : codec::denseBytes(check.pages), &why)) {
        printError(why);
        return kExitFailed;
    }
    return kExitOk;
}

Runner addEncode(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<EncodeOptions>();
    CLI::App* sub = app.add_subcommand("encode", "Encode an import buffer into a database image (offline)");
    sub->add_option("IMPORT", o->input, "The import buffer")->type_name("FILE")->required();
    o->outputOption = sub->add_option("-o,--output", o->output, "The image to write (.pages or dense); - for "
                                                                 "standard output")
                          ->type_name("FILE");
    describe(*sub,
             "Encodes an import buffer with the encoder an old-mode upload uses and prints its warnings. "
                     "The image goes to FILE, as a page listing when the name ends in .pages and dense "
                     "otherwise, or as a listing to standard output without -o.",
             "  tessavo encode customers.imp -o kavlo.pages");
    return [&globals, o] { return encode(globals, *o); };
}

const Registrar encodeCommandRegistrar({"encode", 50, addEncode});

}  // namespace
}  // namespace tessavo::tool

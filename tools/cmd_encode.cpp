// tessavo encode IMPORT [-o FILE]: an import buffer into a database image,
// offline, with the encoder an old-mode upload uses.
#include "tools/command.h"
#include "tools/import_check.h"
#include "tools/output.h"

#include "codec/image_files.h"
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
    const ImportCheck check = checkImport(data, ftdi.logEnabled.load(), ftdi.logDirectory());
    for (const std::string& w : check.warnings)
        printWarning(w);
    if (!check.failure.empty()) {
        printError("cannot encode " + o.input + ": " + check.failure);
        return kExitFailed;
    }
    // An empty customer section is a database without customers: its image
    // is record 0 alone, which is what an upload of it writes.
    if (check.nothing && !check.customerSection) {
        printError(o.input + " holds nothing to encode: the image would hold no record");
        return kExitFailed;
    }
    if (check.nothing)
        printWarning(o.input + " holds no customer: the image holds record 0 only (an upload of it leaves the "
                     "instrument's database empty)");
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

// tessavo convert DOWNLOAD -o IMPORT: a downloaded export buffer into the
// import buffer that carries it back up, offline.
#include "tools/command.h"
#include "tools/output.h"

#include "codec/buffer_reader.h"
#include "codec/image_files.h"
#include "codec/import_check.h"
#include "codec/import_writer.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

struct ConvertOptions {
    std::string input, output;
};

// Every failure returns kExitFailed before the commit, so the output gets its bytes only once the
// whole conversion has passed its checks. kExitOk is returned only after that commit.
int convert(const Globals& globals, const ConvertOptions& o)
{
    requireName(o.output, "-o");
    requireName(o.input, "DOWNLOAD");
    applyLog(globals);
    // Opened before the input is read, so an output that cannot be opened ends the run before any
    // conversion work.
    Output out;
    std::string why;
    if (!out.open(o.output, &why)) {
        printError(why);
        return kExitFailed;
    }
    std::vector<unsigned char> data;
    if (!codec::readBinaryFile(o.input, data, &why)) {
        printError(why);
        return kExitFailed;
    }
    // Caught ahead of the reader, so that an empty file gets this explanation and not a parse
    // error.
    if (data.empty()) {
        printError(o.input + " is empty: a download of an empty database has nothing to carry back");
        return kExitFailed;
    }
    // Only a whole export buffer: a conversion of half a database would
    // upload as half a database.
    const codec::BufferTree tree = codec::readBuffer(data.data(), data.size());
    // A buffer can parse and still fail here: with tree.ok set, the message names the missing or
    // unclosed customer section, otherwise the reader's offset and error.
    if (!tree.ok || !tree.hasCustomerSection || !tree.customerSectionClosed) {
        printError(o.input + " does not read as an export buffer" +
                   (tree.ok ? std::string(": it has no closed customer section")
                            : ": at offset " + std::to_string(tree.errorOffset) + ", " + tree.error));
        return kExitFailed;
    }
    codec::ImportWriteReport report;
    const std::vector<unsigned char> import = codec::writeImport(tree, &report);
    // What the library's encoder makes of it: it must keep all of it.
    const codec::ImportCheck check = codec::checkOldImport(import.data(), import.size());
    // Only these two verdicts stop the conversion. Empties passes through to a warning after the
    // commit, and the check's warnings are printed on this failing path alone.
    if (check.verdict == codec::ImportCheck::Verdict::Lossy || check.verdict == codec::ImportCheck::Verdict::Unencodable) {
        for (const std::string& w : check.warnings)
            printWarning(w);
        // check.reason continues this sentence, so it has to read as a predicate after the file
        // name.
        printError("the import buffer made of " + o.input + " " + check.reason);
        return kExitFailed;
    }
    if (!out.commit(import, &why)) {
        printError(why);
        return kExitFailed;
    }
    // An empty text from leftOut() prints as "left out: nothing"; the remark on measured values is
    // added only when the report counted at least one.
    const std::string left = report.leftOut();
    printNote("left out: " + (left.empty() ? std::string("nothing") : left) +
              (report.measuredValues > 0 ? " (uploads never carry measured values)" : ""));
    if (check.verdict == codec::ImportCheck::Verdict::Empties)
        printWarning(o.output + " holds no customer: an upload of it leaves the instrument's database empty");
    // The counts are those the import check held, not those of the download's tree, so equipment
    // left out is not counted as written.
    printNote(std::to_string(check.held.customers) + " customers, " + std::to_string(check.held.places) +
              " places, " + std::to_string(check.held.equipment) + " equipment written to " + o.output);
    return kExitOk;
}

Runner addConvert(CLI::App& app, const Globals& globals)
{
    // CLI11 keeps references to these strings and fills them while parsing, after this function
    // has returned. The copy of the pointer in the returned lambda keeps them alive until the
    // command runs; globals is held by reference and must outlive the lambda too.
    auto o = std::make_shared<ConvertOptions>();
    CLI::App* sub = app.add_subcommand("convert", "Turn a download into an import buffer to upload (offline)");
    sub->add_option("DOWNLOAD", o->input, "The export buffer a download wrote")->type_name("FILE")->required();
    sub->add_option("-o,--output", o->output, "The import buffer to write")->type_name("FILE")->required();
    describe(*sub,
             "Writes the import buffer that carries what the download holds and an import can carry: the "
                     "customers, places and equipment by name and nesting, each equipment's timestamp, status, "
                     "limits and measurement set, and the technician. One line says what is left out: measured "
                     "values and check states, which no upload carries, and equipment that stands directly in a "
                     "customer, which an import cannot hold. The result uploads to both generations without "
                     "loss; `tessavo upload IMPORT --verify` shows that the instrument keeps it.",
             "  tessavo download -o kavlo.bin\n  tessavo convert kavlo.bin -o kavlo.imp\n  tessavo upload kavlo.imp "
             "--verify");
    return [&globals, o] { return convert(globals, *o); };
}

// Constructing this object at static initialisation is what hands addConvert over; nothing else
// here refers to it.
const Registrar convertCommandRegistrar({"convert", 55, addConvert});

}  // namespace
}  // namespace tessavo::tool

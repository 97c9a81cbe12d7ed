#include "tools/download_all.h"

#include "tools/output.h"
#include "tools/session.h"

#include "tessavo/session.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

constexpr const char* kDecoderFaults = "ERR: Conversion v1.6 error.";

struct Instrument {
    std::string url;
    std::string serial;  // the instrument's, from the identification
    tsv_session* session = nullptr;
    unsigned transfer = 0;
    int shown = -1;  // the progress last printed (callback thread only)
};

// One progress line per instrument and step of ten, on standard error.
void onProgress(tsv_session*, void* user, unsigned, int value)
{
    auto* in = static_cast<Instrument*>(user);
    const int percent = value >= 1000 ? value - 1000 : value;
    if (quietOutput() || (in->shown >= 0 && percent / 10 == in->shown / 10))
        return;
    in->shown = percent;
    std::fprintf(stderr, "download %s: %d%%\n", in->serial.c_str(), percent);
}

}  // namespace

std::string fileNameOfSerial(const std::string& serial)
{
    std::string name;
    for (unsigned char c : serial.substr(0, 64))
        name += (std::isalnum(c) != 0 && c < 0x80) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return name.empty() ? "instrument" : name;
}

int downloadAll(const Globals& globals, const std::string& dir)
{
    requireName(dir, "--all");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        throw UsageError("--all: " + dir + " is not a folder");
    if (!globals.port.empty() || globals.driverGiven)
        throw UsageError("--all downloads from every port the drivers list; --port and --driver name one");
    catchInterrupts();
    tsv_context* context = nullptr;
    if (tsv_context_new(0, &context) != TSV_OK) {
        printError("no context");
        return kExitFailed;
    }
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    std::vector<Instrument> instruments;
    if (tsv_list_ports(context, &ports, &count) == TSV_OK) {
        for (size_t i = 0; i < count; ++i)
            if (ports[i]->held == 0)
                instruments.push_back(Instrument{ports[i]->url, {}, nullptr, 0, -1});
        tsv_free_port_list(ports);
    }
    if (instruments.empty()) {
        tsv_context_free(context);
        printError("no instrument found (`tessavo list` shows the ports, `tessavo doctor` why there are none)");
        return kExitFailed;
    }
    bool failed = false;
    bool incomplete = false;
    tsv_callbacks callbacks = {sizeof(tsv_callbacks), onProgress, nullptr, nullptr};
    // The vector no longer grows: the callbacks' pointers into it stay valid.
    for (Instrument& in : instruments) {
        tsv_identity identity;
        identity.size = sizeof identity;
        tsv_status status = tsv_open(context, in.url.c_str(), 0, &callbacks, &in, &in.session);
        if (status == TSV_OK)
            status = tsv_identify(in.session, &identity);
        if (status == TSV_OK) {
            in.serial = identity.serial;
            status = tsv_start_download(in.session, &in.transfer);
        }
        if (status != TSV_OK) {
            printError(in.url + ": " + tsv_strerror(status));
            failed = true;
        }
    }
    std::set<std::string> names;
    for (Instrument& in : instruments) {
        if (in.transfer == 0)
            continue;
        tsv_status end = TSV_ERR_IO;
        tsv_wait(in.session, in.transfer, -1, &end);
        char text[256] = {};
        tsv_get_end_text(in.session, text, sizeof text, nullptr);
        const bool faults = std::string(text) == kDecoderFaults;
        std::fprintf(stdout, "%s: %s\n", in.serial.c_str(), text);
        if (end != TSV_OK && end != TSV_EMPTY && !faults) {
            failed = true;
            continue;
        }
        std::string name = fileNameOfSerial(in.serial);
        for (int n = 2; names.count(name) != 0; ++n)
            name = fileNameOfSerial(in.serial) + "-" + std::to_string(n);
        names.insert(name);
        const std::string file = (std::filesystem::path(dir) / (name + ".bin")).string();
        std::vector<unsigned char> data;
        size_t length = 0;
        if (end != TSV_EMPTY) {
            tsv_get_data(in.session, nullptr, 0, &length);
            data.resize(length);
            if (tsv_get_data(in.session, data.data(), data.size(), &length) != TSV_OK) {
                printError(in.serial + ": the data could not be read");
                failed = true;
                continue;
            }
        }
        Output out;
        std::string why;
        if (!out.open(file, &why) || !out.commit(data, &why)) {
            printError(why);
            failed = true;
            continue;
        }
        printNote(std::to_string(data.size()) + " bytes written to " + file);
        incomplete = incomplete || faults;
    }
    tsv_context_free(context);
    std::fflush(stdout);
    if (interruptSignal() != 0)
        return interruptedStatus();
    return failed ? kExitFailed : incomplete ? kExitIncomplete : kExitOk;
}

}  // namespace tessavo::tool

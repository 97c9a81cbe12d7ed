// Several sessions downloading at once, each from an emulator of its own on
// a pseudo-terminal with line timing, through the session API: every
// session's wall time beside the time one session alone takes, and its bytes
// beside the single session's.
//
//   session_bench [--quick] [--sessions LIST]   (LIST: counts, "1,2,4" by default)
//
// --quick measures 1 and 2 sessions (the test suite's smoke run).
// SESSION_BENCH_OPTIONS replaces the emulator's options (default
// "gen=new,timing,checkbaud"; "gen=old" for the old generation). The exit
// status is 1 when a session's bytes differ from the single session's or a
// download fails; the times are printed, never judged.
#include "sim/line.h"
#include "sim/options.h"
#include "tessavo/session.h"
#include "tests/sim/pty_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

struct Run {
    double seconds = 0;
    Bytes data;
    bool ok = false;
};

struct Instrument {
    std::unique_ptr<tessavo::sim::Line> line;
    tessavo::simtest::PtyServer server;
    std::string path;
};

// Downloads from `count` instruments at once; empty when one cannot be set up.
std::vector<Run> downloadAtOnce(int count, const std::string& options)
{
    std::vector<std::unique_ptr<Instrument>> instruments;
    for (int i = 0; i < count; ++i) {
        auto in = std::make_unique<Instrument>();
        std::string why;
        tessavo::sim::Options o;
        if (!tessavo::sim::parseOptions(options, o, &why) || !(in->line = tessavo::sim::Line::create(o, &why))) {
            std::fprintf(stderr, "session_bench: %s\n", why.c_str());
            return {};
        }
        in->path = in->server.start(*in->line, &why);
        if (in->path.empty()) {
            std::fprintf(stderr, "session_bench: %s\n", why.c_str());
            return {};
        }
        instruments.push_back(std::move(in));
    }
    tsv_context* context = nullptr;
    if (tsv_context_new(0, &context) != TSV_OK)
        return {};
    std::vector<tsv_session*> sessions(static_cast<size_t>(count), nullptr);
    std::vector<Run> runs(static_cast<size_t>(count));
    bool ready = true;
    for (int i = 0; i < count && ready; ++i) {
        const std::string url = "tty:" + instruments[static_cast<size_t>(i)]->path;
        ready = tsv_open(context, url.c_str(), 0, nullptr, nullptr, &sessions[static_cast<size_t>(i)]) == TSV_OK &&
                tsv_identify(sessions[static_cast<size_t>(i)], nullptr) == TSV_OK;
    }
    if (ready) {
        std::vector<unsigned> transfers(static_cast<size_t>(count), 0);
        std::vector<Clock::time_point> starts(static_cast<size_t>(count));
        for (size_t i = 0; i < sessions.size(); ++i) {
            starts[i] = Clock::now();
            runs[i].ok = tsv_start_download(sessions[i], &transfers[i]) == TSV_OK;
        }
        for (size_t i = 0; i < sessions.size(); ++i) {
            tsv_status end = TSV_ERR_IO;
            runs[i].ok = runs[i].ok && tsv_wait(sessions[i], transfers[i], 600000, &end) == TSV_OK && end == TSV_OK;
            if (!runs[i].ok) {
                char text[256] = {};
                tsv_get_end_text(sessions[i], text, sizeof text, nullptr);
                std::fprintf(stderr, "session_bench: session %zu of %d ended \"%s\"\n", i + 1, count, text);
            }
            runs[i].seconds = std::chrono::duration<double>(Clock::now() - starts[i]).count();
            size_t length = 0;
            tsv_get_data(sessions[i], nullptr, 0, &length);
            runs[i].data.resize(length);
            runs[i].ok = runs[i].ok && tsv_get_data(sessions[i], runs[i].data.data(), length, &length) == TSV_OK;
        }
    }
    tsv_context_free(context);
    if (!ready)
        return {};
    return runs;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts = {1, 2, 4};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            counts = {1, 2};
        } else if (std::strcmp(argv[i], "--sessions") == 0 && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                counts.push_back(std::atoi(item.c_str()));
        } else {
            std::fprintf(stderr, "usage: session_bench [--quick] [--sessions 1,2,4]\n");
            return 2;
        }
    }
    const char* env = std::getenv("SESSION_BENCH_OPTIONS");
    const std::string options = env != nullptr ? env : "gen=new,timing,checkbaud";
    const std::vector<Run> single = downloadAtOnce(1, options);
    if (single.size() != 1 || !single[0].ok) {
        std::fprintf(stderr, "session_bench: the single download failed\n");
        return 1;
    }
    std::printf("%-10s %-8s %12s %10s %8s\n", "sessions", "session", "seconds", "vs single", "bytes");
    int status = 0;
    for (int count : counts) {
        const std::vector<Run> runs = count == 1 ? single : downloadAtOnce(count, options);
        if (runs.size() != static_cast<size_t>(count)) {
            std::fprintf(stderr, "session_bench: %d sessions could not be set up\n", count);
            return 1;
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            const bool same = runs[i].ok && runs[i].data == single[0].data;
            if (!same)
                status = 1;
            std::printf("%-10d %-8zu %12.3f %+9.1f%% %8zu%s\n", count, i + 1, runs[i].seconds,
                        (runs[i].seconds / single[0].seconds - 1.0) * 100.0, runs[i].data.size(),
                        same ? "" : "  DIFFERS OR FAILED");
        }
    }
    return status;
}

// Transfers at the line's speed: each one's wall time beside the time the
// wire itself needs for the same bytes, and beside the floor of the set-up.
//
//   transfer_bench [--quick] [--repeat N] [--only TEXT] [--in-process] [--tool PATH]
//
// The emulator is served on a pseudo-terminal with line timing; the library
// reaches it through the serial-port driver. Every row runs against two
// instruments: the emulator's chip model, which hands bytes on as a real chip
// does with the library's 2 ms latency timer (a reply of 133 bytes arrives in
// about 12 pieces, and its last byte waits up to one period for the timer),
// and an instrument that answers at once with no chip between (each byte
// readable as the line carries it). Against each it is measured twice: with
// the library, and with a bare host that does the same exchanges and pauses
// on the same pseudo-terminal with no library at all (a blocking poll and
// read per reply). The bare host's wall/wire ratio is that floor, and its
// time above the wire per exchange; the library's ratio is shown against the
// wire and against the floor, and their difference per exchange is the
// library's share, as a mean over the whole transfer and from the median
// exchange (the time from an answer to the next request in the emulator's
// trace, which the odd exchange a busy machine delays does not move).
// Beside it: the CPU time and the context switches of the
// library's threads (those that appear from the open on: receive thread,
// driver notifier, transfer thread) per exchange, from
// /proc/self/task/*/schedstat (else stat) and status.
//
// --quick uses smaller transfers (256 blocks instead of 2048, shorter
// streams); --repeat N measures each row N times and prints the medians;
// --only TEXT measures the rows whose name holds TEXT.
// --in-process adds the downloads against the in-process emulator. With
// --tool it also runs `tessavo download` twice from an old-generation
// instrument on a pseudo-terminal (on each of the two instruments), from
// start to exit (the second run finds the instrument in the tool's
// identification cache), and prints the peak memory of a new-mode
// `tessavo download`.
#include "bench/wire_time.h"
#include "codec/image_files.h"
#include "core/globals.h"
#include "sim/line.h"
#include "sim/options.h"
#include "sim/sample_database.h"
#include "tessavo/communication.h"
#include "tests/sim/pty_server.h"
#include "usb/driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using tessavo::bench::median;
using tessavo::bench::traceSize;
using tessavo::bench::Wire;
using tessavo::bench::wireTime;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- the library's threads ------------------------------------------------

struct ThreadUse {
    double cpu = 0;  // seconds on a CPU
    long switches = 0;
};

std::string slurp(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ThreadUse useOf(const fs::path& task)
{
    ThreadUse use;
    // schedstat: nanoseconds on a CPU; stat's utime and stime have clock ticks only.
    std::istringstream sched(slurp(task / "schedstat"));
    long long ns = -1;
    if (sched >> ns && ns >= 0) {
        use.cpu = static_cast<double>(ns) / 1e9;
    } else {
        const std::string stat = slurp(task / "stat");
        const size_t close = stat.rfind(')');
        std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::atoll(field.c_str());
            if (i == 15)
                stime = std::atoll(field.c_str());
        }
        use.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(slurp(task / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            use.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    return use;
}

std::map<int, ThreadUse> threads()
{
    std::map<int, ThreadUse> all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        if (tid > 0)
            all[tid] = useOf(entry.path());
    }
    return all;
}

// What the threads not in `others` used between `before` and now.
ThreadUse usedSince(const std::map<int, ThreadUse>& before, const std::set<int>& others)
{
    ThreadUse total;
    for (const auto& [tid, now] : threads()) {
        if (others.count(tid) != 0)
            continue;
        const auto then = before.find(tid);
        total.cpu += now.cpu - (then == before.end() ? 0 : then->second.cpu);
        total.switches += now.switches - (then == before.end() ? 0 : then->second.switches);
    }
    return total;
}

std::set<int> threadIds()
{
    std::set<int> ids;
    for (const auto& entry : threads())
        ids.insert(entry.first);
    return ids;
}

// ---- the emulator on a pseudo-terminal -------------------------------------

// The latency timer the library gives a real adapter.
constexpr int kLatencyMs = 2;

struct Served {
    std::unique_ptr<tessavo::sim::Line> line;
    tessavo::simtest::PtyServer server;
    std::string path;
    std::set<int> own;  // the threads of this program and of the emulator
};

bool serve(Served& s, const std::string& options)
{
    tessavo::sim::Options o;
    std::string why;
    if (!tessavo::sim::parseOptions(options, o, &why) || !(s.line = tessavo::sim::Line::create(o, &why))) {
        std::fprintf(stderr, "emulator: %s\n", why.c_str());
        return false;
    }
    s.line->setLatency(kLatencyMs);
    s.path = s.server.start(*s.line, &why);
    if (s.path.empty()) {
        std::fprintf(stderr, "pseudo-terminal: %s\n", why.c_str());
        return false;
    }
    sleepMs(100);  // the server's thread has opened the line and started its worker
    s.own = threadIds();
    return true;
}

// ---- a bare host -------------------------------------------------------------

class BareHost {
public:
    explicit BareHost(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        termios t{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~BareHost()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BareHost(const BareHost&) = delete;
    BareHost& operator=(const BareHost&) = delete;

    bool ok() const { return fd_ >= 0; }
    void framing(bool newFraming) { newFraming_ = newFraming; }

    // Sends `content` as one frame and returns the code of the answer (-1: none).
    int exchange(const Bytes& content, int timeoutMs = 3000)
    {
        Bytes frame;
        const size_t n = content.size() + 1;
        if (newFraming_)
            frame.push_back(static_cast<unsigned char>(n >> 8));
        frame.push_back(static_cast<unsigned char>(n & 0xFF));
        frame.insert(frame.end(), content.begin(), content.end());
        unsigned sum = 0;
        for (unsigned char b : frame)
            sum += b;
        frame.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
        size_t at = 0;
        while (at < frame.size()) {
            const ssize_t w = ::write(fd_, frame.data() + at, frame.size() - at);
            if (w > 0)
                at += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return -1;
        }
        return receive(timeoutMs);
    }

    int receive(int timeoutMs)
    {
        unsigned char buffer[8192];
        size_t have = 0;
        const size_t head = newFraming_ ? 2 : 1;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (have >= head) {
                const size_t n = newFraming_ ? (size_t{buffer[0]} << 8 | buffer[1]) : buffer[0];
                if (have >= head + n)
                    return n > 1 ? buffer[head] : -1;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return -1;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            const ssize_t r = ::read(fd_, buffer + have, sizeof buffer - have);
            if (r > 0)
                have += static_cast<size_t>(r);
            if (have == sizeof buffer)
                return -1;
        }
    }

private:
    int fd_;
    bool newFraming_ = false;
};

// ---- what is measured ---------------------------------------------------------

enum class Kind { OldDownload, NewDownload, NewUpload };

struct Row {
    const char* what;
    Kind kind;
    std::string options;
    int uploadBytes = 0;
};

struct Result {
    double wall = -1;
    double wire = 0;
    long bytes = 0;
    int exchanges = 0;
    double turnaround = 0;  // ms
    double paused = 0;      // s of prescribed pauses in `wall` (bare host)
    double cpu = 0;
    long switches = 0;
    int length = 0;
    char end[64] = {};
};

Bytes uploadBuffer(int size)
{
    Bytes b(static_cast<size_t>(size));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// The transfer by the library; the time from its start to its end.
void byLibrary(const Row& row, Served& s, const std::string& trace, Result& r)
{
    std::string why;
    tessavo::setDriver(tessavo::makeTtyDriver(s.path, &why));
    char name[64];
    int n = 0;
    const bool newGen = row.kind != Kind::OldDownload;
    if (initUsbSerial(name, sizeof name, &n) == 0 || (newGen ? sendNewLink() : sendLink()) == 0) {
        std::snprintf(r.end, sizeof r.end, "no instrument %s", why.c_str());
        return;
    }
    const Bytes data = uploadBuffer(row.uploadBytes);
    if (row.kind == Kind::NewUpload)
        setKavloData(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    const std::streamoff from = traceSize(trace);
    const auto before = threads();
    const auto start = Clock::now();
    const bool up = row.kind == Kind::NewUpload;
    if ((up ? startTransferToKavlo() : startTransferFromKavlo()) == 0) {
        std::snprintf(r.end, sizeof r.end, "not started");
        return;
    }
    while ((up ? isToTransfer() : isFromTransfer()) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    r.wall = since(start);
    const ThreadUse used = usedSince(before, s.own);
    r.cpu = used.cpu;
    r.switches = used.switches;
    getLastError(r.end, sizeof r.end - 1);
    r.length = up ? static_cast<int>(data.size()) : getKavDataLength();
    // The closing switch to the old mode is done before the wire is summed.
    sleepMs(500);
    const Wire wire = wireTime(trace, from);
    r.wire = wire.seconds;
    r.bytes = wire.bytes;
    r.exchanges = wire.exchanges;
    r.turnaround = wire.turnaround;
    resetLibrary();
}

// The same exchanges and the same prescribed pauses without the library.
void byBareHost(const Row& row, Served& s, const std::string& trace, Result& r)
{
    BareHost host(s.path);
    if (!host.ok() || host.exchange({0x01}) != 0x01) {
        std::snprintf(r.end, sizeof r.end, "no instrument");
        return;
    }
    const std::streamoff from = traceSize(trace);
    const auto start = Clock::now();
    bool ok = false;
    long length = 0;
    // The procedures' prescribed pauses and the instrument's preparation.
    const auto pause = [&r](int ms) {
        sleepMs(ms);
        r.paused += ms / 1000.0;
    };
    switch (row.kind) {
    case Kind::OldDownload: {
        if (host.exchange({0x04}) != 0x04)
            break;
        pause(500);
        int code = 0;
        while ((code = host.exchange({0x05})) == 0x02)
            length += 128;
        ok = code == 0x14;
        r.wall = since(start);
        break;
    }
    case Kind::NewDownload: {
        if (host.exchange({0x24}) != 0x24)
            break;
        pause(200);
        if (host.exchange({0x81}) != 0x81)
            break;
        host.framing(true);
        pause(200 + 300);
        int code = 0;
        while ((code = host.exchange({0x25})) == 0x25)
            ++length;
        ok = code == 0x26;
        r.wall = since(start);
        sleepMs(200);
        host.exchange({0x82});
        break;
    }
    case Kind::NewUpload: {
        tessavo::sim::Options o;
        tessavo::sim::parseOptions(row.options, o, nullptr);
        const int packet = o.packetSize > 10 ? o.packetSize - 10 : o.packetSize;
        if (host.exchange({0x29}) != 0x2A || host.receive(10000) != 0x2B)
            break;
        r.paused += o.prepareMs / 1000.0;
        pause(200);
        if (host.exchange({0x81}) != 0x81)
            break;
        host.framing(true);
        pause(200 + 300);
        const Bytes data = uploadBuffer(row.uploadBytes);
        size_t sent = 0;
        ok = true;
        while (ok && sent < data.size()) {
            const size_t count = std::min(data.size() - sent, static_cast<size_t>(packet));
            Bytes frame{0x2C};
            frame.insert(frame.end(), data.begin() + static_cast<long>(sent),
                         data.begin() + static_cast<long>(sent + count));
            ok = host.exchange(frame) == 0x2C;
            sent += count;
        }
        ok = ok && host.exchange({0x26}) == 0x26 && host.exchange({0x82}) == 0x82;
        pause(200);
        length = static_cast<long>(sent);
        r.wall = since(start);
        break;
    }
    }
    if (!ok)
        r.wall = -1;
    std::snprintf(r.end, sizeof r.end, "%s", ok ? "OK" : "failed");
    r.length = static_cast<int>(length);
    sleepMs(100);
    const Wire wire = wireTime(trace, from);
    r.wire = wire.seconds;
    r.bytes = wire.bytes;
    r.exchanges = wire.exchanges;
    r.turnaround = wire.turnaround;
}

// The two instruments every row is measured against: the emulator's chip
// model (packets, the 2 ms latency timer in the chip's own phase), and an
// instrument that answers at once with no chip between, each byte readable
// as the line delivers it (as an instrument on a port of its own that paces
// its bytes at the line's speed).
struct Floor {
    const char* what;
    const char* options;
};
const Floor kFloors[] = {
    {"chip model, 2 ms timer", ""},
    {"instrument at once", ",chip=off"},
};

// One measurement in a process of its own, as a host application runs one:
// one open, one receive thread.
Result measure(const Row& row, bool bare, const fs::path& dir, const Floor& floor)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        Result r;
        const std::string trace = (dir / (bare ? "bare.trace" : "library.trace")).string();
        {
            Served s;
            if (serve(s, row.options + floor.options + ",timing=on,trace=" + trace)) {
                if (bare)
                    byBareHost(row, s, trace, r);
                else
                    byLibrary(row, s, trace, r);
            }
            s.server.stop();
        }
        [[maybe_unused]] const ssize_t w = ::write(pipeFds[1], &r, sizeof r);
        _exit(0);
    }
    ::close(pipeFds[1]);
    Result r;
    if (::read(pipeFds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = Result{};
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return r;
}

struct Figures {
    std::vector<double> wall, bareWall, overFloor, bareAbove, share, turnaround, cpuShare, cpuPer, switchesPer;
    Result last;
};

// The library's and the bare host's runs of one row against one floor.
void add(Figures& f, const Result& lib, const Result& bare)
{
    f.wall.push_back(lib.wall / lib.wire);
    f.bareWall.push_back(bare.wall / bare.wire);
    f.overFloor.push_back(lib.wall / bare.wall);
    f.bareAbove.push_back((bare.wall - bare.wire - bare.paused) / bare.exchanges * 1000.0);
    f.share.push_back((lib.wall - bare.wall) / lib.exchanges * 1000.0);
    f.turnaround.push_back(lib.turnaround - bare.turnaround);
    f.cpuShare.push_back(lib.cpu / lib.wall * 100.0);
    f.cpuPer.push_back(lib.cpu / lib.exchanges * 1e6);
    f.switchesPer.push_back(static_cast<double>(lib.switches) / lib.exchanges);
    f.last = lib;
}

double spread(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

// Each repetition measures the library and the bare host against each floor
// in turn, so that the machine's load falls on all four alike.
void report(const Row& row, int repeat, const fs::path& dir)
{
    constexpr size_t kCount = sizeof kFloors / sizeof kFloors[0];
    Figures figures[kCount];
    for (int i = 0; i < repeat; ++i) {
        for (size_t k = 0; k < kCount; ++k) {
            const Result lib = measure(row, false, dir, kFloors[k]);
            const Result bare = measure(row, true, dir, kFloors[k]);
            if (lib.wall < 0 || bare.wall < 0 || lib.exchanges == 0 || bare.exchanges == 0) {
                std::printf("%-34s %s: failed: library \"%s\", bare host \"%s\"\n", row.what, kFloors[k].what,
                            lib.end, bare.end);
                std::fflush(stdout);
                return;
            }
            add(figures[k], lib, bare);
        }
    }
    const Result& last = figures[0].last;
    std::printf("%s: wire %.3f s (%ld bytes, %d exchanges), %d bytes, end \"%s\"\n", row.what, last.wire, last.bytes,
                last.exchanges, last.length, last.end);
    for (size_t k = 0; k < kCount; ++k) {
        const Figures& f = figures[k];
        std::printf("  %-24s floor (bare host) %.3f x wire, %.3f ms an exchange above the wire and the pauses | library %.3f x wire, "
                    "%.3f x floor | library's share per exchange %.3f ms (mean, spread %.3f), %.3f ms (median "
                    "exchange) | library's threads: %.2f %% of a core, %.0f us and %.1f switches per exchange\n",
                    kFloors[k].what, median(f.bareWall), median(f.bareAbove), median(f.wall), median(f.overFloor),
                    median(f.share), spread(f.share), median(f.turnaround), median(f.cpuShare), median(f.cpuPer),
                    median(f.switchesPer));
    }
    std::fflush(stdout);
}

// ---- the tool ---------------------------------------------------------------

// Runs the tool's download from an old-generation instrument on a
// pseudo-terminal with line timing; its wall time from start to exit.
void toolRun(const std::string& tool, const std::string& options, const fs::path& cache, const fs::path& dir,
             int run, std::vector<double>& ratios)
{
    const std::string trace = (dir / ("tool" + std::to_string(run) + ".trace")).string();
    Served s;
    if (!serve(s, options + ",timing=on,trace=" + trace))
        return;
    const std::string output = (dir / "tool.bin").string();
    const std::string driver = "tty:" + s.path;
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(tool.c_str(), tool.c_str(), "--driver", driver.c_str(), "download", "-o", output.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double wall = since(start);
    s.server.stop();
    const Wire wire = wireTime(trace);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("tessavo download failed (status %d)\n", status);
        return;
    }
    ratios.push_back(wall / wire.seconds);
    std::printf("  run %d: wall %.3f s, wire %.3f s, ratio %.3f\n", run, wall, wire.seconds, wall / wire.seconds);
    std::fflush(stdout);
}

// The floor: the bare host's download of the same image with the open's
// prescribed 0.2 s pause added (the download's 0.5 s are in both); against
// each instrument in turn.
void toolDownloads(const std::string& tool, const Row& row, int repeat, const fs::path& dir)
{
    std::printf("tessavo download, old generation, pseudo-terminal, from start to exit:\n");
    int n = 0;
    for (const Floor& f : kFloors) {
        ++n;
        std::vector<double> first, second, floor, secondOverFloor;
        for (int i = 0; i < repeat; ++i) {
            const fs::path cache = dir / ("cache" + std::to_string(n) + "-" + std::to_string(i));
            fs::create_directories(cache);
            const Row onFloor{row.what, row.kind, row.options + f.options, row.uploadBytes};
            const size_t before = second.size();
            toolRun(tool, onFloor.options, cache, dir, 2 * i + 1, first);
            toolRun(tool, onFloor.options, cache, dir, 2 * i + 2, second);
            const Result bare = measure(row, true, dir, f);
            if (bare.wall > 0) {
                const double ratio = (bare.wall + 0.2) / bare.wire;
                floor.push_back(ratio);
                if (second.size() > before)
                    secondOverFloor.push_back(second.back() / ratio);
            }
        }
        std::printf("  %s: median wall/wire: first session %.3f, second session (identification cached) %.3f, "
                    "floor (bare host + the open's 0.2 s) %.3f; second session %.3f x floor\n",
                    f.what, median(first), median(second), median(floor), median(secondOverFloor));
        std::fflush(stdout);
    }
}

long peakMemoryKb(const std::string& tool, const std::string& output)
{
    const pid_t child = fork();
    if (child == 0) {
        execl(tool.c_str(), tool.c_str(), "--driver", "sim:new", "download", "-o", output.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// ---- in-process -------------------------------------------------------------

void inProcess(const char* what, const std::string& options, const fs::path& dir)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const std::string trace = (dir / "in-process.trace").string();
        std::string why;
        tessavo::setDriver(tessavo::selectDriver("sim:" + options + ",trace=" + trace, &why));
        char name[64];
        int n = 0;
        if (initUsbSerial(name, sizeof name, &n) == 0 || (sendNewLink() == 0 && sendLink() == 0))
            _exit(1);
        const std::streamoff from = traceSize(trace);
        const auto start = Clock::now();
        if (startTransferFromKavlo() == 0)
            _exit(1);
        while (isFromTransfer() != 0)
            sleepMs(1);
        const double wall = since(start);
        char end[64] = {};
        getLastError(end, sizeof end - 1);
        sleepMs(500);
        const Wire wire = wireTime(trace, from);
        std::printf("%-34s wire %7.3f s (%ld bytes) | wall/wire %.3f | %d bytes, end \"%s\"\n", what, wire.seconds,
                    wire.bytes, wall / wire.seconds, getKavDataLength(), end);
        std::fflush(stdout);
        resetLibrary();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    bool withInProcess = false;
    int repeat = 1;
    std::string only;
    std::string tool;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--in-process")
            withInProcess = true;
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
    }
    const fs::path dir = fs::temp_directory_path() / ("tessavo-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // First, before any other child process: the peak is the largest child's.
    if (!tool.empty()) {
        const long kb = peakMemoryKb(tool, (dir / "download.bin").string());
        std::printf("peak memory of `tessavo download` (new mode, sample): %ld KiB\n", kb);
    }

    // A full image: the sample database, then filler records up to the last page.
    PageStore image = tessavo::sim::sampleImage();
    const int pages = quick ? 1024 : 8192;
    unsigned char filler[32];
    for (int i = 0; i < 32; ++i)
        filler[i] = 0xFF;
    filler[0] = 0x00;
    for (int p = 0; p < pages; ++p)
        tessavo::insertPage(image, p, filler, 32);
    const std::string imagePath = (dir / "full.img").string();
    std::string why;
    if (!tessavo::codec::writeImageFile(imagePath, image, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // A stream of a full database's size shows the per-frame cost alone.
    const std::string streamPath = (dir / "large.stream").string();
    {
        Bytes stream(quick ? 100000 : 700000);
        for (size_t i = 0; i < stream.size(); ++i)
            stream[i] = static_cast<unsigned char>(i * 31);
        std::ofstream(streamPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const int uploadBytes = quick ? 30000 : 200000;

    const std::string oldImage = "gen=old,image=" + imagePath;
    const std::vector<Row> rows = {
        {quick ? "old download, 256 blocks" : "old download, 2048 blocks", Kind::OldDownload, oldImage},
        {"new download, 100-byte frames", Kind::NewDownload, "gen=new,status=0,chunk=100,stream=" + streamPath},
        {"new download, 250-byte frames", Kind::NewDownload, "gen=new,status=0,stream=" + streamPath},
        {"new upload, 54-byte frames", Kind::NewUpload, "gen=new,packet=64,prepare=100", uploadBytes},
        {"new upload, 246-byte frames", Kind::NewUpload, "gen=new,packet=256,prepare=100", uploadBytes},
    };
    std::printf("pseudo-terminal at line timing (%d ms latency timer), median of %d:\n", kLatencyMs, repeat);
    for (const Row& row : rows) {
        if (std::string(row.what).find(only) != std::string::npos)
            report(row, repeat, dir);
    }

    if (!tool.empty())
        toolDownloads(tool, rows.front(), repeat, dir);

    if (withInProcess) {
        std::printf("in-process emulator at line timing:\n");
        inProcess(quick ? "old download, 256 blocks" : "old download, 2048 blocks", oldImage + ",timing=on", dir);
        inProcess("new download, sample stream", "gen=new,timing=on", dir);
        inProcess(quick ? "new download, 100 kB stream" : "new download, 700 kB stream",
                  "gen=new,timing=on,status=0,stream=" + streamPath, dir);
    }
    fs::remove_all(dir);
    return 0;
}

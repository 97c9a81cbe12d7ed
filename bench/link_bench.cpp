// A command's round trip through the link: send a frame, the other side
// answers at once, the receive thread reassembles the reply and wakes the
// sender. Over the scripted fake this is the library's own share; over a
// pseudo-terminal the kernel's tty layer adds its part.
//
// Run: build/<dir>/bench/link_bench   (medians of five repetitions)
#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "usb/fake_driver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kCommand[] = {0x02, 0x01};
const Bytes kReply = {0x03, 0x55, 0x41, 0x67};

// An instance with its receive thread on whatever driver is set.
class Link {
public:
    Link()
    {
        tessavo::setTimeScale(1.0);
        char name[128] = {};
        int length = 0;
        ready_ = instance_.initUsbSerial(name, sizeof name, &length);
    }
    bool ready() const { return ready_; }

    bool roundTrip()
    {
        if (!instance_.SendUSB(kCommand, sizeof kCommand))
            return false;
        return instance_.dataEvent->wait(1000) == tessavo::WaitResult::Signalled &&
               instance_.lastResponse.load() == 0x55;
    }

private:
    FTDI instance_;
    bool ready_ = false;
};

void runRoundTrips(benchmark::State& state, Link& link)
{
    if (!link.ready()) {
        state.SkipWithError("the link did not open");
        return;
    }
    for (auto _ : state) {
        if (!link.roundTrip()) {
            state.SkipWithError("no reply");
            return;
        }
    }
}

// The fake answers from inside the write, in `pieces` reads.
void fakeRoundTrip(benchmark::State& state, int pieces)
{
    auto owned = std::make_unique<tessavo::FakeDriver>();
    tessavo::FakeDriver* fake = owned.get();
    tessavo::setDriver(std::move(owned));
    std::vector<size_t> chunks(static_cast<size_t>(pieces) - 1, 1);
    fake->onWrite([fake, chunks](const Bytes&) { fake->deliver(kReply, chunks); });
    {
        Link link;
        runRoundTrips(state, link);
    }
    fake->onWrite(nullptr);
}

void BM_RoundTripFake(benchmark::State& state)
{
    fakeRoundTrip(state, 1);
}

// The reply in four reads: each piece is taken as soon as it is signalled.
void BM_RoundTripFakeSplit(benchmark::State& state)
{
    fakeRoundTrip(state, 4);
}

// The instrument's side of a pseudo-terminal: answers every three-byte
// request with the reply.
class PtyResponder {
public:
    PtyResponder()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
        thread_ = std::thread([this] { run(); });
    }
    ~PtyResponder()
    {
        stop_.store(true);
        thread_.join();
        if (master_ >= 0)
            ::close(master_);
    }
    const std::string& path() const { return path_; }

private:
    void run()
    {
        size_t pending = 0;
        while (!stop_.load()) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0)
                continue;
            unsigned char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            pending += static_cast<size_t>(n);
            for (; pending >= sizeof kCommand + 1; pending -= sizeof kCommand + 1) {
                if (::write(master_, kReply.data(), kReply.size()) < 0)
                    return;
            }
        }
    }
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RoundTripPty(benchmark::State& state)
{
    PtyResponder responder;
    std::string why;
    tessavo::setDriver(tessavo::makeTtyDriver(responder.path(), &why));
    {
        Link link;
        runRoundTrips(state, link);
    }
    tessavo::setDriver(nullptr);
}

}  // namespace

BENCHMARK(BM_RoundTripFake)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTripFakeSplit)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTripPty)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

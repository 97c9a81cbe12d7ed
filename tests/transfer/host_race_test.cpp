// A careless host: several of its threads call the transfer functions at
// once. Each pattern gets a refusal or a consistent answer, never a corrupted
// heap (this file runs in the ASan and TSan builds like every other).
#include "scripted_instrument.h"

#include "core/ftdi.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <dirent.h>
#include <latch>
#include <memory>
#include <sched.h>
#include <unistd.h>

namespace tessavo::testing {
namespace {

constexpr int kThreads = 4;

// Runs `body(i)` on kThreads threads that start together.
void together(const std::function<void(int)>& body)
{
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    for (std::thread& t : threads)
        t.join();
}

// A new-mode instrument whose stream is `frames` frames of `size` bytes, none
// of them zero, each exchange taking `slowMs`; it takes uploads too.
Rule instrument(int frames, int size, int slowMs)
{
    auto next = std::make_shared<std::atomic<int>>(0);
    const Rule standard = standardAnswers({0x04, 0x05, 0x03, 0xA3, 0x24, 0x81, 0x82, 0x29, 0x2C, 0x26});
    return [=](const Sent& s) -> std::vector<Bytes> {
        if (slowMs > 0 && (s.code == 0x25 || s.code == 0x2C))
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
        if (s.code != 0x25)
            return standard(s);
        const int n = (*next)++;
        if (n >= frames) {
            *next = 0;
            return {{0x26}};
        }
        Bytes content{0x25};
        for (int i = 0; i < size; ++i)
            content.push_back(static_cast<unsigned char>(1 + (n * size + i) % 255));
        return {content};
    };
}

// The instrument holds every frame of a transfer until each racing thread
// has returned from its start: a transfer that ended before a slow thread
// made its call would let that call start a second transfer, rightly, and
// the counts below would be off by it.
Rule heldUntil(Rule inner, const std::atomic<int>& returned)
{
    return [inner = std::move(inner), &returned](const Sent& s) {
        for (int i = 0; i < 10000 && returned.load() < kThreads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return inner(s);
    };
}

class HostRace : public ScriptedInstrument {
protected:
    void endAll()
    {
        waitForEnd();
        for (int i = 0; i < 60000 && ftdi.closingSwitch.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Of starts that race, in either direction and either generation, exactly
// one wins; the others are refused as while a transfer runs.
TEST_F(HostRace, OfRacingStartsExactlyOneWins)
{
    for (const bool newLink : {false, true}) {
        SCOPED_TRACE(newLink ? "new link" : "old link");
        identify(newLink, 64);
        std::atomic<int> returned{kThreads};
        rule(heldUntil(instrument(5, 20, 0), returned));
        Bytes import(300, 0x41);
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(setKavloData(import.data(), static_cast<int>(import.size())), 300);
            // Threads 0 and 1 start downloads, 2 and 3 uploads, or all four
            // the same direction.
            const bool mixed = round % 2 == 0;
            std::atomic<int> downloads{0};
            std::atomic<int> uploads{0};
            returned.store(0);
            together([&](int i) {
                const bool up = mixed ? i >= 2 : round % 4 == 1;
                if (up)
                    uploads += startTransferToKavlo();
                else
                    downloads += startTransferFromKavlo();
                ++returned;
            });
            if (mixed) {
                // An upload start that finds an upload running answers 1 and
                // touches nothing, as the library always did.
                EXPECT_TRUE((downloads == 1 && uploads == 0) || (downloads == 0 && uploads == 2))
                    << downloads << " downloads, " << uploads << " uploads started";
            } else if (round % 4 == 1) {
                EXPECT_EQ(uploads.load(), kThreads);
            } else {
                EXPECT_EQ(downloads.load(), 1);
            }
            endAll();
        }
        setOldMode();
    }
}

// Puts every thread of the process on one processor (or back on all of
// them): the threads then take turns, and a thread that wakes another is
// often held up right after the signal, as on a loaded machine.
void runOnOneProcessor(bool one)
{
    static cpu_set_t all;
    static bool saved = false;
    if (!saved) {
        saved = sched_getaffinity(0, sizeof all, &all) == 0;
        if (!saved)
            return;
    }
    cpu_set_t set = all;
    if (one) {
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &all))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
    }
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof set, &set);
        closedir(tasks);
    }
}

struct OnOneProcessor {
    OnOneProcessor() { runOnOneProcessor(true); }
    ~OnOneProcessor() { runOnOneProcessor(false); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;
};

// A start that started its transfer returns 1, however soon the transfer
// ends: a fast one may be over before the start returns, while other host
// threads poll. A host that read 0 would start it a second time.
TEST_F(HostRace, AStartThatStartedReturnsOneHoweverSoonItEnds)
{
    // One customer without places, then the technician section: one block.
    const Bytes import = {0x01, 0x02, 0x30, 'A', 'c', 'm', 'e', 0x00, 0xF2, 0xF1,
                          0x07, 0x08, 0x72, 'I', 'n', 's', 'p', 0x00, 0xF8, 0xF7};
    const int rounds = 300;
    std::atomic<bool> done{false};
    std::atomic<long> polls{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < kThreads - 1; ++i)
        pollers.emplace_back([&done, &polls] {
            while (!done.load())
                polls += getTransferVal() + isToTransfer() + isFromTransfer();
        });
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "old-generation uploads" : "new-generation downloads of an empty database");
        // Either ends after one or two answered exchanges.
        identify(!up, 64);
        const OnOneProcessor pinned;
        rule([](const Sent& s) -> std::vector<Bytes> {
            if (s.code == 0x24)
                return {{0x24, 100}};
            return standardAnswer(s.code);
        });
        int refused = 0;
        for (int round = 0; round < rounds; ++round) {
            if (up) {
                ASSERT_EQ(setKavloData(const_cast<unsigned char*>(import.data()), static_cast<int>(import.size())),
                          static_cast<int>(import.size()));
            }
            refused += (up ? startTransferToKavlo() : startTransferFromKavlo()) == 1 ? 0 : 1;
            ASSERT_EQ(waitForEnd(), up ? "OK" : "OK - Empty DB");
        }
        EXPECT_EQ(refused, 0) << "of " << rounds << " starts that started";
    }
    done.store(true);
    for (std::thread& t : pollers)
        t.join();
}

// Racing upload starts run the encoder once: the winner's.
TEST_F(HostRace, RacingUploadStartsEncodeOnce)
{
    char pattern[] = "/tmp/tessavo-race-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    enableLogs(pattern);
    identify(false);
    std::atomic<int> returned{kThreads};
    rule(heldUntil(instrument(0, 0, 0), returned));
    const Bytes import = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    const int size = static_cast<int>(import.size());
    const int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(setKavloData(const_cast<unsigned char*>(import.data()), size), size);
        std::atomic<int> started{0};
        returned.store(0);
        together([&](int) {
            started += startTransferToKavlo();
            ++returned;
        });
        // The losers found the winner's upload running: 1, and nothing done.
        EXPECT_EQ(started.load(), kThreads);
        endAll();
    }
    enableLogs(const_cast<char*>(""));
    std::ifstream log(dir + "/comunication.log");
    int encodes = 0;
    for (std::string line; std::getline(log, line);)
        encodes += line.find("start encode data to v 1.x") != std::string::npos ? 1 : 0;
    EXPECT_EQ(encodes, rounds);
    std::filesystem::remove_all(dir);
}

// setKavloData while an upload runs is refused, and the upload sends the
// buffer it started with.
TEST_F(HostRace, SetKavloDataDuringAnUploadIsRefused)
{
    identify(true, 64);
    rule(instrument(0, 0, 1));
    Bytes data(54 * 60);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13);
    ASSERT_EQ(setKavloData(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(startTransferToKavlo(), 1);
    std::atomic<int> refused{0};
    together([&](int i) {
        Bytes other(static_cast<size_t>(100 * (i + 1)), static_cast<unsigned char>(0xF0 + i));
        while (isToTransfer() != 0) {
            const int r = setKavloData(other.data(), static_cast<int>(other.size()));
            // Still running after the call: the call fell inside the upload.
            if (isToTransfer() != 0) {
                EXPECT_EQ(r, -1);
                refused += r == -1 ? 1 : 0;
            }
        }
    });
    EXPECT_EQ(waitForEnd(), "OK");
    EXPECT_GT(refused.load(), 0);
    Bytes written;
    for (const Sent& s : sent())
        if (s.code == 0x2C)
            written.insert(written.end(), s.params.begin(), s.params.end());
    EXPECT_EQ(written, data) << "the upload sent the buffer it started with";
}

// Old link: the encoder reads the import buffer inside the start, while other
// threads hand over new buffers; each of them waits or is refused.
TEST_F(HostRace, SetKavloDataAgainstTheEncoderOfAStart)
{
    identify(false);
    rule(instrument(0, 0, 0));
    // A whole database: the encoder takes its time.
    const Bytes import = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    const int size = static_cast<int>(import.size());
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(setKavloData(const_cast<unsigned char*>(import.data()), size), size);
        together([&](int i) {
            if (i == 0) {
                startTransferToKavlo();
                return;
            }
            Bytes other(static_cast<size_t>(3000 * i), static_cast<unsigned char>(i));
            for (int k = 0; k < 20; ++k) {
                const int r = setKavloData(other.data(), static_cast<int>(other.size()));
                EXPECT_TRUE(r == -1 || r == static_cast<int>(other.size())) << r;
            }
        });
        waitForEnd();
    }
}

// Idle threads that all hand over a buffer: each call is whole, and the
// buffer left is exactly one of them.
TEST_F(HostRace, SetKavloDataAgainstItself)
{
    for (int round = 0; round < 50; ++round) {
        std::vector<Bytes> buffers;
        for (int i = 0; i < kThreads; ++i)
            buffers.emplace_back(static_cast<size_t>(1000 + 777 * i), static_cast<unsigned char>(i + 1));
        together([&](int i) {
            const int size = static_cast<int>(buffers[static_cast<size_t>(i)].size());
            EXPECT_EQ(setKavloData(buffers[static_cast<size_t>(i)].data(), size), size);
        });
        const int length = getKavDataLength();
        Bytes copy(static_cast<size_t>(std::max(length, 0)));
        ASSERT_EQ(getKavloData(copy.data(), length), length);
        EXPECT_NE(std::find(buffers.begin(), buffers.end(), copy), buffers.end());
    }
}

// Copies during a download: the length reads the buffer's capacity until the
// end, and every copy is one state of the buffer, the bytes received so far
// followed by zeros.
TEST_F(HostRace, CopiesDuringADownloadAreSnapshots)
{
    identify(true, 64);
    const int frames = 300;
    const int size = 50;
    rule(instrument(frames, size, 1));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    std::atomic<int> copies{0};
    together([&](int) {
        Bytes copy(kDataBufferCapacity);
        while (isFromTransfer() != 0) {
            const int length = getKavDataLength();
            const int n = getKavloData(copy.data(), static_cast<int>(copy.size()));
            if (isFromTransfer() == 0)
                break;
            if (length != kDataBufferCapacity || n != kDataBufferCapacity) {
                // The end-of-data answer has just made the stream's count
                // the length; the end text follows. The copy is the stream.
                EXPECT_TRUE(length == kDataBufferCapacity || length == frames * size) << length;
                ASSERT_EQ(n, frames * size);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(copy[static_cast<size_t>(i)], 1 + i % 255) << i;
                break;
            }
            ASSERT_EQ(n, kDataBufferCapacity);
            const auto zero = std::find(copy.begin(), copy.end(), 0);
            const size_t received = static_cast<size_t>(zero - copy.begin());
            EXPECT_EQ(received % size, 0u) << "a frame came in part";
            for (size_t i = 0; i < received; ++i)
                ASSERT_EQ(copy[i], 1 + i % 255) << i;
            ASSERT_TRUE(std::all_of(zero, copy.end(), [](unsigned char b) { return b == 0; }));
            ++copies;
        }
    });
    EXPECT_EQ(waitForEnd(), "OK");
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(getKavDataLength(), frames * size);
}

// The length a reader sees goes from one buffer's to the next one's, never
// through an intermediate value: not when a download start replaces the
// buffer, not when the decoder replaces the download buffer by the export.
TEST_F(HostRace, TheLengthNeverReadsAnIntermediateValue)
{
    identify(true, 64);
    rule(instrument(2, 20, 0));
    std::atomic<bool> done{false};
    std::atomic<int> negative{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            negative += getKavDataLength() < 0 ? 1 : 0;
            negative += getTransferDataLength() < 0 ? 1 : 0;
            ++reads;
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(startTransferFromKavlo(), 1);
        EXPECT_EQ(waitForEnd(), "OK");
    }
    // The old generation's last step, as its download thread runs it.
    ftdi.pages = sim::sampleImage();
    ftdi.setText(ftdi.linkName, "KAVLO");
    for (int round = 0; round < 60; ++round)
        ASSERT_TRUE(ftdi.decodeFieldsData());
    done.store(true);
    reader.join();
    EXPECT_EQ(negative.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(getKavDataLength(), 0);
}

}  // namespace
}  // namespace tessavo::testing

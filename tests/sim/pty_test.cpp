// `tessavo sim --pty`: the emulator on a pseudo-terminal, reached through the
// library's serial-port driver (TESSAVO_DRIVER=tty:PATH).
#include "session_support.h"

#include "codec/image_files.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tessavo::simtest {
namespace {

// Runs identification, downloads, uploads and aborts through a pseudo-terminal, so that the bytes
// pass the operating system's terminal layer on their way to the emulator. The ThroughPty tests
// let attach() set up the connection and then use the library as usual. The last test leaves the
// library out: it serves a line with PtyServer and writes frames by hand through Terminal, which
// lets it choose line speeds that the instrument is not listening at. With checkbaud such frames
// go unanswered and make the serving itself fail, which is seen when the server is stopped.
class ThroughPty : public Session {};

TEST_F(ThroughPty, OldGenerationIdentifiesAndDownloads)
{
    TempFile image("small.pages");
    ASSERT_TRUE(codec::writeImageFile(image.path(), smallImage(), nullptr));
    attach(Way::Pty, "gen=old,checkbaud,image=" + image.path());
    // The failed new link comes first on purpose: it must not spoil the old link that follows.
    EXPECT_EQ(sendNewLink(), 0);
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkName), "KAVLO");
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
}

TEST_F(ThroughPty, OldUploadIsWritten)
{
    attach(Way::Pty, "gen=old,image=none");
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(upload(sim::exportStream(smallImage(), "KAVLO", "041234")), "OK");
    line().inspect([](const sim::Instrument& in) {
        EXPECT_EQ(in.reinitCount(), 1);
        for (const auto& [number, page] : ftdi.pages) {
            auto it = in.image().find(number);
            if (it == in.image().end()) {
                ADD_FAILURE() << "page " << number << " not written";
                continue;
            }
            EXPECT_EQ(std::memcmp(it->second.data.get(), page.data.get(), 32), 0) << number;
        }
        return 0;
    });
}

TEST_F(ThroughPty, NewGenerationDownloadsUploadsAndAborts)
{
    // Checked line speeds: the switches to the new mode and back reach the
    // terminal (the server's stop fails otherwise). Each answer takes 5 ms
    // of real time, so the download the abort is for still has some 200 ms
    // to run when the abort comes, however late a busy machine lets it come.
    attach(Way::Pty, "gen=new,checkbaud,prepare=1000,chunk=60,delay=100");
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(sim::sampleImage(), "KAVLO", "041234"));

    // The next download streams what was uploaded: long enough (200 frames)
    // for the abort below to come while it runs.
    const Bytes data = bytesOf(std::string(12000, 'p'));
    EXPECT_EQ(upload(data), "OK");
    line().inspect([&](const sim::Instrument& in) {
        EXPECT_EQ(in.lastUpload(), data);
        return 0;
    });

    abortAt(line(), 0x25, 3);
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested.");
    EXPECT_EQ(isNewMode(), 0);
}

// The other end of a checked terminal, driven by hand.
class Terminal {
public:
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal;
    // O_NONBLOCK keeps reads from hanging. A failed open leaves -1, which ok() reports.
    explicit Terminal(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Terminal()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool ok() const { return fd_ >= 0; }

    void setSpeed(speed_t speed)
    {
        termios t{};
        // Starts from the current settings and makes them raw, since echo, line editing or newline
        // translation would alter binary frames.
        ASSERT_EQ(::tcgetattr(fd_, &t), 0);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
    }

    // Sends `content` as a frame and returns the content of the answer, or
    // nothing when no whole answer came within `waitMs`.
    Bytes exchange(const Bytes& content, bool newFraming, int waitMs)
    {
        const Bytes frame = sim::makeFrame(content, newFraming);
        EXPECT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < until) {
            // An answer may arrive in pieces, so everything received so far is parsed again after
            // each read. It is expected in the same framing as the request.
            const Bytes answer = Wire::contentOf(got, newFraming);
            if (!answer.empty())
                return answer;
            pollfd p{fd_, POLLIN, 0};
            // Short waits of 20 ms bring the loop back to its deadline even when nothing arrives.
            if (::poll(&p, 1, 20) > 0) {
                unsigned char buffer[512];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0)
                    got.insert(got.end(), buffer, buffer + n);
            }
        }
        // Bytes read just as the time ran out still get their chance to complete an answer.
        return Wire::contentOf(got, newFraming);
    }

private:
    int fd_;
};

TEST(CheckedPty, FramesAtTheWrongSpeedAreLostLoggedAndFailTheServing)
{
    sim::Options options;
    std::string why;
    ASSERT_TRUE(sim::parseOptions("gen=new,checkbaud", options, &why)) << why;
    auto line = sim::Line::create(options, &why);
    ASSERT_TRUE(line) << why;
    // Declared after the line it serves, so it is destroyed first and its thread has ended before
    // the line goes away.
    PtyServer server;
    const std::string path = server.start(*line, &why);
    ASSERT_FALSE(path.empty()) << why;
    Terminal t(path);
    ASSERT_TRUE(t.ok());

    struct Step {
        speed_t speed;  // B0: left as it is
        Bytes content;
        bool newFraming;
        bool answered;
    };
    // The old mode listens at 57600 and the new one at 115200. Each switch is answered at the
    // speed and in the framing in force before it, and the next frame must use the other. Steps 1,
    // 2, 5 and 8 are sent at the wrong speed.
    const Step steps[] = {
        {B0, {0x04}, false, false},  // the power-on speed, 9600
        {B115200, {0x04}, false, false},
        {B57600, {0x04}, false, true},
        {B57600, {0x81}, false, true},  // to the new mode
        {B57600, {0x28}, true, false},
        {B115200, {0x28}, true, true},
        {B115200, {0x82}, true, true},  // back to the old mode
        {B115200, {0x04}, false, false},
        {B57600, {0x04}, false, true},
    };
    int step = 0;
    for (const Step& s : steps) {
        ++step;
        if (s.speed != B0)
            t.setSpeed(s.speed);
        // An expected answer gets a generous limit because the wait ends when it arrives; an
        // expected silence is waited out in full, so it is kept short.
        const Bytes answer = t.exchange(s.content, s.newFraming, s.answered ? 5000 : 300);
        if (s.answered)
            EXPECT_EQ(answer, s.content) << "step " << step;
        else
            EXPECT_TRUE(answer.empty()) << "step " << step;
    }
    size_t garbled = 0;
    for (const sim::ReceivedFrame& f : line->frames())
        garbled += f.garbled ? 1 : 0;
    // One for each of the four unanswered steps.
    EXPECT_EQ(garbled, 4u);
    std::string problem;
    EXPECT_FALSE(server.stop(&problem));
    EXPECT_NE(problem.find("4 reads"), std::string::npos) << problem;
    // This text belongs to step 1, sent before any speed was set.
    EXPECT_NE(problem.find("at 9600 baud while the instrument listens at 57600"), std::string::npos) << problem;
}

}  // namespace
}  // namespace tessavo::simtest

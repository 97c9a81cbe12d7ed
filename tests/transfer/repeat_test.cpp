// The repeat loops of the downloads against a scripted instrument: only an
// answer to a request for the next block (frame) ends a run of repeats.
#include "scripted_instrument.h"

#include "sim/export_stream.h"
#include "sim/sample_database.h"

namespace tessavo::testing {
namespace {

class Repeats : public ScriptedInstrument {};

Bytes block(int number)
{
    Bytes b{0x02, static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number & 0xFF)};
    b.insert(b.end(), 128, static_cast<unsigned char>(number));
    return b;
}

// Old mode. `answered(n)`: whether the answer to the n-th next-page request
// reaches the library; `movesOn`: whether the instrument moved on to block n
// all the same (its answer was lost) or ignored the request. A repeat request
// is always answered with the last block again.
Rule pages(std::function<bool(int)> answered, int blocks, bool movesOn)
{
    auto next = std::make_shared<std::atomic<int>>(0);
    auto last = std::make_shared<std::atomic<int>>(0);
    return [answered, blocks, movesOn, next, last](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        if (s.code == 0x05) {
            const int n = (*next)++;
            if (n < blocks && (movesOn || answered(n)))
                *last = n;
            if (!answered(n))
                return {};
            if (n >= blocks)
                return {{0x14}};
            return {block(n)};
        }
        if (s.code == 0x06)
            return {block(*last)};
        return {};
    };
}

TEST_F(Repeats, OldRepeatAnswersAloneEndTheDownload)
{
    identify(false);
    rule(pages([](int n) { return n == 0; }, 100, false));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: Get PAGE timeout");
    EXPECT_EQ(countSent(0x06), 6u);
    EXPECT_EQ(countSent(0x05), 7u) << "each repeat's block is followed by a request for the next";
}

TEST_F(Repeats, OldOccasionalLostAnswersRecover)
{
    identify(false);
    // Every third block request is lost (2, 5, 8, 11), and 10 too: two in a row.
    rule(pages([](int n) { return n % 3 != 2 && n != 10; }, 12, true));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    // Blocks of filler hold no customer: the end is the decoder's, not a time-out.
    EXPECT_EQ(waitForEnd(), "ERR: Conversion v1.6 error.");
    EXPECT_EQ(countSent(0x06), 5u);
    EXPECT_EQ(ftdi.pages.size(), 12u * 4) << "every block is in";
}

// New mode: data requests and resend requests; a resend repeats the frame
// last asked for.
Rule frames(std::function<bool(int)> answered, int count)
{
    auto next = std::make_shared<std::atomic<int>>(0);
    const Rule standard = standardAnswers({0x24, 0x81, 0x82});
    return [answered, count, next, standard](const Sent& s) -> std::vector<Bytes> {
        if (s.code != 0x25 && s.code != 0x27)
            return standard(s);
        const int n = s.code == 0x25 ? (*next)++ : *next - 1;
        if (s.code == 0x25 && !answered(n))
            return {};
        if (n >= count)
            return {{0x26}};
        return {{0x25, static_cast<unsigned char>(n), static_cast<unsigned char>(n + 1)}};
    };
}

TEST_F(Repeats, NewResendAnswersAloneEndTheDownload)
{
    identify(true);
    rule(frames([](int n) { return n == 0; }, 100));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: Resend DATA timeout");
    EXPECT_EQ(countSent(0x27), 6u);
    EXPECT_EQ(countSent(0x82), 1u);
    EXPECT_EQ(isNewMode(), 0);
}

TEST_F(Repeats, NewOccasionalLostAnswersRecover)
{
    identify(true);
    rule(frames([](int n) { return n % 3 != 2 && n != 10; }, 12));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    ASSERT_EQ(getKavDataLength(), 24);
    Bytes data(24);
    ASSERT_EQ(getKavloData(data.data(), 24), 24);
    for (int n = 0; n < 12; ++n) {
        EXPECT_EQ(data[static_cast<size_t>(2 * n)], n) << "frame " << n;
        EXPECT_EQ(data[static_cast<size_t>(2 * n + 1)], n + 1) << "frame " << n;
    }
}

// An old instrument may answer with progress reports alone for longer than a
// silent one is given, each report higher than the one before (here 20 of
// them, two seconds apart), before its blocks come: rising reports are
// progress, and the download goes on to its end.
TEST_F(Repeats, OldRisingProgressReportsKeepTheDownloadGoing)
{
    identify(false);
    const PageStore image = sim::sampleImage();
    auto next = std::make_shared<std::atomic<int>>(0);
    rule([next, &image](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        if (s.code != 0x05)
            return {};
        const int n = (*next)++;
        if (n < 20) {
            sleepMs(2000);
            return {{0xA0, 0x00, static_cast<unsigned char>(n + 1)}};
        }
        const int b = n - 20;
        if (4 * b > image.rbegin()->first)
            return {{0x14}};
        Bytes content{0x02, static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b & 0xFF)};
        for (int i = 0; i < 4; ++i) {
            const auto page = image.find(4 * b + i);
            for (int k = 0; k < 32; ++k)
                content.push_back(page != image.end() ? page->second.data[static_cast<size_t>(k)] : 0xFF);
        }
        return {content};
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    EXPECT_EQ(countSent(0x06), 0u);
    const Bytes expected = sim::exportStream(image, "KAVLO", "4711");
    Bytes data(static_cast<size_t>(std::max(getKavDataLength(), 0)));
    ASSERT_EQ(getKavloData(data.data(), static_cast<int>(data.size())), static_cast<int>(expected.size()));
    EXPECT_TRUE(data == expected);
}

// An instrument that answers every request, but without progress, ends the
// download by itself: when the buffer is full, or when no new block or data
// came for as long as a silent instrument is given.
TEST_F(Repeats, ABabblingInstrumentEndsTheDownload)
{
    struct Case {
        const char* what;
        bool newLink;
        std::function<std::vector<Bytes>(const Sent&)> answer;  // to a block or data request
        const char* end;
    };
    const Bytes full(4000, 0x5A);
    const Case cases[] = {
        {"old: the same block again", false, [](const Sent&) { return std::vector<Bytes>{block(0)}; },
         "ERR: Get PAGE timeout"},
        {"old: progress reports alone", false,
         [](const Sent&) { return std::vector<Bytes>{{0xA0, 0x00, 0x07}}; }, "ERR: Get PAGE timeout"},
        // Each report rises, for ever: the overall bound of a stretch without
        // a new block ends it (the case runs at a smaller scale, below).
        {"old: rising progress reports without end", false,
         [rising = std::make_shared<std::atomic<int>>(0)](const Sent&) {
             const int n = std::min(++*rising, 0xFFFF);
             return std::vector<Bytes>{
                 {0xA0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)}};
         },
         "ERR: Get PAGE timeout"},
        {"new: a full data frame for every request", true,
         [full](const Sent&) {
             Bytes content{0x25};
             content.insert(content.end(), full.begin(), full.end());
             return std::vector<Bytes>{content};
         },
         "ERR: Data buffer overflow"},
        {"new: data frames without data", true, [](const Sent&) { return std::vector<Bytes>{{0x25}}; },
         "ERR: Resend DATA timeout"},
        {"new: progress reports alone", true, [](const Sent&) { return std::vector<Bytes>{{0xA0, 0x00, 0x07}}; },
         "ERR: Resend DATA timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        identify(c.newLink);
        // Ten minutes of the instrument's time in about a second.
        const bool endless = std::string(c.what).find("without end") != std::string::npos;
        if (endless)
            setTimeScale(0.002);
        const Rule standard = standardAnswers({0x04, 0x24, 0x81, 0x82, 0x28});
        rule([&c, standard](const Sent& s) -> std::vector<Bytes> {
            const bool request = c.newLink ? s.code == 0x25 || s.code == 0x27 : s.code == 0x05 || s.code == 0x06;
            return request ? c.answer(s) : standard(s);
        });
        ASSERT_EQ(startTransferFromKavlo(), 1);
        // Bounded, so that a download that never ends fails the case
        // instead of the whole run.
        for (int i = 0; i < 30000 && isFromTransfer() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (isFromTransfer() != 0) {
            ADD_FAILURE() << "the download did not end by itself";
            setAbort();
        }
        EXPECT_EQ(waitForEnd(), c.end);
        EXPECT_EQ(isNewMode(), 0);
        EXPECT_LE(ftdi.dataReceived.load(), 2100000);
        // The full buffer's end stops the instrument's stream first.
        EXPECT_EQ(countSent(0x28), std::string(c.end) == "ERR: Data buffer overflow" ? 1u : 0u);
        setTimeScale(kScale);
        resetLibrary();
    }
}

}  // namespace
}  // namespace tessavo::testing

// Uploads through the exported functions against a scripted instrument.
#include "scripted_instrument.h"

#include "codec/encoder.h"
#include "core/ftdi.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace tessavo::testing {
namespace {

// Uploads to a simulated instrument by installing a rule that answers each sent command, handing
// the data to setKavloData, starting with startTransferToKavlo and comparing the closing text that
// waitForEnd returns. The Upload cases drive the new-mode procedure, where writeRule plays the
// instrument and collects the payloads it accepts. The OldUpload cases write 32-byte pages in
// blocks of four, and all but one of them fill ftdi.pages and call DoTransfOld directly. Each test
// calls identify first, because that decides which procedure runs. Counters used by the rules are
// shared atomics, and a test that looks at collected data during a transfer takes the fixture's
// mutex.
class Upload : public ScriptedInstrument {};

// The new-mode instrument of an upload: prepare, ready, switch, frames, end.
struct WriteScript {
    bool accept = true;        // 0x2A to the preparation
    bool ready = true;         // then 0x2B
    // Counted from zero over all sends of 0x2C, so 1 hits the second one; -1 matches none, because
    // the counter starts at 0.
    int errorAtFrame = -1;     // 0xEE to this data frame
    int silentFrames = 0;      // the first data frames get no answer
    bool answerSwitchBack = true;
    int silentEnds = 0;        // the first ends of data get no answer
};

// Builds the instrument's side from a script. Payloads go into received only when the frame is
// confirmed with 0x2C, so a test that joins them sees what the instrument accepted, without the
// sends that met silence or 0xEE.
Rule writeRule(WriteScript script, std::shared_ptr<std::vector<Bytes>> received)
{
    // Held by shared pointer because the lambda below is not mutable and may be copied: every copy
    // has to count on the same numbers.
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto ends = std::make_shared<std::atomic<int>>(0);
    const Rule standard = standardAnswers({0x81, 0x28, 0x26});
    return [script, received, frames, ends, standard](const Sent& s) -> std::vector<Bytes> {
        switch (s.code) {
        case 0x26:
            // The counter advances on each end of data, answered or not: with silentEnds at 5 the
            // sends numbered 0 to 4 get nothing and the sixth is confirmed.
            if ((*ends)++ < script.silentEnds)
                return {};
            return standard(s);
        case 0x29: {
            // Both answers belong to the one preparation command and keep this order. A refusal is
            // an empty list, so the host meets silence and not an error code, and ready is never
            // reported without the acceptance before it.
            std::vector<Bytes> r;
            if (script.accept)
                r.push_back({0x2A});
            if (script.accept && script.ready)
                r.push_back({0x2B});
            return r;
        }
        case 0x82:
            return script.answerSwitchBack ? std::vector<Bytes>{{0x82}} : std::vector<Bytes>{};
        case 0x2C: {
            // A repeated frame gets a new number, so silentFrames counts sends and not distinct
            // frames: five silent sends can all be the first frame.
            const int n = (*frames)++;
            if (n < script.silentFrames)
                return {};
            if (n == script.errorAtFrame)
                return {{0xEE}};
            received->push_back(s.params);
            return {{0x2C}};
        }
        default:
            return standard(s);
        }
    };
}

// Neighbouring frames must differ for a swap or a loss to show. The pattern repeats after 256
// bytes, and 54 bytes further on the value has moved by 378, which is 122 modulo 256, so two
// adjacent full frames never look alike.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7);
    return b;
}

// A packet of 64 leaves 54 bytes for data. 185 full frames carry 9,990 of the 10,000 bytes and the
// last one the remaining 10, which gives 186 frames.
TEST_F(Upload, NewTenThousandBytesGoInFramesOfPacketSizeLessTen)
{
    identify(true, 64);
    auto received = std::make_shared<std::vector<Bytes>>();
    std::atomic<int> progressAfter93{-1};
    auto inner = writeRule({}, received);
    // Wraps the scripted rule to look at the host's progress in the middle of the transfer. It
    // captures locals by reference, so the upload has to be over before the test returns;
    // waitForEnd sees to that.
    rule([&, inner](const Sent& s) {
        auto r = inner(s);
        // The inner rule has just stored the 94th frame, but the host has not had its answer yet.
        // Its progress is therefore that of 93 frames: 93 * 54 = 5,022 bytes, last index 5,021,
        // and 5,021 * 100 / 10,000 gives 50.
        if (s.code == 0x2C && received->size() == 94)
            progressAfter93.store(ftdi.lastPage.load() * 100 / 10000);
        return r;
    });
    Bytes data = counting(10000);
    ASSERT_EQ(setKavloData(data.data(), 10000), 10000);
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    ASSERT_EQ(received->size(), 186u);
    Bytes joined;
    for (size_t i = 0; i < received->size(); ++i) {
        EXPECT_EQ((*received)[i].size(), i < 185 ? 54u : 10u) << "frame " << i;
        joined.insert(joined.end(), (*received)[i].begin(), (*received)[i].end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(progressAfter93.load(), 50) << "after the 93rd frame, bytes up to 5,021 are written";
    EXPECT_EQ(countSent(0x26), 1u);
    EXPECT_EQ(isNewMode(), 0);
    // In a new-mode upload lastPage holds the zero-based index of the last byte written, so it
    // ends one below the length.
    EXPECT_EQ(ftdi.lastPage.load(), 9999);
}

// A length of zero is a valid upload, and a null pointer is accepted with it. The frame loop still
// runs once, so the instrument gets one frame without payload before the end of data.
TEST_F(Upload, NewEmptyBufferSendsOneEmptyFrame)
{
    identify(true, 64);
    auto received = std::make_shared<std::vector<Bytes>>();
    rule(writeRule({}, received));
    ASSERT_EQ(setKavloData(nullptr, 0), 0);
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    ASSERT_EQ(received->size(), 1u);
    EXPECT_TRUE(received->front().empty());
}

TEST_F(Upload, NewFailureTable)
{
    struct Case {
        const char* what;
        WriteScript script;
        const char* end;
        size_t endsOfData = 0;  // sent; 0: not counted
    };
    WriteScript refused;
    refused.accept = false;
    WriteScript neverReady;
    neverReady.ready = false;
    WriteScript kavloError;
    kavloError.errorAtFrame = 1;
    WriteScript silent;
    silent.silentFrames = 1000;
    WriteScript noSwitchBack;
    noSwitchBack.answerSwitchBack = false;
    WriteScript fiveSilent;
    fiveSilent.silentFrames = 5;
    WriteScript endNeverConfirmed;
    endNeverConfirmed.silentEnds = 1000;
    WriteScript endConfirmedLate;
    endConfirmedLate.silentEnds = 5;
    const Case cases[] = {
        {"prepare refused", refused, "ERR: PrepareData failed."},
        {"never ready", neverReady, "ERR: PrepareData failed."},
        // Switched back like the other ends: the next session finds the
        // instrument in the old mode.
        {"instrument error", kavloError, "Error from KAVLO!"},
        {"no answers", silent, "ERR: Write DATA timeout"},
        {"no switch back", noSwitchBack, "OK - Switch to OLD mode err... "},
        {"five unanswered frames, each followed by a new start, then written", fiveSilent, "OK", 1},
        // The instrument stores the data on the end of data: without its
        // confirmation the upload has not happened.
        {"end of data never confirmed", endNeverConfirmed, "ERR: End DATA timeout", 6},
        {"end of data confirmed the sixth time", endConfirmedLate, "OK", 6},
    };
    identify(true, 64);
    Bytes data = counting(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto received = std::make_shared<std::vector<Bytes>>();
        rule(writeRule(c.script, received));
        ASSERT_EQ(setKavloData(data.data(), 200), 200);
        const size_t endsBefore = countSent(0x26);
        {
            // The preparation waits up to 400 s for the ready answer: faster
            // once the wait has begun (the accept is waited for at kScale).
            std::optional<WhilePreparing> faster;
            if (c.script.accept && !c.script.ready)
                faster.emplace([] { setTimeScale(0.001); });
            ASSERT_EQ(startTransferToKavlo(), 1);
            EXPECT_EQ(waitForEnd(), c.end);
        }
        setTimeScale(kScale);
        if (c.endsOfData > 0) {
            EXPECT_EQ(countSent(0x26) - endsBefore, c.endsOfData);
        }
        EXPECT_EQ(isNewMode(), 0);
        setOldMode();
    }
}

// An instrument that keeps an upload as the firmware does: the preparation
// starts it afresh, each data frame it hears is appended (a frame carries no
// offset), the end of data stores what came. `spoil(k)` says what happens to
// the answer of the k-th data frame it hears (counted over the whole upload).
enum class Spoilt { No, Lost, Garbled, StrayFirst };

struct Keeper {
    std::mutex lock;
    Bytes pending;
    Bytes stored;
    int preparations = 0;
    int frames = 0;
};

Rule keepingRule(std::shared_ptr<Keeper> keeper, std::function<Spoilt(int)> spoil, unsigned char stray,
                 FakeDriver* driver)
{
    const Rule standard = standardAnswers({0x81, 0x82, 0x28});
    return [keeper, spoil, stray, driver, standard](const Sent& s) -> std::vector<Bytes> {
        std::lock_guard<std::mutex> lock(keeper->lock);
        switch (s.code) {
        case 0x29:
            keeper->pending.clear();
            ++keeper->preparations;
            return {{0x2A}, {0x2B}};
        case 0x2C: {
            keeper->pending.insert(keeper->pending.end(), s.params.begin(), s.params.end());
            switch (spoil(keeper->frames++)) {
            case Spoilt::No:
                return {{0x2C}};
            case Spoilt::Lost:
                return {};
            case Spoilt::Garbled: {
                Bytes bad = frame(true, {0x2C});
                ++bad.back();
                driver->deliver(bad);
                return {};
            }
            case Spoilt::StrayFirst:
                // A frame nobody asked for comes first; the answer follows it.
                return {{stray}, {0x2C}};
            }
            return {};
        }
        case 0x28:
            keeper->pending.clear();
            return standard(s);
        case 0x26:
            keeper->stored = keeper->pending;
            keeper->pending.clear();
            return {{0x26}};
        default:
            return standard(s);
        }
    };
}

// A data frame carries no offset: sent again after its answer went missing,
// it would be stored twice. An upload whose data frame went unconfirmed
// starts over from the preparation, and "OK" means the instrument holds
// exactly the buffer.
TEST_F(Upload, NewAnUnconfirmedDataFrameStartsTheUploadOver)
{
    struct Case {
        const char* what;
        Spoilt spoilt;
        unsigned char stray;
    };
    const Case cases[] = {
        {"answer lost", Spoilt::Lost, 0},
        {"answer garbled", Spoilt::Garbled, 0},
        {"a data frame first", Spoilt::StrayFirst, 0x25},
        {"an end of data first", Spoilt::StrayFirst, 0x26},
        {"an abort first", Spoilt::StrayFirst, 0x28},
        {"a progress report first", Spoilt::StrayFirst, 0xA0},
    };
    identify(true, 64);
    const Bytes data = counting(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto keeper = std::make_shared<Keeper>();
        rule(keepingRule(keeper, [&c](int k) { return k == 1 ? c.spoilt : Spoilt::No; }, c.stray, driver_));
        ASSERT_EQ(setKavloData(const_cast<unsigned char*>(data.data()), 3000), 3000);
        ASSERT_EQ(startTransferToKavlo(), 1);
        EXPECT_EQ(waitForEnd(), "OK");
        std::lock_guard<std::mutex> lock(keeper->lock);
        EXPECT_EQ(keeper->stored.size(), data.size());
        EXPECT_TRUE(keeper->stored == data) << "the instrument holds other bytes than the buffer";
        EXPECT_EQ(keeper->preparations, 2);
        EXPECT_EQ(isNewMode(), 0);
    }

    // Every attempt loses an answer: after five new starts the upload fails,
    // and no end of data ever told the instrument to store a spoilt attempt.
    auto keeper = std::make_shared<Keeper>();
    rule(keepingRule(keeper, [](int k) { return k % 2 == 1 ? Spoilt::Lost : Spoilt::No; }, 0, driver_));
    ASSERT_EQ(setKavloData(const_cast<unsigned char*>(data.data()), 3000), 3000);
    const size_t endsBefore = countSent(0x26);
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: Write DATA timeout");
    EXPECT_EQ(countSent(0x26), endsBefore);
    std::lock_guard<std::mutex> lock(keeper->lock);
    EXPECT_EQ(keeper->preparations, 6);
    EXPECT_TRUE(keeper->stored.empty());
    EXPECT_EQ(isNewMode(), 0);
}

// The end of data is sent again while it goes unconfirmed; an abort, or a
// reset that ends the upload as an abort does, is seen after the send under
// way instead of after all six.
TEST_F(Upload, NewAnAbortReachesTheResentEndOfData)
{
    identify(true, 64);
    const Bytes data = counting(300);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "resetLibrary" : "setAbort");
        auto firstEnd = std::make_shared<std::atomic<bool>>(false);
        auto keeper = std::make_shared<Keeper>();
        const Rule inner = keepingRule(keeper, [](int) { return Spoilt::No; }, 0, driver_);
        rule([inner, firstEnd](const Sent& s) -> std::vector<Bytes> {
            if (s.code != 0x26)
                return inner(s);
            firstEnd->store(true);
            return {};
        });
        ASSERT_EQ(setKavloData(const_cast<unsigned char*>(data.data()), 300), 300);
        const size_t endsBefore = countSent(0x26);
        ASSERT_EQ(startTransferToKavlo(), 1);
        for (int i = 0; i < 20000 && !firstEnd->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(firstEnd->load());
        if (reset) {
            resetLibrary();
            EXPECT_EQ(isToTransfer(), 0) << "the reset returns once the upload has ended";
        } else {
            setAbort();
        }
        EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested");
        EXPECT_LE(countSent(0x26) - endsBefore, 2u) << "the abort waited for the six sends";
        EXPECT_EQ(isAbort(), 0);
        if (reset) {
            identify(true, 64);
        } else {
            EXPECT_EQ(sent().back().code, 0x82);
            EXPECT_EQ(isNewMode(), 0);
        }
    }
}

// After a longer new-generation download the host hands over a small import
// buffer. No end-of-data frame, the upload's answer or one nobody asked for,
// makes the length the download's count: the copy, and the encoder of an
// old-generation upload after it, read the 12 bytes that are there and
// nothing past them.
TEST_F(Upload, AnEndOfDataAnswerNeverStretchesTheImportBuffer)
{
    // Much longer than the 12 bytes that follow, so a length left over from the download would be
    // noticed in each check below.
    const Bytes stream = counting(2908);
    const Bytes data = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    // A real export stream cut off after 12 bytes. Whether so short a piece can be encoded is not
    // assumed; the encoder run further down decides it.
    const Bytes small(data.begin(), data.begin() + 12);
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "an end-of-data frame nobody asked for" : "the upload's end-of-data answer");
        identify(true, 64);
        auto requests = std::make_shared<std::atomic<int>>(0);
        const Rule standard = standardAnswers({0x81, 0x82});
        rule([requests, stream, standard](const Sent& s) -> std::vector<Bytes> {
            switch (s.code) {
            case 0x24:
                return {{0x24, 99}};
            case 0x25: {
                // The first request returns the whole stream in one frame, and each later one gets
                // 0x26, which ends the download at 2,908 bytes.
                if ((*requests)++ > 0)
                    return {{0x26}};
                Bytes content{0x25};
                content.insert(content.end(), stream.begin(), stream.end());
                return {content};
            }
            default:
                return standard(s);
            }
        });
        ASSERT_EQ(startTransferFromKavlo(), 1);
        ASSERT_EQ(waitForEnd(), "OK");
        ASSERT_EQ(getKavDataLength(), 2908);

        ASSERT_EQ(setKavloData(const_cast<unsigned char*>(small.data()), 12), 12);
        if (stray) {
            // Cleared first, so that a 0x26 found by the loop below can only come from the stray
            // frame and not from the download before it.
            ftdi.lastResponse.store(0);
            driver_->deliver(frame(false, {0x26}));
            // Polls in real milliseconds, up to 2,000 times, because the frame is taken in by the
            // receiving side and not by this thread.
            for (int i = 0; i < 2000 && ftdi.lastResponse.load() != 0x26; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(ftdi.lastResponse.load(), 0x26) << "the stray frame was not received";
            ftdi.dataEvent->reset();  // its signal would answer the next command
        } else {
            auto received = std::make_shared<std::vector<Bytes>>();
            rule(writeRule({}, received));
            ASSERT_EQ(startTransferToKavlo(), 1);
            ASSERT_EQ(waitForEnd(), "OK");
            // Counts what the host sent. The 0x26 that ended the download came from the instrument
            // and is not part of it.
            ASSERT_EQ(countSent(0x26), 1u);
        }
        EXPECT_EQ(getKavDataLength(), 12);
        EXPECT_EQ(getTransferDataLength(), 12);
        // As large as the old download, so that a copy with the wrong length would still stay
        // inside this buffer and show up as a wrong return value.
        Bytes copy(2908, 0xA5);
        EXPECT_EQ(getKavloData(copy.data(), 2908), 12);
        EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 12), small);

        // The same buffer to an old-generation instrument: the encoder takes
        // the 12 bytes, as an encoder of its own does.
        rule([](const Sent& s) -> std::vector<Bytes> {
            // The link answer is the code, the text and a closing zero. The text says V1.6, and
            // the expected pages below are therefore made with encode_v16.
            if (s.code == 0x01) {
                const std::string text = "KAVLO V1.6 4711";
                Bytes content{0x01};
                content.insert(content.end(), text.begin(), text.end());
                content.push_back(0);
                return {content};
            }
            return standardAnswer(s.code);
        });
        setTimeScale(1);
        ASSERT_EQ(sendLink(), 1);
        setTimeScale(kScale);
        // The accumulator outlives a single encoder. It is reset before this encoding and again
        // before the upload's own, so that both start from the same state and their pages can be
        // compared.
        codec::resetMeasurementAccumulator();
        PageStore expected;
        // The reference encoder decides what the start must return: when it throws on the 12
        // bytes, startTransferToKavlo has to answer 0 and there are no pages to compare.
        bool encodes = true;
        try {
            encode_v16(false, small.data(), 12, "").encodeData(&expected);
        } catch (const std::exception&) {
            encodes = false;
        }
        codec::resetMeasurementAccumulator();
        ASSERT_EQ(startTransferToKavlo(), encodes ? 1 : 0);
        if (encodes) {
            EXPECT_EQ(waitForEnd(), "OK");
            ASSERT_EQ(ftdi.pages.size(), expected.size());
            for (const auto& [number, page] : expected) {
                const auto found = ftdi.pages.find(number);
                // Has to be a fatal check, since the next lines dereference the iterator.
                ASSERT_NE(found, ftdi.pages.end()) << number;
                ASSERT_EQ(found->second.length, page.length) << number;
                EXPECT_TRUE(std::equal(page.data.get(), page.data.get() + page.length, found->second.data.get()))
                    << "page " << number;
            }
        }
        resetLibrary();
    }
}

TEST_F(Upload, NewAbortDuringThePreparationAndDuringTheFrames)
{
    identify(true, 64);
    auto received = std::make_shared<std::vector<Bytes>>();
    WriteScript neverReady;
    neverReady.ready = false;
    rule(writeRule(neverReady, received));
    Bytes data = counting(100000);
    ASSERT_EQ(setKavloData(data.data(), 100000), 100000);
    ASSERT_EQ(startTransferToKavlo(), 1);
    ASSERT_TRUE(waitUntil([] { return ftdi.preparing.load(); }));
    EXPECT_GT(getTransferVal(), 1000) << "preparing adds 1000";
    setAbort();
    EXPECT_EQ(waitForEnd(), "ERR: PrepareData failed.");

    rule(writeRule({}, received));
    ASSERT_EQ(startTransferToKavlo(), 1);
    auto receivedSoFar = [&] {
        std::lock_guard<std::mutex> lock(mutex_);  // the rule runs under it
        return received->size();
    };
    ASSERT_TRUE(waitUntil([&] { return receivedSoFar() >= 3; }));
    setAbort();
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested");
    EXPECT_EQ(countSent(0x28), 1u);
    EXPECT_EQ(isAbort(), 0);
}

TEST_F(Upload, NewSwitchRefusedOrLinkLost)
{
    identify(true, 64);
    Bytes data = counting(500);
    auto received = std::make_shared<std::vector<Bytes>>();
    auto inner = writeRule({}, received);
    rule([inner](const Sent& s) { return s.code == 0x81 ? std::vector<Bytes>{} : inner(s); });
    ASSERT_EQ(setKavloData(data.data(), 500), 500);
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: Switch to NEW mode failed.");

    // The link is lost on the send after the third data frame: the fourth
    // frame's, or (when the third went unanswered) the switch back before
    // the upload starts over.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "lost on a data frame" : "lost on the switch back");
        driver_->clearScript();
        identify(true, 64);
        auto frames = std::make_shared<std::atomic<int>>(0);
        rule([this, inner, frames, answered](const Sent& s) {
            if (s.code == 0x2C && ++*frames == 3) {
                driver_->failNext(FakeDriver::Op::Purge, FT_IO_ERROR, -1);
                return answered ? inner(s) : std::vector<Bytes>{};
            }
            return inner(s);
        });
        ASSERT_EQ(setKavloData(data.data(), 500), 500);
        ASSERT_EQ(startTransferToKavlo(), 1);
        EXPECT_EQ(waitForEnd(), "ERR: USB not initialized error");
        if (answered) {
            EXPECT_EQ(isNewMode(), 1) << "a lost link leaves the mode as it was";
        }
        setOldMode();
    }
}

// The payload of a frame is the packet size less ten, so a size of 0 leaves no room for data. The
// start itself refuses, before the transfer flag is raised or a command goes out.
TEST_F(Upload, NewWithoutPacketSizeIsRefused)
{
    identify(true, 0);
    Bytes data = counting(10);
    ASSERT_EQ(setKavloData(data.data(), 10), 10);
    EXPECT_EQ(startTransferToKavlo(), 0);
    EXPECT_EQ(isToTransfer(), 0);
    EXPECT_NE(ftdi.textOf(ftdi.lastError).find("packet size"), std::string::npos);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Upload, StartWhileBusy)
{
    identify(true, 64);
    auto received = std::make_shared<std::vector<Bytes>>();
    // Holds the first upload in its preparation, so that both further starts meet a transfer that
    // is still running.
    WriteScript neverReady;
    neverReady.ready = false;
    rule(writeRule(neverReady, received));
    Bytes data = counting(10);
    ASSERT_EQ(setKavloData(data.data(), 10), 10);
    ASSERT_EQ(startTransferToKavlo(), 1);
    const size_t before = sent().size();
    EXPECT_EQ(startTransferToKavlo(), 1) << "an upload already runs: Yes, nothing changes";
    EXPECT_EQ(startTransferFromKavlo(), 0) << "no download during an upload";
    EXPECT_EQ(sent().size(), before);
    // Ends the preparation early; otherwise the test would have to sit out the wait for the ready
    // answer.
    setAbort();
    EXPECT_EQ(waitForEnd(), "ERR: PrepareData failed.");
}

// The tool's way of handing over: the instance takes the vector's storage
// (no second copy), uploads exactly those bytes and hands them out again;
// refused during an upload, the caller keeps its bytes (and the instance its
// own, which it lets go only once the upload has ended); an empty vector is
// the empty buffer.
TEST_F(Upload, AnAdoptedBufferIsTheOneUploaded)
{
    identify(true, 64);
    auto received = std::make_shared<std::vector<Bytes>>();
    rule(writeRule({}, received));
    const Bytes data = counting(1000);
    Bytes handed = data;
    const unsigned char* storage = handed.data();
    ASSERT_EQ(ftdi.adoptKavloData(handed), 1000);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(ftdi.dataBuffer.get(), storage) << "taken over, not copied";
    EXPECT_EQ(getKavDataLength(), 1000);
    Bytes out(1000);
    ASSERT_EQ(getKavloData(out.data(), 1000), 1000);
    EXPECT_EQ(out, data);

    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    Bytes joined;
    for (const Bytes& frame : *received)
        joined.insert(joined.end(), frame.begin(), frame.end());
    EXPECT_EQ(joined, data);

    // During an upload (one that never gets ready) the bytes stay the caller's.
    WriteScript neverReady;
    neverReady.ready = false;
    rule(writeRule(neverReady, received));
    ASSERT_EQ(startTransferToKavlo(), 1);
    Bytes other = counting(300);
    EXPECT_EQ(ftdi.adoptKavloData(other), -1);
    EXPECT_EQ(other, counting(300));
    EXPECT_FALSE(ftdi.releaseKavloData()) << "the running upload's bytes are not let go";
    setAbort();
    EXPECT_EQ(waitForEnd(), "ERR: PrepareData failed.");
    EXPECT_EQ(getKavDataLength(), 1000) << "the refused calls changed nothing";
    // Once it has ended they may go.
    EXPECT_TRUE(ftdi.releaseKavloData());
    EXPECT_EQ(getKavDataLength(), 0);
    EXPECT_FALSE(ftdi.dataBuffer);

    Bytes none;
    EXPECT_EQ(ftdi.adoptKavloData(none), 0);
    EXPECT_EQ(getKavDataLength(), 0);
    EXPECT_TRUE(ftdi.dataBuffer);
}

// Old-link uploads write the page store block by block.
class OldUpload : public ScriptedInstrument {
protected:
    // Page numbers 0..41, as an encoded import buffer of that size gives them.
    static void fillPages(int count)
    {
        // The store belongs to the shared ftdi object, so pages of an earlier encoding could
        // otherwise mix with these.
        ftdi.pages.clear();
        for (int n = 0; n < count; ++n) {
            unsigned char page[32];
            // Each page is filled with its own number, so a received block shows by its bytes
            // which pages it carries.
            std::fill(page, page + 32, static_cast<unsigned char>(n));
            tessavo::insertPage(ftdi.pages, n, page, 32);
        }
    }
};

TEST_F(OldUpload, ErrorAnswersAndTimeOutsAreRetriedAsCounted)
{
    identify(false);
    // DoTransfOld is called without the usual start, and an abort flag left standing would stop it
    // before the first block.
    ftdi.abortRequested.store(false);
    // Eight pages make two blocks. Block 1 is always confirmed, so only block 0 decides how a row
    // ends.
    fillPages(8);
    struct Case {
        const char* what;
        std::vector<int> answers;  // per send of block 0: 0 = silence, else the code
        const char* end;
        size_t sendsOfBlock0;
    };
    // The two limits differ by one: the sixth error answer ends the upload, while silence ends it
    // only at the seventh send. The rows that succeed stop just short of each limit.
    const Case cases[] = {
        {"five errors then written", {0xF3, 0xF3, 0xF3, 0xF3, 0xF3, 0x03}, "OK", 6},
        {"six errors", {0xF3, 0xF3, 0xF3, 0xF3, 0xF3, 0xF3}, "ERR: KAVLO reported error while writing page", 6},
        {"seven silent sends", {0, 0, 0, 0, 0, 0, 0}, "ERR: Send PAGE timeout", 7},
        {"six silent then written", {0, 0, 0, 0, 0, 0, 0x03}, "OK", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sends = std::make_shared<std::atomic<size_t>>(0);
        const std::vector<int> answers = c.answers;
        rule([sends, answers](const Sent& s) -> std::vector<Bytes> {
            if (s.code == 0xA3)
                return {{0xA3}};
            if (s.code != 0x03)
                return {};
            // The first two parameter bytes are the block number, high byte first, so both are
            // zero for block 0 only.
            const bool block0 = s.params.size() >= 2 && s.params[0] == 0 && s.params[1] == 0;
            if (!block0)
                return {{0x03}};
            const size_t n = (*sends)++;
            // Sends beyond the scripted answers are confirmed, so one retry too many shows as a
            // wrong count or closing text.
            const int a = n < answers.size() ? answers[n] : 0x03;
            if (a == 0)
                return {};
            return {{static_cast<unsigned char>(a)}};
        });
        // The start would encode the import buffer into the store; this test
        // runs the procedure on its own pages directly.
        const bool ok = DoTransfOld(&ftdi);
        EXPECT_EQ(ftdi.textOf(ftdi.lastError), c.end);
        EXPECT_EQ(ok, std::string(c.end) == "OK");
        EXPECT_EQ(sends->load(), c.sendsOfBlock0);
    }
}

// Four pages go into a block, so 42 pages need eleven, numbered 0 to 10. The last holds pages 40
// and 41 only and still goes out at full length.
TEST_F(OldUpload, PagesZeroToFortyOneSendElevenBlocksThenReinit)
{
    identify(false);
    fillPages(42);
    std::vector<Bytes> blocks;
    std::mutex blocksMutex;
    rule([&](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x03) {
            std::lock_guard<std::mutex> lock(blocksMutex);
            blocks.push_back(s.params);
            return {{0x03}};
        }
        if (s.code == 0xA3)
            return {{0xA3}};
        return {};
    });
    EXPECT_TRUE(DoTransfOld(&ftdi));
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), "OK");
    ASSERT_EQ(blocks.size(), 11u);
    const Bytes& last = blocks.back();
    ASSERT_EQ(last.size(), 130u);  // block number and 128 bytes
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 10);
    EXPECT_EQ(last[2], 40);
    EXPECT_EQ(last[2 + 32], 41);
    // Page 40 fills bytes 2 to 33 and page 41 bytes 34 to 65. The places of the absent pages 42
    // and 43, bytes 66 to 129, are padded with 0xFF.
    for (size_t i = 2 + 64; i < last.size(); ++i)
        EXPECT_EQ(last[i], 0xFF);
    EXPECT_EQ(countSent(0xA3), 1u);
    EXPECT_EQ(sent().back().code, 0xA3);
}

TEST_F(OldUpload, LinkLostWhileWriting)
{
    identify(false);
    fillPages(12);
    auto sends = std::make_shared<std::atomic<int>>(0);
    rule([this, sends](const Sent& s) -> std::vector<Bytes> {
        // The second send is block 1 of three, so the link is lost after one block has been
        // confirmed.
        if (s.code == 0x03 && ++*sends == 2) {
            driver_->failNext(FakeDriver::Op::Purge, FT_IO_ERROR, -1);
            return {};
        }
        return {{0x03}};
    });
    EXPECT_FALSE(DoTransfOld(&ftdi));
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), "ERR: USB not initialized error");
}

TEST_F(OldUpload, AnEncodedImportBufferIsWrittenFromTheStart)
{
    identify(false);
    // One customer without places, then the technician section.
    const Bytes import = {0x01, 0x02, 0x30, 'A', 'c', 'm', 'e', 0x00, 0xF2, 0xF1,
                          0x07, 0x08, 0x72, 'I', 'n', 's', 'p', 0x00, 0xF8, 0xF7};
    std::vector<Bytes> blocks;
    std::mutex blocksMutex;
    rule([&](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x03) {
            std::lock_guard<std::mutex> lock(blocksMutex);
            blocks.push_back(s.params);
            return {{0x03}};
        }
        return s.code == 0xA3 ? std::vector<Bytes>{{0xA3}} : std::vector<Bytes>{};
    });
    Bytes copy = import;
    ASSERT_EQ(setKavloData(copy.data(), static_cast<int>(copy.size())), static_cast<int>(copy.size()));
    ASSERT_EQ(startTransferToKavlo(), 1);
    // The pages are already there when the start returns: the import buffer is encoded inside the
    // call, ahead of the closing result.
    EXPECT_EQ(ftdi.pages.count(0), 1u) << "the technician record is page 0";
    EXPECT_EQ(waitForEnd(), "OK");
    std::lock_guard<std::mutex> lock(blocksMutex);
    ASSERT_EQ(blocks.size(), 1u);
    // Index 2 is the first byte after the block number.
    EXPECT_EQ(blocks[0][2], 7) << "block 0 starts with the technician record";
}

TEST_F(OldUpload, AbortBeforeABlock)
{
    identify(false);
    fillPages(8);
    rule([](const Sent&) { return std::vector<Bytes>{{0x03}}; });
    // Raised before the call, which shows that DoTransfOld does not clear the flag on entry and
    // looks at it before it sends the first block.
    ftdi.abortRequested.store(true);
    EXPECT_FALSE(DoTransfOld(&ftdi));
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), "OK - Transfer ABORTED");
    EXPECT_EQ(countSent(0x03), 0u);
    ftdi.abortRequested.store(false);
}

}  // namespace
}  // namespace tessavo::testing

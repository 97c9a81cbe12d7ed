/*
 * Answers a host's commands as the simulated device would, one frame at a time. Bytes gather in
 * partial_ until receive() has a whole frame; frameComplete() then checks and records it, looks up
 * a fault, has handle() carry out the command and reshapes the answers as the fault demands.
 * Framing, download cursors and upload state persist between frames, so what a command does
 * depends on those before it. Time comes in as arguments: the caller has to call tick() once
 * nextTimer() falls due, or an upload stays in preparation and its data frames are refused.
 */
#include "sim/instrument.h"

#include "codec/image.h"
#include "codec/image_files.h"
#include "core/clock.h"

#include <algorithm>
#include <cstring>

namespace tessavo::sim {
namespace {

// A frame that is not finished this long after its last byte is given up:
// the instrument's way to find the start of the next one.
constexpr int64_t kFrameGapMs = 100;
// An unsolicited frame comes this long before the answer it precedes.
constexpr int64_t kUnsolicitedGapMs = 20;
// A block is four consecutive pages, so block b covers pages 4b to 4b + 3. A write to block
// kBlocks or above is refused.
constexpr int kBlocks = image::kPageCount / 4;
// The record of received frames keeps the newest ones of a long session.
constexpr size_t kRecordLimit = 200000;
// The byte a `corrupt` fault changes: in the payload of a block's first
// page, or the tenth byte of a data frame (its last when it is shorter).
constexpr size_t kCorruptedByte = 9;

}  // namespace

// The code sits right behind the length field, and the size test wants a checksum after it as
// well: 02 04 FA gives 0x04, while 01 FF, a checksum without content, gives -1.
int ReceivedFrame::code() const
{
    const size_t at = newFraming ? 2 : 1;
    return bytes.size() > at + 1 ? bytes[at] : -1;
}

// The length counts the content and the checksum but not itself. Content 04 has length 2, which
// gives 02 04 FA in the old framing and 00 02 04 FA in the new. With a one-byte length the content
// may hold at most 254 bytes, or the length no longer fits.
Bytes makeFrame(const Bytes& content, bool twoByteLength)
{
    const size_t n = content.size() + 1;
    Bytes frame;
    frame.reserve(n + 2);
    if (twoByteLength)
        frame.push_back(static_cast<unsigned char>(n >> 8 & 0xFF));
    frame.push_back(static_cast<unsigned char>(n & 0xFF));
    frame.insert(frame.end(), content.begin(), content.end());
    // The checksum brings the sum of the whole frame, length field included, to a multiple of 256,
    // which is what frameComplete() tests. The outer mask turns 0x100 into 0 when the sum is such
    // a multiple already.
    unsigned sum = 0;
    for (unsigned char b : frame)
        sum += b;
    frame.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
    return frame;
}

Instrument::Instrument(const Options& options, PageStore image, Bytes stream, StreamMaker makeStream)
    : options_(options), traits_(traitsOf(options.generation)), image_(std::move(image)), stream_(std::move(stream)),
      makeStream_(std::move(makeStream))
{
    if (options_.version.empty())
        options_.version = traits_.version;
    // Without the database protocol 0x82, the way back to the old mode, would go unanswered, so
    // the option is ignored for such a generation.
    newFraming_ = options_.startInNewMode && traits_.databaseProtocol;
    streamFromImage_ = static_cast<bool>(makeStream_);
}

std::string Instrument::oldLinkText() const
{
    return options_.name + " V" + options_.version + " " + options_.serial;
}

std::string Instrument::newLinkText() const
{
    return options_.name + "," + options_.version + "," + options_.serial + "," + std::to_string(options_.packetSize);
}

// The result is the free share in percent. Used space is rounded up: 7001 bytes count as 2 percent
// and give 98, and from 693001 bytes on the result is 0. A status of 0 or more in the options
// overrides the calculation.
int Instrument::databaseStatus() const
{
    if (options_.status >= 0)
        return options_.status;
    // The export buffer of an empty image still has its section markers.
    if (stream_.empty() || (streamFromImage_ && image_.empty()))
        return 100;
    // The library expects about 7000 bytes per used percent.
    const size_t used = (stream_.size() + 6999) / 7000;
    return used >= 100 ? 0 : static_cast<int>(100 - used);
}

// Walking from the end relies on the image being ordered by page number: the first page within
// range is then the highest. Page 9 alone gives 9 / 4 + 1 = 3 blocks, since gaps below it are sent
// too, filled with 0xFF.
int Instrument::blockCount() const
{
    int highest = -1;
    for (auto it = image_.rbegin(); it != image_.rend(); ++it) {
        if (it->first >= 0 && it->first < image::kPageCount) {
            highest = it->first;
            break;
        }
    }
    return highest < 0 ? 0 : highest / 4 + 1;
}

// A data frame adds four bytes to its chunk (two of length, the code, the checksum), so packetSize
// - 6 keeps it two bytes below the packet size. The result is above zero in each case, which the
// download needs to move forward.
int Instrument::chunkSize() const
{
    if (options_.chunk > 0)
        return options_.chunk;
    return options_.packetSize > 6 ? options_.packetSize - 6 : 250;
}

// Compared with the whole frame, length field and checksum included. In the old framing the
// largest length, 255, plus its own byte makes 256, so no old frame can be too long.
int Instrument::frameCapacity() const
{
    if (!newFraming_)
        return 256;
    return options_.packetSize > 0 ? options_.packetSize : 4499;
}

// Dropping the older half in one go keeps the costly erase at the front rare. received_ goes on
// counting regardless, so a caller can tell how many frames are new even after a trim.
void Instrument::record(ReceivedFrame frame)
{
    if (frames_.size() >= kRecordLimit)
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(kRecordLimit / 2));
    frames_.push_back(std::move(frame));
    ++received_;
}

void Instrument::garbled(const unsigned char* bytes, size_t count)
{
    ReceivedFrame f;
    f.bytes.assign(bytes, bytes + count);
    f.newFraming = newFraming_;
    f.garbled = true;
    record(std::move(f));
    // A zero in partialWanted_ means that the length field is still to come, so it has to be
    // cleared together with the bytes.
    partial_.clear();
    partialWanted_ = 0;
}

void Instrument::receive(const unsigned char* bytes, size_t count, Clock::time_point now, std::vector<Outgoing>& out)
{
    // The gap is noticed when the next bytes arrive, not by a timer. Without this, the remains of
    // a broken frame would swallow the start of the next one.
    if (!partial_.empty() && now - lastByte_ > scaledMs(kFrameGapMs)) {
        partial_.clear();
        partialWanted_ = 0;
    }
    lastByte_ = now;
    const size_t lengthBytes = newFraming_ ? 2 : 1;
    for (size_t i = 0; i < count; ++i) {
        partial_.push_back(bytes[i]);
        if (partialWanted_ == 0) {
            if (partial_.size() < lengthBytes)
                continue;
            const size_t n = lengthBytes == 1 ? partial_[0] : (size_t{partial_[0]} << 8 | partial_[1]);
            if (n == 0) {  // a zero length starts nothing
                partial_.clear();
                continue;
            }
            // The length leaves out its own field, so that is added: 02 waits for 3 bytes in the
            // old framing, 00 02 for 4 in the new.
            partialWanted_ = lengthBytes + n;
        }
        if (partial_.size() == partialWanted_)
            frameComplete(now, out);
    }
}

void Instrument::frameComplete(Clock::time_point now, std::vector<Outgoing>& out)
{
    ReceivedFrame f;
    // The swap leaves partial_ empty, ready for the next frame, before the command runs.
    f.bytes.swap(partial_);
    partialWanted_ = 0;
    f.newFraming = newFraming_;
    unsigned sum = 0;
    for (unsigned char b : f.bytes)
        sum += b;
    f.checksumOk = (sum & 0xFF) == 0;
    f.tooLong = f.bytes.size() > static_cast<size_t>(frameCapacity());
    const size_t at = newFraming_ ? 2 : 1;
    // A frame shorter than at + 2 has no command: 01 FF sums up correctly, yet its content would
    // be empty and content[0] invalid. Refused frames are recorded but do not advance the fault
    // counters.
    if (!f.checksumOk || f.tooLong || f.bytes.size() < at + 2) {
        // Refused without a word, as the firmware does.
        record(std::move(f));
        return;
    }
    const Bytes content(f.bytes.begin() + static_cast<long>(at), f.bytes.end() - 1);
    // Looking up a fault also counts the frame, so this must happen exactly once for each good
    // frame.
    const Fault* fault = faultFor(content[0]);
    if (fault != nullptr)
        f.fault = toString(fault->kind);
    record(std::move(f));
    // Silence skips the command itself. Drop, further down, lets it run and then discards the
    // answers, so cursors move and data is stored.
    if (fault != nullptr && fault->kind == FaultKind::Silence)
        return;
    // Taken before handle(), which may switch the mode or move a cursor: an unsolicited frame goes
    // out ahead of the answer and must look as things stood then. The stream position is capped to
    // fit two bytes.
    const bool wasNewFraming = newFraming_;
    const uint32_t wasBaud = baud();
    const int progress = wasNewFraming ? static_cast<int>(std::min<size_t>(streamCursor_, 0xFFFF)) : blockCursor_;
    std::vector<Outgoing> answers;
    handle(content, fault != nullptr ? fault->kind : std::optional<FaultKind>(), now, answers);
    const int64_t delay = options_.replyDelayMs;
    for (Outgoing& a : answers)
        a.delayMs += delay;
    if (fault != nullptr) {
        switch (fault->kind) {
        case FaultKind::Drop:
            answers.clear();
            break;
        case FaultKind::BadChecksum:
            // Adding one to the last byte spoils the checksum but leaves the length right, so the
            // host can still cut the frame and find it bad.
            for (Outgoing& a : answers)
                if (!a.bytes.empty())
                    a.bytes.back() = static_cast<unsigned char>(a.bytes.back() + 1);
            break;
        case FaultKind::Bytewise:
            for (Outgoing& a : answers)
                a.delivery = Delivery::Bytewise;
            break;
        case FaultKind::Double:
            for (Outgoing& a : answers) {
                // The copy is needed because a vector cannot insert a range of its own elements;
                // growing would invalidate the source.
                const Bytes copy = a.bytes;
                a.bytes.insert(a.bytes.end(), copy.begin(), copy.end());
            }
            break;
        case FaultKind::Unsolicited: {
            Outgoing extra;
            Bytes content2{static_cast<unsigned char>(fault->frameCode)};
            // Code 0xA0 carries the progress, high byte first. A value of 300 in the old framing
            // gives 04 A0 01 2C 2F.
            if (fault->frameCode == 0xA0) {
                content2.push_back(static_cast<unsigned char>(progress >> 8 & 0xFF));
                content2.push_back(static_cast<unsigned char>(progress & 0xFF));
            }
            extra.bytes = makeFrame(content2, wasNewFraming);
            extra.baud = wasBaud;
            extra.delayMs = delay;
            extra.note = "unsolicited";
            // The answers move back and become separate pieces, so the host meets the extra frame
            // alone and first. It goes out even when the command has no answer.
            for (Outgoing& a : answers) {
                a.delivery = Delivery::Separate;
                a.delayMs += kUnsolicitedGapMs;
            }
            answers.insert(answers.begin(), std::move(extra));
            break;
        }
        case FaultKind::Unplug: {
            // The command has already run and its effects stay; just its answers are lost,
            // replaced by one entry that tells the line to drop the link.
            answers.clear();
            Outgoing lost;
            lost.unplug = true;
            lost.delayMs = delay;
            lost.note = "unplug";
            answers.push_back(std::move(lost));
            break;
        }
        // These have done their work by now: Silence returned early, and the other three were
        // passed to handle().
        case FaultKind::Silence:
        case FaultKind::Error:
        case FaultKind::Corrupt:
        case FaultKind::Forget:
            break;
        }
        for (Outgoing& a : answers)
            if (a.note.empty() || a.note == "answer")
                a.note = toString(fault->kind);
    }
    out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

// Both counters start at 1 with the first good frame, one per code and one over all codes; a
// negative fault code uses the latter. With first 2 and count 3 a fault hits occurrences 2, 3 and
// 4, and a negative count has no end. The earliest match in the list wins.
const Fault* Instrument::faultFor(int code)
{
    const int ofCode = ++seenByCode_[code];
    const int ofAll = ++seen_;
    for (const Fault& f : options_.faults) {
        const int index = f.code < 0 ? ofAll : (f.code == code ? ofCode : 0);
        if (index == 0 || index < f.first)
            continue;
        if (f.count >= 0 && index >= f.first + f.count)
            continue;
        return &f;
    }
    return nullptr;
}

// Framing and baud rate are those of this moment, so a mode switch must call this before it
// changes newFraming_.
void Instrument::answer(const Bytes& content, std::vector<Outgoing>& answers, const char* note)
{
    Outgoing a;
    a.bytes = makeFrame(content, newFraming_);
    a.baud = baud();
    a.note = note;
    answers.push_back(std::move(a));
}

// The content is 02, the block number high byte first, then the four pages. Page 22 is slot 2 of
// block 5 and starts at byte 67. Absent pages, and the tail of short ones, keep the 0xFF of an
// empty page.
Bytes Instrument::blockContent(int block) const
{
    Bytes c(3 + image::kBlockSize, 0xFF);
    c[0] = 0x02;
    c[1] = static_cast<unsigned char>(block >> 8 & 0xFF);
    c[2] = static_cast<unsigned char>(block & 0xFF);
    for (int s = 0; s < 4; ++s) {
        auto it = image_.find(block * 4 + s);
        if (it == image_.end() || !it->second.data)
            continue;
        const int n = std::min(it->second.length, image::kPageSize);
        if (n > 0)
            std::memcpy(c.data() + 3 + 32 * s, it->second.data.get(), static_cast<size_t>(n));
    }
    return c;
}

// The data must hold a full block; handle() checks that. A forgotten block changes nothing here,
// yet the host is still told that it was written.
void Instrument::storeBlock(int block, const unsigned char* data, std::optional<FaultKind> fault)
{
    if (fault == FaultKind::Forget)
        return;
    unsigned char bytes[image::kBlockSize];
    std::memcpy(bytes, data, sizeof bytes);
    if (fault == FaultKind::Corrupt)
        bytes[kCorruptedByte] ^= 0x01;
    data = bytes;
    for (int s = 0; s < 4; ++s) {
        // The old page goes first because emplace leaves an existing entry as it is.
        image_.erase(block * 4 + s);
        image_.emplace(block * 4 + s, field_t(data + 32 * s, image::kPageSize));
    }
    writtenBlocks_.insert(block);
}

// Without a maker the present stream stays. With one, the image wins, even over a stream that an
// upload left behind.
void Instrument::rebuildStream()
{
    if (makeStream_) {
        stream_ = makeStream_(image_, options_.name, options_.serial);
        streamFromImage_ = true;
    }
}

// The identifications, 0x24 and 0x29 are therefore old-mode commands: a host in the new mode has
// to send 0x82 before them.
bool Instrument::understands(int code) const
{
    // In the new mode the firmware listens for the database protocol's
    // frames only; everything of the old mode goes unanswered.
    if (!newFraming_)
        return true;
    switch (code) {
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x2C:
    case 0x82:
        return true;
    default:
        return false;
    }
}

void Instrument::reinitialise()
{
    ++reinits_;
    rebuildStream();
    blockCursor_ = 0;
    lastPageAnswer_.clear();
    // The image is saved here and not in storeBlock(), so blocks written without a closing 0xA3 do
    // not reach the file.
    if (!options_.savePath.empty())
        codec::writeImageFile(options_.savePath, image_, nullptr);
}

void Instrument::handle(const Bytes& content, std::optional<FaultKind> fault, Clock::time_point now,
                        std::vector<Outgoing>& answers)
{
    const int code = content[0];
    const size_t params = content.size() - 1;
    const bool db = traits_.databaseProtocol;
    // An error fault changes block writes, data requests and upload frames; other commands answer
    // as usual.
    const bool errorAnswer = fault == FaultKind::Error;
    if (!understands(code))
        return;
    switch (code) {
    case 0x01: {  // old identification
        Bytes c{0x01};
        const std::string text = oldLinkText();
        c.insert(c.end(), text.begin(), text.end());
        c.push_back(0);
        answer(c, answers, "old link");
        break;
    }
    case 0x21: {  // new identification
        if (!traits_.answersNewLink)
            break;
        Bytes c{0x21};
        const std::string text = newLinkText();
        c.insert(c.end(), text.begin(), text.end());
        c.push_back(0);
        answer(c, answers, "new link");
        break;
    }
    case 0x04:  // start of an old download
        blockCursor_ = 0;
        lastPageAnswer_.clear();
        answer({0x04}, answers, "start");
        break;
    case 0x05:  // next block
    case 0x06:  // the last block again
        // 0x05 moves on, 0x06 repeats the stored answer, and acts like 0x05 when there is none.
        // With two blocks, 05 06 05 05 yields block 0, block 0, block 1, then 0x14, which further
        // requests repeat.
        if (code == 0x05 || lastPageAnswer_.empty()) {
            if (blockCursor_ < blockCount()) {
                lastPageAnswer_ = blockContent(blockCursor_);
                ++blockCursor_;
            } else {
                lastPageAnswer_ = {0x14};
            }
        }
        answer(lastPageAnswer_, answers, lastPageAnswer_[0] == 0x14 ? "end of image" : "block");
        break;
    case 0x02:  // one block by number
        if (params < 2)
            break;
        // Leaves the cursor of a running download alone. A block beyond the image comes back as
        // 0xFF throughout.
        answer(blockContent(content[1] << 8 | content[2]), answers, "block");
        break;
    case 0x03: {  // write one block
        // Two bytes of block number and a whole block are required; a shorter command gets no
        // answer, and surplus bytes are ignored.
        if (params < 2 + static_cast<size_t>(image::kBlockSize))
            break;
        const int block = content[1] << 8 | content[2];
        if (errorAnswer || block >= kBlocks) {
            answer({0xF3}, answers, "write failed");
            break;
        }
        storeBlock(block, content.data() + 3, fault);
        answer({0x03}, answers, "written");
        break;
    }
    case 0xA3:  // re-initialise after an upload
        reinitialise();
        answer({0xA3}, answers, "reinit");
        break;
    case 0x24:  // database status
        if (!db)
            break;
        answer({0x24, static_cast<unsigned char>(databaseStatus())}, answers, "status");
        break;
    case 0x29:  // prepare a write
        if (!db)
            break;
        uploading_.clear();
        upload_ = Upload::Preparing;
        // The reply delay is included because the 0x2A answer is held back by it too, so 0x2B
        // follows prepareMs after that answer. A repeated 0x29 discards the data so far and
        // restarts the wait.
        readyAt_ = now + scaledMs(options_.prepareMs + options_.replyDelayMs);
        answer({0x2A}, answers, "preparing");
        break;
    case 0x81:  // to the new mode: the answer still goes out in the old framing
        if (!db)
            break;
        answer({0x81}, answers, "new mode");
        newFraming_ = true;
        streamCursor_ = 0;
        lastDataAnswer_.clear();
        partial_.clear();
        partialWanted_ = 0;
        break;
    case 0x82:  // to the old mode: the answer still goes out in the new framing
        if (!db)
            break;
        answer({0x82}, answers, "old mode");
        newFraming_ = false;
        partial_.clear();
        partialWanted_ = 0;
        break;
    case 0x25:  // next data frame
    case 0x27:  // the last data frame again
        if (!db)
            break;
        if (errorAnswer) {  // the instrument gives the download up
            streamCursor_ = 0;
            lastDataAnswer_.clear();
            answer({0x28}, answers, "aborted");
            break;
        }
        // The cursor has already passed the last frame, so a repeat needs the stored copy. A
        // stream of 600 bytes in chunks of 250 goes out as 250, 250 and 100 bytes, then 0x26.
        if (code == 0x25 || lastDataAnswer_.empty()) {
            if (streamCursor_ < stream_.size()) {
                const size_t n = std::min(stream_.size() - streamCursor_, static_cast<size_t>(chunkSize()));
                lastDataAnswer_ = {0x25};
                lastDataAnswer_.insert(lastDataAnswer_.end(), stream_.begin() + static_cast<long>(streamCursor_),
                                       stream_.begin() + static_cast<long>(streamCursor_ + n));
                streamCursor_ += n;
            } else {
                lastDataAnswer_ = {0x26};
            }
        }
        answer(lastDataAnswer_, answers, lastDataAnswer_[0] == 0x26 ? "end of data" : "data");
        break;
    case 0x28:  // abort
        if (!db)
            break;
        streamCursor_ = 0;
        lastDataAnswer_.clear();
        // An upload is given up along with the download. If it was still in preparation, its 0x2B
        // will not come.
        uploading_.clear();
        upload_ = Upload::Idle;
        answer({0x28}, answers, "abort");
        break;
    case 0x2C:  // one data frame of an upload
        if (!db)
            break;
        if (errorAnswer || upload_ != Upload::Ready) {
            answer({0xEE}, answers, "data refused");
            break;
        }
        if (fault != FaultKind::Forget) {
            const size_t at = uploading_.size();
            uploading_.insert(uploading_.end(), content.begin() + 1, content.end());
            // The size test protects the subtraction when a frame brought no data. For a frame of
            // four data bytes the offset is min(9, 3) = 3, its last byte.
            if (fault == FaultKind::Corrupt && uploading_.size() > at)
                uploading_[at + std::min(kCorruptedByte, uploading_.size() - at - 1)] ^= 0x01;
        }
        answer({0x2C}, answers, "data stored");
        break;
    case 0x26:  // end of the upload's data
        if (!db)
            break;
        // Outside a ready upload the command is still answered, but stores nothing, and it ends a
        // preparation under way.
        if (upload_ == Upload::Ready) {
            lastUpload_ = uploading_;
            uploading_.clear();
            ++uploads_;
            // The next download streams what was stored.
            stream_ = lastUpload_;
            streamFromImage_ = false;
            if (!options_.uploadPath.empty())
                codec::writeBinaryFile(options_.uploadPath, lastUpload_.data(), lastUpload_.size(), nullptr);
        }
        upload_ = Upload::Idle;
        answer({0x26}, answers, "end of data");
        break;
    default:  // the firmware does not know it
        break;
    }
}

// The answer bypasses frameComplete(), so neither faults nor the reply delay apply to it.
void Instrument::tick(Clock::time_point now, std::vector<Outgoing>& out)
{
    if (upload_ == Upload::Preparing && now >= readyAt_) {
        upload_ = Upload::Ready;
        // It comes by itself, long after the "preparing" answer.
        answer({0x2B}, out, "ready");
        out.back().delivery = Delivery::Separate;
    }
}

std::optional<Clock::time_point> Instrument::nextTimer() const
{
    if (upload_ == Upload::Preparing)
        return readyAt_;
    return std::nullopt;
}

// What has been stored survives, as do the fault counters: image_, stream_ and lastUpload_ are
// left alone, while an unfinished upload is lost.
void Instrument::replug()
{
    newFraming_ = false;
    partial_.clear();
    partialWanted_ = 0;
    streamCursor_ = 0;
    lastDataAnswer_.clear();
    upload_ = Upload::Idle;
    uploading_.clear();
}

}  // namespace tessavo::sim

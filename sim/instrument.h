// The instrument at the wire level: it takes the bytes the host sends, cuts
// them into frames in its current framing, answers each good frame as the
// firmware of its generation does, and keeps the state that the answers
// depend on (the database image, the new-mode stream, the uploads, the mode).
// It knows nothing of time beyond the timestamps it is handed; the line
// (sim/line.h) moves its bytes and guards it with a lock.
#pragma once

#include "codec/page_store.h"
#include "sim/options.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessavo::sim {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOldBaud = 57600;
constexpr uint32_t kNewBaud = 115200;

// How one piece of the instrument's output reaches the host.
enum class Delivery {
    Whole,     // as one piece
    Bytewise,  // one byte per read
    Separate,  // never in the same read as what came before
};

struct Outgoing {
    Bytes bytes;           // whole frames
    uint32_t baud = kOldBaud;  // the instrument's line speed when it sent them
    Delivery delivery = Delivery::Whole;
    int64_t delayMs = 0;   // instrument milliseconds after the command arrived
    bool unplug = false;   // the link is lost here; `bytes` is empty
    std::string note;      // for the trace: what this is
};

// One frame as the instrument received it.
struct ReceivedFrame {
    Bytes bytes;              // length field to checksum
    bool newFraming = false;  // two length bytes
    bool checksumOk = false;
    bool tooLong = false;     // more than the instrument takes: dropped
    bool garbled = false;     // sent at another baud rate: unreadable, dropped
    std::string fault;        // the fault applied to it, if any

    int code() const;         // the command code, -1 when there is none
};

// Builds a frame: length field (one or two bytes), content, checksum.
Bytes makeFrame(const Bytes& content, bool twoByteLength);

// The export buffer the instrument streams in the new mode when it was given
// no stream file: its own image decoded, so that both generations of one
// instrument give the application the same bytes.
using StreamMaker = std::function<Bytes(const PageStore& image, const std::string& name, const std::string& serial)>;

class Instrument {
public:
    // `stream` is the new-mode stream; when `makeStream` is set it is rebuilt
    // from the image at every re-initialisation.
    Instrument(const Options& options, PageStore image, Bytes stream, StreamMaker makeStream);

    // Bytes from the host, all arrived at `now`. Answers are appended to `out`.
    void receive(const unsigned char* bytes, size_t count, Clock::time_point now, std::vector<Outgoing>& out);
    // Bytes that arrived at the wrong baud rate: recorded, and whatever frame
    // was under way is lost with them.
    void garbled(const unsigned char* bytes, size_t count);
    // Answers that fall due by `now` (the write preparation's ready answer).
    void tick(Clock::time_point now, std::vector<Outgoing>& out);
    std::optional<Clock::time_point> nextTimer() const;
    // The link came back after it was lost: the instrument starts afresh in
    // the old mode, as after a power cycle of its USB side.
    void replug();

    uint32_t baud() const { return newFraming_ ? kNewBaud : kOldBaud; }
    bool newFraming() const { return newFraming_; }
    const Traits& traits() const { return traits_; }
    const Options& options() const { return options_; }

    std::string oldLinkText() const;
    std::string newLinkText() const;
    int databaseStatus() const;
    int blockCount() const;
    int chunkSize() const;
    int frameCapacity() const;

    // ---- what happened ---------------------------------------------------
    // Every frame received, oldest first (a long session keeps the newest).
    const std::vector<ReceivedFrame>& frames() const { return frames_; }
    void clearFrames() { frames_.clear(); }
    uint64_t receivedCount() const { return received_; }  // frames ever received
    const PageStore& image() const { return image_; }
    const Bytes& stream() const { return stream_; }
    const Bytes& lastUpload() const { return lastUpload_; }     // the last completed new-mode upload
    const Bytes& uploading() const { return uploading_; }       // data frames of the upload under way
    const std::set<int>& writtenBlocks() const { return writtenBlocks_; }
    int reinitCount() const { return reinits_; }
    int uploadCount() const { return uploads_; }

private:
    enum class Upload { Idle, Preparing, Ready };

    void record(ReceivedFrame frame);
    void frameComplete(Clock::time_point now, std::vector<Outgoing>& out);
    const Fault* faultFor(int code);
    // Handles one good frame; answers go to `answers` in the framing of the
    // moment they are made (a mode switch answers before it switches).
    // `fault` is the fault that hits this command (error, corrupt and forget
    // change what it does).
    void handle(const Bytes& content, std::optional<FaultKind> fault, Clock::time_point now,
                std::vector<Outgoing>& answers);
    bool understands(int code) const;
    void answer(const Bytes& content, std::vector<Outgoing>& answers, const char* note);
    Bytes blockContent(int block) const;
    void storeBlock(int block, const unsigned char* data, std::optional<FaultKind> fault);
    void reinitialise();
    void rebuildStream();

    Options options_;
    const Traits& traits_;
    PageStore image_;
    Bytes stream_;
    StreamMaker makeStream_;
    bool streamFromImage_ = false;  // the stream is the image's export buffer

    bool newFraming_ = false;
    Bytes partial_;                // frame under way
    size_t partialWanted_ = 0;     // its whole size once the length field is in
    Clock::time_point lastByte_{};

    int blockCursor_ = 0;          // next block of an old download
    Bytes lastPageAnswer_;         // for 0x06
    size_t streamCursor_ = 0;      // next byte of a new download
    Bytes lastDataAnswer_;         // for 0x27
    Upload upload_ = Upload::Idle;
    Clock::time_point readyAt_{};
    Bytes uploading_;
    Bytes lastUpload_;
    std::set<int> writtenBlocks_;
    int reinits_ = 0;
    int uploads_ = 0;

    std::map<int, int> seenByCode_;
    int seen_ = 0;
    std::vector<ReceivedFrame> frames_;
    uint64_t received_ = 0;
};

}  // namespace tessavo::sim

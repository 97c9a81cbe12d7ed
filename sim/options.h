// What an emulated instrument is: its firmware generation, its identity, its
// database, its line timing and the faults it produces on request. Parsed
// from one text, "key=value,key=value,...", the same for every way in
// (TESSAVO_DRIVER=sim:TEXT, `tessavo sim TEXT`, TESSAVO_SIM for the D2XX
// library). sim/README.md lists the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessavo::sim {

enum class Generation { Old, New };

// The differences between the firmware generations, in one table.
struct Traits {
    Generation generation;
    const char* label;         // "old" / "new"
    const char* version;       // firmware version it reports
    bool answersNewLink;       // 0x21
    bool databaseProtocol;     // 0x24, 0x25..0x2C, 0x81, 0x82
};
const Traits& traitsOf(Generation generation);

enum class FaultKind {
    Silence,      // the command is ignored: no effect, no answer
    Drop,         // the command takes effect, its answer is lost on the line
    BadChecksum,  // the answer arrives with a wrong checksum
    Error,        // an error answer: 0xF3 to 0x03, 0xEE to 0x2C, 0x28 to 0x25/0x27
    Bytewise,     // the answer is delivered one byte per read
    Double,       // the answer and a copy of it arrive in one read
    Unsolicited,  // a frame nobody asked for arrives before the answer
    Unplug,       // the link is lost instead of the answer
    Corrupt,      // what the command stores (0x03, 0x2C) is stored with one byte changed
    Forget,       // what the command stores (0x03, 0x2C) is answered as stored, but not kept
};
const char* toString(FaultKind kind);

// A fault and the commands it hits: the n-th good frame with `code` (any
// code when `code` is -1), `count` times from there (-1: every one after).
struct Fault {
    FaultKind kind = FaultKind::Silence;
    int code = -1;
    int first = 1;
    int count = -1;
    int frameCode = 0xA0;  // Unsolicited: the code of the extra frame
};

// The adapter's identity a device reports when its options name none: its
// D2XX serial and its USB location.
constexpr const char* kDefaultUsbSerial = "SIM00001";
constexpr uint32_t kDefaultLocation = 0x1101;
// The longest adapter serial (the D2XX listing's buffer holds 16 bytes).
constexpr size_t kMaxUsbSerial = 15;

struct Options {
    Generation generation = Generation::New;
    std::string name = "KAVLO";
    std::string version;  // empty: the generation's
    std::string serial = "041234";
    int packetSize = 256;         // maximum packet size of the new identification
    std::string imagePath;        // .img or .pages; empty: the sample database
    bool emptyImage = false;      // image=none
    std::string streamPath;       // new-mode stream; empty: the image's export buffer
    int status = -1;              // database status; -1: from the stream's size
    int chunk = 0;                // data bytes per 0x25 frame; 0: packet size - 6
    int prepareMs = 1500;         // 0x2B this long after 0x2A
    int replyDelayMs = 0;         // the instrument's time to think before answering
    bool timing = false;          // bytes travel at the line's baud rate
    bool chip = true;             // with timing: the chip's packets and latency timer; off: bytes as they come
    bool checkBaud = false;       // a pseudo-terminal: bytes must come at the speed the instrument listens at
    bool startInNewMode = false;  // mode=new: left in the new mode by an earlier host
    std::vector<Fault> faults;
    std::string tracePath;        // every frame in and out, one line each
    std::string uploadPath;       // the bytes of each completed new-mode upload
    std::string savePath;         // the image, written at each re-initialisation

    // ---- the adapter, and when it is plugged in ----
    std::string usbSerial = kDefaultUsbSerial;  // the adapter's D2XX serial
    uint32_t location = kDefaultLocation;       // its USB location (the next one after each replug)
    int replugMs = -1;  // after an unplug: absent this long, then back; -1: back at the next open
    int arriveMs = 0;   // absent until this long after the line was made
    int leaveMs = -1;   // unplugged this long after the line was made; -1: never
};

// Parses `text` over the defaults. False with `why` set on the first key or
// value it does not understand.
bool parseOptions(const std::string& text, Options& options, std::string* why);

// The keys, the fault kinds and the triggers, as `tessavo sim --help` shows them.
const char* optionsHelp();

// Parses one fault, "KIND[/CODE][@TRIGGER]"; TRIGGER is CODE[#N[+|*K]] or #N[+|*K].
bool parseFault(const std::string& text, Fault& fault, std::string* why);

}  // namespace tessavo::sim

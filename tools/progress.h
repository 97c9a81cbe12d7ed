// The progress of a transfer on standard error: a bar redrawn in place on a
// terminal, plain lines (at most one a second, no carriage returns)
// elsewhere. The library's progress value drives the bar while it moves;
// when it stands still (an old-mode download without progress reports, a
// stream longer than the instrument's estimate) the tool's own count of
// blocks or bytes moves a marker instead, so a running transfer always looks
// alive. "OK" draws the last frame at 100 % with the totals; any other end
// leaves the bar where it stood. Counted in blocks (the old generation) the
// percentage is the tool's own count of the capacity, so it moves from the
// first block on; the library's whole percent of 2049 blocks stands at 1 for
// a small database. On a terminal a frame fits the width (TIOCGWINSZ, else
// COLUMNS, else 80): the details that matter least go first, so a redraw
// never wraps and scrolls.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tessavo::tool {

enum class Unit { Blocks, Bytes };

struct ProgressSample {
    int value = 1;    // the library's progress value (+1000 while the instrument prepares)
    long done = 0;    // blocks or bytes moved so far, the tool's own count
};

class ProgressView {
public:
    // `capacity`: what the transfer can hold (blocks), or is expected to hold
    // (bytes); 0 when unknown. `estimate`: the capacity is a guess (bytes) or
    // only the most the transfer can hold (blocks: no time left is shown). A
    // null `stream` shows nothing (--quiet).
    ProgressView(std::string label, Unit unit, long capacity, bool estimate, std::FILE* stream, bool terminal);

    void show(const ProgressSample& sample);
    // The size becomes known (the instrument's estimate) once the transfer runs.
    void setCapacity(long capacity) { capacity_ = capacity; }
    // `ok`: the end text was "OK"; `total` is then the transfer's total.
    void finish(bool ok, long total);
    // A message while the bar stands: on a line of its own.
    void note(const std::string& text);

private:
    struct Piece {
        std::string text;
        int keep;  // pieces with the lowest value go first when the line is too wide
    };
    // `width`: the terminal's columns, 0 for a plain line.
    std::string frame(const ProgressSample& sample, double elapsed, bool final, long total, int width) const;
    double percentOf(const ProgressSample& sample, bool final) const;
    std::string amount(long done) const;
    void draw(const std::string& line, int width);
    double elapsed() const;

    std::string label_;
    Unit unit_;
    long capacity_;
    bool estimate_;
    std::FILE* stream_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    ProgressSample last_;
    int lastValue_ = -1;
    double valueMovedAt_ = 0;   // when the library's value last changed
    bool lively_ = false;       // the tool's count drives the bar
    double printedAt_ = -1;     // plain lines: when the last one went out
    size_t drawn_ = 0;          // terminal: length of the line on screen
    bool open_ = false;         // terminal: a frame is on the current line
};

// "m:ss".
std::string formatSeconds(double seconds);

// The columns of the terminal `stream` shows: its window size, else the
// environment's COLUMNS, else 80.
int terminalColumns(std::FILE* stream);

}  // namespace tessavo::tool

/*
 * Shows how a transfer is getting on, as one line redrawn in place on a terminal or as separate
 * lines at intervals elsewhere. show() takes a sample, judges whether the library's percent is
 * moving and has frame() compose the text, which draw() puts over the line before. finish() builds
 * the closing line from the last sample, and note() slips a message in between. They share open_
 * and drawn_, which tell whether a line is unfinished and how long it is. With a null stream
 * nothing is written.
 */
#include "tools/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tessavo::tool {
namespace {

constexpr int kBarWidth = 24;
constexpr int kShortBarWidth = 10;  // the bar shrinks to this before the line loses more
// The library's value counts as standing still after this long unchanged.
constexpr double kStillSeconds = 1.0;
// Plain lines: at most one in this many seconds.
constexpr double kLineSeconds = 1.0;
// Turns block counts into bytes: 10 blocks are shown as 1280 bytes.
constexpr long kBlockBytes = 128;

// Steps are powers of 1000, not 1024: 1536 with "B" gives "1.5 kB/s". From 10 up to 1000 the
// decimal is left out.
std::string rateText(double perSecond, const char* unit)
{
    char text[48];
    if (perSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.1f M%s/s", perSecond / 1e6, unit);
    else if (perSecond >= 1e3)
        std::snprintf(text, sizeof text, "%.1f k%s/s", perSecond / 1e3, unit);
    else if (perSecond >= 10)
        std::snprintf(text, sizeof text, "%.0f %s/s", perSecond, unit);
    else
        std::snprintf(text, sizeof text, "%.1f %s/s", perSecond, unit);
    return text;
}

// A whole percent, or one decimal (truncated) below 10 % so that a large
// capacity's first blocks show.
std::string percentText(double percent)
{
    // 9.96 gives "9.9%" and 12.7 gives "12%", so a figure is never rounded up to one not yet
    // reached. The exception is a start such as 0.04, raised to "0.1%"; an exact 0 stays "0%".
    char text[16];
    if (percent < 10 && percent != std::floor(percent))
        std::snprintf(text, sizeof text, "%.1f%%", std::max(std::floor(percent * 10) / 10, 0.1));
    else
        std::snprintf(text, sizeof text, "%d%%", static_cast<int>(percent));
    return text;
}

}  // namespace

std::string formatSeconds(double seconds)
{
    if (seconds < 0)
        return "--:--";
    // Rounded to the nearest second: 89.6 becomes "1:30". Hours are not split off, so 3661 gives
    // "61:01".
    const long s = static_cast<long>(seconds + 0.5);
    char out[32];
    std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
    return out;
}

// Asks the terminal behind the stream first, then COLUMNS, then settles for 80, so the result is
// always above 0.
int terminalColumns(std::FILE* stream)
{
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const intptr_t handle = stream != nullptr ? _get_osfhandle(_fileno(stream)) : -1;
    if (handle != -1 && ::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(handle), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return columns;
    }
#else
    winsize size{};
    if (stream != nullptr && ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    if (const char* text = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long columns = std::strtol(text, &end, 10);
        // The whole text must be a number: "80x" is refused, as are 0 and anything over 10000.
        if (end != text && *end == '\0' && columns > 0 && columns <= 10000)
            return static_cast<int>(columns);
    }
    return 80;
}

// The clock starts here, so elapsed times and rates count from the making of the view, not from
// the first sample.
ProgressView::ProgressView(std::string label, Unit unit, long capacity, bool estimate, std::FILE* stream,
                           bool terminal)
    : label_(std::move(label)), unit_(unit), capacity_(capacity), estimate_(estimate), stream_(stream),
      terminal_(terminal), start_(std::chrono::steady_clock::now())
{
}

double ProgressView::elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressView::amount(long done) const
{
    // A capacity of 0 or less means the total is unknown, and only the count is shown.
    const std::string unit = unit_ == Unit::Blocks ? " blocks" : " bytes";
    if (capacity_ <= 0)
        return std::to_string(done) + unit;
    if (unit_ == Unit::Blocks)
        return std::to_string(done) + "/" + std::to_string(capacity_) + unit;
    return std::to_string(done) + (estimate_ ? " of about " : "/") + std::to_string(capacity_) + unit;
}

double ProgressView::percentOf(const ProgressSample& sample, bool final) const
{
    if (final)
        return 100;
    // Values above 1000 are the preparation's own percent plus 1000: 1045 means 45. This is tested
    // before the block count, which would otherwise hide it.
    if (sample.value > 1000)
        return std::clamp(sample.value - 1000, 1, 100);
    // Blocks: the tool's own count, which moves with every block.
    if (unit_ == Unit::Blocks && capacity_ > 0)
        return std::clamp(100.0 * static_cast<double>(sample.done) / static_cast<double>(capacity_), 0.0, 100.0);
    return std::clamp(sample.value, 1, 100);
}

// Collects the text as pieces, each with a rank that says how long it is kept when the line is too
// wide; the lowest rank goes first. Then it sets the bar in front and shrinks the whole until it
// fits `width`. A width of 0 means no limit.
std::string ProgressView::frame(const ProgressSample& sample, double seconds, bool final, long total,
                                int width) const
{
    const bool preparing = !final && sample.value > 1000;
    const double percent = percentOf(sample, final);
    const std::string label = preparing ? "preparing" : label_;
    std::vector<Piece> pieces;
    if (final) {
        if (unit_ == Unit::Blocks) {
            pieces.push_back({std::to_string(total) + " blocks", 9});
            pieces.push_back({" (" + std::to_string(total * kBlockBytes) + " bytes)", 2});
        } else {
            pieces.push_back({std::to_string(total) + " bytes", 9});
        }
        pieces.push_back({" in " + formatSeconds(seconds), 5});
    } else if (preparing) {
        pieces.push_back({"the instrument gets ready for the data, ", 2});
        pieces.push_back({formatSeconds(seconds) + " elapsed", 8});
    } else {
        pieces.push_back({amount(sample.done), 9});
        // In the first half second a rate would be divided by a tiny time and jump about, so it is
        // left out.
        if (seconds >= 0.5 && sample.done > 0) {
            const double perSecond = static_cast<double>(sample.done) / seconds;
            if (unit_ == Unit::Blocks) {
                pieces.push_back({", " + rateText(perSecond, "blocks"), 3});
                pieces.push_back({" (" + rateText(perSecond * kBlockBytes, "B") + ")", 1});
            } else {
                pieces.push_back({", " + rateText(perSecond, "B"), 3});
            }
        }
        pieces.push_back({", " + formatSeconds(seconds) + " elapsed", 4});
        // Of at most 2048 blocks a download ends when the instrument says so:
        // no time left to promise.
        const bool bound = unit_ == Unit::Blocks && estimate_;
        // The time left assumes a steady pace: 30 s at 25 % gives 30 * 75 / 25 = 90 s. While
        // lively_ is set the percent stands still, so the sum would only grow.
        if (!lively_ && !bound && percent > 1 && percent < 100)
            pieces.push_back({", " + formatSeconds(seconds * (100 - percent) / percent) + " left", 6});
    }
    const auto joined = [&pieces] {
        std::string text;
        for (const Piece& p : pieces)
            text += p.text;
        return text;
    };
    // Plain lines have no bar and no width to keep to, so no piece is dropped.
    if (!terminal_)
        return label + " " + percentText(percent) + ": " + joined();

    const auto head = [&](int barWidth) {
        char text[64];
        if (barWidth == 0) {
            std::snprintf(text, sizeof text, "%-9s %5s  ", label.c_str(), percentText(percent).c_str());
            return std::string(text);
        }
        std::string bar(static_cast<size_t>(barWidth), ' ');
        if (final) {
            bar.assign(static_cast<size_t>(barWidth), '#');
        } else if (preparing) {
            // The instrument works on its own: a marker that moves with time.
            bar[static_cast<size_t>(static_cast<long>(seconds * 4) % barWidth)] = '.';
        } else if (lively_) {
            // The marker runs to and fro with the count. At width 24 the span is 21 and the cycle
            // 42: a count of 30 puts it at 12, on its way back. The bar must be wider than 3
            // cells, or the remainder would divide by zero; the shortest is 10.
            const long span = barWidth - 3;
            const long step = sample.done % (2 * span);
            const long at = step < span ? step : 2 * span - step;
            bar.replace(static_cast<size_t>(at), 3, "<=>");
        } else {
            // Cells are cut to whole ones: 50 % fills 12 of 24. percentOf() stays within 100, so
            // the fill cannot pass the end of the bar.
            bar.replace(0, static_cast<size_t>(percent * barWidth / 100), static_cast<size_t>(percent * barWidth / 100),
                        '#');
        }
        // Label and percent are padded to fixed widths, so the bar does not shift as the numbers
        // grow.
        return label.substr(0, 9) + std::string(label.size() < 9 ? 9 - label.size() : 0, ' ') + " [" + bar + "] " +
               std::string(percentText(percent).size() < 4 ? 4 - percentText(percent).size() : 0, ' ') +
               percentText(percent) + "  ";
    };
    // The last column stays free: a line that fills it wraps on some terminals.
    const size_t room = width > 0 ? static_cast<size_t>(width - 1) : std::string::npos;
    int barWidth = kBarWidth;
    const auto fits = [&] { return head(barWidth).size() + joined().size() <= room; };
    // Removes the piece with the lowest rank under `below`, leaving the others in order. False
    // when none is left to remove, which ends the loops below.
    const auto dropLeast = [&pieces](int below) {
        auto least = pieces.end();
        for (auto it = pieces.begin(); it != pieces.end(); ++it)
            if (it->keep < below && (least == pieces.end() || it->keep < least->keep))
                least = it;
        if (least == pieces.end())
            return false;
        pieces.erase(least);
        return true;
    };
    // First the details, then a shorter bar, then the rest, then no bar.
    while (!fits() && dropLeast(5)) {
    }
    // The bar gives way one cell at a time, so it stays as long as the room allows.
    while (!fits() && barWidth > kShortBarWidth)
        --barWidth;
    while (!fits() && dropLeast(100)) {
    }
    // By now no piece is left, so the line comes down to the label and the percent.
    if (!fits())
        barWidth = 0;
    std::string line = head(barWidth) + joined();
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    // The last resort on a very narrow terminal is a plain cut.
    if (line.size() > room)
        line.resize(room);
    return line;
}

// Writes over the current line from its start, without ending it. After a line of 60 characters,
// one of 50 is followed by 10 blanks.
void ProgressView::draw(const std::string& line, int width)
{
    if (stream_ == nullptr)
        return;
    // Blanks over what the last frame left, within the line.
    size_t pad = drawn_ > line.size() ? drawn_ - line.size() : 0;
    // If the window has become narrower, the full padding could wrap to the next row, where the
    // carriage return no longer reaches it.
    if (width > 0)
        pad = std::min(pad, static_cast<size_t>(width - 1) > line.size() ? width - 1 - line.size() : size_t{0});
    std::fprintf(stream_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    std::fflush(stream_);
    drawn_ = line.size();
    open_ = true;
}

void ProgressView::show(const ProgressSample& sample)
{
    if (stream_ == nullptr)
        return;
    const double t = elapsed();
    // A changed value brings the normal bar back at once; only a value unchanged for kStillSeconds
    // while the count still moves switches to the moving marker.
    if (sample.value != lastValue_) {
        lastValue_ = sample.value;
        valueMovedAt_ = t;
        lively_ = false;
    } else if (t - valueMovedAt_ >= kStillSeconds && sample.done != last_.done &&
               !(unit_ == Unit::Blocks && capacity_ > 0 && !estimate_)) {
        // (Blocks of a known total, an old upload, fill the bar themselves.)
        lively_ = true;
    }
    // Set only after the comparison with last_.done above; finish() uses it too.
    last_ = sample;
    if (terminal_) {
        const int width = terminalColumns(stream_);
        draw(frame(sample, t, false, 0, width), width);
    } else if (printedAt_ < 0 || t - printedAt_ >= kLineSeconds) {
        std::fprintf(stream_, "%s\n", frame(sample, t, false, 0, 0).c_str());
        std::fflush(stream_);
        printedAt_ = t;
    }
}

// Success draws a full frame with the true total. A failure leaves the last frame standing on a
// terminal and only ends its line; elsewhere it prints where the transfer stopped.
void ProgressView::finish(bool ok, long total)
{
    if (stream_ == nullptr)
        return;
    const double t = elapsed();
    if (terminal_) {
        if (ok) {
            const int width = terminalColumns(stream_);
            draw(frame(last_, t, true, total, width), width);
        }
        if (open_)
            std::fprintf(stream_, "\n");
        open_ = false;
    } else {
        std::fprintf(stream_, "%s\n", (ok ? frame(last_, t, true, total, 0) : "stopped at " + frame(last_, t, false, 0, 0)).c_str());
    }
    std::fflush(stream_);
}

void ProgressView::note(const std::string& text)
{
    if (stream_ == nullptr)
        return;
    // The unfinished progress line is ended first, so the message gets its own. With drawn_ at 0
    // the next frame starts on a fresh line and needs no blanks.
    if (terminal_ && open_) {
        std::fprintf(stream_, "\n");
        open_ = false;
        drawn_ = 0;
    }
    std::fprintf(stream_, "%s\n", text.c_str());
    std::fflush(stream_);
}

}  // namespace tessavo::tool

/*
 * Turns samples of a running transfer into text on a stream, either redrawn over one terminal line
 * or printed as separate lines. show() times each sample, decides whether the library's value or
 * the tool's own count moves the bar, and sends out the text that frame() composes. finish()
 * reuses the last sample show() stored, so it belongs after the samples. draw(), note() and
 * finish() share the state of the terminal line, so that messages and frames do not run into each
 * other. With a null stream they do nothing.
 */
#include "tools/progress.h"

#include <algorithm>

namespace tessavo::tool {
namespace {

constexpr int kBarWidth = 24;
// The library's value counts as standing still after this long unchanged.
constexpr double kStillSeconds = 1.0;
// Plain lines: at most one in this many seconds.
constexpr double kLineSeconds = 1.0;
// Turns block counts into bytes for the rate and the final totals: 10 blocks are 1280 bytes.
constexpr long kBlockBytes = 128;

// The size of the value picks the prefix and the decimals: with unit "B", 11520 gives "11.5 kB/s",
// 12.3 gives "12 B/s" and 4.2 gives "4.2 B/s".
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

}  // namespace

std::string formatSeconds(double seconds)
{
    if (seconds < 0)
        return "--:--";
    // Rounds to the nearest second; minutes are not folded into hours, so 59.6 gives "1:00" and
    // 3725 gives "62:05".
    const long s = static_cast<long>(seconds + 0.5);
    char out[32];
    std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
    return out;
}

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
    const std::string unit = unit_ == Unit::Blocks ? " blocks" : " bytes";
    if (capacity_ <= 0)
        return std::to_string(done) + unit;
    if (unit_ == Unit::Blocks)
        return std::to_string(done) + "/" + std::to_string(capacity_) + unit;
    return std::to_string(done) + (estimate_ ? " of about " : "/") + std::to_string(capacity_) + unit;
}

std::string ProgressView::rate(long done, double seconds) const
{
    // Too early for a steady figure, and no division by zero; the empty result makes frame() leave
    // out the rate with its comma.
    if (seconds < 0.5 || done <= 0)
        return {};
    const double perSecond = static_cast<double>(done) / seconds;
    if (unit_ == Unit::Blocks)
        return rateText(perSecond, "blocks") + " (" +
               rateText(perSecond * kBlockBytes, "B") + ")";
    return rateText(perSecond, "B");
}

std::string ProgressView::frame(const ProgressSample& sample, double seconds, bool final, long total) const
{
    const bool preparing = !final && sample.value > 1000;
    int percent = final ? 100 : (preparing ? sample.value - 1000 : sample.value);
    // Keeps the fill inside the bar, and the division by `percent` in the time left away from
    // zero.
    percent = std::clamp(percent, 1, 100);
    std::string text;
    if (terminal_) {
        std::string bar(kBarWidth, ' ');
        if (final) {
            bar.assign(kBarWidth, '#');
        } else if (preparing) {
            // The instrument works on its own: a marker that moves with time.
            const int at = static_cast<int>(seconds * 4) % kBarWidth;
            bar[static_cast<size_t>(at)] = '.';
        } else if (lively_) {
            // The marker runs back and forth with a period of 42 counts: a count of 10 puts it at
            // cell 10, a count of 30 at 42 - 30 = 12. The furthest cell is 21, where its three
            // characters just fit.
            const int span = kBarWidth - 3;
            const long step = sample.done % (2 * span);
            const long at = step < span ? step : 2 * span - step;
            bar.replace(static_cast<size_t>(at), 3, "<=>");
        } else {
            // Overwrites as many blanks as it writes, so the width stays 24: 50 % fills 12 cells,
            // 4 % still none.
            bar.replace(0, static_cast<size_t>(percent * kBarWidth / 100), static_cast<size_t>(percent * kBarWidth / 100),
                        '#');
        }
        char head[96];
        std::snprintf(head, sizeof head, "%-9s [%s] %3d%%  ", preparing ? "preparing" : label_.c_str(), bar.c_str(),
                      percent);
        text = head;
    } else {
        text = (preparing ? "preparing" : label_) + " " + std::to_string(percent) + "%: ";
    }
    if (final) {
        text += unit_ == Unit::Blocks
                    ? std::to_string(total) + " blocks (" + std::to_string(total * kBlockBytes) + " bytes)"
                    : std::to_string(total) + " bytes";
        return text + " in " + formatSeconds(seconds);
    }
    if (preparing)
        return text + "the instrument gets ready for the data, " + formatSeconds(seconds) + " elapsed";
    text += amount(sample.done);
    const std::string r = rate(sample.done, seconds);
    if (!r.empty())
        text += ", " + r;
    text += ", " + formatSeconds(seconds) + " elapsed";
    // Assumes an even pace: 30 s at 25 % leave 30 * 75 / 25 = 90 s. While the count drives the bar
    // the percentage stands still, and the forecast would only grow.
    if (!lively_ && percent > 1 && percent < 100)
        text += ", " + formatSeconds(seconds * (100 - percent) / percent) + " left";
    return text;
}

void ProgressView::draw(const std::string& line)
{
    if (stream_ == nullptr)
        return;
    // Blanks cover the tail of a longer line before: 62 characters after 70 get 8 blanks.
    const size_t pad = drawn_ > line.size() ? drawn_ - line.size() : 0;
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
    if (sample.value != lastValue_) {
        lastValue_ = sample.value;
        valueMovedAt_ = t;
        lively_ = false;
    } else if (t - valueMovedAt_ >= kStillSeconds && sample.done != last_.done) {
        // Stays set until the library's value changes again, even if the count pauses in between.
        lively_ = true;
    }
    // Stored only after the comparison with the previous count above.
    last_ = sample;
    if (terminal_) {
        draw(frame(sample, t, false, 0));
    } else if (printedAt_ < 0 || t - printedAt_ >= kLineSeconds) {
        std::fprintf(stream_, "%s\n", frame(sample, t, false, 0).c_str());
        std::fflush(stream_);
        printedAt_ = t;
    }
}

void ProgressView::finish(bool ok, long total)
{
    if (stream_ == nullptr)
        return;
    const double t = elapsed();
    if (terminal_) {
        if (ok)
            draw(frame(last_, t, true, total));
        // A failure before the first frame prints nothing here.
        if (open_)
            std::fprintf(stream_, "\n");
        open_ = false;
    } else {
        std::fprintf(stream_, "%s\n", (ok ? frame(last_, t, true, total) : "stopped at " + frame(last_, t, false, 0)).c_str());
    }
    std::fflush(stream_);
}

void ProgressView::note(const std::string& text)
{
    if (stream_ == nullptr)
        return;
    // Ends the frame's line so that the message does not overwrite it; the next frame then starts
    // on a fresh line without padding.
    if (terminal_ && open_) {
        std::fprintf(stream_, "\n");
        open_ = false;
        drawn_ = 0;
    }
    std::fprintf(stream_, "%s\n", text.c_str());
    std::fflush(stream_);
}

}  // namespace tessavo::tool

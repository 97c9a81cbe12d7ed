/*
 * Turns bytes of mixed encoding into UTF-8 for output. Single-byte text is mapped through a
 * 128-entry table and encoded one code point at a time, with escapes or U+FFFD where a byte has no
 * printable result. Messages are scanned left to right: printable ASCII and whole valid UTF-8
 * sequences are copied, and each remaining byte goes through the single-byte conversion on its
 * own.
 */
#include "tools/text.h"

#include <cstdio>

namespace tessavo::tool {
namespace {

// Windows-1250 bytes 0x80 to 0xFF as code points; 0 where the code page has
// no character.
constexpr uint16_t kCp1250High[128] = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021, 0x0000, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Writes at most three bytes, so `cp` must not exceed 0xFFFF; the table's entries, ASCII and
// U+FFFD all fit. Example: 0x0142 becomes 0xC0 | 5 and 0x80 | 2, the bytes C5 82.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendEscaped(std::string& out, uint8_t b)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
    out += escaped;
}

// The length of the valid UTF-8 sequence at `at` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8Length(const std::string& s, size_t at)
{
    const auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b = byte(at);
    size_t n = 0;
    uint32_t cp = 0;
    // 0xC0 and 0xC1 could only begin an overlong form, so starting at 0xC2 settles shortest form
    // for two bytes here.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // Must precede the loop, which reads up to `at + n - 1`; a sequence cut off by the end of the
    // string counts as invalid.
    if (at + n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (byte(at + i) & 0x3F);
    }
    // The lead byte alone admits E0 80 80 (overlong), ED A0 80 (0xD800) and F4 90 80 80
    // (0x110000); the assembled value rejects them.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

}  // namespace

std::string fromInstrument(const std::string& text, bool replace)
{
    std::string out;
    for (const char c : text) {
        const uint8_t b = static_cast<uint8_t>(c);
        const uint32_t cp = b < 0x80 ? b : kCp1250High[b - 0x80];
        // NUL has `cp` 0 like an unmapped byte, so `replace` turns it into U+FFFD too.
        if ((b < 0x20 || b == 0x7F || cp == 0) && !(replace && cp != 0)) {
            if (replace)
                appendUtf8(out, 0xFFFD);
            else
                appendEscaped(out, b);
        } else {
            appendUtf8(out, cp);
        }
    }
    return out;
}

std::string printable(const std::string& message)
{
    std::string out;
    size_t at = 0;
    while (at < message.size()) {
        const uint8_t b = static_cast<uint8_t>(message[at]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++at;
        } else if (const size_t n = b >= 0x80 ? utf8Length(message, at) : 0) {
            out.append(message, at, n);
            at += n;
        } else {
            // Consumes a single byte, so scanning resumes at the very next one; a line feed comes
            // out as the four characters \x0A.
            out += fromInstrument(std::string(1, static_cast<char>(b)));
            ++at;
        }
    }
    return out;
}

}  // namespace tessavo::tool

#include "core/decimal.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace tessavo {

double readDecimal(const char* text, const char** end)
{
    if (end != nullptr)
        *end = text;
    if (text == nullptr)
        return 0.0;
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    // from_chars takes no sign of its own besides '-', and never the locale.
    const char* last = at + std::strlen(at);
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(at, last, value, std::chars_format::general);
    if (r.ptr == at)
        return 0.0;
    if (r.ec == std::errc::result_out_of_range) {
        // strtod's answer: 0 for an underflow (a negative exponent, or a
        // fraction below one), HUGE_VAL for an overflow.
        const char* e = at;
        while (e < r.ptr && *e != 'e' && *e != 'E')
            ++e;
        const bool tiny = e < r.ptr ? e + 1 < r.ptr && e[1] == '-' : *at == '0' || *at == '.';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (end != nullptr)
        *end = r.ptr;
    return negative ? -value : value;
}

}  // namespace tessavo

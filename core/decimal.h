// Numbers read from text the same way whatever locale the host set: a host
// that calls setlocale(LC_ALL, "cs_CZ.UTF-8") writes decimals with a comma,
// but the environment, the instrument and our files write them with a dot.
#pragma once

namespace tessavo {

// strtod's reading in the "C" locale: leading white space, an optional sign,
// a decimal (digits with an optional '.' and exponent), "inf" or "nan".
// Returns 0 with `*end` = `text` when no number starts; `*end` is set to the
// first character after the number when `end` is not null.
double readDecimal(const char* text, const char** end = nullptr);

}  // namespace tessavo

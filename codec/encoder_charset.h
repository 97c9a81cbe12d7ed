// Windows-1250, the application's character set, to the instrument's, for
// every name the encoder writes. Letters that ISO 8859-2 keeps elsewhere move;
// 0xE5 (ĺ) has no letter of its own on the instrument and becomes its ľ.
// Every other byte stays.
#pragma once

#include <array>
#include <cstddef>

namespace tessavo::encoder {

constexpr std::array<unsigned char, 256> makeCzechToKavlo()
{
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    constexpr unsigned char pairs[][2] = {
        {0x8A, 0xA9}, {0x8C, 0xA6}, {0x8D, 0xAB}, {0x8E, 0xAE}, {0x8F, 0xAC}, {0x9A, 0xB9}, {0x9C, 0xB6}, {0x9D, 0xBB},
        {0x9E, 0xBE}, {0x9F, 0xBC}, {0xA1, 0xB7}, {0xBC, 0xA5}, {0xE5, 0xB5}, {0xE6, 0xE5}, {0xF6, 0xF5},
    };
    for (const auto& pair : pairs)
        table[pair[0]] = pair[1];
    return table;
}

inline constexpr std::array<unsigned char, 256> kCzechToKavlo = makeCzechToKavlo();

}  // namespace tessavo::encoder

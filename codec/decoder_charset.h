// The instrument's character set to Windows-1250, for every name the decoder
// copies. The instrument stores the letters below at their ISO 8859-2
// positions; every other byte is the same on both sides.
#pragma once

#include <array>
#include <cstddef>

namespace tessavo::decoder {

constexpr std::array<unsigned char, 256> makeKavloToCzech()
{
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    constexpr unsigned char pairs[][2] = {
        {0xA5, 0xBC}, {0xA6, 0x8C}, {0xA9, 0x8A}, {0xAB, 0x8D}, {0xAC, 0x8F},
        {0xAE, 0x8E}, {0xB5, 0xBE}, {0xB6, 0x9C}, {0xB7, 0xA1}, {0xB9, 0x9A},
        {0xBB, 0x9D}, {0xBC, 0x9F}, {0xBE, 0x9E}, {0xE5, 0xE6}, {0xF5, 0xF6},
    };
    for (const auto& pair : pairs)
        table[pair[0]] = pair[1];
    return table;
}

inline constexpr std::array<unsigned char, 256> kKavloToCzech = makeKavloToCzech();

}  // namespace tessavo::decoder

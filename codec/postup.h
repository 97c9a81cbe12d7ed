// One measurement sequence, as the decoder reads it and the encoder builds it.
#pragma once

#include <cstdint>
#include <string>

struct Postup {
    uint32_t measurementSet = 0;  // one bit per measurement the sequence performs
    uint8_t number = 0;           // the number equipment records refer to
    uint8_t second = 255;         // the decoder sets it to 255
    std::string name;
};

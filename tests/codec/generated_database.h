// Databases of random shape for the round trips of an import: nested
// places, equipment with timestamps, sequences, checks in every state,
// measurements and limits, and now and then equipment directly in a
// customer (which no import can carry).
#pragma once

#include "codec/page_store.h"
#include "sim/image_builder.h"

#include <functional>
#include <random>
#include <string>

namespace tessavo::testing {

// The database of `seed`; `inCustomer` counts the equipment put directly
// in a customer.
inline PageStore generatedDatabase(unsigned seed, long& inCustomer)
{
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    sim::ImageBuilder b;
    if (pick(3) != 0)
        b.technician("Technik " + std::to_string(seed), 2);
    b.sequence(1, 0x27, "Základní");
    int equipment = 0;
    auto addEquipment = [&](int owner) {
        const int e = b.equipment(owner, "Spotřebič " + std::to_string(++equipment),
                                  sim::packTimestamp(2020 + pick(8), 1 + pick(12), 1 + pick(28), pick(24), pick(60),
                                                     pick(60)),
                                  pick(2) == 0 ? 255 : 1, static_cast<uint8_t>(pick(4) == 0 ? 0x20 : 0));
        if (pick(2) == 0)
            b.limits(e, {0.1f * static_cast<float>(1 + pick(9)), 0.3f, 2.5f, 1.0f + static_cast<float>(pick(3)),
                         3.5f, 0.5f});
        if (pick(3) != 0)
            b.measurement(e, {{static_cast<uint8_t>(1 + pick(6)), static_cast<uint16_t>(pick(4000)), 2},
                              {4, static_cast<uint16_t>(pick(4000)), 1}});
    };
    std::function<void(int, int)> fill = [&](int owner, int depth) {
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            if (depth < 3 && pick(3) == 0)
                fill(b.place(owner, "Místo " + std::to_string(depth) + "." + std::to_string(i)), depth + 1);
            else
                addEquipment(owner);
        }
    };
    const int customers = 1 + pick(4);
    for (int c = 0; c < customers; ++c) {
        const int customer = b.customer("Zákazník " + std::to_string(c));
        const int places = 1 + pick(3);
        for (int p = 0; p < places; ++p)
            fill(b.place(customer, "Dílna " + std::to_string(p)), 1);
        if (pick(5) == 0) {
            addEquipment(customer);
            ++inCustomer;
        }
    }
    return b.pages();
}

}  // namespace tessavo::testing

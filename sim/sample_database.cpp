/*
 * Builds the sample database, a fixed tree of customers, nested places and equipment with
 * measurement and limit records, from constants in the code alone. Each builder call that adds a
 * node returns a number, which later calls pass as the owner, so a parent has to be created before
 * what hangs below it. Most equipment goes through Sample::tested, which adds the usual three
 * records in order; entries with several measurement records, none, or limits in an unusual place
 * call the builder directly. Both ways write into the same ImageBuilder, whose pages are the
 * result.
 */
#include "sim/sample_database.h"

#include "sim/image_builder.h"

#include <vector>

namespace tessavo::sim {
namespace {

// Measurement sets of the sequences, one bit per measurement.
constexpr uint32_t kPR = 0x1, kZK = 0x2, kRp = 0x4, kRpe = 0x8, kDu = 0x10, kRiso = 0x20, kIT = 0x40,
                   kIL = 0x80, kIdiff = 0x100, kIsub = 0x200, kIpe = 0x400, kPower = 0x20000, kCurrent = 0x10000;

// Check flags of an equipment record.
constexpr uint8_t kState2 = 0x02, kPR1 = 0x04, kPR2 = 0x08, kZK1 = 0x10, kZK2 = 0x20;

// The values are positional, in the order of the fields of Limits; limRp comes first. kCord holds
// the same numbers as kClassI but stays separate, so that either can change without the other, and
// kNoRp is kClassI with the first value 0.
constexpr Limits kClassI{0.3f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f};
constexpr Limits kClassII{0.3f, 0.3f, 2.5f, 2.0f, 0.5f, 0.5f};
constexpr Limits kCord{0.3f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f};
constexpr Limits kWelder{0.1f, 0.1f, 1.0f, 2.5f, 10.0f, 0.5f};
constexpr Limits kNoRp{0.0f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f};  // limRp 0: the instrument had no limits set

// Protective conductor, insulation, leakage: a class I appliance.
std::vector<Slot> classI(uint16_t rp, uint16_t riso, uint16_t il)
{
    // The caller gives only the middle value of each slot; the slot number before it and the third
    // value are fixed here. classI(12, 2500, 35) yields {1, 12, 2}, {4, 2500, 1}, {6, 35, 2}.
    return {{1, rp, 2}, {4, riso, 1}, {6, il, 2}};
}

// Insulation and touch current: a class II appliance.
std::vector<Slot> classII(uint16_t riso, uint16_t it)
{
    return {{4, riso, 1}, {5, it, 2}};
}

struct Sample {
    ImageBuilder b;

    // An appliance with one record of measurements and its limits after it.
    int tested(int owner, const char* name, uint32_t when, int sequence, uint8_t checks,
               const std::vector<Slot>& slots, const Limits& limits)
    {
        // The order matters: the number of the new equipment links the other two records to it,
        // and the limits apply to measurements that come before them, so they go last.
        const int e = b.equipment(owner, name, when, sequence, checks);
        b.measurement(e, slots);
        b.limits(e, limits);
        return e;
    }
};

uint32_t at(int y, int mo, int d, int h, int mi, int s)
{
    return packTimestamp(y, mo, d, h, mi, s);
}

}  // namespace

// Each call starts with a new builder and shares nothing with earlier calls.
PageStore sampleImage()
{
    Sample s;
    // An alias for the builder inside `s`, not a second one: records added through `b` and through
    // s.tested end up in the same image.
    ImageBuilder& b = s.b;
    b.technician("Ing. Jiří Dvořák", 7);
    // The first argument is the number that the equipment below names as its sequence, the second
    // the set of measurements as a bit mask. Here it is 0x1 | 0x2 | 0x4 | 0x20 | 0x80 = 0xA7.
    b.sequence(1, kPR | kZK | kRp | kRiso | kIL, "Spotřebič tř. I");
    b.sequence(2, kPR | kZK | kRiso | kIT, "Spotřebič tř. II");
    b.sequence(3, kPR | kRp | kRiso, "Prodlužovací kabel");
    // The widest set, 0x3073F. kPower and kCurrent lie above bit 15, so this mask does not fit in
    // 16 bits.
    b.sequence(4, kPR | kZK | kRp | kRpe | kDu | kRiso | kIsub | kIpe | kIdiff | kPower | kCurrent, "Svářečka");

    // A hospital: wards, rooms, maintenance.
    const int hospital = b.customer("Nemocnice Třebíč");
    // The owner of a place is either a customer or another place. This branch nests three places
    // below the customer: pavilion, ward and room.
    const int pavilion = b.place(hospital, "Pavilon A");
    const int ward = b.place(pavilion, "Interna 2. patro");
    const int room = b.place(ward, "Pokoj 214");
    s.tested(room, "Varná konvice", at(2024, 3, 15, 9, 42, 10), 1, kPR1 | kZK1, classI(12, 2500, 35), kClassI);
    s.tested(room, "Lampa stolní", at(2024, 3, 15, 9, 48, 55), 2, kPR1 | kZK1, classII(1999, 12), kClassII);
    {
        // Measured twice: the first record failed, the limits came after both.
        const int e = b.equipment(room, "Fén Philips", at(2024, 3, 15, 9, 55, 3), 2, kState2 | kPR2 | kZK1);
        b.measurement(e, {{4, 8, 1}, {5, 61, 2}});
        b.measurement(e, {{4, 9, 1}, {5, 58, 2, 0, true}});
        b.limits(e, kClassII);
    }
    // The ward owns equipment directly although it also contains a room, so a reader of the tree
    // must expect both kinds of children under one place.
    s.tested(ward, "Lednice Calex", at(2024, 3, 15, 10, 20, 0), 1, kPR1 | kZK1, classI(25, 1200, 120), kClassI);
    // The slots are written out because classI can set neither a fourth slot nor the fifth field,
    // which is true for slot 4 here.
    s.tested(ward, "Mikrovlnná trouba", at(2024, 3, 15, 10, 31, 17), 1, kPR1 | kZK1,
             {{1, 18, 2}, {4, 2000, 1, 0, true}, {6, 41, 2}, {7, 95, 2}}, kClassI);
    const int nurses = b.place(pavilion, "Sesterna");
    // Slot number 8 appears twice in one record; the second entry differs in its value and in a
    // fourth field of 1. The number alone therefore does not identify an entry.
    s.tested(nurses, "Počítač Dell", at(2024, 3, 16, 8, 5, 30), 1, kPR1 | kZK1,
             {{1, 9, 2}, {4, 550, 1, 1}, {8, 22, 2}, {8, 4, 2, 1}}, kClassI);
    {
        // Not measured yet: only its record, no chain below it.
        b.equipment(nurses, "Tiskárna HP", at(2024, 3, 16, 8, 0, 0), 255, 0);
    }
    const int upkeep = b.place(hospital, "Údržba");
    s.tested(upkeep, "Vrtačka Bosch", at(2023, 11, 2, 13, 10, 45), 2, kPR1 | kZK1, classII(3500, 8), kClassII);
    s.tested(upkeep, "Úhlová bruska", at(2023, 11, 2, 13, 25, 12), 2, kPR2 | kZK2 | kState2, classII(450, 35), kClassII);
    s.tested(upkeep, "Prodlužovačka 5m", at(2023, 11, 2, 13, 40, 0), 3, kPR1,
             {{1, 154, 3}, {4, 9999, 1}}, kCord);

    // An engineering works: halls, lines, a store of tools.
    const int works = b.customer("Strojírny Žďár a.s.");
    const int hall = b.place(works, "Hala 3");
    const int paint = b.place(hall, "Lakovna");
    s.tested(paint, "Odsávačka", at(2022, 6, 30, 7, 15, 0), 1, kPR1 | kZK1, classI(31, 880, 210), kClassI);
    s.tested(paint, "Ventilátor", at(2022, 6, 30, 7, 22, 41), 1, kPR1 | kZK1,
             {{1, 27, 2}, {4, 1500, 1}, {9, 7, 1}, {6, 3, 2, 1}}, kClassI);
    s.tested(paint, "Ohřívač vody", at(2022, 6, 30, 7, 40, 9), 1, kPR1 | kZK1,
             {{1, 14, 2}, {4, 1, 0, 2}, {6, 290, 2}}, kClassI);
    const int assembly = b.place(hall, "Montáž");
    const int line = b.place(assembly, "Linka č. 4");
    {
        // A welding set: the full sequence, power and current included.
        const int e = b.equipment(line, "Svářečka Kempi", at(2022, 7, 1, 6, 30, 0), 4, kPR1 | kZK1);
        // The twelve entries are split over two records of six, and numbers 13, 14 and 15 each
        // occur twice among them, once with 1 in the fourth field. The limits follow the second
        // record so that they come after both.
        b.measurement(e, {{1, 45, 3}, {2, 85, 3}, {3, 21, 1, 0, false, 4}, {4, 5, 0, 2, true}, {8, 380, 2},
                          {15, 7850, 3}});
        b.measurement(e, {{13, 1850, 0}, {14, 1790, 0}, {15, 12, 1, 1}, {13, 40, 0, 1}, {14, 35, 0, 1},
                          {11, 100, 0}});
        b.limits(e, kWelder);
    }
    // 65535 is the largest value that 16 bits can hold, the width of the parameters of classI and
    // classII, so this entry exercises the upper end of the range.
    s.tested(line, "Kompresor Atlas", at(2022, 7, 1, 6, 55, 30), 1, kPR1 | kZK1,
             {{1, 65535, 3}, {2, 65535, 1}, {4, 300, 1}, {6, 450, 2}, {9, 65, 1, 0, true}}, kClassI);
    s.tested(line, "Pájecí stanice", at(2022, 7, 1, 7, 5, 2), 1, kPR1 | kZK2 | kState2, classI(99, 20, 4), kClassI);
    const int tools = b.place(works, "Sklad nářadí");
    s.tested(tools, "Aku šroubovák", at(2021, 1, 20, 11, 11, 11), 2, kPR1 | kZK1, classII(4000, 2), kClassII);
    s.tested(tools, "Kabelový buben", at(2021, 1, 20, 11, 30, 0), 3, kPR1, {{1, 210, 3}, {4, 650, 1}}, kCord);
    {
        // A limit record before the measurements limits nothing; one after
        // them with limRp 0 says the instrument had no limits set.
        const int e = b.equipment(tools, "Přímočará pila", at(2021, 1, 20, 11, 45, 50), 1, kPR1 | kZK1);
        b.limits(e, kClassI);
        b.measurement(e, classI(33, 1800, 60));
        b.measurement(e, {{7, 140, 2}, {8, 12, 2, 1, true}});
        b.limits(e, kNoRp);
    }
    {
        // A compressor standing in the works itself, outside the halls.
        const int e = b.equipment(works, "Kompresor venku", at(2021, 2, 1, 14, 0, 0), 1, kPR1 | kZK1);
        b.measurement(e, classI(40, 1100, 180));
        b.limits(e, kClassI);
    }

    // A school: laboratory, kitchen, gymnasium.
    const int school = b.customer("ZŠ Šumperk");
    const int lab = b.place(school, "Učebna fyziky");
    s.tested(lab, "Zdroj 0-30 V", at(2020, 9, 1, 8, 0, 0), 1, kPR1 | kZK1, classI(11, 2200, 15), kClassI);
    s.tested(lab, "Projektor Epson", at(2020, 9, 1, 8, 12, 40), 2, kPR1 | kZK1, classII(1250, 5), kClassII);
    // Measured, but with no check flag set: a check mask of 0 does not mean that measurements are
    // missing.
    s.tested(lab, "Osciloskop", at(2020, 9, 1, 8, 30, 21), 1, 0, {{1, 7, 2}, {4, 1600, 1}, {6, 25, 2}}, kClassI);
    const int kitchen = b.place(school, "Kuchyně");
    s.tested(kitchen, "Šlehač", at(2020, 9, 2, 10, 1, 1), 2, kPR1 | kZK1, classII(700, 9), kClassII);
    s.tested(kitchen, "Žehlička", at(2020, 9, 2, 10, 15, 0), 1, kPR1 | kZK1, classI(20, 1400, 75), kClassI);
    s.tested(kitchen, "Myčka nádobí", at(2020, 9, 2, 10, 33, 33), 1, kPR1 | kZK1, classI(16, 950, 330), kClassI);
    s.tested(kitchen, "Sporák Mora", at(2020, 9, 2, 10, 50, 5), 1, kPR2 | kZK1 | kState2, classI(310, 150, 420),
             kClassI);
    s.tested(kitchen, "Rychlovarná konev", at(2020, 9, 2, 11, 2, 0), 1, kPR1 | kZK1, classI(13, 3100, 18), kClassI);
    const int gym = b.place(school, "Tělocvična");
    const int store = b.place(gym, "Nářaďovna");
    s.tested(store, "Reproduktor", at(2020, 9, 3, 12, 0, 0), 2, kPR1 | kZK1, classII(2750, 3), kClassII);
    // 255 is not one of the sequences 1 to 4 defined above. The equipment without measurements
    // uses it too, but this one has a record and limits, so 255 alone does not mark an appliance
    // as unmeasured.
    s.tested(store, "Ťukací stroj", at(2020, 9, 3, 12, 20, 0), 255, kPR1, {{1, 5, 0}, {4, 800, 1}}, kCord);

    return b.pages();
}

}  // namespace tessavo::sim

// Identification answers of both generations, decoded from their content.
#include "core/ftdi.h"
#include "protocol_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using protocol_test::Bytes;
using protocol_test::content;
using protocol_test::LogDir;

namespace {

// Hands answer contents straight to decode_link and decode_link2, without a wire, and compares the
// resulting fields and log texts with tables. The old form is split at spaces and the new one at
// commas, but both derive kavloVersion from the version text and set newLink to tell which
// generation answered. Fields are given odd values before a decode where the test must tell an
// overwritten field from an untouched one. The last tests cover where the text ends and what
// remains when answers of both generations reach one object.
struct OldAnswer {
    const char* label;
    Bytes answer;  // the content, code 0x01 included
    const char* name;
    const char* version;
    const char* serial;
    int kavloVersion;
    // The complete list in order, so an extra or missing log line fails the case too.
    std::vector<std::string> log;
};

void PrintTo(const OldAnswer& c, std::ostream* os) { *os << c.label; }

class OldLink : public ::testing::TestWithParam<OldAnswer> {};

TEST_P(OldLink, FillsTheFieldsAndLogs)
{
    const OldAnswer& c = GetParam();
    // Declared before f, so that f is destroyed first, while the directory it logs to still has
    // its owner.
    LogDir logs;
    FTDI f;
    f.EnableLog(logs.path().c_str());
    // Starts as true, the opposite of what is expected, so the check below proves that the decoder
    // cleared it.
    f.newLink.store(true);
    f.maxPacketSize.store(64);

    // The result is the answer's code, 0x01, even for the cases with missing fields; those show in
    // the texts and the log only.
    EXPECT_EQ(f.decode_link(static_cast<int>(c.answer.size()), c.answer.data()), 1);

    EXPECT_EQ(f.textOf(f.linkName), c.name);
    EXPECT_EQ(f.textOf(f.linkVersion), c.version);
    EXPECT_EQ(f.textOf(f.linkSerial), c.serial);
    EXPECT_EQ(f.kavloVersion.load(), c.kavloVersion);
    EXPECT_FALSE(f.newLink.load());
    EXPECT_EQ(f.maxPacketSize.load(), 64) << "an old answer keeps the packet size of a new one";
    EXPECT_EQ(logs.protocolTexts(), c.log);
}

// Joins byte strings so that a case can hold a zero byte with more text behind it, which must not
// reach the serial.
Bytes withTail(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Leading spaces are skipped, the first word is the name, the second the version, and the rest the
// serial, with inner spaces kept and trailing ones cut. A missing serial logs err 1; a missing
// version logs err 2 as well. For the number one leading V is passed over and the whole part, cut
// toward zero, is multiplied by ten: 2.05 gives 20 and -1.9 gives -10. Text without a number and
// nan give 0, and 1e300 is held at INT_MAX.
INSTANTIATE_TEST_SUITE_P(
    Answers, OldLink,
    ::testing::Values(
        OldAnswer{"full", content(0x01, "AB12 V1.6 S/N 4711"), "AB12", "V1.6", "S/N 4711", 10,
                  {"LINK: AB12 V1.6 S/N 4711"}},
        OldAnswer{"no serial", content(0x01, "AB12 V2"), "AB12", "V2", "Unknown", 20,
                  {"Link err 1: V2 Unknown", "LINK: AB12 V2 Unknown"}},
        OldAnswer{"name only", content(0x01, "AB12"), "AB12", "", "Unknown", 0,
                  {"Link err 1:  Unknown", "Link err 2:  Unknown", "LINK: AB12  Unknown"}},
        OldAnswer{"empty", content(0x01, ""), "", "", "Unknown", 0,
                  {"Link err 1:  Unknown", "Link err 2:  Unknown", "LINK:   Unknown"}},
        OldAnswer{"spaces and a zero byte",
                  withTail(content(0x01, "   AB12   2.05   S/N  47 11  "), withTail({0x00}, content('X', " 9.9 Z"))),
                  "AB12", "2.05", "S/N  47 11", 20, {"LINK: AB12 2.05 S/N  47 11"}},
        OldAnswer{"no V", content(0x01, "K 3.9 1"), "K", "3.9", "1", 30, {"LINK: K 3.9 1"}},
        OldAnswer{"V alone", content(0x01, "K V 1"), "K", "V", "1", 0, {"LINK: K V 1"}},
        OldAnswer{"not a number", content(0x01, "K beta 1"), "K", "beta", "1", 0, {"LINK: K beta 1"}},
        OldAnswer{"leading white space", content(0x01, "K V\t7.2 1"), "K", "V\t7.2", "1", 70,
                  {"LINK: K V\t7.2 1"}},
        OldAnswer{"only spaces split", content(0x01, "K\tV1.6"), "K\tV1.6", "", "Unknown", 0,
                  {"Link err 1:  Unknown", "Link err 2:  Unknown", "LINK: K\tV1.6  Unknown"}},
        OldAnswer{"huge number", content(0x01, "K V1e300 1"), "K", "V1e300", "1", INT_MAX,
                  {"LINK: K V1e300 1"}},
        OldAnswer{"negative", content(0x01, "K -1.9 1"), "K", "-1.9", "1", -10, {"LINK: K -1.9 1"}},
        OldAnswer{"nan", content(0x01, "K Vnan 1"), "K", "Vnan", "1", 0, {"LINK: K Vnan 1"}}));

struct NewAnswer {
    const char* label;
    // Without the code, unlike the answer in OldAnswer; the test puts 0x21 in front.
    const char* text;
    const char* name;
    const char* version;
    const char* serial;
    int kavloVersion;
    int maxPacketSize;
    std::vector<std::string> log;
};

void PrintTo(const NewAnswer& c, std::ostream* os) { *os << c.label; }

class NewLink : public ::testing::TestWithParam<NewAnswer> {};

TEST_P(NewLink, FillsTheFieldsAndLogs)
{
    const NewAnswer& c = GetParam();
    LogDir logs;
    FTDI f;
    f.EnableLog(logs.path().c_str());
    // A value no case expects, so a packet size of 0 is known to come from the decoder: a missing
    // fourth field overwrites the old size.
    f.maxPacketSize.store(77);
    const Bytes answer = content(0x21, c.text);

    // 33 is 0x21, the code of the new answer.
    EXPECT_EQ(f.decode_link2(static_cast<int>(answer.size()), answer.data()), 33);

    EXPECT_EQ(f.textOf(f.linkName), c.name);
    EXPECT_EQ(f.textOf(f.linkVersion), c.version);
    EXPECT_EQ(f.textOf(f.linkSerial), c.serial);
    EXPECT_EQ(f.kavloVersion.load(), c.kavloVersion);
    EXPECT_EQ(f.maxPacketSize.load(), c.maxPacketSize);
    EXPECT_TRUE(f.newLink.load());
    EXPECT_EQ(logs.protocolTexts(), c.log);
}

// A missing field reads Unknown, but one that is present and empty stays empty, as in ",,,". Only
// the spaces before the name are dropped. The fourth field is read as a leading number, so
// "128,x,y" gives 128 and " 99kB  " gives 99. A V is not passed over here, which makes V2.1 count
// as 0. Both numbers are capped at INT_MAX, and a negative packet size is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Answers, NewLink,
    ::testing::Values(
        NewAnswer{"four fields", "AB12,1.6,4711,64", "AB12", "1.6", "4711", 10, 64,
                  {"NEW link: 'AB12' '1.6' '4711'  max paket size = 64 "}},
        NewAnswer{"three fields", "AB12,1.6,4711", "AB12", "1.6", "4711", 10, 0,
                  {"NEW link: 'AB12' '1.6' '4711'  max paket size = 0 "}},
        NewAnswer{"two fields", "AB12,2.5", "AB12", "2.5", "Unknown", 20, 0,
                  {"NEW link: 'AB12' '2.5' 'Unknown'  max paket size = 0 "}},
        NewAnswer{"no comma", "AB12", "AB12", "Unknown", "Unknown", 0, 0,
                  {"NEW Link err: Not found ',' in string AB12 ",
                   "NEW link: 'AB12' 'Unknown' 'Unknown'  max paket size = 0 "}},
        NewAnswer{"V is not stripped", "AB12,V2.1,4711,64", "AB12", "V2.1", "4711", 0, 64,
                  {"NEW link: 'AB12' 'V2.1' '4711'  max paket size = 64 "}},
        NewAnswer{"version without a dot", "AB12,2,4711,64", "AB12", "2", "4711", 20, 64,
                  {"NEW link: 'AB12' '2' '4711'  max paket size = 64 "}},
        NewAnswer{"commas in the last field", "AB12,1.6,4711,128,x,y", "AB12", "1.6", "4711", 10, 128,
                  {"NEW link: 'AB12' '1.6' '4711'  max paket size = 128 "}},
        NewAnswer{"fields are not trimmed", "  AB 12 , 3 ,S N, 99kB  ", "AB 12 ", " 3 ", "S N", 30, 99,
                  {"NEW link: 'AB 12 ' ' 3 ' 'S N'  max paket size = 99 "}},
        NewAnswer{"empty fourth field", "A,1,C,", "A", "1", "C", 10, 0,
                  {"NEW link: 'A' '1' 'C'  max paket size = 0 "}},
        NewAnswer{"no number in the fourth field", "A,1,C,big", "A", "1", "C", 10, 0,
                  {"NEW link: 'A' '1' 'C'  max paket size = 0 "}},
        NewAnswer{"numbers beyond int", "A,99999999999,C,99999999999", "A", "99999999999", "C", INT_MAX, INT_MAX,
                  {"NEW link: 'A' '99999999999' 'C'  max paket size = 2147483647 "}},
        NewAnswer{"negative numbers", "A,-2,C,-5", "A", "-2", "C", -20, -5,
                  {"NEW link: 'A' '-2' 'C'  max paket size = -5 "}},
        NewAnswer{"empty fields", ",,,", "", "", "", 0, 0, {"NEW link: '' '' ''  max paket size = 0 "}}));

// A plain TEST can share the name NewLink because the parameterized suite is registered as
// Answers/NewLink.
TEST(NewLink, TextStopsAtTheZeroByteOrTheEndOfTheContent)
{
    FTDI f;
    Bytes answer = content(0x21, " AB,1.6,S,64");
    answer.push_back(0);
    // Behind the zero byte, so the size must stay 64 and not become 649.
    answer.push_back('9');
    f.decode_link2(static_cast<int>(answer.size()), answer.data());
    EXPECT_EQ(f.maxPacketSize.load(), 64);

    // No zero byte: the count bounds the text, the bytes behind it are not read.
    const auto exact = std::make_unique<unsigned char[]>(4);
    // Code and text fill the four bytes with no room for a terminator. The version 7 ends at the
    // very last byte and still gives 70.
    const unsigned char bytes[] = {0x21, 'Q', ',', '7'};
    std::copy(bytes, bytes + 4, exact.get());
    f.decode_link2(4, exact.get());
    EXPECT_EQ(f.textOf(f.linkName), "Q");
    EXPECT_EQ(f.textOf(f.linkVersion), "7");
    EXPECT_EQ(f.kavloVersion.load(), 70);
}

TEST(Link, TheLastAnswerDecidesTheGeneration)
{
    FTDI f;
    const Bytes fresh = content(0x21, "N,2.0,S,300");
    const Bytes old = content(0x01, "O V1.0 S");
    f.decode_link2(static_cast<int>(fresh.size()), fresh.data());
    f.decode_link(static_cast<int>(old.size()), old.data());
    EXPECT_FALSE(f.newLink.load());
    // The old answer carries no packet size, so the 300 of the earlier new answer remains although
    // newLink is now false. Code that uses the size has to look at newLink as well.
    EXPECT_EQ(f.maxPacketSize.load(), 300);
    EXPECT_EQ(f.textOf(f.linkName), "O");
    f.decode_link2(static_cast<int>(fresh.size()), fresh.data());
    EXPECT_TRUE(f.newLink.load());
    EXPECT_EQ(f.kavloVersion.load(), 20);
}

}  // namespace

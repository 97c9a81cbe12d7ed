// Identification: who the instrument is and which protocol generation it
// speaks. The old answer is words separated by spaces, the new one
// comma-separated fields.
#include "core/decimal.h"
#include "core/ftdi.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// The answer text: the bytes after the response code up to the first zero
// byte or the end of the content, without surrounding spaces.
std::string answerText(int n, const unsigned char* p)
{
    std::string text;
    if (p == nullptr)
        return text;
    for (int i = 1; i < n && p[i] != 0; ++i)
        text.push_back(static_cast<char>(p[i]));
    FTDI::TrimString(text);
    return text;
}

std::string trimmed(std::string text)
{
    FTDI::TrimString(text);
    return text;
}

int clampToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

int clampToInt(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// atof's reading in the "C" locale (leading white space, 0 when no number
// starts; a host's locale does not turn the dot into a comma), whole
// part times ten. The instrument's text is untrusted: huge numbers, "inf" and
// "nan" saturate instead of overflowing the conversion.
int versionFromDecimal(const std::string& text)
{
    const double value = tessavo::readDecimal(text.c_str());
    return clampToInt(std::trunc(value) * 10.0);
}

// atoi's reading (leading white space, a sign, decimal digits; 0 when none),
// saturated at the int range.
int leadingInteger(const std::string& text)
{
    return clampToInt(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

bool FTDI::sendLink()
{
    static const unsigned char command[] = {0x02, 0x01};
    return exchange(command, sizeof command, 3000, false) == 0x01;
}

bool FTDI::sendNewLink()
{
    static const unsigned char command[] = {0x02, 0x21};
    return exchange(command, sizeof command, 3000, true) == 0x21;
}

// Old answer: "NAME VERSION SERIAL", the serial may hold spaces.
int FTDI::decode_link(int n, const unsigned char* p)
{
    const std::string text = answerText(n, p);
    std::string version = " --- ";
    std::string serial = " --- ";

    const size_t nameEnd = text.find(' ');
    const std::string name = text.substr(0, nameEnd);
    const std::string rest = nameEnd == std::string::npos ? std::string() : trimmed(text.substr(nameEnd));
    const size_t versionEnd = rest.find(' ');

    if (versionEnd == std::string::npos) {
        version = rest;
        serial = "Unknown";
        logf("Link err 1: %s %s", version.c_str(), serial.c_str());
    } else {
        version = rest.substr(0, versionEnd);
    }
    if (version.empty()) {
        version = rest;
        serial = "Unknown";
        logf("Link err 2: %s %s", version.c_str(), serial.c_str());
    }
    if (versionEnd != std::string::npos)
        serial = trimmed(rest.substr(versionEnd));

    const std::string number = !version.empty() && version[0] == 'V' ? version.substr(1) : version;
    {
        std::lock_guard<std::mutex> lock(textLock);
        linkName = name;
        linkVersion = version;
        linkSerial = serial;
    }
    kavloVersion.store(versionFromDecimal(number));
    logf("LINK: %s %s %s", name.c_str(), version.c_str(), serial.c_str());
    newLink.store(false);
    return 1;
}

// New answer: "NAME,VERSION,SERIAL,MAXPACKET"; the last field may hold commas.
int FTDI::decode_link2(int n, const unsigned char* p)
{
    const std::string text = answerText(n, p);
    std::string name = " --- ";
    std::string version = " --- ";
    std::string serial = " --- ";
    int packet = 0;

    const size_t c1 = text.find(',');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : text.find(',', c1 + 1);
    const size_t c3 = c2 == std::string::npos ? std::string::npos : text.find(',', c2 + 1);

    if (c1 == std::string::npos) {
        name = text;
        version = "Unknown";
        serial = "Unknown";
        logf("NEW Link err: Not found ',' in string %s ", text.c_str());
    } else if (c2 == std::string::npos) {
        name = text.substr(0, c1);
        version = text.substr(c1 + 1);
        serial = "Unknown";
    } else {
        name = text.substr(0, c1);
        version = text.substr(c1 + 1, c2 - c1 - 1);
        if (c3 == std::string::npos) {
            serial = text.substr(c2 + 1);
        } else {
            serial = text.substr(c2 + 1, c3 - c2 - 1);
            const std::string field4 = text.substr(c3 + 1);
            if (!field4.empty())
                packet = leadingInteger(field4);
        }
    }

    {
        std::lock_guard<std::mutex> lock(textLock);
        linkName = name;
        linkVersion = version;
        linkSerial = serial;
    }
    maxPacketSize.store(packet);
    // No 'V' is stripped here: "V2.1" reads as 0.
    kavloVersion.store(clampToInt(10LL * leadingInteger(version.substr(0, version.find('.')))));
    logf("NEW link: '%s' '%s' '%s'  max paket size = %i ", name.c_str(), version.c_str(), serial.c_str(), packet);
    newLink.store(true);
    return 33;
}

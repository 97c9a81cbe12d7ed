#include "codec/image_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessavo::codec {
namespace {

constexpr int kPage = 32;
constexpr int kMaxPages = 8192;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool readBinaryFile(const std::string& path, std::vector<unsigned char>& bytes, std::string* why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(why, "cannot open " + path + ": " + std::strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return fail(why, "cannot read " + path);
    return true;
}

bool writeBinaryFile(const std::string& path, const unsigned char* bytes, size_t count, std::string* why)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(why, "cannot create " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    out.close();
    if (!out)
        return fail(why, "cannot write " + path);
    return true;
}

bool readImageFile(const std::string& path, PageStore& pages, std::string* why)
{
    pages.clear();
    if (endsWith(path, ".pages")) {
        std::ifstream in(path);
        if (!in)
            return fail(why, "cannot open " + path + ": " + std::strerror(errno));
        std::string line;
        int lineNumber = 0;
        int previous = -1;
        while (std::getline(in, line)) {
            ++lineNumber;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
            const size_t space = line.find(' ');
            if (space == std::string::npos || space == 0 || space > 5)
                return fail(why, where + "expected a page number, a space and 64 hex digits");
            int number = 0;
            for (size_t i = 0; i < space; ++i) {
                if (line[i] < '0' || line[i] > '9')
                    return fail(why, where + "bad page number");
                number = number * 10 + (line[i] - '0');
            }
            if (number >= kMaxPages)
                return fail(why, where + "page number " + std::to_string(number) + " is above 8191");
            if (number <= previous)
                return fail(why, where + "page numbers must ascend");
            const std::string hex = line.substr(space + 1);
            if (hex.size() != 2 * kPage)
                return fail(why, where + "a page needs exactly 64 hex digits");
            unsigned char bytes[kPage];
            for (int i = 0; i < kPage; ++i) {
                const int hi = hexValue(hex[2 * i]);
                const int lo = hexValue(hex[2 * i + 1]);
                if (hi < 0 || lo < 0)
                    return fail(why, where + "bad hex digit");
                bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
            }
            pages.emplace(number, field_t(bytes, kPage));
            previous = number;
        }
        return true;
    }
    std::vector<unsigned char> bytes;
    if (!readBinaryFile(path, bytes, why))
        return false;
    if (bytes.size() % kPage != 0)
        return fail(why, path + ": size " + std::to_string(bytes.size()) + " is not a multiple of 32");
    if (bytes.size() / kPage > static_cast<size_t>(kMaxPages))
        return fail(why, path + ": more than 8192 pages");
    for (size_t n = 0; n < bytes.size() / kPage; ++n)
        pages.emplace(static_cast<int>(n), field_t(bytes.data() + n * kPage, kPage));
    return true;
}

bool writeImageFile(const std::string& path, const PageStore& pages, std::string* why)
{
    if (endsWith(path, ".pages")) {
        std::ostringstream out;
        static const char digits[] = "0123456789abcdef";
        for (const auto& [number, page] : pages) {
            out << number << ' ';
            for (int i = 0; i < kPage; ++i) {
                const unsigned char b = i < page.length ? page.data[i] : 0xFF;
                out << digits[b >> 4] << digits[b & 15];
            }
            out << '\n';
        }
        const std::string text = out.str();
        return writeBinaryFile(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(), why);
    }
    const int count = pages.empty() ? 0 : pages.rbegin()->first + 1;
    std::vector<unsigned char> dense(static_cast<size_t>(count) * kPage, 0xFF);
    for (const auto& [number, page] : pages) {
        if (number < 0)
            continue;
        const int n = page.length < kPage ? page.length : kPage;
        if (n > 0)
            std::memcpy(dense.data() + static_cast<size_t>(number) * kPage, page.data.get(), static_cast<size_t>(n));
    }
    return writeBinaryFile(path, dense.data(), dense.size(), why);
}

}  // namespace tessavo::codec

#include "tools/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tessavo::tool {

bool Output::open(const std::string& name, std::string* why)
{
    name_ = name;
    stdout_ = name == "-";
    if (stdout_) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        return true;
    }
    return file_.create(name, why);
}

bool Output::commit(const unsigned char* bytes, size_t count, std::string* why)
{
    if (!stdout_)
        return file_.write(bytes, count, why) && file_.commit(why);
    if ((count > 0 && std::fwrite(bytes, 1, count, stdout) != count) ||
        std::fflush(stdout) != 0) {
        if (why != nullptr)
            *why = std::string("cannot write to standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tessavo::tool

// The tool as a process: runs `tessavo` with arguments and environment in a
// folder of its own and gives back its exit status, standard output and
// standard error, and what files it left. Standard error can be a
// pseudo-terminal (the progress bar) and the process can be interrupted.
#pragma once

#include "codec/buffer_reader.h"
#include "codec/image.h"
#include "sim/export_stream.h"
#include "sim/image_builder.h"
#include "sim/sample_database.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <pty.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TESSAVO_TOOL
#error "TESSAVO_TOOL names the tool to test"
#endif

namespace tessavo::tooltest {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Env = std::map<std::string, std::string>;

// A folder of the test's own, removed with the object.
class Folder {
public:
    Folder()
    {
        static int n = 0;
        path_ = fs::temp_directory_path() / ("tessavo-tool-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

    // Every file the folder holds, by name, with its size (hidden ones too).
    std::map<std::string, uintmax_t> files() const
    {
        std::map<std::string, uintmax_t> out;
        for (const auto& e : fs::directory_iterator(path_)) {
            std::error_code ec;
            out[e.path().filename().string()] = fs::is_regular_file(e.path(), ec) ? fs::file_size(e.path(), ec) : 0;
        }
        return out;
    }

private:
    fs::path path_;
};

// A test in a folder of its own: SetUp puts the inputs in and notes them in
// `before`; leftBehind() is what a command added beside them.
class FolderTest : public ::testing::Test {
protected:
    std::map<std::string, uintmax_t> leftBehind() const
    {
        std::map<std::string, uintmax_t> out;
        for (const auto& [name, size] : dir.files())
            if (before.count(name) == 0)
                out[name] = size;
        return out;
    }

    Folder dir;
    std::map<std::string, uintmax_t> before;
};

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text)
{
    writeFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Result {
    int status = -1;     // exit status, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error (from the terminal when there is one)
    double seconds = 0;  // wall time

    std::vector<std::string> errLines() const
    {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < err.size()) {
            size_t end = err.find('\n', at);
            if (end == std::string::npos)
                end = err.size();
            lines.push_back(err.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Result& r)
{
    return os << "exit " << r.status << "\n--- stdout:\n" << r.out.substr(0, 4000) << "\n--- stderr:\n"
              << r.err.substr(0, 4000);
}

struct Launch {
    std::vector<std::string> args;
    Env env;                    // added to the test's environment (an empty value unsets)
    std::string dir;            // working folder
    bool terminal = false;      // standard error on a pseudo-terminal
    unsigned short columns = 0; // the terminal's width as its window size says (0: none)
    std::string stdinFile;      // standard input (default /dev/null)
    std::string stdoutFile;     // standard output to this file (such as /dev/full) instead of being kept
    // Standard output is a pipe; once this returns true for what standard
    // error holds so far, the test closes the pipe's reading end.
    std::function<bool(const std::string& err)> closeStdout;
    // Called while the tool runs, with what standard error holds so far; a
    // signal number it returns is sent to the tool (once).
    std::function<int(const std::string& err)> interrupt;
    // The same with what standard output holds so far: standard output is
    // then a pipe, read as the tool writes it (a reader that waits for lines).
    std::function<int(const std::string& out)> interruptOnOut;
    // Called in the tool's process just before it starts (so getpid() is the
    // tool's): to prepare what depends on the tool's process id.
    std::function<void()> inChild;
    // Writes beyond this many bytes of a file fail (EFBIG), 0: no limit.
    unsigned long fileSizeLimit = 0;
    int timeoutSeconds = 60;
};

// Runs the tool to its end.
inline Result run(const Launch& launch)
{
    Result r;
    const std::string outPath = (fs::temp_directory_path() / ("tessavo-tool-out-" + std::to_string(::getpid()))).string();
    int errRead = -1, errWrite = -1;
    if (launch.terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = launch.columns;
        if (::openpty(&errRead, &errWrite, nullptr, nullptr, launch.columns > 0 ? &size : nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return r;
        }
        // What the tool writes arrives as it was written (no CR before LF).
        termios t{};
        ::tcgetattr(errWrite, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(errWrite, TCSANOW, &t);
    } else {
        int p[2];
        if (::pipe(p) != 0) {
            ADD_FAILURE() << "no pipe";
            return r;
        }
        errRead = p[0];
        errWrite = p[1];
    }
    int outRead = -1, outWrite = -1;
    if (launch.closeStdout || launch.interruptOnOut) {
        int p[2];
        if (::pipe(p) != 0) {
            ADD_FAILURE() << "no pipe";
            return r;
        }
        outRead = p[0];
        outWrite = p[1];
        if (launch.closeStdout && launch.closeStdout(std::string())) {
            // Closed before the tool starts: its first write meets no reader.
            ::close(outRead);
            outRead = -1;
        }
    }
    // The tool remembers old-generation instruments in the user's cache
    // folder: a run has a fresh one of its own unless the test gives one.
    const std::string cachePath =
        (fs::temp_directory_path() / ("tessavo-tool-cache-" + std::to_string(::getpid()))).string();
    fs::remove_all(cachePath);
    const std::string scale = std::to_string(testScale(0.05));
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!launch.dir.empty() && ::chdir(launch.dir.c_str()) != 0)
            ::_exit(127);
        const int in = ::open(launch.stdinFile.empty() ? "/dev/null" : launch.stdinFile.c_str(), O_RDONLY);
        const int out = outWrite >= 0 ? outWrite
                        : ::open(launch.stdoutFile.empty() ? outPath.c_str() : launch.stdoutFile.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outRead >= 0)
            ::close(outRead);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(errWrite, 2);
        ::setenv("TESSAVO_TIME_SCALE", scale.c_str(), 1);
        ::unsetenv("TESSAVO_DRIVER");
        ::unsetenv("TESSAVO_SIM");
        ::setenv("XDG_CACHE_HOME", cachePath.c_str(), 1);
        for (const auto& [key, value] : launch.env) {
            if (value.empty())
                ::unsetenv(key.c_str());
            else
                ::setenv(key.c_str(), value.c_str(), 1);
        }
        if (launch.fileSizeLimit > 0) {
            // The write fails instead of the signal ending the tool.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (launch.inChild)
            launch.inChild();
        std::vector<char*> argv;
        std::string tool = TESSAVO_TOOL;
        argv.push_back(tool.data());
        std::vector<std::string> args = launch.args;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(errWrite);
    if (outWrite >= 0)
        ::close(outWrite);
    bool sent = false;
    int status = 0;
    bool exited = false;
    for (;;) {
        pollfd p{errRead, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(errRead, buffer, sizeof buffer);
            if (n > 0) {
                r.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        if (exited) {
            // What the tool wrote last is still to be read.
            pollfd q{errRead, POLLIN, 0};
            if (::poll(&q, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(errRead, buffer, sizeof buffer);
                if (n > 0) {
                    r.err.append(buffer, static_cast<size_t>(n));
                    continue;
                }
            }
            break;
        }
        if (outRead >= 0) {
            char buffer[4096];
            ssize_t n = 0;
            pollfd o{outRead, POLLIN, 0};
            while (::poll(&o, 1, 0) > 0 && (n = ::read(outRead, buffer, sizeof buffer)) > 0)
                r.out.append(buffer, static_cast<size_t>(n));
            if (launch.closeStdout && launch.closeStdout(r.err)) {
                ::close(outRead);
                outRead = -1;
            }
        }
        if (!sent && launch.interrupt) {
            if (const int signal = launch.interrupt(r.err)) {
                ::kill(pid, signal);
                sent = true;
            }
        }
        if (!sent && launch.interruptOnOut) {
            if (const int signal = launch.interruptOnOut(r.out)) {
                ::kill(pid, signal);
                sent = true;
            }
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(launch.timeoutSeconds)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the tool ran longer than " << launch.timeoutSeconds << " s";
            break;
        }
    }
    ::close(errRead);
    if (outRead >= 0) {
        // What the tool wrote last, up to the pipe's end.
        char buffer[4096];
        ssize_t n = 0;
        pollfd o{outRead, POLLIN, 0};
        while (::poll(&o, 1, 0) > 0 && (n = ::read(outRead, buffer, sizeof buffer)) > 0)
            r.out.append(buffer, static_cast<size_t>(n));
        ::close(outRead);
    }
    fs::remove_all(cachePath);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!launch.closeStdout && !launch.interruptOnOut && launch.stdoutFile.empty()) {
        const Bytes out = readFile(outPath);
        r.out.assign(out.begin(), out.end());
    }
    std::remove(outPath.c_str());
    return r;
}

inline Result run(const std::vector<std::string>& args, const Env& env = {}, const std::string& dir = {})
{
    Launch l;
    l.args = args;
    l.env = env;
    l.dir = dir;
    return run(l);
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The sample database's export buffer, as a download gives it.
inline Bytes sampleExport()
{
    return sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
}

// The sample database with the link after its last customer pointing at a
// page the image does not hold: the decoder's walk ends there and reports
// faults, having written every customer.
inline PageStore faultyImage()
{
    PageStore pages = sim::sampleImage();
    for (auto& [number, page] : pages) {
        Souradnice links = image::unpackLinks(page.data.get() + 1);
        if (page.data[0] == image::kPlace && links.parent == image::kNoLink && links.next == image::kNoLink &&
            links.prev != image::kNoLink) {
            links.next = 4000;
            image::packLinks(links, page.data.get() + 1);
            return pages;
        }
    }
    ADD_FAILURE() << "the sample has no last customer";
    return pages;
}

// A small database: a technician, a sequence, one customer with two places
// and three pieces of equipment, check states 0.
inline PageStore smallImage()
{
    sim::ImageBuilder b;
    b.technician("Petr Novák", 3);
    b.sequence(1, 0x27, "Základní");
    const int c = b.customer("Pekárna Šíp");
    const int p = b.place(c, "Dílna");
    const int e1 = b.equipment(p, "Mixér", sim::packTimestamp(2023, 5, 4, 10, 11, 12), 1, 0);
    b.measurement(e1, {{1, 12, 2}, {4, 2500, 1}});
    b.limits(e1, {0.3f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f});
    const int e2 = b.equipment(p, "Pec", sim::packTimestamp(2023, 5, 4, 10, 20, 0), 255, 0);
    b.measurement(e2, {{6, 40, 2}});
    const int s = b.place(c, "Sklad");
    b.equipment(s, "Lampa", sim::packTimestamp(2024, 1, 2, 3, 4, 5), 255, 0);
    return b.pages();
}

// Its export buffer, which is also an import buffer the encoder takes whole.
inline Bytes cleanImport()
{
    return sim::exportStream(smallImage(), "KAVLO", "041234");
}

// The same database with the ZK check of "Mixér" in state 2: the encoder's
// counting rule takes what follows that check into it.
inline Bytes lossyImport()
{
    sim::ImageBuilder b;
    b.technician("Petr Novák", 3);
    const int c = b.customer("Pekárna Šíp");
    const int p = b.place(c, "Dílna");
    const int e1 = b.equipment(p, "Mixér", sim::packTimestamp(2023, 5, 4, 10, 11, 12), 255, 0x20);
    b.measurement(e1, {{1, 12, 2}});
    const int e2 = b.equipment(p, "Pec", sim::packTimestamp(2023, 5, 4, 10, 20, 0), 255, 0);
    b.measurement(e2, {{6, 40, 2}});
    return sim::exportStream(b.pages(), "KAVLO", "041234");
}

}  // namespace tessavo::tooltest

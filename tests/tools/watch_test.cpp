// `tessavo list --watch` and `download --wait`: ports that arrive and leave
// while the tool runs, through the emulator's D2XX library.
#include "tool_support.h"

#include <algorithm>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace tessavo::tooltest;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(Watch, OptionsThatDoNotGoTogetherAreUsageErrors)
{
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{"list", "--watch", "--identify"}, "--identify does not go with it"},
        {{"download", "-o", "x.bin", "--timeout", "5"}, "--timeout ends a wait"},
        {{"download", "-o", "x.bin", "--wait", "--timeout", "0"}, "--timeout: give the seconds"},
        {{"download", "-o", "x.bin", "--wait", "--timeout", "-3"}, "--timeout"},
        {{"download", "-o", "x.bin", "--wait", "--driver", "sim"}, "--driver does not go with it"},
        {{"--port", "d2xx:loc=x", "download", "-o", "x.bin", "--wait"}, "--port 'd2xx:loc=x'"},
    };
    for (const Row& row : rows) {
        Folder folder;
        const Result r = run(row.args, {}, folder.path().string());
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_TRUE(contains(r.err, row.err)) << r;
        EXPECT_TRUE(folder.files().empty()) << r;
    }
}

// No port at all (no D2XX library, and none of the kernel's ports is
// named): the wait ends at its time-out, one line, exit 1, no file.
TEST(Watch, DownloadWaitEndsAtItsTimeout)
{
    Folder folder;
    const Env none = {{"TESSAVO_DRIVER", "d2xx:" + folder / "no-such-library.so"}};
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{"--port", "d2xx:serial=NOSUCH", "download", "-o", "x.bin", "--wait", "--timeout", "2"},
         "no port d2xx:serial=NOSUCH arrived within the time-out (2 s)"},
        {{"download", "--all", folder.path().string(), "--wait", "--timeout", "1.5"}, "no instrument arrived before the time-out"},
    };
    for (const Row& row : rows) {
        const Result r = run(row.args, none, folder.path().string());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(contains(r.err, row.err)) << r;
        EXPECT_TRUE(folder.files().empty()) << r;
    }
}

#if defined(TESSAVO_SIM_D2XX)
Env d2xx(const std::string& devices)
{
    return {{"TESSAVO_DRIVER", std::string("d2xx:") + TESSAVO_SIM_D2XX}, {"TESSAVO_SIM", devices}};
}

// A port there already arrives first: the wait ends at once.
TEST(Watch, DownloadWaitTakesAPortThereAlready)
{
    Folder folder;
    const Result r = run({"download", "-o", "kavlo.bin", "--wait", "--timeout", "600"}, d2xx("gen=old"),
                         folder.path().string());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.err, "d2xx:serial=SIM00001 arrived")) << r;
    EXPECT_EQ(readFile(folder / "kavlo.bin"), sampleExport()) << r;
}

TEST(Watch, ListWatchReportsThePortsThereFirstAndEndsOnASignal)
{
    struct Row {
        std::vector<std::string> args;
        int signal;
    };
    const Row rows[] = {{{"list", "--watch"}, SIGINT}, {{"list", "--watch", "--json"}, SIGTERM}};
    for (const Row& row : rows) {
        Launch l;
        l.args = row.args;
        l.env = d2xx("gen=new");
        l.interruptOnOut = [&row](const std::string& out) { return contains(out, "\n") ? row.signal : 0; };
        const Result r = run(l);
        EXPECT_EQ(r.status, 0) << r;
        const std::vector<std::string> lines = linesOf(r.out);
        ASSERT_EQ(lines.size(), 1u) << r;
        if (row.args.size() == 2) {
            EXPECT_EQ(lines[0], "arrived  d2xx:serial=SIM00001  \"KAVLO USB (emulated)\"  serial SIM00001  location 0x1101")
                << r;
            continue;
        }
        EXPECT_EQ(lines[0], "{\"event\": \"arrived\", \"url\": \"d2xx:serial=SIM00001\", \"serial\": \"SIM00001\", "
                            "\"description\": \"KAVLO USB (emulated)\", \"location\": 4353, \"tty\": \"\", "
                            "\"held\": false}")
            << r;
#if __has_include(<nlohmann/json.hpp>)
        const nlohmann::json event = nlohmann::json::parse(lines[0], nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << r;
        EXPECT_EQ(event["event"], "arrived");
#endif
    }
}

// --all --wait: the instrument there is downloaded; the end comes by the
// signal, sent once its file is written, and is orderly.
TEST(Watch, DownloadAllWaitDownloadsWhatIsThereAndEndsOnCtrlC)
{
    Folder folder;
    Launch l;
    l.args = {"download", "--all", folder.path().string(), "--wait"};
    l.env = d2xx("gen=old");
    l.interrupt = [](const std::string& err) { return contains(err, "bytes written to") ? SIGINT : 0; };
    const Result r = run(l);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "041234: OK\n") << r;
    EXPECT_EQ(readFile(folder / "041234.bin"), sampleExport()) << r;
}

// A device that arrives after the start and leaves again: exactly one
// arrival and one removal, each line a JSON object. The device is there for
// many of the watch's listing periods; the end comes by the signal, sent
// once the removal was printed.
TEST(Watch, ListWatchReportsADeviceThatComesAndGoesOnce)
{
    Launch l;
    l.args = {"list", "--watch", "--json"};
    l.env = d2xx("gen=new,usb-serial=COMES1,arrive=2000,leave=40000");
    l.interruptOnOut = [](const std::string& out) { return contains(out, "\"removed\"") ? SIGINT : 0; };
    const Result r = run(l);
    EXPECT_EQ(r.status, 0) << r;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 2u) << r;
    const std::string port = "\"url\": \"d2xx:serial=COMES1\", \"serial\": \"COMES1\"";
    EXPECT_TRUE(lines[0].rfind("{\"event\": \"arrived\", " + port, 0) == 0) << r;
    EXPECT_TRUE(lines[1].rfind("{\"event\": \"removed\", " + port, 0) == 0) << r;
#if __has_include(<nlohmann/json.hpp>)
    for (const std::string& line : lines) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        EXPECT_EQ(event["url"], "d2xx:serial=COMES1") << line;
        EXPECT_FALSE(event["held"].get<bool>()) << line;
    }
#endif
}

// --port: the wait passes over the device there and takes the one the URL
// names when it arrives.
TEST(Watch, DownloadWaitTakesThePortThatArrives)
{
    Folder folder;
    const Result r = run({"--port", "d2xx:serial=LATE1", "download", "-o", "kavlo.bin", "--wait"},
                         d2xx("gen=new,serial=OTHER;gen=old,usb-serial=LATE1,arrive=3000"), folder.path().string());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.err, "waiting for d2xx:serial=LATE1")) << r;
    EXPECT_TRUE(contains(r.err, "d2xx:serial=LATE1 arrived")) << r;
    EXPECT_EQ(readFile(folder / "kavlo.bin"), sampleExport()) << r;
}

// --all --wait: each instrument that arrives is downloaded once. The third
// device is the first instrument again behind another adapter: identified,
// left alone.
TEST(Watch, DownloadAllWaitDownloadsEachArrivingInstrumentOnce)
{
    Folder folder;
    Launch l;
    l.args = {"download", "--all", folder.path().string(), "--wait"};
    l.env = d2xx("gen=old,serial=A1,arrive=1000;gen=new,serial=B2,arrive=3000;gen=old,serial=A1,usb-serial=TWIN1,arrive=5000");
    l.interrupt = [](const std::string& err) {
        return contains(err, "A1.bin") && contains(err, "B2.bin") &&
                       contains(err, "A1 (d2xx:serial=TWIN1): downloaded already")
                   ? SIGINT
                   : 0;
    };
    const Result r = run(l);
    EXPECT_EQ(r.status, 0) << r;
    std::vector<std::string> ends = linesOf(r.out);
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"A1: OK", "B2: OK"})) << r;
    const auto files = folder.files();
    EXPECT_EQ(files.size(), 2u) << r;
    EXPECT_EQ(readFile(folder / "A1.bin"), tessavo::sim::exportStream(tessavo::sim::sampleImage(), "KAVLO", "A1")) << r;
    EXPECT_GT(files.count("B2.bin") ? files.at("B2.bin") : 0, 2000u) << r;
}
#endif

}  // namespace

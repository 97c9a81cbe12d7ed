// `tessavo list` and `--port URL`: the ports the drivers see with the URL
// that opens each, and a command on the port a URL names.
#include "tool_support.h"

namespace {

using namespace tessavo::tooltest;

#if defined(TESSAVO_SIM_D2XX)
// The emulator's D2XX library as the only driver: one device, by serial.
Env d2xx(const char* generation)
{
    // `generation` goes to the emulator as its whole option text, so a caller may append further
    // options, as "gen=old,serial=../up/041234" does below.
    return {{"TESSAVO_DRIVER", std::string("d2xx:") + TESSAVO_SIM_D2XX},
            {"TESSAVO_SIM", generation},
            {"TESSAVO_TIME_SCALE", "0.1"}};
}

TEST(Ports, ListShowsEachPortWithItsUrlAndInstrument)
{
    // A plain listing prints no instrument details; the name, version and serial of the instrument
    // appear only with --identify.
    const Result plain = run({"list"}, d2xx("gen=new"));
    EXPECT_EQ(plain.status, 0) << plain;
    EXPECT_EQ(plain.out, "d2xx:serial=SIM00001  \"KAVLO USB (emulated)\"  serial SIM00001  location 0x1101\n") << plain;

    const Result identified = run({"list", "--identify", "--json"}, d2xx("gen=old"));
    EXPECT_EQ(identified.status, 0) << identified;
    // The location is hexadecimal in the plain listing but a decimal number in JSON: 0x1101 is
    // 4353. The outer serial belongs to the USB device, the inner one to the instrument.
    EXPECT_EQ(identified.out,
              "[\n  {\"url\": \"d2xx:serial=SIM00001\", \"serial\": \"SIM00001\", \"description\": \"KAVLO USB "
              "(emulated)\", \"location\": 4353, \"tty\": \"\", \"held\": false, \"instrument\": {\"generation\": "
              "\"old\", \"name\": \"KAVLO\", \"version\": \"V1.6\", \"serial\": \"041234\"}}\n]\n")
        << identified;
}

TEST(Ports, PortOpensTheDeviceTheUrlNames)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;  // in standard error
    };
    // Status 1 means a well-formed URL that no device answers to; status 2 means the command line
    // itself was refused, before any port matters. The sim row must succeed although the
    // environment names the D2XX driver.
    const Row rows[] = {
        {{"--port", "d2xx:serial=SIM00001", "identify"}, 0, ""},
        {{"--port", "d2xx:loc=0x1101", "identify"}, 0, ""},
        {{"--port", "d2xx:desc=KAVLO USB (emulated)", "identify"}, 0, ""},
        {{"--port", "sim:id=bench,gen=old", "identify"}, 0, ""},
        {{"--port", "d2xx:serial=OTHER", "identify"}, 1, "no instrument found at d2xx:serial=OTHER"},
        {{"--port", "d2xx:loc=x", "identify"}, 2, "--port 'd2xx:loc=x'"},
        {{"--port", "sim:gen=middle", "identify"}, 2, "gen=middle"},
        {{"--port", "sim", "--driver", "sim", "identify"}, 2, "--port and --driver exclude each other"},
    };
    for (const Row& row : rows) {
        const Result r = run(row.args, d2xx("gen=new"));
        EXPECT_EQ(r.status, row.status) << r;
        EXPECT_TRUE(contains(r.err, row.err)) << r;
        if (row.status == 0) {
            EXPECT_TRUE(contains(r.out, "serial:          041234")) << r;
        }
    }
}
// One file per instrument, named by its serial; a serial is no path.
TEST(Ports, DownloadAllWritesOneFilePerInstrument)
{
    Folder folder;
    const std::string dir = folder.path().string();
    // The serial would climb out of the folder if used as a path. In the file name each dot and
    // slash becomes an underscore, so "../up/041234" gives "___up_041234.bin", while the messages
    // keep the serial as it is.
    const Result r = run({"download", "--all", dir}, d2xx("gen=old,serial=../up/041234"));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "../up/041234: OK\n") << r;
    EXPECT_TRUE(contains(r.err, "download ../up/041234: 1%")) << r;
    EXPECT_EQ(readFile(dir + "/___up_041234.bin"), tessavo::sim::exportStream(tessavo::sim::sampleImage(), "KAVLO", "../up/041234")) << r;
    // The count is of direct entries, so a subfolder or a leftover temporary file would make it 2.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path()))
        ++files;
    EXPECT_EQ(files, 1u);

    // --all names the files itself, so a single output name beside it is a usage error.
    const Result refused = run({"download", "--all", dir, "-o", "x.bin"}, d2xx("gen=old"));
    EXPECT_EQ(refused.status, 2) << refused;
}
#endif

}  // namespace

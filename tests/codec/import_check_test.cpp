// The import check every upload door runs, and the writer that turns a
// download into an import buffer the check passes: a table of buffers with
// the verdict of each generation, then downloads of generated databases
// converted, encoded and decoded again.
#include "codec/buffer_reader.h"
#include "codec/encoder.h"
#include "codec/image.h"
#include "codec/import_check.h"
#include "codec/import_writer.h"
#include "sim/export_stream.h"
#include "sim/image_builder.h"
#include "sim/sample_database.h"
#include "tests/codec/generated_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessavo::codec {
namespace {

using Bytes = std::vector<unsigned char>;
using Verdict = ImportCheck::Verdict;

Bytes sampleExport()
{
    return sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
}

Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ImportCheck, VerdictsOfBothGenerations)
{
    struct Row {
        const char* name;
        Bytes bytes;
        Verdict old, fresh;
    };
    const Bytes sample = sampleExport();
    const std::vector<Row> rows = {
        {"one customer", hex("01 02 30 41 00 F2 F1 "), Verdict::Clean, Verdict::Clean},
        {"a download as it is", sample, Verdict::Lossy, Verdict::Clean},
        {"garbage", hex("01 02 67 61 72 62 "), Verdict::Lossy, Verdict::Unreadable},
        {"text", hex("78 79 7A "), Verdict::Nothing, Verdict::Unreadable},
        {"empty", {}, Verdict::Nothing, Verdict::Empties},
        // Record 0 alone, however the encoder gets there.
        {"01 F1", hex("01 F1 "), Verdict::Empties, Verdict::Empties},
        {"00 01 F1", hex("00 01 F1 "), Verdict::Empties, Verdict::Empties},
        {"42 01 F1", hex("42 01 F1 "), Verdict::Empties, Verdict::Unreadable},
        {"01 alone", hex("01 "), Verdict::Empties, Verdict::Unreadable},
        {"stray bytes the encoder skips", hex("01 78 78 00 F1 "), Verdict::Empties, Verdict::Unreadable},
        // Ends inside an Rp entry: the rest would carry over into the next encode.
        {"unfinished entry", hex("01 02 30 41 00 03 20 42 00 04 50 43 00 5F 81 00 00 "), Verdict::Lossy,
         Verdict::Unreadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ImportCheck old = checkOldImport(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(old.verdict, row.old) << old.reason;
        EXPECT_EQ(old.refused(), row.old != Verdict::Clean);
        EXPECT_EQ(old.reason.empty(), row.old == Verdict::Clean) << old.reason;
        EXPECT_EQ(checkNewImport(row.bytes.data(), row.bytes.size()).verdict, row.fresh);
        // A check is a trial: the encode of the next upload starts as before.
        EXPECT_EQ(pendingMeasurementPositions(), 0);
    }
}

TEST(ImportCheck, WarningsSentToTheCallerAreTheLinesOfTheStoredCheck)
{
    // Lines sent as the encoder makes them, then the check's own: the
    // stored check's lines in its order (skipped stray bytes lose nothing,
    // but each is a line). A buffer the encoder gives up on
    // sends none, as the stored check has none.
    Bytes strays = hex("01 02 30 41 00 04 50 43 00 ");
    strays.insert(strays.end(), 1200, 0x00);
    for (const unsigned char b : hex("F4 F2 F1 "))
        strays.push_back(b);
    // Levels inside a template take no record numbers; their depth is bounded.
    Bytes tooDeep = hex("01 02 30 18 54 00 ");
    tooDeep.insert(tooDeep.end(), 9000, 0x03);
    // Its first customer warns (a stray byte) before the encoder gives up.
    Bytes tooMany = hex("01 02 30 41 00 04 50 43 00 00 F4 F2 ");
    for (int i = 0; i < 8200; ++i)
        for (const unsigned char b : hex("02 30 41 00 F2 "))
            tooMany.push_back(b);
    tooMany.push_back(0xF1);
    const struct {
        const char* name;
        Bytes bytes;
        Verdict verdict;
    } rows[] = {
        {"a thousand lines and the count of the rest", strays, Verdict::Clean},
        {"a download as it is", sampleExport(), Verdict::Lossy},
        {"clean", hex("01 02 30 41 00 F2 F1 "), Verdict::Clean},
        {"nested too deep", tooDeep, Verdict::Unencodable},
        {"more records than an image holds", tooMany, Verdict::Unencodable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ImportCheck stored = checkOldImport(row.bytes.data(), row.bytes.size());
        std::vector<std::string> sent;
        const ImportCheck sending = checkOldImport(row.bytes.data(), row.bytes.size(), false, std::string(),
                                                   defaultMeasurementAccumulator(),
                                                   [&](const std::string& line) { sent.push_back(line); });
        EXPECT_EQ(stored.verdict, row.verdict) << stored.reason;
        EXPECT_EQ(sending.verdict, stored.verdict);
        EXPECT_EQ(sending.reason, stored.reason);
        EXPECT_EQ(sending.lost.total(), stored.lost.total());
        EXPECT_EQ(sending.swallowingChecks, stored.swallowingChecks);
        EXPECT_EQ(sending.repairs, stored.repairs);
        if (row.verdict == Verdict::Unencodable) {
            EXPECT_TRUE(sent.empty());
        }
        sent.insert(sent.end(), sending.warnings.begin(), sending.warnings.end());
        EXPECT_EQ(sent, stored.warnings);
        ASSERT_EQ(sending.pages.size(), stored.pages.size());
        for (const auto& [number, page] : stored.pages) {
            const auto other = sending.pages.find(number);
            ASSERT_NE(other, sending.pages.end()) << number;
            ASSERT_EQ(other->second.length, page.length);
            EXPECT_EQ(std::memcmp(other->second.data.get(), page.data.get(), static_cast<size_t>(page.length)), 0);
        }
        EXPECT_EQ(pendingMeasurementPositions(), 0);
    }
    const ImportCheck many = checkOldImport(strays.data(), strays.size());
    ASSERT_GT(many.warnings.size(), 1000u);
    EXPECT_EQ(many.warnings[1000].rfind("... and ", 0), 0u) << many.warnings[1000];
}

TEST(ImportCheck, ALossyDownloadIsCountedByKindWithNames)
{
    const Bytes sample = sampleExport();
    const ImportCheck c = checkOldImport(sample.data(), sample.size());
    ASSERT_EQ(c.verdict, Verdict::Lossy);
    EXPECT_EQ(c.held.customers, 3);
    EXPECT_GT(c.lost.equipment, 0);
    EXPECT_LE(c.lost.equipment, c.held.equipment);
    EXPECT_GT(c.swallowingChecks, 0);
    ASSERT_FALSE(c.lostNames.empty());
    EXPECT_LE(c.lostNames.size(), 5u);
    EXPECT_NE(c.reason.find("would lose records"), std::string::npos) << c.reason;
}

TEST(ImportCheck, TheUploadsEncodeIsTheChecks)
{
    // A pending entry of an earlier upload goes into the check as into the
    // upload's encode, and stays pending for the upload.
    const Bytes cut = hex("01 02 30 41 00 03 20 42 00 04 50 43 00 5F 81 00 00 ");
    encode_v16 earlier(false, cut.data(), static_cast<int>(cut.size()), "");
    PageStore pages;
    earlier.encodeData(pages);
    const int pending = pendingMeasurementPositions();
    ASSERT_GT(pending, 0);
    const Bytes clean = hex("01 02 30 41 00 03 20 42 00 04 50 43 00 5F F4 F3 F2 F1 ");
    const ImportCheck c = checkOldImport(clean.data(), clean.size());
    EXPECT_EQ(pendingMeasurementPositions(), pending);
    ASSERT_FALSE(c.warnings.empty());
    EXPECT_NE(c.warnings.front().find("left unfinished by an earlier encode"), std::string::npos) << c.warnings.front();
    resetMeasurementAccumulator();
}

// ---- from a download to an upload -----------------------------------------

// What an import carries of a tree, one line a record: kind, name, and for
// equipment its timestamp and whether it has a sequence.
void shape(const BufferNode& node, std::string& out, int depth, bool inCustomer)
{
    if (node.kind == BufferNode::Kind::Equipment && inCustomer)
        return;  // an import holds equipment in places only
    out += std::string(static_cast<size_t>(depth), ' ') + "CPE"[static_cast<int>(node.kind)] + " " + node.name;
    if (node.kind == BufferNode::Kind::Equipment) {
        uint32_t stamp = 0;
        std::memcpy(&stamp, node.timestamp, 4);
        out += " " + (node.hasTimestamp ? std::to_string(stamp) : "-") + " " +
               ((node.status & 0x80) != 0 ? "seq" : "noseq");
    }
    out += "\n";
    for (const BufferNode& child : node.children)
        shape(child, out, depth + 1, node.kind == BufferNode::Kind::Customer);
}

std::string shapeOf(const Bytes& exported)
{
    const BufferTree tree = readBuffer(exported.data(), exported.size());
    EXPECT_TRUE(tree.ok) << tree.error;
    std::string out;
    for (const BufferNode& customer : tree.customers)
        shape(customer, out, 0, false);
    for (const BufferTechnician& t : tree.technicians)
        out += "T " + t.name + "\n";
    return out;
}

// The six limits of each equipment record in number order (the buffer's order).
std::vector<std::vector<float>> limitsOf(const PageStore& pages)
{
    std::vector<std::vector<float>> out;
    for (const auto& [number, page] : pages) {
        if (page.data[0] != image::kEquipment)
            continue;
        std::vector<float> six(6, image::kMissing);
        const Souradnice links = image::unpackLinks(page.data.get() + 1);
        const auto limit = pages.find(links.child);
        if (links.child != image::kNoLink && limit != pages.end() && limit->second.data[0] == image::kLimit)
            std::memcpy(six.data(), limit->second.data.get() + 8, 24);
        out.push_back(six);
    }
    return out;
}

// The limits each equipment of a download (in places) shows beside its
// measured values, by the slot of the limit record.
void shownLimits(const BufferNode& node, bool inCustomer, std::vector<std::vector<float>>& out)
{
    if (node.kind == BufferNode::Kind::Equipment) {
        if (inCustomer)
            return;
        std::vector<float> six(6, image::kMissing);
        for (const BufferEntry& e : node.entries) {
            const int slot = e.check ? -1
                             : e.code <= 0x83 ? e.code - 0x81
                             : e.code <= 0x86 ? 3
                             : e.code == 0x8D ? 5
                             : (e.code >= 0x87 && e.code <= 0x8C && e.code != 0x89) ? 4
                                                                                      : -1;
            if (slot >= 0)
                six[static_cast<size_t>(slot)] = slot == 3 ? e.low : e.high;
        }
        out.push_back(six);
        return;
    }
    for (const BufferNode& child : node.children)
        shownLimits(child, node.kind == BufferNode::Kind::Customer, out);
}

std::vector<std::vector<float>> shownLimits(const Bytes& exported)
{
    std::vector<std::vector<float>> out;
    for (const BufferNode& customer : readBuffer(exported.data(), exported.size()).customers)
        shownLimits(customer, false, out);
    return out;
}

TEST(ImportWriter, ADownloadConvertedUploadsWholeAndComesBackTheSame)
{
    for (unsigned seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE("database " + std::to_string(seed) + (seed == 0 ? " (the emulator's sample)" : ""));
        long inCustomer = 0;
        const PageStore first = seed == 0 ? sim::sampleImage() : testing::generatedDatabase(seed, inCustomer);
        const Bytes download = sim::exportStream(first, "KAVLO", "041234");
        ImportWriteReport report;
        const Bytes import = writeImport(readBuffer(download.data(), download.size()), &report);
        if (seed != 0) {
            EXPECT_EQ(report.equipmentInCustomer, inCustomer);
        }

        const ImportCheck check = checkOldImport(import.data(), import.size());
        ASSERT_EQ(check.verdict, Verdict::Clean) << check.reason;
        // The new generation stores the bytes: they read as a database too.
        EXPECT_EQ(checkNewImport(import.data(), import.size()).verdict, Verdict::Clean);

        const Bytes again = sim::exportStream(check.pages, "KAVLO", "041234");
        EXPECT_EQ(shapeOf(again), shapeOf(download));
        // The limits the download showed beside measured values are the
        // image's again, for the equipment the import carries.
        const auto held = limitsOf(check.pages);
        const auto shown = shownLimits(download);
        ASSERT_EQ(held.size(), shown.size());
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i], shown[i]) << "equipment " << i;
        // A second round changes nothing more.
        const Bytes twice = writeImport(readBuffer(again.data(), again.size()));
        const ImportCheck second = checkOldImport(twice.data(), twice.size());
        EXPECT_EQ(shapeOf(sim::exportStream(second.pages, "KAVLO", "041234")), shapeOf(download));
    }
}

TEST(ImportWriter, NamesKeepOutTheBytesThatWouldOpenOrEndABlock)
{
    BufferTree tree;
    tree.hasCustomerSection = tree.customerSectionClosed = true;
    BufferNode customer;
    customer.name = std::string("A\x03" "B\x18", 4);
    BufferNode place;
    place.kind = BufferNode::Kind::Place;
    place.name = "P\x04";
    BufferNode equipment;
    equipment.kind = BufferNode::Kind::Equipment;
    equipment.name = "E\x03\x04";  // equipment text may hold them
    place.children.push_back(equipment);
    customer.children.push_back(place);
    tree.customers.push_back(customer);
    ImportWriteReport report;
    const Bytes bytes = writeImport(tree, &report);
    EXPECT_EQ(report.namesChanged, 2);
    const BufferTree back = readBuffer(bytes.data(), bytes.size());
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.customers.size(), 1u);
    EXPECT_EQ(back.customers[0].name, "AB");
    EXPECT_FALSE(back.customers[0].isTemplate);
    ASSERT_EQ(back.customers[0].children.size(), 1u);
    EXPECT_EQ(back.customers[0].children[0].name, "P");
    EXPECT_EQ(checkOldImport(bytes.data(), bytes.size()).verdict, Verdict::Clean);
}

}  // namespace
}  // namespace tessavo::codec

namespace tessavo::codec {
namespace {

// Whatever a damaged download still reads as, its conversion uploads whole;
// the checks take any bytes.
TEST(ImportWriter, AnyTreeTheReaderTakesConvertsToACleanImport)
{
    const Bytes sample = sampleExport();
    std::mt19937 random(11);
    int converted = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes bytes = sample;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e)
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        checkOldImport(bytes.data(), bytes.size());
        checkNewImport(bytes.data(), bytes.size());
        const BufferTree tree = readBuffer(bytes.data(), bytes.size());
        if (!tree.ok || !tree.hasCustomerSection || !tree.customerSectionClosed)
            continue;
        ++converted;
        const Bytes import = writeImport(tree);
        const ImportCheck check = checkOldImport(import.data(), import.size());
        EXPECT_TRUE(check.verdict == Verdict::Clean || check.verdict == Verdict::Empties)
            << "round " << round << ": " << check.reason;
        EXPECT_EQ(pendingMeasurementPositions(), 0);
    }
    EXPECT_GT(converted, 50);
}

}  // namespace
}  // namespace tessavo::codec

namespace tessavo::codec {
namespace {

// Hosts may check from any thread while another encodes: the checks agree,
// and the shared accumulator an upload's encode leaves stays as it was.
TEST(ImportCheck, ChecksOfSeveralThreadsAgree)
{
    const Bytes sample = sampleExport();
    const Bytes cut = hex("01 02 30 41 00 03 20 42 00 04 50 43 00 5F 81 00 00 ");
    const ImportCheck alone = checkOldImport(sample.data(), sample.size());
    std::vector<std::thread> threads;
    std::vector<ImportCheck::Verdict> verdicts(4);
    std::vector<long> lost(4);
    for (size_t t = 0; t < verdicts.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const ImportCheck c = checkOldImport(sample.data(), sample.size());
                verdicts[t] = c.verdict;
                lost[t] = c.lost.total();
                const ImportCheck n = checkOldImport(cut.data(), cut.size());
                EXPECT_TRUE(n.unfinishedEntry);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (size_t t = 0; t < verdicts.size(); ++t) {
        EXPECT_EQ(verdicts[t], alone.verdict);
        EXPECT_EQ(lost[t], alone.lost.total());
    }
    EXPECT_EQ(pendingMeasurementPositions(), 0);
}

}  // namespace
}  // namespace tessavo::codec

namespace tessavo::codec {
namespace {

TEST(ImportCheck, ANameTheImageCutsIsAWarningNotARefusal)
{
    // The decoder reads 20 characters of a customer's name.
    Bytes bytes = {0x01, 0x02, 0x30};
    for (const char c : std::string("Customer with a very long name"))
        bytes.push_back(static_cast<unsigned char>(c));
    for (const unsigned char b : {0x00, 0xF2, 0xF1})
        bytes.push_back(b);
    const ImportCheck c = checkOldImport(bytes.data(), bytes.size());
    EXPECT_EQ(c.verdict, Verdict::Clean) << c.reason;
    EXPECT_EQ(c.changedNames, 1);
    ASSERT_FALSE(c.warnings.empty());
    EXPECT_NE(c.warnings.back().find("is kept as 'Customer with a very'"), std::string::npos) << c.warnings.back();
}

}  // namespace
}  // namespace tessavo::codec

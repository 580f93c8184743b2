/*
 * Checks the page behind the PNG export twice over: as a list of laid-out elements, whose texts,
 * colours and bar fractions can be compared exactly, and as the image file written from it. Small
 * builders make the items and the input, and a page is constructed from that input without a
 * window or a library. The export tests queue an answer for the save panel, run the export and
 * read the outcome from the recorded calls, the folder and the log. A QApplication must exist
 * before any input is built, because the default palette is taken from it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImageReader>
#include <filesystem>
#include <fstream>

#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/Appearance.h"
#include "ui/diskanalyzer/view/DiskAnalyzerExportPage.h"

namespace brennix::test {
namespace {

using Page = DiskAnalyzerExportPage;
using Kind = Page::Element::Kind;

// The amounts use different units: allocated is in bytes, configured in whole gigabytes.
// item("web", 35e9, 40) therefore means 35 of 40 GB in use.
DiskAnalyzerItem item(const std::string& name, double allocated, std::int64_t configured) {
    DiskAnalyzerItem entry;
    entry.id = common::UUID::random();
    entry.name = name;
    entry.usage = {allocated, configured};
    entry.icon = "ubuntu";
    return entry;
}

// The generation time is a fixed text, which keeps the page's texts comparable word for word. The
// total is not added up from the items; a test that needs one sets it.
DiskAnalyzerExportInput input(std::vector<DiskAnalyzerItem> machines = {},
                              std::vector<DiskAnalyzerItem> templates = {}) {
    DiskAnalyzerExportInput in;
    in.vmItems = std::move(machines);
    in.templateItems = std::move(templates);
    in.generated = "Dec 12, 2026, 4:05 PM";
    in.palette = QApplication::palette();
    return in;
}

std::size_t count(const Page& page, Kind kind) {
    std::size_t n = 0;
    for (const auto& element : page.elements()) n += element.kind == kind ? 1 : 0;
    return n;
}

class DiskAnalyzerExportPageTest : public CoreTestEnvironment {
protected:
    // Runs once before the first test of the suite, so the application is there for every palette
    // and every page.
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void TearDown() override {
        // Server mode lives in a shared object that outlasts the test, so it is reset here even
        // when a test stops early.
        UserDefaultManager::shared().setServerMode(false);
        CoreTestEnvironment::TearDown();
    }
    RecordingServices services;
    TemporaryDirectory folder;
};

TEST_F(DiskAnalyzerExportPageTest, EmptyListsGiveOnlyTheTitleAndTheGenerationLine) {
    const Page page(input());
    EXPECT_EQ(page.texts(), (QStringList{"Disk Space Analyzer — Total: 0.0 GB",
                                         "Generated Dec 12, 2026, 4:05 PM"}));
    EXPECT_EQ(count(page, Kind::card), 0u);
    EXPECT_EQ(page.render().width(), 1800);
}

TEST_F(DiskAnalyzerExportPageTest, CardsOnlyForListsWithEntriesAndTheWarningRule) {
    // The pair brackets the warning rule: 35 / 40 = 0.875 warns, while 34 / 40 = 0.85 does not.
    auto web = item("web", 35e9, 40);
    auto db = item("db", 34e9, 40);
    CheckpointOverlayItem current;
    current.name = "Before update";
    current.isCurrent = true;
    current.allocatedBytes = 2.5e9;
    CheckpointOverlayItem older;
    older.name = "Fresh";
    older.allocatedBytes = 1e9;
    // The two snapshots add up to 2.5 + 1.0 = 3.5 GB, the sum expected among the texts below.
    web.checkpoints = {current, older};
    DiskAnalyzerDisk inherited;
    inherited.name = "Disk";
    inherited.configuredGB = 64;
    inherited.isInherited = true;
    inherited.inheritedFromParentName = "web";
    db.disks = {inherited};
    auto in = input({web, db});
    // Set by hand to match the parts: 35 + 34 GB for the machines and 3.5 GB for the snapshots
    // make 72.5.
    in.totalAllocatedBytes = 72.5e9;
    const Page page(in);

    const QStringList texts = page.texts();
    EXPECT_EQ(texts.front(), "Disk Space Analyzer — Total: 72.5 GB");
    EXPECT_TRUE(texts.contains("Virtual Machines"));
    EXPECT_FALSE(texts.contains("Templates"));
    EXPECT_FALSE(texts.contains("Snapshots"));
    EXPECT_EQ(count(page, Kind::card), 1u);
    EXPECT_TRUE(texts.contains("35.0 / 40 GB"));
    EXPECT_TRUE(texts.contains("34.0 / 40 GB"));
    EXPECT_TRUE(texts.contains("Before update (Current)"));
    EXPECT_TRUE(texts.contains("Fresh"));
    EXPECT_TRUE(texts.contains("3.5 GB"));
    EXPECT_TRUE(texts.contains("Inherited from web"));

    // Only web (87.5 %) warns: one warning symbol, its bar red at 0.875.
    std::size_t warnings = 0;
    // Bars are collected in the order of the page's elements, so the index tells whose bar it is.
    std::vector<const Page::Element*> bars;
    for (const auto& element : page.elements()) {
        if (element.kind == Kind::symbol && element.text == "exclamationmark.triangle.fill") {
            ++warnings;
        }
        if (element.kind == Kind::bar) bars.push_back(&element);
    }
    EXPECT_EQ(warnings, 1u);
    // Section bar, web's bar, its... db's bar and its inherited disk's bar.
    ASSERT_EQ(bars.size(), 4u);
    EXPECT_DOUBLE_EQ(bars[1]->fraction, 0.875);
    EXPECT_EQ(bars[1]->color, QColor(0xFF, 0x3B, 0x30));
    EXPECT_DOUBLE_EQ(bars[2]->fraction, 0.85);
    EXPECT_NE(bars[2]->color, QColor(0xFF, 0x3B, 0x30));
    // An inherited disk still gets a bar, but an empty one, although its configured size is 64 GB.
    EXPECT_DOUBLE_EQ(bars[3]->fraction, 0.0);
}

// Upper case sorts before lower case by code point ('Z' is 0x5A, 'a' is 0x61), so Zeta precedes
// alpha; an alphabetical order that ignores case would turn them round.
TEST_F(DiskAnalyzerExportPageTest, SnapshotCardGroupsByMachineInCodePointOrder) {
    auto in = input({}, {item("tpl", 1e9, 10)});
    in.snapshotItems["alpha"] = {item("a1", 1e9, 10)};
    in.snapshotItems["Zeta"] = {item("z1", 2e9, 10), item("z2", 1e9, 10)};
    const Page page(in);
    const QStringList texts = page.texts();
    // One card for the templates and one for all snapshots together: machines are groups within a
    // card, not cards of their own.
    EXPECT_EQ(count(page, Kind::card), 2u);
    EXPECT_FALSE(texts.contains("Virtual Machines"));
    const auto at = [&](const QString& text) { return texts.indexOf(text); };
    EXPECT_LT(at("Templates"), at("Snapshots"));
    EXPECT_LT(at("Snapshots"), at("Zeta"));
    EXPECT_LT(at("Zeta"), at("z1"));
    EXPECT_LT(at("z2"), at("alpha"));
    // The text right after the heading is the section's sum: 2 + 1 for Zeta and 1 for alpha make
    // 4.0 GB, without the template's 1 GB.
    EXPECT_EQ(texts.at(at("Snapshots") + 1), "4.0 GB");
}

TEST_F(DiskAnalyzerExportPageTest, PngIsWrittenAt1800PixelsOnTheWindowBackground) {
    for (const bool dark : {false, true}) {
        auto in = input({item("web", 20e9, 40)});
        in.dark = dark;
        in.palette = dark ? darkPalette() : lightPalette();
        const Page page(in);
        const auto file = folder.path() / (dark ? "dark.png" : "light.png");
        services.panelAnswers.push_back(file);
        exportDiskAnalyzerPNG(page, services);
        // Reading the file back proves that a complete, decodable image was written, and the
        // reader can name the reason if it was not.
        QImageReader reader(QString::fromStdString(file.string()));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.width(), 1800);
        // The image has two pixels for each unit of the page's height.
        EXPECT_EQ(image.height(), page.height() * 2);
        // A pixel near the corner shows bare background. Lightness runs from 0 to 255, so 128
        // divides the dark palette from the light one.
        const QColor corner = image.pixelColor(2, 2);
        EXPECT_EQ(corner.lightness() < 128, dark);
        EXPECT_EQ(services.calls.back(),
                  "fileSuccess|" + file.string() +
                      "|Disk Space Analyzer exported as PNG successfully!|true");
    }
}

TEST_F(DiskAnalyzerExportPageTest, CancelledPanelAndFailedWrite) {
    const Page page(input({item("web", 20e9, 40)}));
    services.panelAnswers.push_back(std::nullopt);
    exportDiskAnalyzerPNG(page, services);
    // Comparing the whole list shows that cancelling ends the export at the panel: no success, no
    // report, no file.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"choosePNGSave|DiskSpaceAnalyzer.png"}));
    EXPECT_EQ(services.panelTitles,
              (std::vector<std::string>{"Export Disk Space Analyzer as PNG"}));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // In server mode a failure is logged under "Server"; a success still shows its alert.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    UserDefaultManager::shared().setServerMode(true);
    // A folder that cannot be written to, whoever runs the test: a plain file in its place.
    const auto locked = folder.path() / "locked";
    std::ofstream(locked) << "not a folder";
    services.panelAnswers.push_back(locked / "DiskSpaceAnalyzer.png");
    exportDiskAnalyzerPNG(page, services);
    // Server mode adds the log entry but does not take the place of the report to the services.
    ASSERT_EQ(services.reports().size(), 1u);
    EXPECT_EQ(services.reports()[0].rfind("report|Failed to save PNG: ", 0), 0u);
    bool logged = false;
    for (const auto& entry : logEntries()) {
        // Once a matching entry is found the flag stays set, so later entries cannot clear it.
        logged = logged || (entry.vmName == "Server" &&
                            entry.message.rfind("Failed to save PNG: ", 0) == 0);
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(alertMessages().empty());
    EXPECT_FALSE(std::filesystem::exists(locked / "DiskSpaceAnalyzer.png"));

    services.panelAnswers.push_back(folder.path() / "ok.png");
    exportDiskAnalyzerPNG(page, services);
    // Server mode is still on here, and the successful export reaches the services as it would
    // without it.
    EXPECT_EQ(services.calls.back().rfind("fileSuccess|", 0), 0u);
}

}  // namespace
}  // namespace brennix::test

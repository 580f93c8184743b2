/*
 * Drives the image catalog window with clicks and typed text, after a table test of the row rules
 * that needs no window. The fixture stores a temporary bundles folder, builds the library and UI
 * context on it, and registers a factory that hands the window a scripted set of downloads;
 * openWindow then goes through the router. Tests change files, the custom catalog or the scripted
 * answers, then compare the cards with the recorded service calls and the disk. Answers to
 * questions and file panels must be queued before the action that asks for them. Teardown removes
 * the windows before the objects they use.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageCatalog.h"
#include "common/AtomicFile.h"
#include "common/HostWords.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/catalog/model/CatalogRowRules.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"
#include "ui/catalog/view/AddCustomEntrySheet.h"
#include "ui/catalog/view/ImageCatalogRowView.h"
#include "ui/catalog/view/ImageCatalogView.h"
#include "ui/components/WindowRouter.h"
#include "support/TestFiles.h"

namespace brennix::catalogrows {

// Tones by name in failures.
void PrintTo(StatusTone tone, std::ostream* out) {
    // Indexed by the enum's value, so the order must match the declaration of StatusTone, and a
    // new tone needs a name at its own position. GoogleTest finds this function through the tone's
    // namespace, which is why it is not in the test namespace.
    const char* names[] = {"green", "red", "secondary", "faint"};
    *out << names[static_cast<int>(tone)];
}

}  // namespace brennix::catalogrows

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using catalogrows::ActionArea;
using catalogrows::StatusTone;

// An absent fileSize stands for no usable file on disk. A custom row also gets a customEntryID, as
// rows from the custom catalog have one; the name "Alpha" is what the confirmation texts below
// quote.
ImageCatalogRow rowWith(const std::string& status, std::optional<std::int64_t> fileSize,
                        bool isCustom = false, bool isLocalFile = false) {
    ImageCatalogRow row;
    row.id = row.fileName = "a.iso";
    row.shortName = "Alpha";
    row.status = status;
    row.fileSize = fileSize;
    row.isCustom = isCustom;
    row.isLocalFile = isLocalFile;
    if (isCustom) row.customEntryID = common::UUID::random();
    return row;
}

TEST(CatalogRowRulesTest, ActionAreasStatusLinesAndQuestions) {
    // Status alone does not decide the area. An idle row with a size can be revealed and deleted;
    // without one, a custom row that came from a local file offers Re-import, while a custom row
    // with an address offers Download. Both of those can also be removed.
    const std::tuple<ImageCatalogRow, ActionArea> areas[] = {
        {rowWith("downloading", 5), ActionArea::cancel},
        {rowWith("done", 5), ActionArea::revealAndDelete},
        {rowWith("idle", 5, true), ActionArea::revealAndDelete},
        {rowWith("idle", std::nullopt), ActionArea::download},
        {rowWith("error", 5), ActionArea::download},  // a file does not hide an error
        {rowWith("cancelled", std::nullopt), ActionArea::download},
        {rowWith("idle", std::nullopt, true, true), ActionArea::reImportAndRemove},
        {rowWith("idle", std::nullopt, true, false), ActionArea::downloadAndRemove},
    };
    for (const auto& [row, area] : areas) EXPECT_EQ(catalogrows::actionArea(row), area) << row.status;

    // Every status's line: its text and its tone.
    auto error = rowWith("error", std::nullopt);
    // Same status, now with a message: the line grows from "Error" to "Error: Disk full" and keeps
    // its red tone.
    auto failed = error;
    failed.errorMessage = "Disk full";
    auto notOffered = rowWith("idle", std::nullopt);
    // A reason takes the place of "Not Downloaded" but leaves the tone faint, so the row does not
    // look like a failure.
    notOffered.notOfferedReason = catalogrows::notOfferedReason(std::nullopt);
    const std::tuple<ImageCatalogRow, std::string, StatusTone> lines[] = {
        {rowWith("done", 5), "Downloaded", StatusTone::green},
        {error, "Error", StatusTone::red},
        {failed, "Error: Disk full", StatusTone::red},
        {rowWith("cancelled", std::nullopt), "Cancelled", StatusTone::secondary},
        {rowWith("idle", std::nullopt), "Not Downloaded", StatusTone::faint},
        {notOffered, "Not offered here: macOS guests do not run on this computer",
         StatusTone::faint},
    };
    for (const auto& [row, text, tone] : lines) {
        const auto line = catalogrows::statusLine(row);
        EXPECT_EQ(line.text, text) << row.status;
        EXPECT_EQ(line.tone, tone) << row.status << ": " << text;
    }
    // Megabytes are decimal: 12,500,000 / 1,000,000 = 12.5.
    EXPECT_EQ(catalogrows::speedText(12'500'000), "12.5 MB/s");

    const auto builtIn = catalogrows::deleteConfirmation(rowWith("done", 5));
    EXPECT_EQ(builtIn.title, "Delete \"Alpha\"?");
    EXPECT_EQ(builtIn.message, "The file will be deleted from disk.");
    // For a custom row, deleting the file also drops the catalog entry, so the question says
    // "Remove" and names both effects.
    const auto custom = catalogrows::deleteConfirmation(rowWith("done", 5, true));
    EXPECT_EQ(custom.title, "Remove \"Alpha\"?");
    EXPECT_EQ(custom.message,
              "The file will be deleted from disk and the custom entry removed from the catalog.");
    // Here the entry alone goes. The wording differs for a local entry, which the table above
    // offers Remove when it has no file.
    const auto url = catalogrows::removeConfirmation(rowWith("idle", std::nullopt, true, false));
    EXPECT_EQ(url.title, "Remove \"Alpha\" from catalog?");
    EXPECT_EQ(url.message, "The custom entry will be removed from the catalog.");
    EXPECT_EQ(catalogrows::removeConfirmation(rowWith("idle", std::nullopt, true, true)).message,
              "The custom entry will be removed. The file has already been deleted from disk.");

    auto zorin = rowWith("idle", std::nullopt);
    // Zorin falls back to the general Linux icon, while Ubuntu has one of its own.
    zorin.distro = OperatingSystemDistro::zorin;
    EXPECT_EQ(catalogrows::iconName(zorin, false), "linux");
    zorin.distro = OperatingSystemDistro::ubuntu;
    EXPECT_EQ(catalogrows::iconName(zorin, false), "ubuntu");
    // The distro is still Ubuntu here: the macOS section decides the icon before the distro is
    // considered.
    zorin.section = ImageSection::macOS;
    EXPECT_EQ(catalogrows::iconName(zorin, false), "mac");
    EXPECT_EQ(catalogrows::iconName(zorin, true), "mac-white");
}

class ImageCatalogWindowTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // Stored before the library and the window are built, so the window's model works in the
        // temporary folder.
        storeBundlesFolder(bundles.path());
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        // With no download known for a file, a card's status comes from the entry and the images
        // folder alone.
        downloads.entryForFile = [](const std::string&) { return std::optional<DownloadEntry>(); };
        downloads.statusForFile = [](const std::string&) { return std::optional<std::string>(); };
        downloads.cancel = [](const std::string&) { return DownloadStartResult{true, ""}; };
        // Refuses by default, so a test that wants an accepted start has to script one. The
        // message is what the refusal test expects to see reported.
        downloads.start = [](bool, const std::string&, const fs::path&) {
            return DownloadStartResult{false, "No download address for this image."};
        };
        // The factory runs when a window is opened, not now. It passes the address of downloads,
        // so a test can replace a callback before calling openWindow.
        router.setFactory(ImageCatalogView::kWindowId,
                          [this](const std::optional<nlohmann::json>&) -> QWidget* {
                              return new ImageCatalogView(ui->context, &downloads);
                          });
    }

    void TearDown() override {
        // The reverse of SetUp: windows use the context and the downloads, and the context was
        // built on the library. Events still queued are handled while both exist.
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    // Opens the window by its id as the program would, through the registered factory, and lets
    // the events posted during opening run before a test looks at it.
    ImageCatalogView& openWindow() {
        window = dynamic_cast<ImageCatalogView*>(router.open(ImageCatalogView::kWindowId, "image-catalog"));
        EXPECT_NE(window, nullptr);
        QCoreApplication::processEvents();
        return *window;
    }

    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<TestUiContext> ui;
    // The window holds a pointer to this, so it must stay in place until TearDown has deleted the
    // windows.
    CatalogDownloads downloads;
    // Not owned here; it points to the window opened last and is no longer valid once the windows
    // are deleted.
    ImageCatalogView* window = nullptr;
};

TEST_F(ImageCatalogWindowTest, OpensOnLinuxAndSelectionFollowsClicksAndSections) {
    auto& view = openWindow();
    EXPECT_EQ(view.windowTitle(), "Image Catalog");
    // The images this computer downloads come first and are shown first.
    auto* sidebar = view.findChild<QListWidget*>("catalogSections");
    ASSERT_NE(sidebar, nullptr);
    ASSERT_EQ(sidebar->count(), 2);
    EXPECT_EQ(sidebar->item(0)->text(), "Linux");
    EXPECT_EQ(sidebar->item(1)->text(), "macOS");
    EXPECT_EQ(sidebar->currentRow(), 0);
    EXPECT_EQ(view.selectedSection(), ImageSection::linux);
    EXPECT_FALSE(view.selectedRowID());
    ASSERT_FALSE(view.cards().empty());
    EXPECT_EQ(view.cards().front()->row().section, ImageSection::linux);

    auto* first = view.cards().front();
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(view.selectedRowID(), first->row().id);
    EXPECT_TRUE(first->isSelected());
    // A second click on the selected card takes the selection back.
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_FALSE(view.selectedRowID());

    // The temporary folder has no images and no custom catalog, so there is one card per built-in
    // entry and all of them offer just the download.
    EXPECT_EQ(view.cards().size(), LinuxISOEntry::builtInCatalog().size());
    for (auto* card : view.cards()) {
        EXPECT_EQ(card->statusText(), "Not Downloaded");
        EXPECT_EQ(card->sizeText(), "—");
        EXPECT_EQ(card->actionNames(), QStringList({"download"}));
        EXPECT_TRUE(card->action("download")->isEnabled());
    }
    // Selects the card again, so that changing the section has a selection to forget.
    QTest::mouseClick(first, Qt::LeftButton);
    // A click on the other section shows its rows and forgets the selection.
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {},
                      sidebar->visualItemRect(sidebar->item(1)).center());
    EXPECT_EQ(view.selectedSection(), ImageSection::macOS);
    EXPECT_FALSE(view.selectedRowID());
    EXPECT_EQ(view.cards().size(), MacOSIPSWEntry::builtInCatalog().size());

    // The add sheet adds a Linux installer image even from the macOS section: this computer
    // runs no macOS guests, and nothing in the sheet offers a restore image. Its examples are
    // images of this build's architecture.
    auto* add = view.findChild<QToolButton*>("addCustomEntry");
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    auto* sheet = view.findChild<AddCustomEntrySheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->model().osType(), "Linux");
    // Collects the texts a person could read in the sheet: button captions, tool tips, labels and
    // the examples in empty fields.
    QStringList shown;
    for (const auto* button : sheet->findChildren<QAbstractButton*>()) {
        shown << button->text() << button->toolTip();
    }
    for (const auto* label : sheet->findChildren<QLabel*>()) shown << label->text();
    for (const auto* field : sheet->findChildren<QLineEdit*>()) shown << field->placeholderText();
    for (const QString& text : shown) {
        EXPECT_FALSE(text.contains("macOS") || text.contains("IPSW")) << text.toStdString();
    }
    // Converted by length, so the conversion does not depend on a terminating null.
    const QString architecture = QString::fromUtf8(common::kImageArchitecture.data(),
                                                   int(common::kImageArchitecture.size()));
    EXPECT_EQ(sheet->urlField()->placeholderText(),
              "https://example.com/releases/nightly-" + architecture + ".iso");
    EXPECT_EQ(sheet->fileNameField()->placeholderText(),
              "e.g. ubuntu-nightly-" + architecture + ".iso");
    sheet->reject();
    view.selectSection(ImageSection::linux);

    // Help without a main window does nothing.
    ASSERT_EQ(DockMenu::shared().mainView(), nullptr);
    // Nothing is compared afterwards: the test passes when the call returns without a main window
    // to go to.
    view.openHelp();
}

TEST_F(ImageCatalogWindowTest, HidingStopsAndShowingRestartsTheRefresh) {
    auto& view = openWindow();
    ASSERT_NE(view.model().timer(), nullptr);
    EXPECT_EQ(view.model().appURL(), bundles.path());
    view.hide();
    EXPECT_EQ(view.model().timer(), nullptr);
    int refreshes = 0;
    // Connected while the window is hidden, so the count starts at zero for show. No event loop is
    // run before the check, so the one refresh comes from showing the window and not from a timer
    // tick.
    QObject::connect(&view.model(), &ImageCatalogViewModel::rowsChanged, [&] { ++refreshes; });
    view.show();
    EXPECT_EQ(refreshes, 1);  // at once
    EXPECT_NE(view.model().timer(), nullptr);
}

TEST_F(ImageCatalogWindowTest, CardsOfferTheActionsOfTheirState) {
    auto& view = openWindow();
    view.selectSection(ImageSection::linux);
    const std::string file = LinuxISOEntry::builtInCatalog().front().fileName;
    fs::create_directories(bundles.path() / "images");
    // 2,500,000 bytes read as "2.5 MB" in decimal units. The stream is a temporary, so the file is
    // complete before the refresh looks at its size.
    std::ofstream(bundles.path() / "images" / file) << std::string(2'500'000, 'x');
    view.model().refresh();
    auto* card = view.card(file);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->statusText(), "Downloaded");
    EXPECT_EQ(card->sizeText(), "2.5 MB");
    EXPECT_EQ(card->actionNames(), QStringList({"reveal", "delete"}));

    // Clicked through the button itself, so the path from the card's action to the services is
    // covered too.
    qobject_cast<QToolButton*>(card->action("reveal"))->click();
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + (bundles.path() / "images" / file).string());

    // Delete asks first; declined, the file stays; confirmed, it goes and Download returns.
    ui->services.confirmAnswers = {false, true};
    // Takes the first queued answer, false; the second call below takes true.
    card->confirmDelete();
    EXPECT_TRUE(fs::exists(bundles.path() / "images" / file));
    card->confirmDelete();
    EXPECT_FALSE(fs::exists(bundles.path() / "images" / file));
    EXPECT_EQ(view.card(file), card);  // the same card, kept by its id
    // The card changed without a call to refresh here, so the deletion itself updates the rows.
    EXPECT_EQ(card->actionNames(), QStringList({"download"}));

    // A refused start is reported.
    qobject_cast<QPushButton*>(card->action("download"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(ui->services.calls.back(), "report|No download address for this image.|true|");
}

TEST_F(ImageCatalogWindowTest, ALongDetailLineIsCutAtAWordWithAnEllipsis) {
    auto& view = openWindow();
    view.selectSection(ImageSection::linux);
    view.show();
    // The card with the longest detail line.
    QLabel* detail = nullptr;
    for (const auto& entry : LinuxISOEntry::builtInCatalog()) {
        auto* card = view.card(entry.fileName);
        ASSERT_NE(card, nullptr);
        auto* line = card->findChild<QLabel*>("rowDetail");
        ASSERT_NE(line, nullptr);
        // Compares tool tips because they hold the full line; the visible text may already be cut
        // and would hide which line is longest.
        if (detail == nullptr || line->toolTip().size() > detail->toolTip().size()) detail = line;
    }
    // From wide to narrow, ending at the smallest width the window accepts, where the longest line
    // has to be cut. The check after the loop relies on that order.
    for (const int width : {1000, 800, view.minimumSizeHint().width()}) {
        SCOPED_TRACE(width);
        view.resize(width, 600);
        // The new layout, and with it the cut of the text, arrives through events.
        QCoreApplication::processEvents();
        const QString full = detail->toolTip();
        const QString shown = detail->text();
        // Makes sure the tool tip really holds the detail line, since the checks below measure the
        // shown text against it.
        ASSERT_TRUE(full.contains("alias: ")) << full.toStdString();
        // What is shown fits, and a cut ends after a whole word with an ellipsis.
        EXPECT_LE(QFontMetrics(detail->font()).horizontalAdvance(shown), detail->width());
        if (shown == full) continue;
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        // The ellipsis is one character; the trim drops a space left before it.
        const QString kept = shown.chopped(1).trimmed();
        EXPECT_FALSE(kept.isEmpty());
        EXPECT_TRUE(full.startsWith(kept)) << shown.toStdString();
        // The cut is at a word's end if the full text goes on with a space right after what was
        // kept: from "one two three", "one two…" passes and "one tw…" does not. The size is
        // compared first so that at() stays in range.
        EXPECT_TRUE(full.size() > kept.size() && full.at(kept.size()).isSpace())
            << shown.toStdString();
    }
    // At the narrowest width the line is cut.
    EXPECT_NE(detail->text(), detail->toolTip());
}

TEST_F(ImageCatalogWindowTest, CustomEntriesOfferRemoveAndReImport) {
    auto& view = openWindow();
    view.selectSection(ImageSection::linux);
    view.model().addCustomEntry("Nightly", "https://h/nightly.iso", "Linux", "nightly.iso");
    // Kept to check further down that the second entry neither replaces this card nor takes over
    // its lookup.
    auto* url = view.card("nightly.iso");
    ASSERT_NE(url, nullptr);
    // A second entry with the same file name gets a card of its own.
    const auto cardsBefore = view.cards().size();
    view.model().addCustomEntry("Nightly 2", "https://h/2/nightly.iso", "Linux", "nightly.iso");
    ASSERT_EQ(view.cards().size(), cardsBefore + 1);
    EXPECT_EQ(view.cards().back()->row().name, "Nightly 2");
    // Looking up by file name finds the first of the two cards.
    EXPECT_EQ(view.card("nightly.iso"), url);
    EXPECT_EQ(url->actionNames(), QStringList({"download", "remove"}));
    // Three questions follow: the first card declined, the first card confirmed, then the second
    // card confirmed.
    ui->services.confirmAnswers = {false, true, true};
    url->confirmRemove();
    // The declined question left the entry in place.
    EXPECT_NE(view.card("nightly.iso"), nullptr);
    url->confirmRemove();
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Remove \"Nightly\" from catalog?|The custom entry will be removed from the catalog.");
    // With the first entry gone, the second is still the last card. After it goes as well, no card
    // answers to the file name.
    view.cards().back()->confirmRemove();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(view.card("nightly.iso"), nullptr);

    // A local entry whose file is gone: Re-import copies the chosen file back under its name.
    const fs::path source = bundles.path() / "local-source.iso";
    std::ofstream(source) << "local image";
    bool imported = false;
    view.model().importLocalFile("Local", source, "Linux", "local.iso",
                                 [&](const Outcome& outcome) { imported = outcome.success; });
    // The copy may finish after the call has returned. The flag stays false on failure, so a
    // failed import ends here as a timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return imported; }, 20000));
    // Deleted behind the model's back, leaving an entry marked as local without its image; the
    // refresh makes the card notice.
    fs::remove(bundles.path() / "images" / "local.iso");
    view.model().refresh();
    auto* local = view.card("local.iso");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->actionNames(), QStringList({"reImport", "remove"}));
    // The file panel's answer has to be waiting before Re-import asks for it.
    ui->services.panelAnswers = {source};
    local->reImport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(bundles.path() / "images" / "local.iso"); },
                                20000));
    // Waited for separately, as the file can be in place before the card has been refreshed.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return local->statusText() == QString("Downloaded"); }, 20000));
}

TEST_F(ImageCatalogWindowTest, RestoreImagesThisComputerCannotDownloadShowWhyAndStartNothing) {
    // Holds "macOS <alias>" or "linux <alias>" for each start that gets through; at the end it is
    // compared with the alias the store gives to the custom entry.
    std::vector<std::string> starts;
    // Replaced before the window opens. It accepts and records, so a start from a card that should
    // be disabled would show up in the list.
    downloads.start = [&](bool macOS, const std::string& alias, const fs::path&) {
        starts.push_back(std::string(macOS ? "macOS " : "linux ") + alias);
        return DownloadStartResult{true, ""};
    };
    auto& view = openWindow();
    // A custom restore image with an address this computer fetches is offered.
    ASSERT_TRUE(CustomCatalogStore::shared()
                    .addEntry({common::UUID::random(), "Own", "https://example.org/own.ipsw",
                               "macOS", "own.ipsw", false},
                              bundles.path())
                    .success);
    // One already in the images folder can be shown and deleted.
    const std::string present = MacOSIPSWEntry::builtInCatalog().back().fileName;
    fs::create_directories(bundles.path() / "images");
    std::ofstream(bundles.path() / "images" / present) << "restore image";
    view.selectSection(ImageSection::macOS);
    view.show();
    // The custom entry was written straight to the store and the image straight to disk, so the
    // model has to read both again.
    view.model().refresh();
    // The built-in restore images plus the one custom entry; the file on disk belongs to a
    // built-in one and adds no card.
    ASSERT_EQ(view.cards().size(), MacOSIPSWEntry::builtInCatalog().size() + 1);
    for (auto* card : view.cards()) {
        const std::string file = card->row().fileName;
        SCOPED_TRACE(file);
        // A file that is already there outweighs the reason for not offering the download, so the
        // card shows no refusal.
        if (file == present) {
            EXPECT_EQ(card->actionNames(), QStringList({"reveal", "delete"}));
            EXPECT_EQ(card->statusText(), "Downloaded");
            continue;
        }
        auto* download = qobject_cast<QPushButton*>(card->action("download"));
        ASSERT_NE(download, nullptr);
        if (file == "own.ipsw") {
            EXPECT_TRUE(download->isEnabled());
            EXPECT_EQ(card->statusText(), "Not Downloaded");
            QTest::mouseClick(download, Qt::LeftButton);
            QCoreApplication::processEvents();
            continue;
        }
        // Disabled where it stands, with the reason on the card and on the button.
        EXPECT_FALSE(download->isEnabled());
        // Asks whether the button would show whenever the window does: it is disabled in its
        // place, not hidden.
        EXPECT_TRUE(download->isVisibleTo(&view));
        EXPECT_EQ(card->statusText(), "Not offered here: macOS guests do not run on this computer");
        EXPECT_EQ(download->toolTip(),
                  "macOS restore images install macOS guests, which do not run on this computer.");
        // A disabled button ignores the click, which the list of starts confirms after the loop.
        QTest::mouseClick(download, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // Only the offered image was started, and nothing was refused.
    EXPECT_EQ(starts, std::vector<std::string>{"macOS " + CustomCatalogStore::alias(
                                                              CustomCatalogStore::shared()
                                                                  .load(bundles.path())
                                                                  .entries.front())});
    EXPECT_TRUE(ui->services.reports().empty());
}

// The add sheet a click on "Add Custom Entry" opens.
AddCustomEntrySheet* openAddSheet(ImageCatalogView& view) {
    // Sheets closed earlier are gone first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Answers null when the button is missing or no sheet appears, and leaves it to the caller to
    // fail the test.
    auto* add = view.findChild<QToolButton*>("addCustomEntry");
    if (add == nullptr) return nullptr;
    QTest::mouseClick(add, Qt::LeftButton);
    // A closed sheet can remain a hidden child of the view until Qt deletes it, so the visible one
    // is the sheet just opened.
    for (auto* sheet : view.findChildren<AddCustomEntrySheet*>()) {
        if (sheet->isVisible()) return sheet;
    }
    return nullptr;
}

// "Add Custom Entry" filled in and added as a person does it.
void addThroughTheSheet(ImageCatalogView& view, const QString& name, const QString& url) {
    // Closing may delete the sheet, and a QPointer then turns null instead of dangling. That is
    // why the wait at the end tests for null before asking whether it is visible.
    QPointer<AddCustomEntrySheet> sheet = openAddSheet(view);
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's own
    // checks still run.
    ASSERT_FALSE(sheet.isNull());
    QTest::keyClicks(sheet->nameField(), name);
    QTest::keyClicks(sheet->urlField(), url);
    // Name and address are enough: the file name is filled in from the address.
    ASSERT_TRUE(sheet->addButton()->isEnabled());
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
}

// A custom catalog that cannot be read is never written over: the refusal says in words what is
// wrong with the file, and the sheet stays open with what was typed, for another try once the
// file is mended.
TEST_F(ImageCatalogWindowTest, AddingToAnUnreadableCustomCatalogIsRefusedAndLeavesTheFile) {
    auto& view = openWindow();
    view.show();
    const fs::path file = bundles.path() / CustomCatalogStore::kFileName;
    // The text is written to the catalog file as it is and compared with it afterwards; says is
    // the part of the message that differs from case to case.
    struct Case {
        const char* text;
        std::string says;
    };
    const Case cases[] = {
        {"[{\"id\": \"ABCDEF12-0000-4000-8000-000000000001\", \"name\": \"Kept\"",
         "custom_catalog.json is not valid JSON (line 1)"},
        {"[\n  {\"id\": \"ABCDEF12-0000-4000-8000-000000000001\",\n   \"name\": Kept}\n]",
         "custom_catalog.json is not valid JSON (line 3)"},
        {"{\"entries\": []}", "custom_catalog.json does not hold a list of entries"},
        {"[{\"id\": \"ABCDEF12-0000-4000-8000-000000000001\", \"name\": \"Kept\", \"url\": \"\", "
         "\"osType\": \"Linux\", \"fileName\": \"kept.iso\"}, {\"id\": "
         "\"ABCDEF12-0000-4000-8000-000000000002\", \"name\": \"No address\", \"osType\": "
         "\"Linux\", \"fileName\": \"n.iso\"}]",
         "custom_catalog.json: entry 2 has no URL"},
        {"[{\"id\": \"ABCDEF12-0000-4000-8000-000000000001\", \"name\": 7, \"url\": \"\", "
         "\"osType\": \"Linux\", \"fileName\": \"kept.iso\"}]",
         "custom_catalog.json: entry 1's name is not text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(file, std::ios::trunc) << c.text;
        // Taken before the sheet is used, so the check below proves that adding made exactly one
        // service call.
        const auto callsBefore = ui->services.calls.size();
        QPointer<AddCustomEntrySheet> sheet = openAddSheet(view);
        ASSERT_FALSE(sheet.isNull());
        QTest::keyClicks(sheet->nameField(), "Nightly");
        QTest::keyClicks(sheet->urlField(), "https://example.org/nightly.iso");
        ASSERT_TRUE(sheet->addButton()->isEnabled());
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        ASSERT_EQ(ui->services.calls.size(), callsBefore + 1);
        EXPECT_EQ(ui->services.calls.back(), "report|The custom catalog cannot be read: " + c.says +
                                                 ". It was left unchanged.|true|");
        // The pointer would be null had the refusal closed and deleted the sheet.
        ASSERT_FALSE(sheet.isNull());
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->nameField()->text(), "Nightly");
        EXPECT_EQ(sheet->urlField()->text(), "https://example.org/nightly.iso");
        // Not typed by the test: it was derived from the address, and it survives the refusal like
        // the typed fields.
        EXPECT_EQ(sheet->fileNameField()->text(), "nightly.iso");
        // A file that cannot be read turns into a text that matches no case, so its loss fails the
        // comparison instead of reading an absent value.
        EXPECT_EQ(test::fileText(file).value_or("(unread)"), c.text);
        EXPECT_EQ(view.card("nightly.iso"), nullptr);
        // Closed before the next one opens, as openAddSheet answers the first visible sheet it
        // finds.
        sheet->reject();

        // Importing a local file is refused the same way, before anything is copied.
        const fs::path source = bundles.path() / "local-source.iso";
        std::ofstream(source) << "local image";
        sheet = openAddSheet(view);
        ASSERT_FALSE(sheet.isNull());
        QTest::mouseClick(sheet->modeButton(AddCustomEntryModel::EntryMode::localFile),
                          Qt::LeftButton);
        QTest::keyClicks(sheet->nameField(), "Local");
        // Queued before the click on Choose, which asks for the file.
        ui->services.panelAnswers = {source};
        QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
        ASSERT_TRUE(sheet->addButton()->isEnabled());
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        // Waits until no copy is running, so the checks below see the final state whether the
        // refusal came at once or later.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isCopying(); }));
        EXPECT_TRUE(sheet->isVisible());
        // The same reason as when adding by address, but shown as an alert titled "Import Failed"
        // instead of a report.
        const std::string refused = "The custom catalog cannot be read: " + c.says + ".";
        EXPECT_EQ(ui->services.calls.back(),
                  "alert|Import Failed|" + refused + " It was left unchanged.|true");
        // An accepted import would have put the image here under the source's own name.
        EXPECT_FALSE(fs::exists(bundles.path() / "images" / "local-source.iso"));
        EXPECT_EQ(test::fileText(file).value_or("(unread)"), c.text);
        sheet->reject();
    }

    // An empty file is an empty catalog, as for REST and zelk: the entry is added to it.
    std::ofstream(file, std::ios::trunc).flush();
    // Unlike in the loop, the count has to stay the same: an empty catalog file gives no cause for
    // a report.
    const auto callsBefore = ui->services.calls.size();
    addThroughTheSheet(view, "Nightly", "https://example.org/nightly.iso");
    EXPECT_EQ(ui->services.calls.size(), callsBefore);
    // Loaded from the folder again, so the entry was saved and not just shown as a card.
    ASSERT_EQ(CustomCatalogStore::shared().load(bundles.path()).entries.size(), 1u);
    EXPECT_NE(view.card("nightly.iso"), nullptr);
}

}  // namespace
}  // namespace brennix::test

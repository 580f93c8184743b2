/*
 * Tests choosing a Linux boot ISO from a catalog, downloading it when it is missing, and the texts
 * that describe the progress. The fixture supplies a fixed catalog, a scripted download manager,
 * recorded services and a temporary bundles folder. A test chooses an entry, changes the scripted
 * download and fires the poll timer by hand; the view then updates its widgets and writes the CD
 * record through its binding. Dropped files pass through the main queue, which has to run before
 * the record is read. The last test puts the view inside a CD page.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>

#include "catalog/ImageCatalog.h"
#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/configeditor/model/DownloadProgressText.h"
#include "ui/configeditor/view/CDPage.h"
#include "ui/configeditor/view/LinuxISOView.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// The defaults describe a download about which nothing is known yet: no sizes, no speed and no
// error text.
DownloadEntry download(const std::string& file, DownloadStatus status, double progress = 0,
                       std::int64_t received = 0, std::int64_t total = 0, double speed = 0,
                       std::string error = {}) {
    DownloadEntry entry;
    entry.file = file;
    entry.status = status;
    entry.progress = progress;
    entry.bytesDownloaded = received;
    entry.totalBytes = total;
    entry.speedBytesPerSec = speed;
    entry.error = std::move(error);
    return entry;
}

TEST(DownloadProgressTextTest, PercentSizesSpeedAndRemainingTime) {
    struct Case {
        DownloadEntry entry;
        DownloadProgressText expected;
    };
    const auto running = DownloadStatus::downloading;
    // Percent and seconds are cut, not rounded: 0.429 gives 42%. Sizes use decimal units. In the
    // third case 125 * 1'125'000 bytes are left at 1'125'000 bytes per second, which is 125 s or
    // "2m 5s". The next two sit on either side of a minute: 60 s reads "1m 0s", 59 s just "59s". A
    // total of 0 leaves out the sizes, a speed of 0 leaves out speed and time, and a finished
    // transfer has no remaining time.
    const std::vector<Case> cases{
        {download("a.iso", running, 0.42, 0, 0, 0), {"42%", "", ""}},
        {download("a.iso", running, 0.429, 1'200'000'000, 2'900'000'000, 0),
         {"42%  1.2 GB / 2.9 GB", "", ""}},
        {download("a.iso", running, 0.007, 1'000'000, 1'000'000 + 125 * 1'125'000, 1'125'000),
         {"0%  1.0 MB / 141.6 MB", "1.1 MB/s", "2m 5s"}},
        {download("a.iso", running, 0.016, 1'000'000, 61'000'000, 1'000'000),
         {"1%  1.0 MB / 61.0 MB", "1.0 MB/s", "1m 0s"}},
        {download("a.iso", running, 0.1, 1'000'000, 60'000'000, 1'000'000),
         {"10%  1.0 MB / 60.0 MB", "1.0 MB/s", "59s"}},
        {download("a.iso", running, 1, 2'345'678, 2'345'678, 2'345'678),
         {"100%  2.3 MB / 2.3 MB", "2.3 MB/s", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DownloadProgressText::of(c.entry).progress, c.expected.progress);
        EXPECT_EQ(DownloadProgressText::of(c.entry).speed, c.expected.speed) << c.expected.progress;
        EXPECT_EQ(DownloadProgressText::of(c.entry).remainingTime, c.expected.remainingTime)
            << c.expected.progress;
    }
    // An entry that failed without a text of its own still gets a readable message.
    EXPECT_EQ(downloadFailedMessage(download("a.iso", DownloadStatus::error)),
              "Download failed: Unknown error");
    EXPECT_EQ(downloadFailedMessage(
                  download("a.iso", DownloadStatus::error, 0, 0, 0, 0, "HTTP status 404")),
              "Download failed: HTTP status 404");
    // The manager's transfer errors carry the prefix themselves: it is shown once.
    EXPECT_EQ(downloadFailedMessage(download(
                  "a.iso", DownloadStatus::error, 0, 0, 0, 0,
                  "Download failed: Failed to connect to 127.0.0.1 port 9: Connection refused")),
              "Download failed: Failed to connect to 127.0.0.1 port 9: Connection refused");
}

// A download manager the test drives: entries by file name, and every start and cancel.
struct ScriptedDownloads {
    // Tests change these entries between two ticks to play the progress of a transfer; nothing in
    // this struct changes them.
    std::map<std::string, DownloadEntry> entries;
    std::vector<std::string> calls;

    // The callbacks capture this, so the struct has to outlive every view or page that was given
    // them.
    CatalogDownloads downloads() {
        CatalogDownloads result;
        // Hands out a copy, so a later change to the map reaches the view only when it asks again.
        result.entryForFile = [this](const std::string& file) -> std::optional<DownloadEntry> {
            const auto found = entries.find(file);
            if (found == entries.end()) return std::nullopt;
            return found->second;
        };
        // Reports no status whatever the entries hold, so what the view shows about a download has
        // to come from entryForFile.
        result.statusForFile = [](const std::string&) { return std::nullopt; };
        // Records the call but leaves the entry as it was. A view that hides its progress after a
        // cancel therefore does so by itself and not because the entry changed.
        result.cancel = [this](const std::string& file) {
            calls.push_back("cancel " + file);
            return DownloadStartResult{true, ""};
        };
        // Reports success without adding an entry, which leaves a gap between the start and the
        // first known progress. The target folder is ignored.
        result.start = [this](bool macOS, const std::string& alias, const fs::path&) {
            calls.push_back(std::string(macOS ? "macOS " : "linux ") + alias);
            return DownloadStartResult{true, ""};
        };
        return result;
    }
};

ImageCatalogEntry catalogEntry(const std::string& alias, const std::string& shortName,
                               const std::string& file, OperatingSystemDistro distro,
                               bool custom = false) {
    ImageCatalogEntry entry;
    entry.alias = alias;
    entry.name = shortName;
    entry.shortName = shortName;
    // The file name ties the parts together: it is the key in the scripted entries and the name of
    // the image in the images folder.
    entry.fileName = file;
    entry.downloadURL = "https://images.example.test/" + file;
    entry.distro = distro;
    entry.isCustom = custom;
    return entry;
}

class LinuxISOViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        MainQueue::install(&mainQueue);
        // The source is static and would leak into later tests, so TearDown takes it out again. It
        // ignores both arguments and gives the same three entries for any kind and folder.
        ImageCatalog::setSource([](ImageCatalogKind, const std::optional<fs::path>&) {
            return std::vector<ImageCatalogEntry>{
                catalogEntry("debian", "Debian 13", "debian.iso", OperatingSystemDistro::debian),
                catalogEntry("fedora", "Fedora 42", "fedora.iso", OperatingSystemDistro::fedora),
                catalogEntry("custom-0badc0de", "Small", "small.iso", OperatingSystemDistro::linux,
                             true),
            };
        });
        fs::create_directories(images());
    }

    void TearDown() override {
        // The view goes first, while the catalog source and the queue are still in place.
        view.reset();
        ImageCatalog::setSource({});
        MainQueue::install(nullptr);
    }

    fs::path images() const { return bundles / "images"; }
    fs::path image(const std::string& file) const { return images() / file; }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the view looks for it.
    void place(const std::string& file) const { std::ofstream(image(file)) << "iso"; }

    // Shows the block for the CD record `cd`, as a page does.
    LinuxISOView& open(Path initial = Path::initDefault(std::string("CD/DVD 1"), CDInterface::usb)) {
        cd = std::move(initial);
        view.reset();
        // The view does not own the record: it reads it through cd and writes it through editCD.
        // Each write is counted, so a test can notice even one that leaves the record equal. The
        // distribution goes to a separate field.
        LinuxISOBinding binding{.cd = [this] { return cd; },
                                .editCD = [this](const std::function<void(Path&)>& change) {
                                    change(cd);
                                    ++edits;
                                },
                                .setDistro = [this](OperatingSystemDistro d) { distro = d; }};
        view = std::make_unique<LinuxISOView>(std::move(binding), scripted.downloads(), services,
                                              bundles.path(), "web", "Select Boot ISO", true);
        // Showing matters beyond looks: a hidden view does not poll, and being shown is what makes
        // it pick up a running download.
        view->show();
        return *view;
    }

    // In Qt, setCurrentIndex does not emit activated, which is kept for choices by the user, so
    // the signal is emitted by hand. A failed assertion here leaves only this helper, and the test
    // goes on.
    void choose(LinuxISOView& v, const std::string& shortName) {
        const int index = v.catalog()->findText(QString::fromStdString(shortName));
        ASSERT_GE(index, 0) << shortName;
        v.catalog()->setCurrentIndex(index);
        emit v.catalog()->activated(index);
    }

    // One tick of the running poll timer.
    void tick(LinuxISOView& v) {
        ASSERT_NE(v.pollTimer(), nullptr);
        // Invoked by name because timeout is a private signal of QTimer. The direct connection
        // runs the slots before the call returns, so the result can be checked at once; afterwards
        // the timer may be gone.
        QMetaObject::invokeMethod(v.pollTimer(), "timeout", Qt::DirectConnection);
    }

    // Asks whether the widget would be visible once its window is, so the answer does not depend
    // on the window being on screen.
    static bool shows(QWidget* widget) { return widget->isVisibleTo(widget->window()); }

    ManualMainQueue mainQueue;
    TemporaryDirectory bundles;
    RecordingServices services;
    ScriptedDownloads scripted;
    Path cd;
    int edits = 0;
    std::optional<OperatingSystemDistro> distro;
    // Declared last, and so destroyed before the record, services and callbacks it uses.
    std::unique_ptr<LinuxISOView> view;
};

TEST_F(LinuxISOViewTest, TheMenuListsTheCatalogAndTheSelectionFollowsThePath) {
    auto& v = open();
    QStringList items;
    for (int i = 0; i < v.catalog()->count(); ++i) items << v.catalog()->itemText(i);
    // The custom entry comes after the others, below a heading that takes up a row of its own. Row
    // 0 is the placeholder that stands for no catalog image.
    EXPECT_EQ(items, QStringList({"– Select –", "Debian 13", "Fedora 42", "── Custom ──", "Small"}));
    EXPECT_EQ(v.catalog()->currentIndex(), 0);
    EXPECT_FALSE(shows(v.downloadButton()));
    EXPECT_FALSE(shows(v.progressSection()));

    place("fedora.iso");
    Path atImage = Path::initDefault(std::string("CD/DVD 1"), CDInterface::usb);
    atImage.path = image("fedora.iso").string();
    auto& matched = open(atImage);
    EXPECT_EQ(matched.catalog()->currentText(), "Fedora 42");
    EXPECT_EQ(cd.path, image("fedora.iso").string()) << "a present image stays in the record";
    EXPECT_FALSE(shows(matched.downloadButton()));

    Path elsewhere = atImage;
    // Same file name, but outside the images folder: the match goes by the whole path, and a
    // foreign path is left alone.
    elsewhere.path = (bundles / "fedora.iso").string();
    auto& other = open(elsewhere);
    EXPECT_EQ(other.catalog()->currentText(), "– Select –");
    EXPECT_EQ(cd.path, elsewhere.path);
}

TEST_F(LinuxISOViewTest, APresentImageIsTakenAtOnceAndAMissingOneIsDownloaded) {
    place("small.iso");
    auto& v = open();
    choose(v, "Small");
    EXPECT_EQ(cd.path, image("small.iso").string());
    // A catalog image is recorded by its path alone, unlike a file the user picks, which also gets
    // a bookmark.
    EXPECT_FALSE(cd.bookmark.has_value());
    EXPECT_EQ(distro, OperatingSystemDistro::linux);
    EXPECT_FALSE(shows(v.downloadButton()));

    // Emptied so that the next check can tell "not set" from the value left by the first choice.
    distro.reset();
    choose(v, "Debian 13");
    EXPECT_EQ(cd.path, "") << "the missing image leaves the record empty";
    EXPECT_FALSE(distro.has_value());
    EXPECT_TRUE(shows(v.downloadButton()));
    EXPECT_EQ(v.pollTimer(), nullptr);

    QTest::mouseClick(v.downloadButton(), Qt::LeftButton);
    EXPECT_EQ(scripted.calls, std::vector<std::string>{"linux debian"});
    ASSERT_NE(v.pollTimer(), nullptr);
    EXPECT_EQ(v.pollTimer()->interval(), 500);
    EXPECT_FALSE(shows(v.progressSection())) << "nothing is known before the first tick";

    tick(v);  // no entry yet: the timer keeps running
    ASSERT_NE(v.pollTimer(), nullptr);
    // The percentage comes from the progress field, as the bytes alone would give 41%. The bar
    // counts in thousandths, so 0.42 becomes 420. The 1'700'000'000 bytes left at 2'345'678 per
    // second take 724 whole seconds, which is 12m 4s.
    scripted.entries["debian.iso"] = download("debian.iso", DownloadStatus::downloading, 0.42,
                                              1'200'000'000, 2'900'000'000, 2'345'678);
    tick(v);
    EXPECT_TRUE(shows(v.progressSection()));
    EXPECT_EQ(v.progressBar()->value(), 420);
    EXPECT_EQ(v.progressLabel()->text(), "42%  1.2 GB / 2.9 GB");
    EXPECT_EQ(v.speedLabel()->text(), "2.3 MB/s");
    EXPECT_EQ(v.remainingTimeLabel()->text(), "ETA 12m 4s");
    // Both ways of choosing another image are locked while the download is shown.
    EXPECT_FALSE(v.picker()->isEnabled());
    EXPECT_FALSE(v.catalog()->isEnabledTo(&v));

    // The file is put in place before the entry turns to done, so the tick that sees the end also
    // finds the image. Only then do the path and the distribution reach the record.
    place("debian.iso");
    scripted.entries["debian.iso"].status = DownloadStatus::done;
    tick(v);
    EXPECT_EQ(v.pollTimer(), nullptr);
    EXPECT_FALSE(shows(v.progressSection()));
    EXPECT_EQ(cd.path, image("debian.iso").string());
    EXPECT_EQ(distro, OperatingSystemDistro::debian);
    EXPECT_TRUE(v.picker()->isEnabled());
    EXPECT_FALSE(shows(v.downloadButton()));
    EXPECT_TRUE(services.reports().empty());
}

TEST_F(LinuxISOViewTest, EveryEndOfAWatchedDownloadStopsThePoll) {
    struct Case {
        DownloadStatus status;
        std::string error;
        std::vector<std::string> reports;
    };
    // A failure is reported once with its message and the name "web" given to the view. A
    // cancelled download ends just as quietly as it is hidden, with no report.
    const std::vector<Case> cases{
        {DownloadStatus::error, "", {"report|Download failed: Unknown error|true|web"}},
        {DownloadStatus::error, "Checksum mismatch", {"report|Download failed: Checksum mismatch|true|web"}},
        {DownloadStatus::cancelled, "", {}},
    };
    for (const auto& c : cases) {
        // The fixture lives through all cases, so reports and entries of the previous one are
        // cleared first.
        services.calls.clear();
        scripted.entries.clear();
        auto& v = open();
        choose(v, "Fedora 42");
        v.downloadSelectedImage();
        // Added after the start, so it is the poll that discovers the running download.
        scripted.entries["fedora.iso"] =
            download("fedora.iso", DownloadStatus::downloading, 0.1, 10, 100, 5);
        tick(v);
        ASSERT_TRUE(shows(v.progressSection()));
        scripted.entries["fedora.iso"] = download("fedora.iso", c.status, 0.1, 10, 100, 0, c.error);
        tick(v);
        EXPECT_EQ(v.pollTimer(), nullptr);
        EXPECT_FALSE(v.downloadEntry().has_value());
        EXPECT_FALSE(shows(v.progressSection()));
        EXPECT_EQ(cd.path, "");
        EXPECT_EQ(services.reports(), c.reports);
    }
}

TEST_F(LinuxISOViewTest, ARunningDownloadIsWatchedAgainAndCancelHidesItAtOnce) {
    // The entry exists before the view does, so no start call by this view is involved. The speed
    // of 0 is why the speed and time labels stay hidden below.
    scripted.entries["fedora.iso"] =
        download("fedora.iso", DownloadStatus::downloading, 0.25, 6'200'000, 24'000'000, 0);
    auto& v = open();
    choose(v, "Fedora 42");
    EXPECT_TRUE(shows(v.progressSection())) << "a download started elsewhere shows at once";
    EXPECT_EQ(v.progressLabel()->text(), "25%  6.2 MB / 24.0 MB");
    EXPECT_FALSE(shows(v.speedLabel())) << "no speed yet";
    EXPECT_FALSE(shows(v.remainingTimeLabel()));
    ASSERT_NE(v.pollTimer(), nullptr);

    QTest::mouseClick(v.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(scripted.calls, std::vector<std::string>{"cancel fedora.iso"});
    EXPECT_EQ(v.pollTimer(), nullptr);
    EXPECT_FALSE(shows(v.progressSection()));

    // A path at the image of a running download selects it and watches it when shown.
    Path atImage = Path::initDefault(std::string("CD/DVD 1"), CDInterface::usb);
    atImage.path = image("fedora.iso").string();
    // The scripted cancel left the entry at downloading, so the new view finds it running. The
    // image file is not there, yet the path stays: merely following a record must not empty it as
    // choosing a missing image does.
    auto& again = open(atImage);
    EXPECT_EQ(again.catalog()->currentText(), "Fedora 42");
    EXPECT_EQ(cd, atImage) << "following the record leaves it as it is";
    EXPECT_TRUE(shows(again.progressSection()));
    EXPECT_FALSE(again.picker()->isEnabled());

    // Hiding stops watching; the download goes on, and showing again watches it again
    // without touching the record.
    again.hide();
    EXPECT_EQ(again.pollTimer(), nullptr);
    // The one call is the earlier cancel, so hiding sent none.
    EXPECT_EQ(scripted.calls.size(), 1U);
    const Path before = cd;
    // The counter also catches a write that puts back the same value, which comparing the record
    // would miss.
    const int editsBefore = edits;
    again.show();
    EXPECT_NE(again.pollTimer(), nullptr);
    EXPECT_TRUE(shows(again.progressSection()));
    EXPECT_EQ(edits, editsBefore);
    EXPECT_EQ(cd, before);
}

TEST_F(LinuxISOViewTest, NoEntryLetsACatalogImageGoButKeepsAnOwnFile) {
    scripted.entries["fedora.iso"] = download("fedora.iso", DownloadStatus::downloading, 0.5);
    place("debian.iso");
    auto& v = open();
    choose(v, "Fedora 42");
    ASSERT_TRUE(shows(v.progressSection()));
    // The menu is locked during a download, but the helper sets the row and emits the signal
    // directly, so the choice still goes through.
    choose(v, "– Select –");
    EXPECT_FALSE(shows(v.progressSection()));
    EXPECT_EQ(v.pollTimer(), nullptr);
    EXPECT_TRUE(scripted.calls.empty()) << "the download keeps running";

    choose(v, "Debian 13");
    ASSERT_EQ(cd.path, image("debian.iso").string());
    choose(v, "– Select –");
    EXPECT_EQ(cd.path, "") << "a catalog image is let go";

    const auto own = bundles / "own.iso";
    { std::ofstream(own) << "own"; }
    v.picker()->dropURLs({QUrl::fromLocalFile(QString::fromStdString(own.string()))});
    mainQueue.runPending();
    EXPECT_EQ(cd.path, own.string());
    EXPECT_EQ(cd.bookmark, SecurityBookmarks::makeBookmark(own));
    EXPECT_EQ(v.picker()->path(), QString::fromStdString(own.string()));
    EXPECT_EQ(v.catalog()->currentText(), "– Select –");
    // The placeholder is already current, so the index does not change and the emitted signal
    // alone runs the handler.
    choose(v, "– Select –");
    EXPECT_EQ(cd.path, own.string()) << "an own file stays";

    // A file chosen at a catalog image's place selects that entry.
    v.fileChosen(image("debian.iso"), false);
    EXPECT_EQ(v.catalog()->currentText(), "Debian 13");
    EXPECT_EQ(cd.path, image("debian.iso").string());

    v.fileChosen(std::nullopt, false);
    EXPECT_EQ(cd.path, "");
    EXPECT_FALSE(cd.bookmark.has_value());
    EXPECT_EQ(v.catalog()->currentText(), "– Select –");
    EXPECT_EQ(v.picker()->path(), "");
}

TEST_F(LinuxISOViewTest, TheCDPageOffersTheImagesOnlyWithABundlesFolderAndSetsTheBus) {
    auto config = VirtualMachineConfig::initDefault();
    // The pages below edit index 1, so the first record shows whether a write went to the wrong
    // CD. The second has no bus, to test the empty selection.
    config.cds = {Path::initDefault(std::string("CD/DVD 1"), CDInterface::usb),
                  Path::initDefault(std::string("CD/DVD 2"), std::nullopt)};
    ConfigEditorModel model(ConfigEditorInputs{"web", ConfigType::virtualMachine, std::nullopt});
    model.load(config);
    const auto selectButtons = [](QWidget& page) {
        int found = 0;
        for (auto* button : page.findChildren<QPushButton*>()) found += button->text() == "Select ISO";
        return found;
    };

    // Without a bundles folder there is no place for catalog images, so the page has neither the
    // image view nor its button.
    CDPage bare(model, 1, scripted.downloads(), services, std::nullopt);
    EXPECT_EQ(bare.imagePicker(), nullptr);
    EXPECT_EQ(selectButtons(bare), 0);
    EXPECT_EQ(bare.interfacePicker()->currentIndex(), -1) << "an absent bus selects nothing";
    EXPECT_EQ(bare.interfacePicker()->itemText(0), "VirtIo");
    EXPECT_EQ(bare.interfacePicker()->itemText(1), "USB");
    // Only the signal is sent, with row 0 for VirtIo; the handler has to write the bus from the
    // row it is given.
    emit bare.interfacePicker()->activated(0);
    EXPECT_EQ(model.config().cds[1].interface, CDInterface::virtio);
    EXPECT_EQ(model.config().cds[0].interface, CDInterface::usb);

    place("debian.iso");
    CDPage page(model, 1, scripted.downloads(), services, bundles.path());
    // The page was declared after the model and is destroyed before it, which also ends this
    // connection.
    QObject::connect(&model, &ConfigEditorModel::changed, &page, [&page] { page.refresh(); });
    page.show();
    ASSERT_NE(page.imagePicker(), nullptr);
    EXPECT_EQ(selectButtons(page), 1);
    EXPECT_EQ(page.interfacePicker()->currentText(), "VirtIo");
    choose(*page.imagePicker(), "Debian 13");
    EXPECT_EQ(model.config().cds[1].path, image("debian.iso").string());
    EXPECT_EQ(model.config().cds[0].path, "");
    // config is the copy loaded at the start and is not edited since, so it still holds the
    // distribution from before the choice.
    EXPECT_EQ(model.config().general.distro, config.general.distro) << "the page binds no distribution";
    EXPECT_EQ(page.imagePicker()->picker()->path(), QString::fromStdString(image("debian.iso").string()));
}

}  // namespace
}  // namespace brennix::test

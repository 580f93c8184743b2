/*
 * Takes the file picker through drops, the file panel, revealing and clearing. Choices come back
 * through the picker's callback and are kept as lines in choices, while requests to the outside go
 * to RecordingServices, so a test compares two plain lists. Drops are delivered by way of the main
 * queue, so a test has to run it before it looks for a choice.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/MiddleElidedLabel.h"

namespace brennix::test {
namespace {

class FilePickerTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        UserDefaultManager::shared().set("logs", true);
        // The items must really exist, because the picker tells folders from files when they are
        // dropped.
        std::filesystem::create_directories(folder.path() / "images");
        writeText(folder.path() / "disk.img", "x");
        writeText(folder.path() / "other.img", "y");
    }

    // A picker whose choices are recorded as "path drop" lines ("- false" for clearing).
    std::unique_ptr<FilePickerView> makePicker(bool isDirectory, const QString& path = {}) {
        // The callback holds this fixture and the picker uses its services, so a picker must not
        // outlive the test; the tests keep theirs in local variables.
        return std::make_unique<FilePickerView>(
            isDirectory, path, "Select", "Drop here",
            [this](const auto& chosen, bool fromDrop) {
                choices.push_back((chosen ? chosen->string() : "-") +
                                  (fromDrop ? " true" : " false"));
            },
            true, services);
    }

    QUrl url(const std::string& name) const {
        return QUrl::fromLocalFile(QString::fromStdString((folder.path() / name).string()));
    }

    TemporaryDirectory folder;
    RecordingServices services;
    std::vector<std::string> choices;
};

TEST_F(FilePickerTest, DropsPassTheFirstItemOnTheMainQueue) {
    auto files = makePicker(false);
    files->dropURLs({url("disk.img"), url("other.img")});
    // The drop itself reports nothing; the choice arrives when the queue runs.
    EXPECT_TRUE(choices.empty());
    mainQueue.runPending();
    // File mode takes a folder dropped too.
    files->dropURLs({url("images")});
    mainQueue.runPending();
    // The exact list also proves that other.img, the second item of the first drop, was ignored.
    EXPECT_EQ(choices, (std::vector<std::string>{(folder.path() / "disk.img").string() + " true",
                                                 (folder.path() / "images").string() + " true"}));
}

TEST_F(FilePickerTest, AFolderPickerRefusesAFileAndRemoteItemsAreOnlyLogged) {
    auto folders = makePicker(true);
    folders->dropURLs({url("disk.img")});
    folders->dropURLs({QUrl("https://example.com/disk.img")});
    // Three refusals in a row: a local file, a remote address and an empty drop. The single report
    // below belongs to the first, so the other two must not disturb the user; the remote one
    // leaves its trace in the log.
    folders->dropURLs({});
    mainQueue.runPending();
    EXPECT_TRUE(choices.empty());
    EXPECT_EQ(services.calls, std::vector<std::string>{"report|You can not select a File|true|"});
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"You can not select a File"});
    EXPECT_TRUE(logged("Brennix", "Failed to load dropped file."));

    // The picker still takes a valid folder after the refusals.
    folders->dropURLs({url("images")});
    mainQueue.runPending();
    EXPECT_EQ(choices, std::vector<std::string>{(folder.path() / "images").string() + " true"});
}

TEST_F(FilePickerTest, ThePanelTheRevealAndTheClearButton) {
    auto empty = makePicker(false);
    // isHidden() reads the widget's own state and works without showing a window, whereas
    // isVisible() would be false for both pickers here.
    EXPECT_TRUE(empty->revealButton()->isHidden());
    EXPECT_TRUE(empty->pathLabel()->parentWidget()->isHidden());

    const QString path = QString::fromStdString((folder.path() / "disk.img").string());
    auto picker = makePicker(false, path);
    EXPECT_FALSE(picker->revealButton()->isHidden());
    // The tooltip keeps the full path, which the label shortens once space is tight.
    EXPECT_EQ(picker->pathLabel()->toolTip(), path);
    // A long path keeps its start and end, the middle elided.
    picker->resize(260, 240);
    picker->show();
    // The label gets its final width from layout events, so these must run before its text is
    // read.
    QCoreApplication::processEvents();
    const QString shown = picker->pathLabel()->text();
    EXPECT_TRUE(shown.startsWith("Selected")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("disk.img")) << shown.toStdString();
    picker->revealButton()->click();
    // The answer is queued before choose() asks for it; each of the two calls uses up one.
    services.panelAnswers.push_back(folder.path() / "other.img");
    picker->choose();
    services.panelAnswers.push_back(std::nullopt);  // cancelled: nothing
    picker->choose();
    ASSERT_NE(picker->clearButton(), nullptr);
    static_cast<QAbstractButton*>(picker->clearButton())->click();
    // Runs anything still queued, so that a late or doubled choice would show in the lists below.
    mainQueue.runPending();
    // The cancelled panel appears as a second chooseFile call but adds no choice. Reveal names the
    // path that the picker was built with, as it was clicked before the panel chose another.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"reveal|" + path.toStdString(),
                                                        "chooseFile|||", "chooseFile|||"}));
    // Panel and clear button both report false, since neither is a drop.
    EXPECT_EQ(choices, (std::vector<std::string>{(folder.path() / "other.img").string() + " false",
                                                 "- false"}));
}

}  // namespace
}  // namespace brennix::test

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <filesystem>

#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/configeditor/view/SharedFolderPage.h"

namespace brennix::test {
namespace {

class SharedFolderPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override { MainQueue::install(&mainQueue); }
    void TearDown() override {
        page.reset();
        MainQueue::install(nullptr);
    }

    SharedFolderPage& open(const SharedFolder& shared) {
        auto config = VirtualMachineConfig::initDefault();
        // The page edits the second folder; the first must stay as it is.
        SharedFolder other;
        other.name = std::string("Shared Folder 1");
        other.path = std::string("/srv/other");
        config.sharedFolders = {other, shared};
        page.reset();
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        page = std::make_unique<SharedFolderPage>(*model, 1, services);
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        return *page;
    }

    const SharedFolder& folder() const { return model->config().sharedFolders.at(1); }

    ManualMainQueue mainQueue;
    TemporaryDirectory dir;
    RecordingServices services;
    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<SharedFolderPage> page;
};

TEST_F(SharedFolderPageTest, ChoosingAFolderSetsPathBookmarkAndShareName) {
    const auto projects = dir / "projects";
    std::filesystem::create_directories(projects);
    SharedFolder shared;
    shared.name = std::string("Shared Folder 2");
    shared.sharedFolderName = std::string("typed before");
    auto& p = open(shared);

    services.panelAnswers.push_back(projects);
    p.picker()->choose();
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(folder().path, projects.string());
    EXPECT_EQ(folder().bookmark, SecurityBookmarks::makeBookmark(projects));
    EXPECT_EQ(folder().sharedFolderName, "projects") << "the folder's name replaces a typed one";
    EXPECT_EQ(p.nameField()->text(), "projects");
    EXPECT_EQ(p.picker()->path(), QString::fromStdString(projects.string()));
    EXPECT_EQ(model->config().sharedFolders.at(0).path, "/srv/other");

    // A trailing separator still names the share after the folder.
    p.folderChosen(projects.string() + "/");
    EXPECT_EQ(folder().path, projects.string());
    EXPECT_EQ(folder().sharedFolderName, "projects");
}

TEST_F(SharedFolderPageTest, ClearingEmptiesTheFolderButKeepsReadOnly) {
    SharedFolder shared;
    shared.name = std::string("Shared Folder 2");
    shared.path = std::string("/home/ada/music");
    shared.bookmark = SecurityBookmarks::makeBookmark("/home/ada/music");
    shared.sharedFolderName = std::string("music");
    shared.readOnly = true;
    auto& p = open(shared);
    EXPECT_TRUE(p.readOnlySwitch()->isChecked());

    p.folderChosen(std::nullopt);
    EXPECT_TRUE(folder().path.empty());
    EXPECT_FALSE(folder().bookmark.has_value());
    EXPECT_TRUE(folder().sharedFolderName.empty());
    EXPECT_TRUE(folder().readOnly);
    EXPECT_EQ(folder().name, "Shared Folder 2");
    EXPECT_TRUE(p.picker()->path().isEmpty());
}

TEST_F(SharedFolderPageTest, NameAndReadOnlyWriteTheRecord) {
    SharedFolder shared;
    shared.name = std::string("Shared Folder 2");
    auto& p = open(shared);
    QTest::keyClicks(p.nameField(), "docs");
    EXPECT_EQ(folder().sharedFolderName, "docs");
    p.readOnlySwitch()->click();
    EXPECT_TRUE(folder().readOnly);
    p.readOnlySwitch()->click();
    EXPECT_FALSE(folder().readOnly);
}

}  // namespace
}  // namespace brennix::test

/*
 * Checks the page that edits the kernel, RAM disk and root file system images and the boot
 * arguments of a Linux guest. A chosen or dropped file passes through the main queue, so a test
 * picks the file, runs the pending work and then reads the model; the model's change signal
 * refreshes the page, and the picker shows the new path. Neighbouring records are checked along
 * the way, so a mix-up between the pickers would show.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/configeditor/view/LinuxBootImagePage.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using Image = LinuxBootImagePage::Image;

class LinuxBootImagePageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override {
        MainQueue::install(&mainQueue);
        auto config = VirtualMachineConfig::initDefault();
        config.linuxBootImage.kernel.path = std::string("/boot/vmlinuz");
        config.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark("/boot/vmlinuz");
        config.linuxBootImage.ramdisk.path = std::string("/boot/initrd.img");
        config.linuxBootImage.ramdisk.bookmark = SecurityBookmarks::makeBookmark("/boot/initrd.img");
        config.linuxBootImage.bootArguments = std::string("console=ttyS0");
        model.load(config);
        page = std::make_unique<LinuxBootImagePage>(model, services);
        QObject::connect(&model, &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
    }
    void TearDown() override {
        // The page goes while the queue is still installed. The queue is installed globally, so it
        // has to be taken out before mainQueue is destroyed with the fixture.
        page.reset();
        MainQueue::install(nullptr);
    }

    const LinuxBootImage& images() const { return model.config().linuxBootImage; }

    ManualMainQueue mainQueue;
    TemporaryDirectory dir;
    RecordingServices services;
    ConfigEditorModel model{ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt}};
    // Declared last, and so destroyed first: the page is built on model and services.
    std::unique_ptr<LinuxBootImagePage> page;
};

TEST_F(LinuxBootImagePageTest, EachPickerWritesOnlyItsOwnRecord) {
    EXPECT_EQ(page->picker(Image::kernel)->path(), "/boot/vmlinuz");
    EXPECT_EQ(page->picker(Image::ramdisk)->path(), "/boot/initrd.img");
    EXPECT_EQ(page->picker(Image::rootfs)->path(), "");
    EXPECT_EQ(page->bootArgumentsField()->text(), "console=ttyS0");
    QStringList buttons;
    for (auto* button : page->findChildren<QPushButton*>()) buttons << button->text();
    for (const char* text : {"Kernel Image", "Ram Disk Image", "Root FS Image"}) {
        EXPECT_TRUE(buttons.contains(text)) << text;
    }

    // A file from the open panel replaces both the path and the bookmark.
    const auto rootfs = dir / "rootfs.img";
    // The answer has to be waiting before choose() asks for a file.
    services.panelAnswers.push_back(rootfs);
    page->picker(Image::rootfs)->choose();
    mainQueue.runPending();
    EXPECT_EQ(images().rootfs.path, rootfs.string());
    // The expected bookmark is made anew from the path, so the comparison needs makeBookmark to
    // give equal results for equal paths.
    EXPECT_EQ(images().rootfs.bookmark, SecurityBookmarks::makeBookmark(rootfs));

    // A dropped kernel replaces the old one.
    const auto kernel = dir / "bzImage";
    page->picker(Image::kernel)->dropURLs({QUrl::fromLocalFile(QString::fromStdString(kernel.string()))});
    mainQueue.runPending();
    EXPECT_EQ(images().kernel.path, kernel.string());
    EXPECT_EQ(images().kernel.bookmark, SecurityBookmarks::makeBookmark(kernel));
    EXPECT_EQ(page->picker(Image::kernel)->path(), QString::fromStdString(kernel.string()));

    // Clearing one picker empties only its record.
    page->fileChosen(Image::ramdisk, std::nullopt);
    // Cleared means an empty string for the path but no value at all for the bookmark.
    EXPECT_EQ(images().ramdisk.path, "");
    EXPECT_FALSE(images().ramdisk.bookmark.has_value());
    EXPECT_EQ(images().kernel.path, kernel.string());
    EXPECT_EQ(images().rootfs.path, rootfs.string());
    EXPECT_EQ(images().bootArguments, "console=ttyS0");
    EXPECT_EQ(page->picker(Image::ramdisk)->path(), "");
    EXPECT_EQ(images().ramdisk.name, "RamDisk") << "only path and bookmark are written";

    // The keys go in at the cursor, behind the loaded text. A refresh between two keys must not
    // move it, or the letters would land out of order.
    QTest::keyClicks(page->bootArgumentsField(), " quiet");
    EXPECT_EQ(images().bootArguments, "console=ttyS0 quiet");
    EXPECT_EQ(images().kernel.path, kernel.string());
}

}  // namespace
}  // namespace brennix::test

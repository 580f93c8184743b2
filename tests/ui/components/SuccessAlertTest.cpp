#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>

#include "common/HostWords.h"
#include "core/Alerts.h"
#include "runtime/RuntimeMessages.h"
#include "support/CoreTestEnvironment.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/QtPresenters.h"

namespace brennix::test {
namespace {

// The alert after a file was written for the person, answered as a person does.
class SuccessAlertTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void TearDown() override {
        deleteUiTopLevelWindows();
        CoreTestEnvironment::TearDown();
    }

    // Shows the alert; `answer` runs on it once it is up and must close it.
    void showAnswering(bool allowOpen, const std::function<void(QMessageBox&)>& answer) {
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                ADD_FAILURE() << "no alert is up";
                return;
            }
            for (auto* button : box->buttons()) buttons.push_back(button->text());
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            answer(*box);
        });
        QtAlertPresenter().showFileSuccessAlert(path, "Screenshot saved successfully!", allowOpen);
    }

    static QAbstractButton* buttonNamed(QMessageBox& box, const QString& text) {
        for (auto* button : box.buttons()) {
            if (button->text() == text) return button;
        }
        return nullptr;
    }

    const std::string path = "/home/user/Pictures/Alpha.png";
    QStringList buttons;
    QString defaultButton;
};

TEST_F(SuccessAlertTest, OffersOpenAndShowInFolderAndReturnLaunchesNothing) {
    struct Case {
        const char* name;
        bool allowOpen;
        // A button's text to click, or empty for a key.
        QString click;
        Qt::Key key;
        std::vector<std::filesystem::path> opened;
        std::vector<std::filesystem::path> revealed;
    };
    const QString folder = common::kShowInFolder;
    const std::vector<Case> cases = {
        {"Return with Open offered", true, {}, Qt::Key_Return, {}, {}},
        {"Return without Open", false, {}, Qt::Key_Return, {}, {}},
        {"Escape", true, {}, Qt::Key_Escape, {}, {}},
        {"Open", true, "Open", Qt::Key_unknown, {path}, {}},
        {"Show in Folder", true, folder, Qt::Key_unknown, {}, {path}},
        {"Show in Folder without Open", false, folder, Qt::Key_unknown, {}, {path}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingDesktopServices recorded;
        DesktopServices::install(&recorded);
        buttons.clear();
        showAnswering(testCase.allowOpen, [&](QMessageBox& box) {
            if (testCase.click.isEmpty()) {
                QTest::keyClick(&box, testCase.key);
            } else if (auto* button = buttonNamed(box, testCase.click)) {
                QTest::mouseClick(button, Qt::LeftButton);
            } else {
                ADD_FAILURE() << "no button " << testCase.click.toStdString();
                box.reject();
            }
        });
        DesktopServices::install(&desktop);
        EXPECT_EQ(recorded.opened(), testCase.opened);
        EXPECT_EQ(recorded.revealed(), testCase.revealed);
        // The Open button only where it is offered; the default button launches nothing.
        QStringList expected{folder, "OK"};
        if (testCase.allowOpen) expected.prepend("Open");
        buttons.sort();
        expected.sort();
        EXPECT_EQ(buttons, expected);
        EXPECT_EQ(defaultButton, "OK");
    }
}

// What an alert shows a person: the width of its text column and of the whole box.
struct AlertLook {
    int textWidth = 0;
    int boxWidth = 0;
    int lines = 0;
};

TEST_F(SuccessAlertTest, AnAlertIsWideEnoughForThePathItNames) {
    const std::string path =
        "/home/user/.local/share/Brennix/Virtual Machines/ubuntu-desktop-24.04.zelk/"
        "Disks/disk-3F2A9C1E-5B7D-4E21.img";
    struct Case {
        const char* name;
        std::string message;
        // The longest piece, which stays on one line.
        QString unbroken;
        int maxLines;
    };
    const Case cases[] = {
        {"a path", "Could not write " + path + ": No space left on device.",
         QString::fromStdString(path), 3},
        {"a short message", "The machine is busy.", "The machine is busy.", 1},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertLook look;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                ADD_FAILURE() << "no alert is up";
                return;
            }
            const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            if (label != nullptr) {
                const QFontMetrics metrics(label->font());
                look.textWidth = label->width();
                // The lines the one-line message takes at the width it is shown in.
                const int oneLine = label->heightForWidth(100000);
                look.lines =
                    1 + (label->heightForWidth(label->width()) - oneLine) / metrics.lineSpacing();
                look.boxWidth = box->width();
                EXPECT_GE(look.textWidth, metrics.horizontalAdvance(c.unbroken));
            } else {
                ADD_FAILURE() << "no message label";
            }
            QTest::keyClick(box, Qt::Key_Return);
        });
        QtAlertPresenter().showAlert("Export Failed", c.message, true);
        EXPECT_GE(look.lines, 1);
        EXPECT_LE(look.lines, c.maxLines);
        EXPECT_LE(look.boxWidth, screen.width() * 2 / 3);
    }
}

// The alert a person reads after a failure reported the usual way: its title once, in the
// window's title, the message as its text, and an emulator's own words only as detail.
TEST_F(SuccessAlertTest, AnAlertSaysItsMessageOnceAndKeepsTheEmulatorsWordsAsDetail) {
    const std::string nvram = "/home/user/VMs/debian.zelk/NVRAM";
    const std::string emulator =
        R"(-blockdev {"driver":"file","filename":")" + nvram +
        R"(","node-name":"efi-vars-file"}: Could not open ')" + nvram +
        "': No such file or directory";
    struct Case {
        const char* name;
        std::function<void()> report;
        QString title;
        QString text;
        QString detail;
    };
    const Case cases[] = {
        {"a failure", [] { reportMessage("The disk is full.", true); }, "Error",
         "The disk is full.", ""},
        {"an information", [] { reportMessage("Nothing to clean.", false); }, "Information",
         "Nothing to clean.", ""},
        {"a start failure",
         [&] {
             reportMachineError("Failed to start VM: " + describeStartFailure(emulator), false,
                                "debian");
         },
         "Error",
         QString::fromStdString(
             "Failed to start VM: The machine's firmware variables file is missing: " + nvram),
         QString::fromStdString(emulator)},
    };
    QtAlertPresenter presenter;
    AlertPresenter::install(&presenter);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString title;
        QString text;
        QString detail;
        bool shown = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            shown = true;
            title = box->windowTitle();
            text = box->text();
            detail = box->informativeText();
            QTest::keyClick(box, Qt::Key_Return);
        });
        c.report();
        mainQueue.runPending();
        EXPECT_TRUE(shown) << "no alert came up";
        EXPECT_EQ(title.toStdString(), c.title.toStdString());
        EXPECT_EQ(text.toStdString(), c.text.toStdString());
        EXPECT_EQ(detail.toStdString(), c.detail.toStdString());
    }
    AlertPresenter::install(&alerts);
}

}  // namespace
}  // namespace brennix::test

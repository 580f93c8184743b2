/*
 * Shows real message boxes through QtAlertPresenter, answers them as a person would, and checks
 * their words, width, line breaks and the desktop action each answer causes. An alert blocks its
 * caller until it is closed, so each test first queues a zero-delay timer. Its lambda runs inside
 * the alert's event loop, finds the box as the active modal widget, copies what is needed and
 * closes it. Only then does the blocked call return and the assertions run on the copies. Global
 * services that a test replaces are put back before it ends.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <vector>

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
        // Leftover widgets are deleted first, while everything the base environment set up is
        // still in place.
        deleteUiTopLevelWindows();
        CoreTestEnvironment::TearDown();
    }

    // Shows the alert; `answer` runs on it once it is up and must close it.
    void showAnswering(bool allowOpen, const std::function<void(QMessageBox&)>& answer) {
        // Has to be queued before the alert is shown, because the call below does not return while
        // the box is open. That is also why capturing the locals by reference works: they stay
        // alive until the box is closed.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                ADD_FAILURE() << "no alert is up";
                return;
            }
            // The texts are copied before the answer closes the box. They are appended to the
            // list, so a test that shows several alerts has to clear it in between.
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
        // Null means that no button has exactly this text; callers have to check for it.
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
        // Used only when click is empty. The cases that click a button fill in Key_unknown, which
        // is never pressed.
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
        // A new recorder for each case, so the lists compared below hold only what this one answer
        // caused.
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
                // The box still has to be closed after a failure, otherwise the modal call would
                // never return and the test would hang.
                box.reject();
            }
        });
        // The recorder is destroyed at the end of this pass, so the fixture's own service has to
        // be installed again before that.
        DesktopServices::install(&desktop);
        EXPECT_EQ(recorded.opened(), testCase.opened);
        EXPECT_EQ(recorded.revealed(), testCase.revealed);
        // The Open button only where it is offered; the default button launches nothing.
        QStringList expected{folder, "OK"};
        if (testCase.allowOpen) expected.prepend("Open");
        // The order of a message box's buttons depends on the platform's style, so both lists are
        // sorted and only their contents are compared.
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
    // Stays 0 when the box or its label was not found, which the check for at least one line then
    // catches.
    int lines = 0;
};

TEST_F(SuccessAlertTest, AnAlertIsWideEnoughForThePathItNames) {
    // Hides the fixture's shorter path of the same name. This one is long on purpose, to test how
    // wide the box becomes.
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
            // This is the object name Qt itself gives the label that holds a message box's text.
            const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            if (label != nullptr) {
                const QFontMetrics metrics(label->font());
                look.textWidth = label->width();
                // The lines the one-line message takes at the width it is shown in.
                const int oneLine = label->heightForWidth(100000);
                // Counts lines by height: one line, plus the extra height divided by the line
                // spacing. With a spacing of 20, a height of 64 against 24 for a single line gives
                // 1 + 40 / 20 = 3. Fixed margins are part of both heights and cancel out.
                look.lines =
                    1 + (label->heightForWidth(label->width()) - oneLine) / metrics.lineSpacing();
                look.boxWidth = box->width();
                // The longest piece has to fit the text column in one go; a narrower label would
                // be forced to break inside the path.
                EXPECT_GE(look.textWidth, metrics.horizontalAdvance(c.unbroken));
            } else {
                ADD_FAILURE() << "no message label";
            }
            // Return presses the default button, which closes the box and lets showAlert() below
            // return.
            QTest::keyClick(box, Qt::Key_Return);
        });
        QtAlertPresenter().showAlert("Export Failed", c.message, true);
        EXPECT_GE(look.lines, 1);
        EXPECT_LE(look.lines, c.maxLines);
        // The box may grow for a long path, but only to two thirds of the available width, for
        // example 1280 pixels out of 1920.
        EXPECT_LE(look.boxWidth, screen.width() * 2 / 3);
    }
}

// The lines a word-wrapped label shows its text in: each paragraph laid out at its width.
std::vector<QString> shownLines(const QLabel& label) {
    std::vector<QString> lines;
    for (const QString& paragraph : label.text().split('\n')) {
        // QLabel does not tell where it breaks its lines, so the text is laid out again with the
        // label's font, wrap mode and usable width.
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        // createLine() returns an invalid line once the text is used up. Each line needs its width
        // before the next one is created, because the width decides where the next line starts.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label.contentsRect().width() - 2 * label.margin());
        }
        layout.endLayout();
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The positions count from the start of the paragraph, not of the whole label text, so
            // the piece is cut from the paragraph.
            lines.push_back(paragraph.mid(line.textStart(), line.textLength()));
        }
    }
    return lines;
}

TEST_F(SuccessAlertTest, APathThatFitsALineIsNotSplitAfterASlash) {
    const QString nvram = "/home/user/VMs/debian-server.zelk/NVRAM";
    // The space in "Virtual Machines" is a second place where wrapping could split the path,
    // besides the slashes.
    const QString disk = "/home/user/Virtual Machines/ubuntu.zelk/Disks/disk-3F2A.img";
    struct Case {
        const char* name;
        QString message;
        QString path;
    };
    const Case cases[] = {
        {"after prose", "Failed to start VM: The machine's firmware variables file is missing: " +
                            nvram + ". Choose another firmware in the machine's settings.",
         nvram},
        {"quoted, with a space",
         "The disk could not be opened while the machine was starting: \"" + disk +
             "\": Permission denied.",
         disk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QString> lines;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                ADD_FAILURE() << "no alert is up";
                return;
            }
            if (const auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
                // Measured while the box is still open, since the label is gone once the alert
                // returns.
                lines = shownLines(*label);
            } else {
                ADD_FAILURE() << "no message label";
            }
            QTest::keyClick(box, Qt::Key_Return);
        });
        QtAlertPresenter().showAlert("Error", c.message.toStdString(), true);
        // A message that fits on one line would pass the checks below without proving anything, so
        // it has to wrap first.
        ASSERT_GE(lines.size(), 2u) << "the message wraps";
        // Joins the lines with "|" between them, so a failure message shows where the text was
        // broken.
        QString shown;
        for (const auto& line : lines) shown += line.trimmed() + "|";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const QString& line) { return line.contains(c.path); }))
            << shown.toStdString();
        for (const auto& line : lines) {
            // The trailing space belongs to a laid out line, so it is trimmed before the last
            // character is looked at.
            EXPECT_FALSE(line.trimmed().endsWith('/')) << shown.toStdString();
        }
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
             // The emulator's raw output goes in through describeStartFailure(). The readable
             // sentence has to come out as the text and the complete raw output as the detail.
             reportMachineError("Failed to start VM: " + describeStartFailure(emulator), false,
                                "debian");
         },
         "Error",
         QString::fromStdString(
             "Failed to start VM: The machine's firmware variables file is missing: " + nvram),
         QString::fromStdString(emulator)},
    };
    QtAlertPresenter presenter;
    // The report functions go through the installed presenter, so the real one has to take the
    // place of the fixture's for a message box to appear.
    AlertPresenter::install(&presenter);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString title;
        QString text;
        QString detail;
        bool shown = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Returns quietly when there is no box; the shown flag stays false and is checked
            // after the report.
            if (box == nullptr) return;
            shown = true;
            title = box->windowTitle();
            // A path may be moved to a line of its own; the words are the message's.
            text = box->text().replace('\n', ' ');
            detail = box->informativeText();
            QTest::keyClick(box, Qt::Key_Return);
        });
        c.report();
        // Runs whatever the report has left on the main queue. An alert raised from there blocks
        // this call until the timer's lambda has closed it.
        mainQueue.runPending();
        EXPECT_TRUE(shown) << "no alert came up";
        EXPECT_EQ(title.toStdString(), c.title.toStdString());
        EXPECT_EQ(text.toStdString(), c.text.toStdString());
        EXPECT_EQ(detail.toStdString(), c.detail.toStdString());
    }
    // The presenter is a local object, so the fixture's has to be installed again before it goes
    // out of scope.
    AlertPresenter::install(&alerts);
}

}  // namespace
}  // namespace brennix::test

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "common/HostWords.h"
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

}  // namespace
}  // namespace brennix::test

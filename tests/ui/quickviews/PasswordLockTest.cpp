/*
 * Checks the password prompt of a locked machine, from comparing digests to the sheet around it. A
 * typed password is hashed and compared with the digest in the machine's configuration, which is
 * read again on each attempt. The view reports the outcome through a callback and leaves the lock
 * itself alone; lifting it is a separate call to markMachineUnlocked. Tests store a password
 * through the library, act on the fields and buttons, and then look at the recorded outcomes and
 * the error text.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <vector>

#include "common/CredentialCipher.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/TestFiles.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/quickviews/model/PasswordCheck.h"
#include "ui/quickviews/view/PasswordLockView.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// Gives the same form the configuration stores. The result is dereferenced without a check, so
// hashing has to succeed.
std::string digestOf(const std::string& password) { return *common::sha256Base64(password); }

TEST(PasswordCheckTest, OnlyTheExactPasswordMatchesItsStoredDigest) {
    const std::string stored = digestOf("Open Sesame");
    // SHA-256 gives 32 bytes, and Base64 turns each started group of three into four characters:
    // 11 groups make 44.
    ASSERT_EQ(stored.size(), 44u);
    struct Case {
        std::string typed;
        std::optional<std::string> stored;
        bool matches;
    };
    // A near miss has to fail like any other wrong text, and a machine with no stored digest is
    // matched by no password. The last case shows that text beyond ASCII works when both sides
    // hash the same bytes.
    const std::vector<Case> cases = {
        {"Open Sesame", stored, true},
        {"Open Sesamf", stored, false},     // same length, one letter off
        {"open sesame", stored, false},     // letter case
        {" Open Sesame", stored, false},    // leading blank
        {"Open Sesame ", stored, false},    // trailing blank
        {stored, stored, false},            // the stored digest typed in is hashed again
        {"", stored, false},
        {"Open Sesame", std::nullopt, false},
        {"Open Sesame", std::string(), false},
        {"", std::string(), false},
        {"pässwört", digestOf("pässwört"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lockPasswordMatches(c.typed, c.stored), c.matches)
            << "typed \"" << c.typed << "\"";
    }
}

TEST(PasswordCheckTest, ADigestDifferingAtAnyOnePlaceIsRefused) {
    // Every wrong candidate has the stored digest's length, so only the compare itself can
    // tell them apart.
    const std::string right = digestOf("hunter2");
    // Changes one character at a time, from the first to the closing padding, so a compare that
    // stops early or skips an end would be noticed.
    for (std::size_t i = 0; i < right.size(); ++i) {
        std::string stored = right;
        // An 'A' becomes 'B' and anything else becomes 'A', so the character differs from the
        // original in each round while the length stays at 44.
        stored[i] = stored[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(lockPasswordMatches("hunter2", stored)) << "changed at " << i;
    }
    // The unchanged digest still matches, so the refusals above come from the changed character
    // alone.
    EXPECT_TRUE(lockPasswordMatches("hunter2", right));
}

class PasswordLockTest : public UiLibraryTest {
protected:
    // The base class has to run first, since setPassword works through the library.
    void SetUp() override {
        UiLibraryTest::SetUp();
        setPassword(F::kKali, "Open Sesame");
    }
    // Windows left open by a test refer to the library, so they are deleted before the base class
    // takes down its part.
    void TearDown() override {
        deleteUiTopLevelWindows();
        UiLibraryTest::TearDown();
    }

    // Reads the whole configuration, changes only the digest and saves it again, so other settings
    // survive. No value removes the password. A failed check inside leaves only this helper, not
    // the calling test.
    void setPassword(const std::string& machine, const std::optional<std::string>& password) {
        auto config = library->configRead(machine, true);
        ASSERT_TRUE(config);
        if (password) {
            config->security.passwordHashed = digestOf(*password);
        } else {
            config->security.passwordHashed.reset();
        }
        ASSERT_TRUE(library->saveConfig(*config));
    }

    std::vector<bool> outcomes;
    // The callback writes into the fixture, so it may run only while the test does. Counting the
    // entries shows whether it ran at all and how often.
    PasswordLockView::Callback record() {
        return [this](bool unlocked) { outcomes.push_back(unlocked); };
    }
};

TEST_F(PasswordLockTest, OkNeedsTextAndOnlyTheRightPasswordUnlocks) {
    PasswordLockView view(F::kKali, *library, record());
    EXPECT_FALSE(view.okButton()->isEnabled());
    // The view itself is not shown, so isVisible() would be false in any case; isVisibleTo tells
    // whether the label would appear with the view.
    EXPECT_FALSE(view.errorLabel()->isVisibleTo(&view));

    QTest::keyClicks(view.passwordField(), "x");
    EXPECT_TRUE(view.okButton()->isEnabled());
    view.passwordField()->clear();
    EXPECT_FALSE(view.okButton()->isEnabled());

    view.passwordField()->setText("open sesame");
    view.okButton()->click();
    // A wrong password does not call back at all, which leaves the prompt open for another try
    // with the typed text kept.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(view.errorMessage(), "Invalid Password");
    EXPECT_TRUE(view.errorLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.passwordField()->text(), "open sesame");

    view.passwordField()->setText("Open Sesame");
    view.okButton()->click();
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_EQ(view.errorMessage(), "");
    EXPECT_FALSE(view.errorLabel()->isVisibleTo(&view));
    // The view changes nothing itself.
    EXPECT_TRUE(library->isLocked(F::kKali));
}

TEST_F(PasswordLockTest, AnUnlockedMachineIsLoggedAndNoLongerLocked) {
    // Logging is switched on first, because the last check looks for the logged line.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    ASSERT_TRUE(library->isLocked(F::kKali));
    markMachineUnlocked(*library, F::kKali);
    EXPECT_FALSE(library->isLocked(F::kKali));
    EXPECT_TRUE(logged(F::kKali, "Virtual Machine Unlocked"));
}

TEST_F(PasswordLockTest, CancelCallsBackOnceWithFalse) {
    PasswordLockView view(F::kKali, *library, record());
    // The right password is in the field, so false shows that Cancel does not look at it.
    view.passwordField()->setText("Open Sesame");
    view.cancelButton()->click();
    EXPECT_EQ(outcomes, std::vector<bool>{false});
}

TEST_F(PasswordLockTest, ReturnInTheFieldSubmitsNothing) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    PasswordLockSheet* sheet = showPasswordLock(&parent, F::kKali, *library, record());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QLineEdit* field = sheet->lockView()->passwordField();
    // With the right password filled in, a submit by Return would show up as an outcome, and the
    // sheet would close.
    field->setText("Open Sesame");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(sheet->isVisible());
}

TEST_F(PasswordLockTest, TheConfigurationIsReadOnEveryAttempt) {
    PasswordLockView view(F::kKali, *library, record());
    view.passwordField()->setText("changed");
    view.okButton()->click();
    EXPECT_EQ(view.errorMessage(), "Invalid Password");

    // The text in the field stays the same; only the stored digest changes. The second click
    // succeeds, so the view cannot have kept the digest it read before.
    setPassword(F::kKali, "changed");
    view.okButton()->click();
    EXPECT_EQ(outcomes, std::vector<bool>{true});
}

// A machine without a password never unlocks; nor does one whose configuration does not read,
// even for its right password: it says so, naming the file, rather than "Invalid Password".
TEST_F(PasswordLockTest, AMachineWithoutAPasswordOrConfigurationNeverUnlocks) {
    setPassword(F::kDebian, std::nullopt);
    const auto configOf = [this](const std::string& machine) {
        return (*library->bundleURL(machine) / "config.json").string();
    };
    // The file is overwritten after the fixture stored a password in it, so the right password is
    // typed but there is nothing left to compare it with.
    writeText(configOf(F::kKali), "\x01not json {");
    // Each text is only the start of the message, since the rest is the reader's own account of
    // the error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {F::kDebian, "Invalid Password"},
        {F::kKali, "Cannot decode \"" + configOf(F::kKali) + "\": "},
        {"No Such Machine", "Cannot read \"" + configOf("No Such Machine") + "\": "},
    };
    for (const auto& [machine, said] : cases) {
        PasswordLockView view(machine, *library, record());
        QTest::keyClicks(view.passwordField(), "Open Sesame");
        view.okButton()->click();
        const std::string message = view.errorMessage().toStdString();
        EXPECT_TRUE(message.starts_with(said)) << machine << ": " << message;
        EXPECT_TRUE(view.errorLabel()->isVisibleTo(&view)) << machine;
    }
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(PasswordLockTest, TheSheetClosesBeforeItsCallbackAndReportsOnce) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    struct Case {
        const char* what;
        std::function<void(PasswordLockSheet&)> act;
        bool unlocked;
    };
    // The sheet can end in four ways: one unlocks, and the other three, closing the window
    // included, count as a refusal.
    const std::vector<Case> cases = {
        {"right password",
         [](PasswordLockSheet& s) {
             s.lockView()->passwordField()->setText("Open Sesame");
             s.lockView()->okButton()->click();
         },
         true},
        {"Cancel", [](PasswordLockSheet& s) { s.lockView()->cancelButton()->click(); }, false},
        {"Escape", [](PasswordLockSheet& s) { QTest::keyClick(&s, Qt::Key_Escape); }, false},
        {"closed", [](PasswordLockSheet& s) { s.close(); }, false},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<bool, bool>> seen;  // (unlocked, sheet still visible)
        // Declared before the callback, which refers to it, and filled once showPasswordLock
        // returns. The callback runs only later, so it can ask the sheet whether it is still
        // visible; the pointer turns null by itself when the sheet is deleted.
        QPointer<PasswordLockSheet> sheet;
        sheet = showPasswordLock(&parent, F::kKali, *library, [&](bool unlocked) {
            seen.emplace_back(unlocked, sheet && sheet->isVisible());
        });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.data())) << c.what;
        EXPECT_EQ(sheet->size(), QSize(300, 250)) << c.what;
        EXPECT_TRUE(sheet->isModal()) << c.what;
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal) << c.what;
        c.act(*sheet);
        // Accepting or cancelling also closes the sheet, and that closing must not report a second
        // outcome.
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].first, c.unlocked) << c.what;
        EXPECT_FALSE(seen[0].second) << c.what;
        QTest::qWait(0);
        // Objects passed to deleteLater may wait until control returns to the outer event loop,
        // which does not happen inside a test. Sending those events by hand lets the next line see
        // that the sheet deletes itself.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(sheet.isNull()) << c.what;
    }
}

}  // namespace
}  // namespace brennix::test

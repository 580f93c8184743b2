/*
 * Clicks a picker's reveal button and follows the request out of the process: over D-Bus to a file
 * manager if one is on the bus, otherwise to an xdg-open script, and to an alert if that fails.
 * The fixture starts a private bus, connects the application's side to it and installs desktop
 * services that use this connection. The fake file manager joins on a second connection and its
 * own thread, and only where a test starts it. Connections, thread and bus depend on each other,
 * so TearDown ends them in a fixed order.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/AtomicFile.h"
#include "common/HostWords.h"
#include "support/BoundedWait.h"
#include "support/CoreTestEnvironment.h"
#include "support/PrivateBus.h"
#include "support/TestFiles.h"
#include "support/ui/OpenedURLs.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/QtServices.h"

namespace brennix::test {
namespace {

// Serves both as the interface a call must name and as the service name registered on the bus.
constexpr char kFileManager[] = "org.freedesktop.FileManager1";

// A file manager on the test's bus: it records each ShowItems call and answers it. It lives on
// a thread of its own, since the reveal waits for the answer on the main thread.
class FakeFileManager : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
               "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "</method></interface>";
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells Qt that the message was not handled here, so other calls are
        // neither recorded nor answered by this object.
        if (message.interface() != kFileManager || message.member() != "ShowItems") return false;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(message.arguments());
        }
        // The reply leaves after the call is recorded and the lock released. A caller that has its
        // answer can therefore read calls() at once and find its own call there, which the first
        // test relies on.
        connection.send(message.createReply());
        return true;
    }

    std::vector<QVariantList> calls() const {
        // Returns a copy made under the lock, because the bus side may append from another thread
        // while the test reads.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<QVariantList> calls_;
};

// "Show in Folder" clicked in a file picker, through the application's services and its
// desktop services on a bus of the test's own.
class DesktopServicesTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        writeText(home() / "disk.img", "x");
        bus = std::make_unique<PrivateBus>(home());
        // Without a daemon the test is skipped, not failed. TearDown still runs after a skip, so
        // it has to cope with connections never made and a thread never started.
        if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
        // The connection is registered under the name that qtDesktop was built with; that name is
        // the only link between the two.
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), kClient);
        ASSERT_TRUE(QDBusConnection(kClient).isConnected());
        DesktopServices::install(&qtDesktop);
    }

    void TearDown() override {
        // Puts the base fixture's desktop services back while qtDesktop still exists: install was
        // given a pointer to a member that dies with this fixture.
        DesktopServices::install(&desktop);
        deleteUiTopLevelWindows();
        QDBusConnection::disconnectFromBus(kClient);
        QDBusConnection::disconnectFromBus(kServer);
        // Destroying a QThread that is still running aborts the process, so it is ended here, with
        // a time limit so that a stuck thread fails the test instead of hanging it.
        if (thread.isRunning()) {
            thread.quit();
            EXPECT_TRUE(thread.wait(QDeadlineTimer(kEventLimit)))
                << "waited " << kEventLimit.count() << " s for the file manager's thread to end";
        }
        // The bus goes after both connections to it are closed.
        bus.reset();
        CoreTestEnvironment::TearDown();
    }

    // Puts the file manager on the bus.
    void startFileManager() {
        // The object changes threads before it is registered, so the first call that arrives
        // already finds it on the running thread.
        fileManager.moveToThread(&thread);
        thread.start();
        QDBusConnection server =
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), kServer);
        // The object is registered before the service name, so whoever sees the name can already
        // reach the object. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(server.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
        ASSERT_TRUE(server.registerService(kFileManager))
            << server.lastError().message().toStdString();
    }

    // Clicks "Show in Folder" of a picker showing the file.
    void clickShowInFolder() {
        // Services and picker are gone when this returns. Whatever must outlive the click, such as
        // a running xdg-open, cannot belong to them.
        QtServices services;
        FilePickerView picker(
            false, QString::fromStdString((home() / "disk.img").string()), "Select", "Drop here",
            [](const auto&, bool) {}, false, services);
        picker.show();
        ASSERT_EQ(picker.revealButton()->text(), common::kShowInFolder);
        QTest::mouseClick(picker.revealButton(), Qt::LeftButton);
    }

    static constexpr char kClient[] = "reveal-client";
    static constexpr char kServer[] = "fake-file-manager";
    std::unique_ptr<PrivateBus> bus;
    QThread thread;
    FakeFileManager fileManager;
    // Both tests expect this to stay empty: a reveal must not turn into opening a file URL.
    OpenedURLs opened{"file"};
    QtDesktopServices qtDesktop{kClient};
};

TEST_F(DesktopServicesTest, TheFileManagerShowsTheFileByItsURI) {
    startFileManager();
    clickShowInFolder();
    // No wait is needed, since the click returns after the file manager has answered.
    const auto calls = fileManager.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 2);
    EXPECT_EQ(
        calls[0][0].toStringList(),
        QStringList{QUrl::fromLocalFile(QString::fromStdString((home() / "disk.img").string()))
                        .toString()});
    EXPECT_EQ(calls[0][1].toString(), QString());
    EXPECT_TRUE(opened.urls().isEmpty());
}

// Without a file manager on the bus the folder goes to xdg-open, whose exit status decides:
// a desktop where it finds nothing to show a folder with ends it with status 3 ("no method
// available"), and the alert names the folder.
TEST_F(DesktopServicesTest, WithoutAFileManagerXdgOpenShowsTheFolderOrAnAlertSaysItCannot) {
    struct Case {
        const char* what;
        std::optional<int> exitStatus;  // none: no xdg-open on the search path
        bool alerted;
    };
    const Case cases[] = {
        {"xdg-open shows the folder", 0, false},
        {"xdg-open finds no method", 3, true},
        {"xdg-open fails otherwise", 4, true},
        {"no xdg-open", std::nullopt, true},
    };
    const std::string file = (home() / "disk.img").string();
    const char* savedPath = std::getenv("PATH");
    // A copy is needed because setenv below may invalidate the pointer that getenv returned.
    const std::string path = savedPath != nullptr ? savedPath : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory per case keeps the script of one case out of the search path of the next; in
        // the last case it stays empty.
        const std::filesystem::path bin = home() / "bin" / c.what;
        const std::filesystem::path asked = home() / (std::string(c.what) + ".args");
        std::filesystem::create_directories(bin);
        if (c.exitStatus) {
            // The script writes its arguments one per line into the case's file and ends with the
            // case's status, for example 3. The file name holds spaces from the case's label,
            // hence the single quotes. The interpreter has an absolute path, as PATH holds nothing
            // but this directory.
            writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + asked.string() +
                                            "'\nexit " + std::to_string(*c.exitStatus) + "\n");
            std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        }
        // Alerts pile up over the loop, so the case looks only at those added after this count.
        const std::size_t alertsBefore = alerts.alerts().size();
        // The search path is replaced just for the click, so xdg-open has to be looked up before
        // the click returns.
        setenv("PATH", bin.c_str(), 1);
        clickShowInFolder();
        setenv("PATH", path.c_str(), 1);
        const auto openers = [] {
            return QCoreApplication::instance()->findChildren<QProcess*>("folderOpener").size();
        };
        // Waiting runs the event loop, through which Qt reports the end of the process. The opener
        // is looked for under the application object, because the picker no longer exists.
        ASSERT_TRUE(QTest::qWaitFor([&] { return openers() == 0; }, 10000))
            << "xdg-open did not end";
        if (c.exitStatus) {
            // One line with the folder proves that xdg-open got the folder and not the file, and
            // no further argument. The fallback text makes a script that never ran readable in the
            // failure.
            EXPECT_EQ(test::fileText(asked).value_or("(not run)"), home().string() + "\n");
        }
        // Runs what waits on the main queue, so that an alert queued there counts for this case
        // and not for the next.
        mainQueue.runPending();
        std::vector<std::string> shown;
        for (const auto& alert : alerts.alertsSince(alertsBefore)) shown.push_back(alert.message);
        EXPECT_EQ(shown,
                  c.alerted
                      ? std::vector<std::string>{"No file manager could show " + file +
                                                 ". Open its folder yourself: " + home().string()}
                      : std::vector<std::string>{});
    }
    EXPECT_TRUE(opened.urls().isEmpty());
}

}  // namespace
}  // namespace brennix::test

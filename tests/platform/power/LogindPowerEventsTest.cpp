#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "platform/power/LogindPowerEvents.h"
#include "support/CoreTestEnvironment.h"
#include "support/PrivateBus.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

const std::string kUnavailable = "Host sleep and power-off notifications are unavailable: ";

// Stands in for logind's manager object: hands out one pipe per Inhibit call and keeps its
// read end, so the test sees when every copy of the lock has been closed.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
    Q_PROPERTY(qulonglong InhibitDelayMaxUSec READ inhibitDelayMaxUSec)

public:
    struct Call {
        QString what;
        QString who;
        QString why;
        QString mode;
    };

    ~FakeLogind() override {
        for (int fd : lockReadEnds) {
            ::close(fd);
        }
    }

    qulonglong inhibitDelayMaxUSec() const { return inhibitDelay; }

    // Whether the holder let go of the lock handed out by the given call.
    bool lockReleased(std::size_t call) const {
        // A timeout of zero makes this a glance, not a wait. POLLHUP is reported without being
        // requested, once no write end of the pipe is open; while a copy remains, poll finds
        // nothing. The call must have been given a lock, otherwise at() throws.
        pollfd entry{lockReadEnds.at(call), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
    }

    std::vector<Call> calls;
    std::vector<int> lockReadEnds;
    qulonglong inhibitDelay = 5'000'000;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        calls.push_back({what, who, why, mode});
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        // Stored in the order of the calls, so the same index finds a call and its lock.
        lockReadEnds.push_back(ends[0]);
        // The descriptor object keeps its own duplicate. The original must be closed here, or this
        // process would hold the pipe open and a release would go unseen.
        QDBusUnixFileDescriptor lock(ends[1]);
        ::close(ends[1]);
        return lock;
    }

Q_SIGNALS:
    // True announces that the host is about to sleep, false that it is awake again. The shutdown
    // signal works alike, with false for a cancelled power-off.
    void PrepareForSleep(bool start);
    void PrepareForShutdown(bool start);
};

class LogindPowerEventsTest : public test::CoreTestEnvironment {
protected:
    static void SetUpTestSuite() {
        if (QCoreApplication::instance() == nullptr) {
            // QCoreApplication keeps referring to argc and argv, so they are static and live as
            // long as the application, which stays for the rest of the process. The check above
            // lets several suites share one.
            static int argc = 1;
            static char name[] = "platform_power_ui_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        LogManager::shared().addSubscriber("power-test", std::nullopt, [this](const LogEntry& e) {
            // Guards logLines, which the subscriber fills and loggedLines reads, possibly on
            // different threads.
            std::lock_guard lock(logMutex);
            logLines.push_back(e.vmName + ": " + e.message);
        });
    }

    void TearDown() override {
        events.reset();
        fake.reset();
        // Empty when the test ended before startFakeLogind ran, so there is no connection to
        // close.
        if (!fakeConnectionName.isEmpty()) {
            QDBusConnection::disconnectFromBus(fakeConnectionName);
        }
        bus.reset();
        CoreTestEnvironment::TearDown();
    }

    // Starts a private message bus; answers its address.
    std::string startBus() {
        bus = std::make_unique<test::PrivateBus>(home());
        return bus->address();
    }

    // Puts the stand-in for logind on the bus.
    void startFakeLogind(const std::string& address) {
        // Remembered so that TearDown can close this connection by its name.
        fakeConnectionName = "fake-logind";
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(address), fakeConnectionName);
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        ASSERT_TRUE(connection.registerObject("/org/freedesktop/login1", fake.get(),
                                              QDBusConnection::ExportAllSlots |
                                                  QDBusConnection::ExportAllSignals |
                                                  QDBusConnection::ExportAllProperties));
        // The name is claimed after the object is in place, so a client that sees the name can
        // call the object at once.
        ASSERT_TRUE(connection.registerService("org.freedesktop.login1"));
    }

    // A bus with logind's stand-in, and the power events on it.
    void startWithLogind() {
        std::string address = startBus();
        if (address.empty()) {
            // Skipping returns from this function alone, which is why callers test IsSkipped
            // before they go on.
            GTEST_SKIP() << "dbus-daemon is not available";
        }
        startFakeLogind(address);
        events = makeLogindPowerEvents(mainQueue, address);
    }

    // Runs the Qt event loop and the main queue's due work until `condition` holds. Messages
    // pass through the bus daemon, another process: a loaded machine can take its time.
    [[nodiscard]] bool pumpUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the first round, so one that already holds returns
        // without running anything.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Runs what is due without moving the queue's manual time; a delayed step waits for
            // advance.
            mainQueue.runPending();
        }
        return true;
    }

    // Runs both for a while, for checks that something does not happen.
    void pumpFor(std::chrono::milliseconds duration) {
        (void)pumpUntil([] { return false; }, duration);
    }

    std::vector<std::string> loggedLines() {
        // Comes before the lock, because the subscriber takes the same mutex: a flush waiting for
        // it while this thread held the mutex would not finish.
        LogManager::shared().flush();
        std::lock_guard lock(logMutex);
        return logLines;
    }

    // Handlers that count their calls and ask `busy` whether the machines are still moving.
    std::unique_ptr<HostPowerRegistration> registerCounting() {
        // The handlers refer to the fixture's counters, and events must already exist. The caller
        // keeps the result, since dropping it ends the registration.
        HostPowerHandlers handlers;
        handlers.willSleep = [this] { ++sleeps; };
        handlers.didWake = [this] { ++wakes; };
        handlers.willPowerOff = [this] { ++powerOffs; };
        handlers.isSettled = [this] { return !busy; };
        return events->registerHandlers(std::move(handlers));
    }

    std::unique_ptr<test::PrivateBus> bus;
    QString fakeConnectionName;
    std::unique_ptr<FakeLogind> fake = std::make_unique<FakeLogind>();
    std::shared_ptr<HostPowerEvents> events;

    int sleeps = 0;
    int wakes = 0;
    int powerOffs = 0;
    // Starts as true, so the machines count as unsettled and the lock stays held until a test
    // clears this or the permitted time runs out.
    bool busy = true;

    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(LogindPowerEventsTest, HoldsTheDelayLockWhileRegistered) {
    startWithLogind();
    if (IsSkipped()) return;
    pumpFor(200ms);
    EXPECT_TRUE(fake->calls.empty()) << "no lock without a registration";

    auto registration = registerCounting();
    ASSERT_TRUE(pumpUntil([&] { return fake->calls.size() == 1; }));
    // A single lock covers both sleep and power-off, and its mode postpones them for a limited
    // time instead of forbidding them.
    EXPECT_EQ(fake->calls[0].what, "sleep:shutdown");
    EXPECT_EQ(fake->calls[0].who, "Brennix");
    EXPECT_EQ(fake->calls[0].why, "Running virtual machines follow the host's sleep and power-off");
    EXPECT_EQ(fake->calls[0].mode, "delay");
    pumpFor(100ms);
    EXPECT_FALSE(fake->lockReleased(0));

    // A second registrant shares the lock; the last one to go lets it go.
    auto second = registerCounting();
    // The first registrant leaves while the second remains, so neither a release nor another
    // Inhibit call may follow.
    registration.reset();
    pumpFor(100ms);
    EXPECT_FALSE(fake->lockReleased(0));
    EXPECT_EQ(fake->calls.size(), 1u);
    second.reset();
    EXPECT_TRUE(pumpUntil([&] { return fake->lockReleased(0); }));
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(LogindPowerEventsTest, SleepWaitsUntilSettledAndWakeTakesTheLockAgain) {
    startWithLogind();
    if (IsSkipped()) return;
    auto registration = registerCounting();
    ASSERT_TRUE(pumpUntil([&] { return fake->calls.size() == 1; }));

    emit fake->PrepareForSleep(true);
    ASSERT_TRUE(pumpUntil([&] { return sleeps == 1; }));
    // One of the five permitted seconds passes with the machines still busy, so the lock must be
    // held.
    mainQueue.advance(1000ms);
    pumpFor(50ms);
    EXPECT_FALSE(fake->lockReleased(0)) << "still busy";

    busy = false;
    // Settling is expected to be noticed within another 100 ms, long before the time limit.
    mainQueue.advance(100ms);
    EXPECT_TRUE(pumpUntil([&] { return fake->lockReleased(0); }));

    emit fake->PrepareForSleep(false);
    // Waking needs a fresh lock, as the first is closed for good. It is the second call and so has
    // index 1.
    ASSERT_TRUE(pumpUntil([&] { return wakes == 1 && fake->calls.size() == 2; }));
    pumpFor(50ms);
    EXPECT_FALSE(fake->lockReleased(1));
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(powerOffs, 0);
}

TEST_F(LogindPowerEventsTest, PowerOffWaitsNoLongerThanLogindAllows) {
    fake->inhibitDelay = 300'000;
    startWithLogind();
    if (IsSkipped()) return;
    auto registration = registerCounting();
    ASSERT_TRUE(pumpUntil([&] { return fake->calls.size() == 1; }));
    pumpFor(50ms);

    emit fake->PrepareForShutdown(true);
    ASSERT_TRUE(pumpUntil([&] { return powerOffs == 1; }));
    mainQueue.advance(200ms);
    pumpFor(50ms);
    EXPECT_FALSE(fake->lockReleased(0));
    // 200 ms have passed and these 100 complete the 300. The lock must now go although busy is
    // still true.
    mainQueue.advance(100ms);
    EXPECT_TRUE(pumpUntil([&] { return fake->lockReleased(0); }));

    // A cancelled power-off takes the lock again, without a wake.
    emit fake->PrepareForShutdown(false);
    ASSERT_TRUE(pumpUntil([&] { return fake->calls.size() == 2; }));
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(LogindPowerEventsTest, WithoutABusOneLineAndNoHandlers) {
    // No socket exists at this path, so connecting fails. Registering must still work, and the
    // failure is logged once.
    events = makeLogindPowerEvents(mainQueue, "unix:path=" + (home() / "missing").string());
    auto registration = registerCounting();
    pumpFor(200ms);

    auto lines = loggedLines();
    ASSERT_EQ(lines.size(), 1u);
    // Finding the prefix at position 0 means that the line starts with it; what follows is the
    // reason, which may vary.
    EXPECT_EQ(lines[0].rfind("Brennix: " + kUnavailable, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), ("Brennix: " + kUnavailable).size()) << "a reason follows";
}

TEST_F(LogindPowerEventsTest, WithoutLogindOneLineAndNoLock) {
    std::string address = startBus();
    if (address.empty()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    events = makeLogindPowerEvents(mainQueue, address);
    auto registration = registerCounting();
    ASSERT_TRUE(pumpUntil([&] { return !loggedLines().empty(); }));
    // Pumps on after the first line has arrived, so that a second one would be caught.
    pumpFor(200ms);

    auto lines = loggedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Brennix: " + kUnavailable, 0), 0u) << lines[0];

    // logind turning up later changes nothing.
    startFakeLogind(address);
    emit fake->PrepareForSleep(true);
    pumpFor(200ms);
    // The signal was sent on a working bus, yet no handler ran and no lock was requested: the
    // earlier failure is final for these events.
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(fake->calls.empty());
}

}  // namespace
}  // namespace brennix

#include "LogindPowerEventsTest.moc"

/*
 * Ties together logind's signals, the registrants' handlers and one inhibitor lock, held as a file
 * descriptor. updateLock() decides whether the lock is wanted from the availability, the number of
 * registrations and whether a sleep or shutdown is being prepared; it runs after a change of the
 * registration count, when a lock arrives and when a preparation ends. A signal that starts a
 * preparation posts the handlers to the main queue and, if the lock is held, begins a chain of
 * polls that closes the descriptor once the registrants are settled or the time is up.
 * Registrations may come from other threads, so they reach this state only through a posted task.
 */
#include "platform/power/LogindPowerEvents.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "platform/power/HostPowerRegistry.h"

namespace brennix {

namespace {

using Event = HostPowerRegistry::Event;

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

constexpr std::chrono::milliseconds kSettlePollInterval{100};
// logind's default InhibitDelayMaxUSec, used until the property has been read.
constexpr std::chrono::microseconds kDefaultInhibitDelay{5'000'000};

const std::string kUnavailablePrefix = "Host sleep and power-off notifications are unavailable: ";

bool isMissingService(const QDBusError& error) {
    return error.type() == QDBusError::ServiceUnknown ||
           error.name() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The way from any thread onto the main queue, cut when the power events go away.
struct QueueLink {
    // Held during the post as well as the check, so the destructor cannot get past clearing the
    // pointer while another thread is still using the queue through it.
    std::mutex mutex;
    MainQueue* queue = nullptr;
};

// A QObject because the slots are connected by signature string, which needs the moc data included
// at the end of the source. The enable_shared_from_this base lets tasks on the main queue hold the
// object weakly and do nothing once it is gone.
class LogindPowerEvents final : public QObject,
                                public HostPowerEvents,
                                public std::enable_shared_from_this<LogindPowerEvents> {
    Q_OBJECT
public:
    LogindPowerEvents(MainQueue& mainQueue, const std::optional<std::string>& busAddress);
    ~LogindPowerEvents() override;

    // Connects to the bus and logind; needs the object to be owned by a shared pointer.
    void start();

    std::unique_ptr<HostPowerRegistration> registerHandlers(HostPowerHandlers handlers) override {
        return registry_->add(std::move(handlers));
    }

private Q_SLOTS:
    void prepareForSleep(bool starting);
    void prepareForShutdown(bool starting);

private:
    // Moves at most once, from unknown to one of the others, and stays there. While unknown, locks
    // are already requested and signals are already acted on.
    enum class Availability { unknown, available, unavailable };

    void reportUnavailable(const std::string& reason);
    void readInhibitDelay();
    void updateLock();
    void requestLock();
    void releaseLock();
    void beginPreparing(Event event);
    void finishPreparing();
    void deliver(Event event);
    void schedulePoll(std::uint64_t round, std::chrono::milliseconds elapsed);
    void poll(std::uint64_t round, std::chrono::milliseconds elapsed);

    MainQueue& mainQueue_;
    std::optional<std::string> busAddress_;
    // Declared before connection_, because members are initialised in declaration order and
    // connectToBus() needs the name.
    QString connectionName_;
    QDBusConnection connection_;
    std::shared_ptr<QueueLink> queueLink_ = std::make_shared<QueueLink>();
    std::shared_ptr<HostPowerRegistry> registry_;

    // Main thread only.
    Availability availability_ = Availability::unknown;
    // The lock is this descriptor: logind counts it as held until every copy is closed. -1 means
    // none is held.
    int lockFd_ = -1;
    // An Inhibit call is on its way; keeps updateLock() from asking for a second lock before the
    // first reply.
    bool lockRequested_ = false;
    bool reportedLockFailure_ = false;
    // Between a PrepareFor…(true) and the matching false: the lock stays released.
    bool preparing_ = false;
    // Counts preparations, so that polls of an earlier one stop.
    std::uint64_t round_ = 0;
    std::chrono::microseconds inhibitDelay_ = kDefaultInhibitDelay;
};

// Qt finds connections by name, so each private bus connection gets its own: brennix-logind-1,
// then brennix-logind-2.
QString nextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("brennix-logind-%1").arg(++counter);
}

LogindPowerEvents::LogindPowerEvents(MainQueue& mainQueue,
                                     const std::optional<std::string>& busAddress)
    : mainQueue_(mainQueue),
      busAddress_(busAddress),
      connectionName_(busAddress ? nextConnectionName() : QString()),
      connection_(busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress),
                                                             connectionName_)
                             : QDBusConnection::systemBus()) {
    queueLink_->queue = &mainQueue;
}

LogindPowerEvents::~LogindPowerEvents() {
    {
        // The link is cut first, so a registration added or removed on another thread from here on
        // posts nothing.
        std::lock_guard lock(queueLink_->mutex);
        queueLink_->queue = nullptr;
    }
    releaseLock();
    // Only a connection opened here is closed; the system bus connection is shared by the whole
    // process.
    if (busAddress_) {
        QDBusConnection::disconnectFromBus(connectionName_);
    }
}

void LogindPowerEvents::start() {
    // Not possible in the constructor: weak_from_this() is empty until a shared pointer owns the
    // object.
    std::weak_ptr<LogindPowerEvents> weak = weak_from_this();
    registry_ = HostPowerRegistry::create([link = queueLink_, weak](std::size_t) {
        std::lock_guard lock(link->mutex);
        if (link->queue != nullptr) {
            // The count passed in is ignored: the task reads count() again when it runs, so
            // several quick changes lead to the right answer whatever order their calls arrive in.
            link->queue->post([weak] {
                if (auto self = weak.lock()) {
                    self->updateLock();
                }
            });
        }
    });

    if (!connection_.isConnected()) {
        QString reason = connection_.lastError().message();
        reportUnavailable(reason.isEmpty() ? "no connection to the system bus"
                                           : reason.toStdString());
        return;
    }
    connection_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                        SLOT(prepareForSleep(bool)));
    connection_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForShutdown"), this,
                        SLOT(prepareForShutdown(bool)));
    // Reading the property also tells whether logind answers at all.
    readInhibitDelay();
}

void LogindPowerEvents::reportUnavailable(const std::string& reason) {
    if (availability_ == Availability::unavailable) {
        return;
    }
    availability_ = Availability::unavailable;
    LogManager::shared().log("Brennix", LogType::info, kUnavailablePrefix + reason);
    releaseLock();
}

void LogindPowerEvents::readInhibitDelay() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << QStringLiteral("InhibitDelayMaxUSec");
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(get), this);
    // With this object as context and as the watcher's parent, the callback cannot run after it is
    // destroyed.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                QDBusPendingReply<QDBusVariant> reply = *call;
                if (reply.isError()) {
                    // A later read that fails changes nothing: the delay known so far stays in
                    // use.
                    if (availability_ == Availability::unknown) {
                        reportUnavailable(reply.error().message().toStdString());
                    }
                    return;
                }
                if (availability_ == Availability::unknown) {
                    availability_ = Availability::available;
                }
                bool valid = false;
                qulonglong delay = reply.value().variant().toULongLong(&valid);
                if (valid) {
                    inhibitDelay_ = std::chrono::microseconds(delay);
                }
            });
}

void LogindPowerEvents::updateLock() {
    bool wanted =
        availability_ != Availability::unavailable && !preparing_ && registry_->count() > 0;
    if (wanted && lockFd_ < 0 && !lockRequested_) {
        requestLock();
    } else if (!wanted) {
        releaseLock();
    }
}

void LogindPowerEvents::requestLock() {
    lockRequested_ = true;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep:shutdown") << QStringLiteral("Brennix")
            << QStringLiteral("Running virtual machines follow the host's sleep and power-off")
            << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(inhibit), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                // Cleared before any return below, so that a failed call leaves the way open for
                // the next updateLock().
                lockRequested_ = false;
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
                if (reply.isError()) {
                    // A missing logind is reported once, by the property read.
                    if (!isMissingService(reply.error()) && !reportedLockFailure_) {
                        reportedLockFailure_ = true;
                        LogManager::shared().log(
                            "Brennix", LogType::error,
                            "Host sleep and power-off cannot wait for the virtual machines: " +
                                reply.error().message().toStdString());
                    }
                    return;
                }
                // The reply closes its own descriptor when it goes away, which would end the lock;
                // the duplicate outlives it. Being closed on exec, it cannot be kept open by a
                // program this process starts.
                int fd = reply.value().isValid()
                             ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                             : -1;
                if (fd < 0) {
                    return;
                }
                lockFd_ = fd;
                // Let go at once if it is no longer wanted.
                updateLock();
                readInhibitDelay();
            });
}

void LogindPowerEvents::releaseLock() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

void LogindPowerEvents::prepareForSleep(bool starting) {
    if (availability_ == Availability::unavailable) {
        return;
    }
    if (starting) {
        beginPreparing(Event::willSleep);
    } else {
        finishPreparing();
        deliver(Event::didWake);
    }
}

void LogindPowerEvents::prepareForShutdown(bool starting) {
    if (availability_ == Availability::unavailable) {
        return;
    }
    if (starting) {
        beginPreparing(Event::willPowerOff);
    } else {
        // The shutdown was cancelled.
        finishPreparing();
    }
}

void LogindPowerEvents::beginPreparing(Event event) {
    preparing_ = true;
    std::uint64_t round = ++round_;
    deliver(event);
    // Without a lock there is nothing to let go of: the handlers still run, but the host does not
    // wait for them.
    if (lockFd_ >= 0) {
        schedulePoll(round, kSettlePollInterval);
    }
}

void LogindPowerEvents::finishPreparing() {
    preparing_ = false;
    ++round_;
    updateLock();
}

void LogindPowerEvents::deliver(Event event) {
    // Holds the registry weakly, so a task still queued when the power events are destroyed finds
    // no registry and calls nothing.
    mainQueue_.post([registry = std::weak_ptr(registry_), event] {
        if (auto strong = registry.lock()) {
            strong->deliver(event);
        }
    });
}

void LogindPowerEvents::schedulePoll(std::uint64_t round, std::chrono::milliseconds elapsed) {
    mainQueue_.postAfter(kSettlePollInterval, [weak = weak_from_this(), round, elapsed] {
        if (auto self = weak.lock()) {
            self->poll(round, elapsed);
        }
    });
}

// `elapsed` is counted in poll intervals, not measured on a clock. With the default limit of
// 5,000,000 µs and a registrant that does not settle, the polls see 100 ms, 200 ms and so on; the
// 50th sees 5000 ms and releases the lock.
void LogindPowerEvents::poll(std::uint64_t round, std::chrono::milliseconds elapsed) {
    // A poll already queued is not taken back, so an outdated one ends here. If preparation 3 is
    // cancelled, round_ becomes 4 and the poll carrying 3 stops its chain.
    if (round != round_ || !preparing_ || lockFd_ < 0) {
        return;
    }
    if (registry_->isSettled() || elapsed >= inhibitDelay_) {
        releaseLock();
        return;
    }
    schedulePoll(round, elapsed + kSettlePollInterval);
}

}  // namespace

std::shared_ptr<HostPowerEvents> makeLogindPowerEvents(
    MainQueue& mainQueue, const std::optional<std::string>& busAddress) {
    auto events = std::make_shared<LogindPowerEvents>(mainQueue, busAddress);
    events->start();
    return events;
}

}  // namespace brennix

#include "LogindPowerEvents.moc"

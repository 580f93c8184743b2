#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"

namespace brennix {

// One running Brennix per user. The first process to take the lock beside the instance socket
// is the instance and listens on the socket; every later process sends its arguments there as
// one JSON line {"argv": [...], "cwd": "..."} (argv as the process got it, program name first)
// and gets back one line {"output": "...", "exitCode": n}.

// Creates the socket's folder (0700) when missing; refuses a symbolic link, something that is
// not a folder, or a folder another user owns.
common::Outcome prepareInstanceFolder(const std::filesystem::path& folder);

// The lock file "instance.lock" beside the instance socket.
std::filesystem::path instanceLockPath(const std::filesystem::path& socketPath);

// The lock file, kept for the life of the process. A lock left by a process that is gone is
// taken over; taking it writes the file, which then tells when this run began.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& lockFile);
    bool tryLock();
    bool isLocked() const { return lock_.isLocked(); }

private:
    QLockFile lock_;
};

struct InstanceRequest {
    std::vector<std::string> argv;
    std::string cwd;
    bool operator==(const InstanceRequest&) const = default;
};

// The decoded request line, or none when it is not the request object.
std::optional<InstanceRequest> decodeInstanceRequest(const std::string& line);
std::string encodeInstanceRequest(const InstanceRequest& request);

// The way back to one asking process.
class InstanceReply {
public:
    explicit InstanceReply(QLocalSocket* socket) : socket_(socket) {}
    // False once the asker has gone away.
    bool isConnected() const;
    // Sends the answer and closes the connection; only the first answer counts.
    void send(const std::string& output, int exitCode);

private:
    QPointer<QLocalSocket> socket_;
    bool sent_ = false;
};

class InstanceServer : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

    using Handler = std::function<void(const InstanceRequest& request,
                                       const std::shared_ptr<InstanceReply>& reply)>;

    explicit InstanceServer(Handler handler, QObject* parent = nullptr);

    // Replaces a stale socket file (the caller holds the lock) and listens, accessible to the
    // user only.
    common::Outcome listen(const std::filesystem::path& socketPath);

    // Until this is called, requests wait; then the waiting ones are handled in arrival order.
    void startHandling();
    // The requests read whole that wait for handling to start.
    std::size_t waitingRequests() const { return waiting_.size(); }

private:
    void accept();
    void readFrom(QLocalSocket* socket);

    Handler handler_;
    QLocalServer server_;
    bool handling_ = false;
    std::vector<std::pair<InstanceRequest, std::shared_ptr<InstanceReply>>> waiting_;
};

// The asking side, without Qt: connects (retrying until `connectTimeout`), sends the request
// and waits up to `answerTimeout` for the answer.
struct InstanceAnswer {
    std::string output;
    int exitCode = 0;
    bool operator==(const InstanceAnswer&) const = default;
};
enum class InstanceClientError { noConnection, noAnswer };

std::variant<InstanceAnswer, InstanceClientError> sendToRunningInstance(
    const std::filesystem::path& socketPath, const InstanceRequest& request,
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(15),
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(30));

}  // namespace brennix

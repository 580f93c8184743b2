/*
 * Carries one request and one answer, each a line of JSON, between a later process and the running
 * instance over a local socket. On the instance's side Qt signals drive the work: a connection is
 * accepted, its line is read and decoded, and the request goes to the handler together with a
 * reply object that can answer later. Requests that come before handling starts are queued with
 * their replies. The asking side uses plain blocking socket calls with deadlines. The folder must
 * be prepared and the lock taken before the server listens, since listening removes the existing
 * socket file.
 */
#include "lifecycle/InstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QVariant>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

namespace brennix {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<InstanceAnswer> decodeAnswer(const std::string& line) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next check.
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto output = json.find("output");
    auto code = json.find("exitCode");
    if (output == json.end() || !output->is_string() || code == json.end() ||
        !code->is_number_integer()) {
        return std::nullopt;
    }
    return InstanceAnswer{output->get<std::string>(), code->get<int>()};
}

int connectOnce(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The path must leave room for its terminating zero, which the copy below includes, so a path
    // exactly as long as sun_path is refused.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

common::Outcome prepareInstanceFolder(const std::filesystem::path& folder) {
    // An existing entry is no failure yet; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::Outcome::failure("Cannot create " + folder.string() + ": " +
                                        std::strerror(errno));
    }
    struct stat info {};
    // lstat looks at the entry itself, where stat would follow a symbolic link and hide it from
    // the next check.
    if (::lstat(folder.c_str(), &info) != 0) {
        return common::Outcome::failure("Cannot read " + folder.string() + ": " +
                                        std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        return common::Outcome::failure(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::getuid()) {
        return common::Outcome::failure(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
    return common::Outcome::ok();
}

std::filesystem::path instanceLockPath(const std::filesystem::path& socketPath) {
    return socketPath.parent_path() / "instance.lock";
}

InstanceLock::InstanceLock(const std::filesystem::path& lockFile)
    : lock_(QString::fromStdString(lockFile.string())) {
    // Only a lock whose process is gone is stale; a live instance keeps it however long it runs.
    lock_.setStaleLockTime(0);
}

// A timeout of zero answers at once instead of waiting for the holder.
bool InstanceLock::tryLock() { return lock_.tryLock(0); }

std::optional<InstanceRequest> decodeInstanceRequest(const std::string& line) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto argv = json.find("argv");
    auto cwd = json.find("cwd");
    if (argv == json.end() || !argv->is_array() || cwd == json.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    InstanceRequest request;
    for (const auto& argument : *argv) {
        // One argument that is not a string rejects the whole request, so the handler never gets a
        // partial argv.
        if (!argument.is_string()) return std::nullopt;
        request.argv.push_back(argument.get<std::string>());
    }
    request.cwd = cwd->get<std::string>();
    return request;
}

std::string encodeInstanceRequest(const InstanceRequest& request) {
    // Arguments need not be valid UTF-8, and the default error handler would throw on such bytes;
    // replace substitutes them. Line breaks inside strings are escaped, so the newline added here
    // is the only one and marks the end.
    return nlohmann::json{{"argv", request.argv}, {"cwd", request.cwd}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

bool InstanceReply::isConnected() const {
    return socket_ && socket_->state() == QLocalSocket::ConnectedState;
}

void InstanceReply::send(const std::string& output, int exitCode) {
    // The QPointer turns null once the socket is deleted, so answering an asker that has gone does
    // nothing.
    if (sent_ || !socket_) return;
    sent_ = true;
    const std::string line = nlohmann::json{{"output", output}, {"exitCode", exitCode}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    socket_->write(line.data(), qint64(line.size()));
    socket_->flush();
    // Qt holds the close back until the bytes still waiting have been written.
    socket_->disconnectFromServer();
}

InstanceServer::InstanceServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    // The option takes effect at the next listen, so it has to be set before.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

common::Outcome InstanceServer::listen(const std::filesystem::path& socketPath) {
    const QString path = QString::fromStdString(socketPath.string());
    // A socket file left behind would make listen fail because the address is in use.
    QLocalServer::removeServer(path);
    if (!server_.listen(path)) {
        return common::Outcome::failure("Cannot listen on " + socketPath.string() + ": " +
                                        server_.errorString().toStdString());
    }
    return common::Outcome::ok();
}

void InstanceServer::startHandling() {
    handling_ = true;
    // The queue is moved out first, so the loop walks a list that nothing else changes. A request
    // read while a handler runs goes straight to the handler, as handling_ is already set.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [request, reply] : waiting) handler_(request, reply);
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    }
}

void InstanceServer::readFrom(QLocalSocket* socket) {
    // More bytes after the first line raise readyRead again; the property limits a connection to
    // one request.
    if (socket->property("answered").toBool()) return;
    // Peeking leaves an unfinished line in the buffer for the next readyRead. The extra byte
    // leaves room for the newline: 65536 bytes plus a newline still pass, while 65537 bytes
    // without one abort the connection.
    const qint64 newline = socket->peek(qint64(kMaxRequestBytes) + 1).indexOf('\n');
    if (newline < 0) {
        if (socket->bytesAvailable() > qint64(kMaxRequestBytes)) socket->abort();
        return;
    }
    const QByteArray line = socket->read(newline + 1).trimmed();
    socket->setProperty("answered", true);
    auto request = decodeInstanceRequest(line.toStdString());
    if (!request) {
        socket->abort();
        return;
    }
    auto reply = std::make_shared<InstanceReply>(socket);
    // The reply is stored with its request, so the asker stays connected and is answered once
    // handling starts.
    if (!handling_) {
        waiting_.emplace_back(std::move(*request), std::move(reply));
        return;
    }
    handler_(*request, reply);
}

std::variant<InstanceAnswer, InstanceClientError> sendToRunningInstance(
    const std::filesystem::path& socketPath, const InstanceRequest& request,
    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds answerTimeout) {
    const auto connectDeadline = Clock::now() + connectTimeout;
    int fd = -1;
    // The instance may hold the lock but not listen yet, so failures are retried every 50 ms. The
    // deadline is checked after a try, so even a zero timeout makes one attempt.
    while ((fd = connectOnce(socketPath)) < 0) {
        if (Clock::now() >= connectDeadline) return InstanceClientError::noConnection;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string line = encodeInstanceRequest(request);
    std::size_t written = 0;
    // send may take only part of the line, so the loop goes on from what was written. MSG_NOSIGNAL
    // turns a vanished peer into an error instead of a signal that would end the process.
    while (written < line.size()) {
        const ssize_t count =
            ::send(fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::close(fd);
            return InstanceClientError::noAnswer;
        }
        written += std::size_t(count);
    }

    // The time for the answer starts only now, so slow connecting does not use it up.
    const auto answerDeadline = Clock::now() + answerTimeout;
    std::string received;
    while (true) {
        // The answer can arrive in pieces, so the whole buffer is searched again after each read.
        if (auto end = received.find('\n'); end != std::string::npos) {
            ::close(fd);
            auto answer = decodeAnswer(received.substr(0, end));
            if (!answer) return InstanceClientError::noAnswer;
            return *answer;
        }
        // Recomputed on each pass, so interruptions and partial reads do not extend the total
        // wait. The cast rounds down: less than a millisecond left counts as zero and ends the
        // wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(answerDeadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR) continue;
        // Zero means the instance closed the connection before a full line came, which counts as
        // no answer.
        if (count <= 0) break;
        received.append(buffer, std::size_t(count));
    }
    ::close(fd);
    return InstanceClientError::noAnswer;
}

}  // namespace brennix

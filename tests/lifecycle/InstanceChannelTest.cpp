/*
 * Exercises the local socket channel over which one process sends its command line to a running
 * instance and gets an answer, together with the lock and the folder that go with it. The server
 * does its work in the Qt event loop of the test thread, so a client that blocks there would
 * starve it. Clients therefore run on other threads through `ask` or `std::async`, and `wait`
 * keeps the loop turning until their future is ready. Where a server takes part, it listens before
 * a client connects and answers once handling has started.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "lifecycle/InstanceChannel.h"
#include "support/BoundedWait.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

class InstanceChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt allows one application object per process, so an existing one is kept.
        // QCoreApplication holds on to argc and argv by reference, which is why they are static,
        // and the object is left alive for later suites.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "lifecycle_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Runs the event loop until the asking thread has its answer.
    template <class T>
    T wait(std::future<T>& future) {
        // The asking thread gives up within its own limits; the bound only ends a hang.
        const auto deadline = std::chrono::steady_clock::now() + 2 * test::kEventLimit;
        // Each round gives the client up to 5 ms and then lets the server handle its events.
        // Blocking on the future alone would deadlock, because the answer is produced by this very
        // thread.
        while (future.wait_for(5ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                // Leaving by return or exception would not end the hang: a future from
                // `std::async` waits for its thread when it is destroyed.
                test::abandonRun(
                    test::detail::missed("the asking thread's answer", 2 * test::kEventLimit));
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // `get` empties the future, so a future can be passed to `wait` once.
        return future.get();
    }

    // The answer comes from this thread's event loop, which a busy host may leave waiting: the
    // default limits are generous.
    std::future<std::variant<InstanceAnswer, InstanceClientError>> ask(
        InstanceRequest request, std::chrono::milliseconds answerTimeout = 30s) {
        // The launch policy matters: a deferred task would never report `ready`, and `wait` would
        // run to its deadline. Request and limit are copied into the thread, but the socket path
        // is read through `this`, so the fixture must outlive the future.
        return std::async(std::launch::async, [this, request, answerTimeout] {
            return sendToRunningInstance(socket(), request, 10s, answerTimeout);
        });
    }

    // Sends raw bytes and answers what comes back before the server closes (or 2 s pass).
    std::string rawExchange(const std::string& bytes) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket().c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            // Differs from the empty string on purpose, so a failed connection cannot pass for a
            // request that was closed unanswered.
            return "no connection";
        }
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string received;
        pollfd entry{fd, POLLIN, 0};
        // The 2000 ms limit applies to each wait and starts again after every chunk received.
        while (::poll(&entry, 1, 2000) > 0) {
            char buffer[256];
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            // Zero means the peer closed, a negative count is an error such as a reset. Either way
            // the bytes gathered so far are the result.
            if (count <= 0) break;
            received.append(buffer, std::size_t(count));
        }
        ::close(fd);
        return received;
    }

    // Inside the fixture this name hides the system call, hence the `::socket` in `rawExchange`.
    std::filesystem::path socket() const { return folder / "instance.sock"; }

    TemporaryDirectory folder;
};

TEST_F(InstanceChannelTest, RequestsWaitUntilHandlingStartsThenGetTheirAnswer) {
    // Declared before the server, so it is destroyed after it and the handler's reference stays
    // valid.
    std::vector<InstanceRequest> seen;
    InstanceServer server(
        [&seen](const InstanceRequest& request, const std::shared_ptr<InstanceReply>& reply) {
            seen.push_back(request);
            // Echoing the last argument ties each answer to its request, and a code other than 0
            // shows that the value really travels back.
            reply->send("out: " + request.argv.back(), 3);
        });
    ASSERT_TRUE(server.listen(socket()).success);
    auto first = ask({{"brennix", "brennix://control/start?name=a"}, "/home/u"});
    auto second = ask({{"brennix", "b.zelk"}, "/tmp"});
    // Both requests have been read once they wait or, wrongly, were handled.
    const auto deadline = std::chrono::steady_clock::now() + test::kEventLimit;
    while (server.waitingRequests() + seen.size() < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            FAIL() << "the server read " << server.waitingRequests() + seen.size()
                   << " of the 2 requests within " << test::kEventLimit.count() << " s";
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(seen.size(), 0u) << "requests were handled before handling started";
    EXPECT_EQ(server.waitingRequests(), 2u);
    // From here on the two held requests may reach the handler, so their clients can now be waited
    // for.
    server.startHandling();
    auto a = wait(first);
    auto b = wait(second);
    ASSERT_TRUE(std::holds_alternative<InstanceAnswer>(a));
    ASSERT_TRUE(std::holds_alternative<InstanceAnswer>(b));
    EXPECT_EQ(std::get<InstanceAnswer>(a),
              (InstanceAnswer{"out: brennix://control/start?name=a", 3}));
    EXPECT_EQ(std::get<InstanceAnswer>(b), (InstanceAnswer{"out: b.zelk", 3}));
    ASSERT_EQ(seen.size(), 2u);
    // The two clients race, so arrival order is open. Sorting by folder puts "/home/u" before
    // "/tmp", which makes index 0 the first request.
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.cwd < b.cwd; });
    EXPECT_EQ(seen[0], (InstanceRequest{{"brennix", "brennix://control/start?name=a"}, "/home/u"}));
}

TEST_F(InstanceChannelTest, MalformedOrOversizedRequestsAreClosedUnanswered) {
    int handled = 0;
    InstanceServer server(
        [&handled](const InstanceRequest&, const std::shared_ptr<InstanceReply>& reply) {
            ++handled;
            reply->send("", 0);
        });
    ASSERT_TRUE(server.listen(socket()).success);
    server.startHandling();
    // The first line is no JSON, the second has a number in argv and lacks cwd, and the third is
    // 71,680 bytes without a newline, so it never completes a line. `rawExchange` sends with
    // MSG_NOSIGNAL, so a server that closes early causes an error there and not a SIGPIPE that
    // would end the test process.
    for (const std::string& line : {std::string("not json\n"), std::string("{\"argv\":[1]}\n"),
                                    std::string(70 * 1024, 'x')}) {
        auto reply = std::async(std::launch::async, [this, line] { return rawExchange(line); });
        EXPECT_EQ(wait(reply), "") << line.substr(0, 20);
    }
    EXPECT_EQ(handled, 0);
    // The decoder is also checked directly: argv must hold strings, cwd must be present, and the
    // top level must be an object.
    EXPECT_TRUE(decodeInstanceRequest("{\"argv\":[\"a\"],\"cwd\":\"/\"}").has_value());
    EXPECT_FALSE(decodeInstanceRequest("{\"argv\":[1],\"cwd\":\"/\"}").has_value());
    EXPECT_FALSE(decodeInstanceRequest("{\"argv\":[\"a\"]}").has_value());
    EXPECT_FALSE(decodeInstanceRequest("[]").has_value());
}

TEST_F(InstanceChannelTest, NoListenerMeansNoConnection) {
    // Nothing listens, so no event loop is needed and the call can block this thread.
    auto result = sendToRunningInstance(socket(), {{"brennix"}, "/"}, 100ms, 100ms);
    ASSERT_TRUE(std::holds_alternative<InstanceClientError>(result));
    EXPECT_EQ(std::get<InstanceClientError>(result), InstanceClientError::noConnection);
}

TEST_F(InstanceChannelTest, ASilentInstanceTimesOut) {
    // The handler returns without calling `send`. The client did connect, so it has to report
    // `noAnswer` and not `noConnection`.
    InstanceServer server([](const InstanceRequest&, const std::shared_ptr<InstanceReply>&) {});
    ASSERT_TRUE(server.listen(socket()).success);
    server.startHandling();
    auto pending = ask({{"brennix"}, "/"}, 300ms);
    auto result = wait(pending);
    ASSERT_TRUE(std::holds_alternative<InstanceClientError>(result));
    EXPECT_EQ(std::get<InstanceClientError>(result), InstanceClientError::noAnswer);
}

TEST_F(InstanceChannelTest, OneLockHolderPerFolder) {
    // Both locks belong to one process, so the second must be refused by lock object and not
    // merely by process.
    InstanceLock first(folder / "instance.lock");
    InstanceLock second(folder / "instance.lock");
    EXPECT_TRUE(first.tryLock());
    EXPECT_FALSE(second.tryLock());
}

TEST_F(InstanceChannelTest, FolderIsCreatedPrivateAndSymlinksAreRefused) {
    const auto created = folder / "brennix";
    ASSERT_TRUE(prepareInstanceFolder(created).success);
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    // The mask drops the file type bits that `st_mode` also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto link = folder / "link";
    // The link leads to the folder that was accepted just above, so only the link itself can be
    // the reason for refusal.
    std::filesystem::create_directory_symlink(created, link);
    EXPECT_FALSE(prepareInstanceFolder(link).success);
    // The temporary stream closes at the end of the statement, so the plain file exists before the
    // call that must refuse it.
    std::ofstream(folder / "file") << "x";
    EXPECT_FALSE(prepareInstanceFolder(folder / "file").success);
}

}  // namespace
}  // namespace brennix::test

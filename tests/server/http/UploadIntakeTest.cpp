/*
 * Sends raw HTTP requests over loopback to a running server and checks how image uploads are
 * admitted, written to a staging folder and cleaned up. The fixture's hooks decide on the token,
 * name the folder and stand in for the route, and the tests compare the client's answer with what
 * the route hook recorded. Those records are written under a mutex, which the tests also take
 * before reading them. Cleanup may finish after the client has its answer or has gone, so the
 * checks for an empty folder poll instead of looking once.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HTTPTestSupport.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A real server whose uploads may hold 8 MiB and every other body 1 MiB. The authentication
// slot admits the token "master" and answers 401 to anything else; the dispatcher records what
// an upload brought and answers 200.
class UploadIntakeTest : public CoreTestEnvironment {
protected:
    // Limits and hooks are filled in before the server is built because its constructor takes
    // them. Port 0 lets the system pick a free port, so the tests ask boundPort() for it, and only
    // after waitForControlQueue() has returned.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The folder has to exist even if no upload is ever staged: the directory_iterator in
        // stagingFiles() throws on a missing one.
        std::filesystem::create_directories(staging());
        limits.maxBodyBytes = kMiB;
        limits.maxUploadBodyBytes = 8 * kMiB;
        limits.lingerTimeout = 500ms;
        hooks.authenticate =
            [this](
                RequestHandler&,
                const ServerHooks::AuthenticationRequest& request) -> std::optional<std::string> {
            // Counted on every call, refused or not, so a test can tell whether one request was
            // authenticated more than once.
            ++authentications;
            if (request.head.firstHeader("X-Auth-Token") == "master") return "master";
            RequestHandler::writeTextResponse("application/json", request.connection, request.head,
                                              401, R"({"result":"error"})");
            // An empty result means refused, and by then the hook has already written the 401
            // itself.
            return std::nullopt;
        };
        hooks.uploadStagingFolder = [this] { return std::optional(staging()); };
        hooks.dispatchRoute = [this](const ServerHooks::RouteRequest& request) {
            {
                // The records are complete and the lock is released before the answer is written
                // below. A client that has its 200 therefore finds them in place.
                const std::lock_guard guard(mutex);
                bodies.push_back(request.body);
                if (request.upload) {
                    uploads.push_back(*request.upload);
                    if (request.upload->stagingPath) {
                        // The size is noted now because the file is removed right after; a test
                        // that looks at stagingPath later has only the path left.
                        stagedSizes.push_back(
                            std::filesystem::file_size(*request.upload->stagingPath));
                        std::filesystem::remove(*request.upload->stagingPath);
                    }
                }
            }
            RequestHandler::writeTextResponse("application/json", request.connection, request.head,
                                              200, R"({"result":"success"})");
        };
        server = std::make_unique<HTTPServer>(hooks, std::make_shared<FakeServerContext>(), limits);
        pump = std::make_unique<MainQueuePump>(mainQueue);
        server->start(0);
        server->waitForControlQueue();
    }
    void TearDown() override {
        // The server goes first, while the pump and the members its hooks reach through `this`
        // still exist. The pump is declared before the server, so plain destruction would keep the
        // same order.
        server.reset();
        pump.reset();
        CoreTestEnvironment::TearDown();
    }

    std::filesystem::path staging() const { return home() / "images"; }
    // Counts only names that begin with ".upload-"; other files in the folder don't disturb the
    // checks.
    std::vector<std::string> stagingFiles() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(staging())) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(".upload-")) names.push_back(name);
        }
        return names;
    }
    // Waits (at most 30 s) until `condition` holds.
    [[nodiscard]] static bool eventually(const std::function<bool()>& condition) {
        // The condition is tried before the clock is looked at, so one that already holds returns
        // without sleeping, and it runs at least once.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // `length` is a whole header line without its line end, while `extra` must bring its own
    // "\r\n". The last "\r\n" added here is the blank line that ends the head, so a body can be
    // appended directly.
    static std::string uploadHead(const std::string& token, const std::string& length,
                                  const std::string& extra = {}) {
        return "POST /vm/images/upload?name=x&type=linux HTTP/1.1\r\nX-Auth-Token: " + token +
               "\r\n" + length + "\r\n" + extra + "\r\n";
    }
    // Ends an exchange at the blank line after the head, for answers after which the connection
    // may stay open.
    static bool headArrived(const std::string& received) {
        return received.find("\r\n\r\n") != std::string::npos;
    }

    ServerLimits limits;
    ServerHooks hooks;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    std::atomic<int> authentications{0};
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<ServerHooks::UploadBody> uploads;
    std::vector<std::uintmax_t> stagedSizes;
};

// These uploads send a head and no body, so any answer proves that the decision was made on the
// head alone.
TEST_F(UploadIntakeTest, AdmissionAndLimitsComeBeforeAnyBodyByte) {
    // The declared 1 GiB is also far over the 8 MiB limit, yet 401 is expected and not 413: the
    // token is judged before the size.
    const auto port = server->boundPort();
    auto refused = exchangeBytes(port, uploadHead("wrong", "Content-Length: 1073741824"), 30s,
                                 "127.0.0.1", headArrived);
    EXPECT_EQ(parseWireResponse(refused.received).status, 401u);

    auto continued =
        exchangeBytes(port, uploadHead("master", "Content-Length: 4", "Expect: 100-continue\r\n"),
                      30s, "127.0.0.1", headArrived);
    EXPECT_TRUE(continued.received.starts_with("HTTP/1.1 100 Continue\r\n\r\n"));

    // 9 MiB against a limit of 8 MiB: the right token doesn't help, and the final 413 comes in
    // place of the interim 100.
    auto tooLarge =
        exchangeBytes(port,
                      uploadHead("master", "Content-Length: " + std::to_string(9 * kMiB),
                                 "Expect: 100-continue\r\n"),
                      30s, "127.0.0.1", headArrived);
    EXPECT_EQ(parseWireResponse(tooLarge.received).status, 413u);

    // Every other path keeps the small limit.
    const std::string post =
        "POST /vm/list HTTP/1.1\r\nContent-Length: " + std::to_string(2 * kMiB) + "\r\n\r\n" +
        std::string(2 * kMiB, 'p');
    // 2 MiB would fit an upload but is over the 1 MiB allowed here.
    EXPECT_EQ(parseWireResponse(exchangeBytes(port, post).received).status, 413u);
    // The admitted upload above never sent its 4 bytes, so nothing of it may stay behind either.
    EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }));
}

TEST_F(UploadIntakeTest, AnUploadReachesTheRouteAsAStagingFile) {
    const std::string body(4 * kMiB, 'u');
    authentications = 0;
    const auto answer = exchangeBytes(
        server->boundPort(),
        uploadHead("master", "Content-Length: " + std::to_string(body.size())) + body);
    EXPECT_EQ(parseWireResponse(answer.received).status, 200u);
    EXPECT_EQ(authentications, 1);
    const std::lock_guard guard(mutex);
    ASSERT_EQ(uploads.size(), 1u);
    // The bytes travel through the file only; the request handed to the route has an empty body.
    EXPECT_EQ(bodies[0], "");
    EXPECT_EQ(uploads[0].byteCount, body.size());
    EXPECT_FALSE(uploads[0].writeError);
    ASSERT_TRUE(uploads[0].stagingPath);
    EXPECT_EQ(uploads[0].stagingPath->parent_path(), staging());
    EXPECT_EQ(stagedSizes, std::vector<std::uintmax_t>{body.size()});
}

TEST_F(UploadIntakeTest, UploadsThatEndEarlyLeaveNoStagingFile) {
    // A client gone after 1 MiB of a declared 4 MiB.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->boundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string partial =
        uploadHead("master", "Content-Length: " + std::to_string(4 * kMiB)) +
        std::string(kMiB, 'g');
    // MSG_NOSIGNAL turns a broken connection into a failed send instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    // Waits for the file to appear before hanging up. Without this, the check for an empty folder
    // could pass before anything was staged.
    EXPECT_TRUE(eventually([&] { return stagingFiles().size() == 1; }));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }));

    // A chunked body that grows over the limit.
    std::string chunked =
        "POST /vm/images/upload?name=x HTTP/1.1\r\nX-Auth-Token: master\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(kMiB, 'c');
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, exactly kMiB. Nine chunks make 9 MiB, and
    // with no Content-Length the excess shows only while the body is being read.
    for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(parseWireResponse(exchangeBytes(server->boundPort(), chunked).received).status, 413u);
    EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }));
    const std::lock_guard guard(mutex);
    // Neither the broken-off upload nor the oversized one may get as far as the route.
    EXPECT_TRUE(uploads.empty());
}

TEST_F(UploadIntakeTest, StagingFilesOlderThanADayGoAtTheNextUpload) {
    const auto old = staging() / ".upload-OLD123.part";
    const auto recent = staging() / ".upload-NEW123.part";
    writeText(old, "old");
    writeText(recent, "recent");
    const auto now = std::filesystem::file_time_type::clock::now();
    // 25 hours is just past the one-day limit and 1 hour well inside it. Both times come from the
    // file clock, which last_write_time expects.
    std::filesystem::last_write_time(old, now - 25h);
    std::filesystem::last_write_time(recent, now - 1h);
    const auto answer =
        exchangeBytes(server->boundPort(), uploadHead("master", "Content-Length: 3") + "abc");
    EXPECT_EQ(parseWireResponse(answer.received).status, 200u);
    // Checked without polling: the old file must be gone by the time the upload is answered.
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(recent));
}

}  // namespace
}  // namespace brennix::test

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "common/HostWords.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "model/VirtualMachineConfig.h"
#include "server/http/HTTPTestSupport.h"
#include "support/BadFileForms.h"
#include "support/BoundedWait.h"
#include "support/DownloadTestServer.h"
#include "support/ImmutableEntry.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

// zelk run as the application's user against the real brennix over the fixture home: the
// local target from the shared group settings, with the application's instance socket present,
// so zelk launches nothing. Each test has an application and a home of its own: what one test
// changes (a password, a template, a network) is not there for the next.
class ZelkApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_ = std::make_unique<MachineRoutesFixture>();
        if (display_) {
            // A person at the desktop: the machines' windows open (not in server mode).
            fixture_->showWindowsOn(*display_);
            fixture_->writeSetting("serverMode", false);
        }
        if (httpsWanted_) {
            ASSERT_TRUE(common::GroupUserDefaultManager(fixture_->home() / ".config" / "Brennix" /
                                                        "group.json")
                            .setHttpsEnabled(true)
                            .success);
        }
        for (const std::string& name : extraMachines_) {
            VirtualMachineConfig config = VirtualMachineConfig::initDefault();
            config.general.name = name;
            config.disks.clear();
            std::filesystem::create_directories(fixture_->bundle(name));
            std::ofstream(configFilePath(fixture_->bundle(name))) << config.toJSONText();
        }
        for (const auto& assignment : environment_) fixture_->addEnvironment(assignment);
        for (const auto& [key, value] : settingValues_) fixture_->writeSettingValue(key, value);
        ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture_->applicationErrors();
    }

    zelk::testing::RunResult zelk(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), ZELK_E2E_ZELK);
        return zelk::testing::runProcess({std::move(arguments), fixture_->environment()});
    }

    // A run that must succeed, and what it printed.
    std::string printed(std::vector<std::string> arguments) const {
        const auto run = zelk(arguments);
        EXPECT_EQ(run.status, 0) << arguments.front() << ": " << run.err;
        EXPECT_EQ(run.err, "") << arguments.front();
        return run.out;
    }

    // A run whose request the server refused: what it printed, and the failed status.
    std::string refused(std::vector<std::string> arguments) const {
        const auto run = zelk(arguments);
        EXPECT_EQ(run.status, 1) << arguments.front() << ": " << run.out;
        EXPECT_EQ(run.err, "") << arguments.front();
        return run.out;
    }

    static std::string succeeded(const std::string& message) {
        return "Request completed successfully.\n" + message + "\n";
    }
    static std::string errored(const std::string& message) {
        return "Request errored.\n" + message + "\n";
    }
    // A line of a section block: the label padded to the section's widest label.
    static std::string row(const std::string& label, std::size_t width, const std::string& value) {
        return "  " + label + std::string(width - label.size(), ' ') + " : " + value + "\n";
    }
    static std::string cell(const std::string& text, std::size_t width) {
        return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
    }

    // Runs zelk until its output holds `text` (the application finishes accepted work in the
    // background); false after 30 s.
    [[nodiscard]] bool printsEventually(const std::vector<std::string>& arguments,
                                        const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            if (zelk(arguments).out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Lets this process open `count` descriptors; false when its hard limit is lower.
    [[nodiscard]] static bool allowDescriptors(rlim_t count) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        if (limit.rlim_cur >= count) return true;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count);
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
    }

    // Opens `count` connections from 127.0.0.1, each of which sends `head` and nothing more.
    std::vector<pollfd> openFlood(std::size_t count, const std::string& head) const {
        std::vector<pollfd> flood;
        for (std::size_t index = 0; index < count; ++index) {
            const int fd = openClient(fixture_->port(), head);
            EXPECT_GE(fd, 0) << index;
            if (fd >= 0) flood.push_back({fd, POLLIN, 0});
        }
        return flood;
    }
    static void closeFlood(std::vector<pollfd>& flood) {
        for (const auto& entry : flood) ::close(entry.fd);
        flood.clear();
    }

    // The connections of `flood` that the server answered or closed, by the status that began
    // their answers (0: closed without one), once at most `open` of them are left waiting, or
    // after a minute; "left" counts those left.
    static std::map<unsigned, std::size_t> answersOf(const std::vector<pollfd>& flood,
                                                     std::size_t open = 0) {
        std::map<unsigned, std::size_t> answers;
        std::vector<pollfd> waiting = flood;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waiting.size() > open && std::chrono::steady_clock::now() < deadline) {
            if (::poll(waiting.data(), waiting.size(), 1000) < 0) break;
            std::erase_if(waiting, [&](const pollfd& entry) {
                if (entry.revents == 0) return false;
                char first[16] = {};
                unsigned status = 0;
                if (::recv(entry.fd, first, sizeof first - 1, MSG_PEEK | MSG_DONTWAIT) > 0 &&
                    std::string_view(first).starts_with("HTTP/1.1 ")) {
                    status = static_cast<unsigned>(std::atoi(first + 9));
                }
                ++answers[status];
                return true;
            });
        }
        answers[kLeft] = waiting.size();
        return answers;
    }
    static constexpr unsigned kLeft = 1000;

    // Creates a token of `scope` over `machines` and answers its secret.
    std::string scopedSecret(const std::string& scope, const std::string& machines) const {
        const auto reply = fixture_->request("/api/tokens/create?label=flood&scope=" + scope +
                                             "&vmNames=" + machines);
        const std::string secret = reply.json.value("secret", "");
        EXPECT_FALSE(secret.empty()) << reply.body;
        return secret;
    }

    // The status of `zelk list` over the fixture home: its machine "broken", whose
    // configuration does not read, is listed with why, which fails the run.
    static constexpr int kListStatus = 1;

    // The owner is served: zelk lists the machines, and a start is answered.
    void expectOwnerServed() const {
        const auto listed = zelk({"list"});
        EXPECT_EQ(listed.status, kListStatus) << listed.err;
        EXPECT_NE(listed.out.find(" alpha "), std::string::npos) << listed.out << listed.err;
        const auto started = zelk({"start", "gamma"});
        EXPECT_NE(started.out.find("VM is suspended"), std::string::npos)
            << started.out << started.err;
    }

    // A request of a scoped token with a body: the token's scope and machines, the request's
    // target, and the answer on its head.
    struct ScopedRequest {
        const char* what;
        std::string scope;
        std::string machines;
        std::string target;
        unsigned refusal;
        // Whether some connections of a flood are held while their bodies come.
        bool held = false;
    };

    std::unique_ptr<MachineRoutesFixture> fixture_;
    // The X display the application shows its windows on; none: offscreen.
    std::optional<std::string> display_;
    // HTTPS switched on (the fixture has no certificate, so it cannot start).
    bool httpsWanted_ = false;
    // Machines written into the home before the application starts, beside the fixture's.
    std::vector<std::string> extraMachines_;
    // "NAME=value" the application starts with.
    std::vector<std::string> environment_;
    // Values written into the settings file before the application starts.
    std::vector<std::pair<std::string, nlohmann::json>> settingValues_;
};

// Sends one byte on each of `flood` every two seconds until it goes, as a client that trickles
// its bodies to keep its connections open.
class BodyTrickle {
public:
    explicit BodyTrickle(const std::vector<pollfd>& flood)
        : thread_([this, flood](std::stop_token stop) {
              std::mutex mutex;
              std::unique_lock lock(mutex);
              std::condition_variable_any pause;
              while (!stop.stop_requested()) {
                  // Only the end of the trickle wakes it early.
                  pause.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
                  if (stop.stop_requested()) break;
                  for (const auto& entry : flood) ::send(entry.fd, "x", 1, MSG_NOSIGNAL);
              }
          }) {}

private:
    std::jthread thread_;
};

// 2,048 connections from 127.0.0.1 is the server's cap for one address. More than that, each of
// which sent a whole head of a request with a body and then trickles the body: without a valid
// token each is answered 401 on its head, and zelk lists the machines and a start is answered
// while they go on; the same flood with the master token (the control) holds the master
// token's share of the places, and the owner is still served.
TEST_F(ZelkApplicationTest, AFloodOfTrickledBodiesWithoutATokenLocksOutNoLocalClient) {
    constexpr std::size_t kFlood = 2048 + 52;
    ASSERT_TRUE(allowDescriptors(kFlood + 256)) << "too few descriptors for the flood";
    const auto head = [](const std::string& tokenLine) {
        return "POST /vm/patch?name=m1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tokenLine +
               "Content-Length: 1048576\r\n\r\n";
    };

    auto flood = openFlood(kFlood, head(""));
    {
        const BodyTrickle trickle(flood);
        // Every connection is answered on its head (or closed), although no body is whole.
        auto answers = answersOf(flood);
        EXPECT_EQ(answers[kLeft], 0u) << "connections neither answered nor closed";
        // Most before a newer connection took their places.
        EXPECT_GE(answers[401], kFlood / 2);
        expectOwnerServed();
    }
    closeFlood(flood);

    // The control: the same requests with the master token are authorised on their heads; the
    // master token's share of the places holds, those past it are answered on their heads.
    flood = openFlood(kFlood, head("X-Auth-Token: " + fixture_->masterToken() + "\r\n"));
    {
        const BodyTrickle trickle(flood);
        auto answers = answersOf(flood, kFlood / 4);
        EXPECT_LE(answers[kLeft], kFlood / 4) << "the master token held most places";
        EXPECT_GE(answers[429], kFlood / 2);
        expectOwnerServed();
    }
    closeFlood(flood);
    const auto listed = zelk({"list"});
    EXPECT_EQ(listed.status, kListStatus) << listed.err;
    EXPECT_NE(listed.out.find(" alpha "), std::string::npos) << listed.out;
}

// The same flood run by a scoped token. One that reaches no machine the requests name, and
// one that holds no machine at all, is answered on its head; one authorised on its heads holds
// its own share of the places and no more: the owner is served throughout.
TEST_F(ZelkApplicationTest, AFloodOfTrickledBodiesOfAScopedTokenLocksOutNoLocalClient) {
    constexpr std::size_t kFlood = 2048 + 52;
    ASSERT_TRUE(allowDescriptors(kFlood + 256)) << "too few descriptors for the flood";
    const std::vector<ScopedRequest> cases{
        {"an operator scoped to a machine that does not exist", "operator", "ghost",
         "/vm/start?name=alpha", 403, false},
        {"an operator editing a machine it holds", "operator", "alpha", "/vm/patch?name=alpha",
         403, false},
        {"an operator starting a machine it holds", "operator", "alpha", "/vm/start?name=alpha",
         429, true},
        {"an admin over every machine", "admin", "*", "/vm/patch?name=alpha", 429, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string secret = scopedSecret(c.scope, c.machines);
        auto flood = openFlood(kFlood, "POST " + c.target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " +
                                           secret + "\r\nContent-Length: 1048576\r\n\r\n");
        {
            const BodyTrickle trickle(flood);
            auto answers = answersOf(flood, c.held ? kFlood / 4 : 0);
            EXPECT_LE(answers[kLeft], c.held ? kFlood / 4 : 0) << "connections held";
            EXPECT_GE(answers[c.refusal], kFlood / 2);
            if (c.held) {
                EXPECT_GT(answers[kLeft], 0u) << "no connection was held";
            }
            expectOwnerServed();
        }
        closeFlood(flood);
    }
}

// Log channels of one scoped token, more than the server takes from one address: those past
// the token's share are refused before they are upgraded, and the owner is served while the
// others stay open.
TEST_F(ZelkApplicationTest, LogChannelsOfAScopedTokenLockOutNoLocalClient) {
    constexpr std::size_t kFlood = 2048 + 52;
    ASSERT_TRUE(allowDescriptors(kFlood + 256)) << "too few descriptors for the flood";
    const std::string secret = scopedSecret("operator", "alpha");
    auto flood = openFlood(
        kFlood, "GET /ws/logs/alpha?token=" + secret +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                    "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
    auto answers = answersOf(flood);
    EXPECT_EQ(answers[kLeft], 0u) << "connections neither answered nor closed";
    EXPECT_GT(answers[101], 0u) << "no channel was opened";
    EXPECT_GE(answers[429], kFlood / 2);
    expectOwnerServed();
    closeFlood(flood);
}

// Log channels a scoped token may not open, a machine outside its list or one that is no log
// source, are answered over HTTP before any is upgraded: none answers 101.
TEST_F(ZelkApplicationTest, LogChannelsAScopedTokenCannotOpenAreRefusedBeforeTheUpgrade) {
    struct Case {
        std::string machines;
        std::string machine;
        unsigned refusal;
    };
    const std::vector<Case> cases{{"alpha", "beta", 403}, {"alpha", "ghost", 403},
                                  {"*", "ghost", 404}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machines + " asking for " + c.machine);
        const std::string secret = scopedSecret("operator", c.machines);
        auto flood = openFlood(
            16, "GET /ws/logs/" + c.machine + "?token=" + secret +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                    "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
        auto answers = answersOf(flood);
        EXPECT_EQ(answers[101], 0u) << "channels were upgraded";
        EXPECT_EQ(answers[c.refusal], 16u);
        closeFlood(flood);
    }
}

// The resident memory of process `pid` in bytes; 0 when it cannot be read.
std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Sends up to `count` bytes of body on `fd`, each send bounded; the server may stop reading and
// close, which ends it early.
void sendBody(int fd, std::size_t count) {
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < count;) {
        const auto written = ::send(fd, chunk.data(), std::min(chunk.size(), count - sent),
                                    MSG_NOSIGNAL);
        if (written <= 0) return;
        sent += static_cast<std::size_t>(written);
    }
}

// Bodies of 15 MiB announced by an operator token scoped to a machine that does not exist
// (the test sends 2 MiB of each; the bench sends them whole): whatever the request names, none
// is kept, the application's memory does not grow with them, and the owner is served while
// they are open.
TEST_F(ZelkApplicationTest, BodiesOfATokenThatReachesNoMachineAreNotKept) {
    constexpr std::size_t kHeld = 60;
    constexpr std::size_t kSent = 2 * 1024 * 1024;
    const std::string secret = scopedSecret("operator", "ghost");
    const std::vector<std::string> targets{"/vm/start?name=alpha", "/vm/patch?name=alpha",
                                           "/api/tokens/create?label=x", "/vm/start?name=ghost",
                                           "/vm/advanced-create"};
    const pid_t application = fixture_->applicationPid();
    ASSERT_GT(application, 0);
    const std::size_t before = residentBytes(application);
    ASSERT_GT(before, 0u);
    std::vector<pollfd> held;
    for (std::size_t index = 0; index < kHeld; ++index) {
        const std::string head = "POST " + targets[index % targets.size()] +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + secret +
                                 "\r\nContent-Length: 15728640\r\n\r\n";
        const int fd = openClient(fixture_->port(), head);
        ASSERT_GE(fd, 0) << index;
        held.push_back({fd, POLLIN, 0});
        sendBody(fd, kSent);
    }
    expectOwnerServed();
    const std::size_t after = residentBytes(application);
    EXPECT_LT(after, before + 10 * 1024 * 1024)
        << "resident memory grew from " << before << " to " << after << " bytes";
    closeFlood(held);
}

// Sends `count` bytes of body on each of `fds` at once, as far as the server takes them: a
// connection that is answered or closed meanwhile is sent no more. False when the bodies were
// neither sent nor answered within a minute.
[[nodiscard]] bool sendBodies(const std::vector<int>& fds, std::size_t count) {
    const std::string chunk(64 * 1024, 'x');
    std::vector<std::size_t> sent(fds.size(), 0);
    std::vector<bool> done(fds.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t index = 0; index < fds.size(); ++index) {
            if (done[index]) continue;
            waiting.push_back({fds[index], POLLOUT | POLLIN, 0});
            which.push_back(index);
        }
        if (waiting.empty()) return true;
        if (::poll(waiting.data(), waiting.size(), 1000) < 0) return false;
        for (std::size_t at = 0; at < waiting.size(); ++at) {
            const std::size_t index = which[at];
            if ((waiting[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                done[index] = true;  // answered or closed: the rest is not wanted
                continue;
            }
            if ((waiting[at].revents & POLLOUT) == 0) continue;
            const auto written =
                ::send(fds[index], chunk.data(), std::min(chunk.size(), count - sent[index]),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) sent[index] += static_cast<std::size_t>(written);
            if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done[index] = true;
            if (sent[index] == count) done[index] = true;
        }
    }
    return false;
}

// Requests with bodies of scoped tokens that hold machines, each naming a machine the token
// cannot reach (one that does not exist, or none in a target whose body would name it): each
// is answered on its head and its body never read, so the application's memory does not grow
// with the bodies, and the owner is served while they are open. Each token sends as many
// bodies as its share of buffered bytes takes.
TEST_F(ZelkApplicationTest, BodiesNamingAMachineTheTokenCannotReachAreNotRead) {
    constexpr std::size_t kPerToken = 7;
    constexpr std::size_t kSent = 1024 * 1024;
    const std::vector<ScopedRequest> cases{
        {"an operator over every machine naming a missing one", "operator", "*",
         "/vm/start?name=ghost", 404},
        // A name that stands for no machine of a token's list is refused as one outside it,
        // so that the answer tells nothing of machines beyond the list.
        {"an operator whose list holds a missing machine", "operator", "alpha,ghost",
         "/vm/start?name=ghost", 403},
        {"an admin over every machine editing a missing one", "admin", "*", "/vm/patch?name=ghost",
         404},
        {"an admin of one machine whose body would name the machine", "admin", "alpha", "/vm/patch",
         400},
        {"an operator over every machine naming none", "operator", "*", "/vm/start", 400},
    };
    const pid_t application = fixture_->applicationPid();
    ASSERT_GT(application, 0);
    const std::size_t before = residentBytes(application);
    ASSERT_GT(before, 0u);
    std::vector<pollfd> held;
    std::vector<unsigned> expected;
    for (const auto& c : cases) {
        const std::string secret = scopedSecret(c.scope, c.machines);
        std::vector<int> fds;
        for (std::size_t index = 0; index < kPerToken; ++index) {
            const int fd = openClient(fixture_->port(),
                                      "POST " + c.target +
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " +
                                          secret + "\r\nContent-Length: " +
                                          std::to_string(kSent + 1) + "\r\n\r\n");
            ASSERT_GE(fd, 0) << c.what;
            fds.push_back(fd);
            held.push_back({fd, POLLIN, 0});
            expected.push_back(c.refusal);
        }
        EXPECT_TRUE(sendBodies(fds, kSent)) << c.what << ": the bodies were neither sent nor answered";
    }
    expectOwnerServed();
    const std::size_t after = residentBytes(application);
    EXPECT_LT(after, before + 10 * 1024 * 1024)
        << "resident memory grew from " << before << " to " << after << " bytes";
    // Each was answered on its head with why its machine is out of reach.
    for (std::size_t index = 0; index < held.size(); ++index) {
        const auto answers = answersOf({held[index]});
        EXPECT_EQ(answers.count(expected[index]), 1u)
            << cases[index / kPerToken].what << ": no " << expected[index] << " answer";
    }
    closeFlood(held);

    // The control: a body that names a template, of a token that reaches templates, is read,
    // and the route answers it.
    const std::string templates = scopedSecret("admin", "*&templates=1");
    const std::string body = "template=nosuch&cpu=2";
    const auto answer = parseWireResponse(
        exchangeBytes(fixture_->port(),
                      "POST /vm/patch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "X-Auth-Token: " +
                          templates + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body)
            .received);
    EXPECT_NE(answer.status, 400u) << answer.body;
    EXPECT_EQ(answer.body.find("request's target"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("nosuch"), std::string::npos) << answer.body;
}

// HTTPS is on but could not start (there is no certificate): the application serves plain HTTP
// on the loopback address, and zelk on this computer follows it there, with its requests and
// with its log socket.
class ZelkHttpsFallbackTest : public ZelkApplicationTest {
protected:
    void SetUp() override {
        httpsWanted_ = true;
        ZelkApplicationTest::SetUp();
    }
};

TEST_F(ZelkHttpsFallbackTest, ZelkFollowsAServerWhoseHTTPSCouldNotStart) {
    const std::string saved =
        "INFO   Saved config successfully to " + configFilePath(fixture_->bundle("alpha")).string();
    struct Case {
        std::vector<std::string> arguments;
        std::string printed;
        // Whether `printed` is the whole output, or a part of it.
        bool whole;
        int status;
        // For a follow, which goes on until it is interrupted: the request that makes the
        // machine log a line.
        std::string logs;
    };
    const Case cases[] = {
        {{"list"}, " alpha ", false, kListStatus, ""},
        {{"start", "gamma"},
         errored("VM is suspended. Please use 'zelk resume gamma' instead of start."),
         true,
         1,
         ""},
        {{"logs", "alpha", "--follow"}, saved + "\n", false, 0, "/vm/patch?name=alpha&cpu=2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZELK_E2E_ZELK};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        zelk::testing::ChildProcess run({argv, fixture_->environment()});
        if (!c.logs.empty()) {
            // The follower may still be connecting when the machine logs: it logs again until
            // the line is printed, or the follower has ended.
            bool printed = false;
            const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
            while (!printed && !run.wait(std::chrono::milliseconds(0)) &&
                   std::chrono::steady_clock::now() < deadline) {
                EXPECT_EQ(fixture_->request(c.logs).status, 200u);
                printed = run.waitForOutput(c.printed, std::chrono::seconds(2));
            }
            EXPECT_TRUE(printed) << c.arguments.front() << ": " << run.out() << run.err();
            run.signal(SIGINT);
        }
        EXPECT_EQ(run.wait(kEventLimit), c.status) << c.arguments.front() << ": " << run.err();
        EXPECT_EQ(run.err(), "") << c.arguments.front();
        if (c.whole) {
            EXPECT_EQ(run.out(), c.printed) << c.arguments.front();
        } else {
            EXPECT_NE(run.out().find(c.printed), std::string::npos)
                << c.arguments.front() << ": " << run.out();
        }
    }
}

// The same with the application's windows shown on a private X server, as at a desktop: a
// machine that has a window starts in it.
// "dup" and "dup" + NO-BREAK SPACE both in the library (bundles made by hand or by an older
// version).
class ZelkLookAlikeMachinesTest : public ZelkApplicationTest {
protected:
    void SetUp() override {
        extraMachines_ = {"dup", "dup\u00a0"};
        ZelkApplicationTest::SetUp();
    }
};

// A token asked for one of the two is stored for that one and reaches it alone; a name both
// trim to is refused with both, and no token is stored.
TEST_F(ZelkLookAlikeMachinesTest, ATokenAskedForOneLookAlikeIsStoredForThatOne) {
    const auto tokens = [&] { return fixture_->request("/api/tokens").json.at("tokens"); };
    const auto before = tokens();
    const auto ambiguous =
        zelk({"token", "create", "--label", "both", "--vms", "dup\t", "--scope", "admin"});
    EXPECT_NE(ambiguous.status, 0);
    EXPECT_NE((ambiguous.out + ambiguous.err)
                  .find("VM 'dup\t' could be any of 'dup', 'dup\u00a0': give its exact name"),
              std::string::npos)
        << ambiguous.out << ambiguous.err;
    EXPECT_EQ(tokens(), before);

    printed({"token", "create", "--label", "padded", "--vms", "dup\u00a0", "--scope", "admin"});
    const auto listed = tokens();
    ASSERT_EQ(listed.size(), before.size() + 1);
    const auto& stored = listed.back();
    EXPECT_EQ(stored.value("label", ""), "padded");
    EXPECT_EQ(stored.at("vmNames"), nlohmann::json::array({"dup\u00a0"}));
}

// The settings name the bundles folder by a path Brennix cannot use: relative ("bundles", as a
// person might write it by hand, or a bookmark of one), or a value that is no path at all.
class ZelkUnusableBundlesFolderTest : public ZelkApplicationTest,
                                      public ::testing::WithParamInterface<nlohmann::json> {
protected:
    void SetUp() override {
        settingValues_ = {{"bundlesFolder", GetParam()}};
        ZelkApplicationTest::SetUp();
    }
};

// The list says why it cannot list, naming the settings and the value, and fails; the setting
// is kept as it was written, through a restart too.
TEST_P(ZelkUnusableBundlesFolderTest, ListSaysWhyAndTheSettingIsKept) {
    const std::string stored = GetParam().dump();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        const auto listed = zelk({"list"});
        EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
        const std::string said = listed.out + listed.err;
        EXPECT_EQ(said.find("(none)"), std::string::npos) << said;
        EXPECT_NE(said.find("settings.json"), std::string::npos) << said;
        EXPECT_NE(said.find("bundlesFolder"), std::string::npos) << said;
        const auto settings = nlohmann::json::parse(readText(fixture_->settingsFile()));
        EXPECT_EQ(settings.value("bundlesFolder", nlohmann::json()), GetParam())
            << settings.dump();
        const auto answer = fixture_->request("/vm/list").json;
        EXPECT_EQ(answer.value("result", ""), "error") << answer.dump();
        if (run == 0) {
            fixture_->stop();
            ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << fixture_->applicationErrors();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ZelkUnusableBundlesFolderTest,
                         ::testing::Values(nlohmann::json("bundles"), nlohmann::json("./bundles"),
                                           // The bytes of "bundles" as Brennix stores a path.
                                           nlohmann::json("YnVuZGxlcw=="), nlohmann::json(42)));

class ZelkWindowedApplicationTest : public ZelkApplicationTest {
protected:
    void SetUp() override {
        xServer_ = std::make_unique<zelk::testing::ChildProcess>(zelk::testing::SpawnOptions{
            {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x720x24"},
            {}});
        ASSERT_TRUE(xServer_->waitForOutput("\n", std::chrono::seconds(30))) << xServer_->err();
        display_ = ":" + xServer_->out().substr(0, xServer_->out().find('\n'));
        ZelkApplicationTest::SetUp();
    }
    void TearDown() override {
        fixture_.reset();
        xServer_.reset();
    }

    std::unique_ptr<zelk::testing::ChildProcess> xServer_;
};

// A start that the machine's window carries out is answered by how it ended: the window cannot
// build a machine whose disk image was deleted, and says so; the request says the same. A second
// start with that window still open tries again and fails the same way.
TEST_F(ZelkWindowedApplicationTest, AWindowedStartIsAnsweredByHowItEnded) {
    // A whole machine but for its disk image, deleted by hand.
    std::ofstream(machineIdentifierPath(fixture_->bundle("delta")), std::ios::binary)
        << std::string(16, '\x5a');
    for (const auto& entry : std::filesystem::directory_iterator(fixture_->bundle("delta"))) {
        if (isDiskImageFileName(entry.path().filename().string())) {
            std::filesystem::remove(entry.path());
        }
    }
    const auto reply = fixture_->request("/vm/start?name=delta");
    ASSERT_TRUE(reply.json.is_object()) << reply.body;
    EXPECT_EQ(reply.json.value("result", ""), "error") << reply.body;
    const std::string failure = reply.json.value("message", "");
    // Which disk of the machine, in a sentence, and no path of the host.
    EXPECT_TRUE(failure.starts_with("The image file of the disk \"") &&
                failure.ends_with("\" is missing."))
        << reply.body;
    EXPECT_EQ(failure.find(fixture_->bundle("delta").string()), std::string::npos) << reply.body;

    const auto again = zelk({"start", "delta"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_EQ(again.out, errored(failure));
    EXPECT_EQ(fixture_->request("/vm/status?name=delta").json.value("state", ""), "stopped");
}

// The application with its answer limit shortened to a millisecond (its test setting) and a disk
// that takes no file past 4 MiB: a copy of a machine's disk outlasts the answer and then fails.
class ZelkFullDiskApplicationTest : public ZelkApplicationTest {
protected:
    void SetUp() override {
        // Inherited by the application: a write past the limit fails with EFBIG instead of
        // ending it.
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        environment_.push_back("BRENNIX_TEST_ANSWER_LIMIT_MS=1");
        ZelkApplicationTest::SetUp();
        if (HasFatalFailure()) return;
        const rlimit full{4 * 1024 * 1024, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(fixture_->applicationPid(), RLIMIT_FSIZE, &full, nullptr), 0)
            << std::strerror(errno);
    }
    void TearDown() override {
        fixture_.reset();
        ::signal(SIGXFSZ, previousHandler_);
    }

    sighandler_t previousHandler_{};
};

// A copy still under way when the server answers, which then fails for want of space, fails the
// run: zelk follows the work to its end and exits with status 1 and the failure, never "Request
// completed successfully."; neither the clone nor the snapshot exists afterwards.
TEST_F(ZelkFullDiskApplicationTest, ACopyThatOutlastsTheAnswerAndThenFailsFailsTheRun) {
    const std::vector<std::vector<std::string>> copies{{"clone", "delta", "c1"},
                                                       {"snapshot", "create", "delta", "s1"}};
    for (const auto& command : copies) {
        SCOPED_TRACE(command.front());
        const auto run = zelk(command);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.out.find("Request completed successfully."), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.starts_with("Request errored.\n")) << run.out << run.err;
        // The error is the work's end, not an answer that it still goes on: zelk followed it
        // (saying so on standard error) until it ended.
        EXPECT_EQ(run.out.find("still under way"), std::string::npos)
            << "zelk stopped following the work before its end: " << run.out;
        EXPECT_NE(run.err.find("still under way"), std::string::npos)
            << "the copy ended within the server's first answer; nothing was followed: "
            << run.err;
    }
    const auto listed = fixture_->request("/vm/list");
    EXPECT_EQ(listed.body.find("\"c1\""), std::string::npos) << listed.body;
    const auto snapshots = fixture_->request("/vm/snapshot/list?name=delta");
    EXPECT_EQ(snapshots.body.find("\"s1\""), std::string::npos) << snapshots.body;
    EXPECT_FALSE(std::filesystem::exists(fixture_->bundle("c1")));
}

TEST_F(ZelkApplicationTest, ListShowsTheFixtureMachines) {
    const auto listed = zelk({"list"});
    ASSERT_EQ(listed.status, kListStatus) << listed.err;
    EXPECT_NE(listed.out.find("❌ broken: Failed to load config for 'broken': "), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("NAME"), std::string::npos) << listed.out;
    for (const char* name :
         {"alpha", "beta", "gamma", "delta", "disky", "devy", "netty", "epsilon"}) {
        EXPECT_NE(listed.out.find(std::string(" ") + name + " "), std::string::npos)
            << name << " missing from\n"
            << listed.out;
    }
}

// Connections from 127.0.0.1 that never send a whole request head, more than the server's cap
// for one address, lock out no local client: while they are open zelk lists the machines and a
// start is answered.
TEST_F(ZelkApplicationTest, AFloodOfHalfOpenConnectionsLocksOutNoLocalClient) {
    constexpr std::size_t kFlood = 2048 + 128;
    ASSERT_TRUE(allowDescriptors(kFlood + 256)) << "too few descriptors for the flood";
    std::vector<pollfd> flood;
    for (std::size_t index = 0; index < kFlood; ++index) {
        const int fd = openClient(fixture_->port(), "GET /vm/list HTTP/1.1\r\nHost: 127.0.0.1");
        ASSERT_GE(fd, 0) << index;
        flood.push_back({fd, POLLIN, 0});
    }
    // The server was full: it has closed some of them.
    ASSERT_GT(::poll(flood.data(), flood.size(), 30'000), 0) << "no connection of the flood closed";

    const auto listed = zelk({"list"});
    EXPECT_EQ(listed.status, kListStatus) << listed.err;
    EXPECT_NE(listed.out.find(" alpha "), std::string::npos) << listed.out << listed.err;
    const auto started = zelk({"start", "gamma"});
    EXPECT_NE(started.out.find("VM is suspended"), std::string::npos) << started.out << started.err;
    for (const auto& entry : flood) ::close(entry.fd);
}

// A token command with an expiry that does not parse, or with an identifier no token has, is
// refused with status 1 and changes nothing: an expired token stays expired.
TEST_F(ZelkApplicationTest, TokenCommandsRefuseBadExpiriesAndUnknownIdentifiers) {
    const std::string badExpiry = "❌ HTTP 403: expiresOn must be a day written yyyy-MM-dd\n";
    const std::vector<std::string> expiries{"31-12-2026", "2026-13-01", "2020/01/01"};
    for (const std::string& expiry : expiries) {
        EXPECT_EQ(refused({"token", "create", "--label", "t", "--expires", expiry}), badExpiry)
            << expiry;
    }
    EXPECT_EQ(printed({"token", "list"}), "No scoped tokens.\n");

    // Made on a day gone by, the token is expired from the start.
    const auto created = fixture_->request("/api/tokens/create?label=old&expiresOn=2020-01-01");
    const std::string id = created.json.value("tokenId", "");
    const std::string secret = created.json.value("secret", "");
    ASSERT_FALSE(id.empty()) << created.body;
    EXPECT_EQ(fixture_->request("/vm/list", secret).status, 401u);
    for (const std::string& expiry : expiries) {
        EXPECT_EQ(refused({"token", "update", id, "--expires", expiry}), badExpiry) << expiry;
    }
    EXPECT_EQ(fixture_->request("/vm/list", secret).status, 401u);
    const std::string listed = printed({"token", "list"});
    EXPECT_NE(listed.find(" 2020-01-01 00:00:00  Expired\n"), std::string::npos) << listed;

    std::string changed = id;
    changed.back() = changed.back() == '0' ? '1' : '0';
    for (const std::string verb : {"revoke", "disable", "enable", "rotate"}) {
        for (const std::string& unknown : {std::string("nope"), changed}) {
            EXPECT_EQ(refused({"token", verb, unknown}), "❌ HTTP 403: Token not found\n")
                << verb << " " << unknown;
        }
    }
    EXPECT_EQ(printed({"token", "list"}), listed);
}

TEST_F(ZelkApplicationTest, InfoPrintsTheMachineBlock) {
    const auto info = zelk({"info", "alpha"});
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char* text :
         {"Name", "alpha", "OS", "Linux", "Port Forwarding", "Network 1: web 8080→80/TCP"}) {
        EXPECT_NE(info.out.find(text), std::string::npos) << text << " missing from\n" << info.out;
    }
}

TEST_F(ZelkApplicationTest, ConfigInfoReadsSectionsAndDeviceLists) {
    EXPECT_EQ(printed({"config", "info", "general", "alpha"})
                  .rfind("\n" + row("Name", 14, "alpha") + row("OS", 14, "Linux") +
                             row("Distro", 14, "Debian") + row("Description", 14, "first"),
                         0),
              0u);
    const std::string schedule = printed({"config", "info", "schedule", "alpha"});
    for (const std::string& line :
         {row("Days", 16, "7, 1"), row("Start Time", 16, "08:00"), row("Stop Time", 16, "18:00")}) {
        EXPECT_NE(schedule.find(line), std::string::npos) << line << schedule;
    }

    EXPECT_EQ(printed({"config", "disk", "list", "alpha"}),
              cell("NAME", 14) + cell("UUID", 38) + cell("SIZE", 8) + cell("TYPE", 10) +
                  "INTERFACE\n" + cell("Disk 1", 14) +
                  cell("11111111-1111-4111-8111-111111111111", 38) + cell("8 GB", 8) +
                  cell("Dynamic", 10) + "VirtIo\n1 disk(s)\n");
    const std::string rules =
        printed({"config", "network", "pf-list", "alpha", "--net", "Network 1"});
    EXPECT_EQ(rules.rfind(cell("NAME", 16) + cell("UUID", 38) +
                              "HOST PORT   GUEST PORT  PROTOCOL\n" + cell("web", 16),
                          0),
              0u)
        << rules;
    EXPECT_NE(rules.find(cell("8080", 12) + cell("80", 12) +
                         "TCP\n1 rule(s)\nweb: not set up: the adapter is not on a custom host "
                         "network (\"Default (NAT)\")\n"),
              std::string::npos)
        << rules;
}

TEST_F(ZelkApplicationTest, ConfigSectionsChangeTheMachine) {
    EXPECT_EQ(printed({"config", "cpu", "delta", "--memory", "1536", "--cpu", "3"}),
              succeeded("VM 'delta' configuration updated"));
    const std::string cpu = printed({"config", "info", "cpu", "delta"});
    EXPECT_NE(cpu.find(row("CPU Cores", 14, "3") + row("Memory (MB)", 14, "1536")),
              std::string::npos)
        << cpu;
    EXPECT_EQ(refused({"config", "cpu", "gamma", "--cpu", "2"}),
              errored("VM must not be suspended before making configuration changes"));

    // The digest sent is the key of the unlock proof.
    EXPECT_EQ(printed({"config", "security", "delta", "--password", "pw"}),
              succeeded("VM 'delta' configuration updated"));
    EXPECT_EQ(printed({"lock", "delta"}), succeeded("VM 'delta' locked successfully"));
    EXPECT_EQ(refused({"unlock", "delta", "--password", "wrong"}), errored("Invalid password"));
    EXPECT_EQ(printed({"unlock", "delta", "--password", "pw"}), succeeded("VM unlocked"));

    EXPECT_EQ(printed({"config", "ssh", "delta", "--password", "p+ w"}),
              succeeded("VM 'delta' configuration updated"));
    EXPECT_NE(printed({"config", "info", "ssh", "delta"}).find(row("Password Stored", 18, "true")),
              std::string::npos);
    std::ifstream file(fixture_->bundle("delta") / "config.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto config = VirtualMachineConfig::fromJSONText(text.str());
    EXPECT_EQ(
        common::decryptAESGCM(config.ssh.encryptedPassword,
                              common::GroupUserDefaultManager::shared().credentialPassphrase()),
        "p+ w");
}

// What this computer cannot do is refused, or said to have no effect, the same way wherever
// zelk offers it: a setting kept for another system is stored and zelk says on standard error
// that it has no effect here; a request that needs a macOS guest is refused with status 1.
TEST_F(ZelkApplicationTest, WhatThisComputerCannotDoIsRefusedOrSaidSo) {
    const std::string stored = std::string(common::kOnlyStoredOnLinux) + "\n";
    const std::string vmUpdated = succeeded("VM 'delta' configuration updated");
    const std::string templateUpdated = succeeded("Template configuration updated");
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {{"config", "provisioning", "delta", "--username", "ann"}, 0, vmUpdated, stored},
        {{"config", "restore-image", "delta", "--dfu-restore"}, 0, vmUpdated, stored},
        {{"config", "rosetta", "delta", "--enabled", "true"}, 0, vmUpdated, stored},
        {{"template", "config", "rosetta", "tpl", "--enabled", "true"}, 0, templateUpdated, stored},
        {{"template", "config", "restore-image", "tpl", "--image", "mac.ipsw"},
         0,
         templateUpdated,
         stored},
        {{"config", "disk", "relocate-recovery", "delta", "--disk", "Disk 1"},
         1,
         errored("Recovery partition relocation is only supported for fixed disks"),
         ""},
        {{"template", "config", "disk", "relocate-recovery", "tpl", "--disk", "Disk 1"},
         1,
         errored("Recovery partition relocation is only supported for fixed disks"),
         ""},
        {{"images", "add", "--name", "Mac", "--url", "https://example.invalid/a.ipsw", "--type",
          "macos"},
         1,
         errored(common::kMacGuestsUnsupported),
         ""},
    };
    for (const Row& row : rows) {
        std::string typed = "zelk";
        for (const auto& argument : row.arguments) typed += " " + argument;
        SCOPED_TRACE(typed);
        const auto run = zelk(row.arguments);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
    // The refused image was not added to the catalogue.
    EXPECT_FALSE(std::filesystem::exists(fixture_->bundles() / "custom_catalog.json"));
}

// A name that is no machine and that the log holds no record of is refused by the listing and by
// the follow alike: a follow ends at once with the error, not in a silence that looks like a
// quiet machine.
TEST_F(ZelkApplicationTest, LogsOfANameThatIsNoSourceAreRefusedFollowedOrNot) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"logs", "nosuch"}, "❌ VM 'nosuch' does not exist\n", ""},
        {{"logs", "nosuch", "--follow"},
         "  Following logs for 'nosuch' — press Ctrl+C to stop.\n\n",
         "❌ VM 'nosuch' does not exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> argv{ZELK_E2E_ZELK};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        zelk::testing::ChildProcess run({argv, fixture_->environment()});
        const auto status = run.wait(kEventLimit);
        if (!status) run.signal(SIGINT);
        EXPECT_EQ(status, 1) << run.out() << run.err();
        EXPECT_EQ(run.out(), c.out);
        EXPECT_EQ(run.err(), c.err);
    }
}

TEST_F(ZelkApplicationTest, ConfigWebhooksAreReadAndWrittenBack) {
    EXPECT_EQ(printed({"config", "webhook", "delta", "--add", "https://example.invalid/hook"}),
              succeeded("VM 'delta' configuration updated"));
    EXPECT_EQ(printed({"config", "webhook", "delta", "--list"}), "https://example.invalid/hook\n");
    EXPECT_EQ(refused({"config", "webhook", "nosuch", "--add", "x"}),
              "❌ VM 'nosuch' does not exist\n");
}

TEST_F(ZelkApplicationTest, ConfigDeviceCommands) {
    EXPECT_EQ(printed({"config", "disk", "add", "disky", "--size", "2"}),
              succeeded("Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)"));
    EXPECT_EQ(printed({"config", "disk", "resize", "disky", "--disk", "Disk 2", "--size", "3"}),
              succeeded("Disk resized to 3 GB successfully"));
    EXPECT_EQ(printed({"config", "disk", "remove", "disky", "--disk", "Disk 2"}),
              succeeded("Disk 'Disk 2' removed"));

    EXPECT_EQ(printed({"config", "cd", "add", "devy"}), succeeded("CD/DVD 'CD/DVD 2' added"));
    EXPECT_EQ(printed({"config", "serial", "add", "devy", "--mode", "Console"})
                  .rfind("Request completed successfully.\n", 0),
              0u);
    EXPECT_EQ(printed({"config", "nbd", "add", "devy", "--url", "nbd://127.0.0.1:10809/e",
                       "--timeout", "9"})
                  .rfind("Request completed successfully.\n", 0),
              0u);
    const std::string nbds = printed({"config", "nbd", "list", "devy"});
    EXPECT_NE(nbds.find("TIMEOUT\n"), std::string::npos) << nbds;
    EXPECT_NE(nbds.find("nbd://127.0.0.1:10809/e"), std::string::npos) << nbds;
    EXPECT_NE(nbds.find("9\n1 NBD device(s)\n"), std::string::npos) << nbds;
}

// Add, add, remove the one in the middle, add: the new disk takes a name no other disk bears,
// and the name zelk printed removes that disk and no other.
TEST_F(ZelkApplicationTest, TheDiskNameZelkPrintedRemovesThatDisk) {
    for (const char* name : {"Disk 2", "Disk 3"}) {
        EXPECT_EQ(printed({"config", "disk", "add", "disky", "--size", "1"}),
                  succeeded("Disk '" + std::string(name) + "' added (1 GB, VirtIo, Dynamic)"));
    }
    EXPECT_EQ(printed({"config", "disk", "remove", "disky", "--disk", "Disk 2"}),
              succeeded("Disk 'Disk 2' removed"));
    const auto before = fixture_->request("/vm/disk/list?name=disky").json.at("disks");
    EXPECT_EQ(printed({"config", "disk", "add", "disky", "--size", "1"}),
              succeeded("Disk 'Disk 4' added (1 GB, VirtIo, Dynamic)"));
    EXPECT_EQ(printed({"config", "disk", "remove", "disky", "--disk", "Disk 4"}),
              succeeded("Disk 'Disk 4' removed"));
    EXPECT_EQ(fixture_->request("/vm/disk/list?name=disky").json.at("disks"), before);
    for (const auto& disk : before) {
        EXPECT_TRUE(std::filesystem::exists(fixture_->bundle("disky") /
                                            (disk.at("id").get<std::string>() + ".img")))
            << disk.dump();
    }
}

TEST_F(ZelkApplicationTest, OperatorTokensCannotEditConfiguration) {
    const auto reply =
        fixture_->request("/api/tokens/create?label=op&vmNames=alpha&scope=operator");
    const std::string secret = reply.json.value("secret", "");
    ASSERT_FALSE(secret.empty()) << reply.body;
    EXPECT_EQ(refused({"config", "cpu", "alpha", "--cpu", "2", "--token", secret}),
              "❌ HTTP 403: Operator tokens cannot edit VM configuration.\n");
}

TEST_F(ZelkApplicationTest, SnapshotsOfAMachine) {
    EXPECT_EQ(printed({"snapshot", "create", "delta", "s1"}),
              succeeded("Creating snapshot s1 for delta"));
    EXPECT_TRUE(printsEventually({"snapshot", "list", "delta"}, "s1\n"));
    const std::string info = printed({"snapshot", "info", "delta", "s1"});
    EXPECT_NE(info.find("  Name "), std::string::npos) << info;
    EXPECT_NE(info.find(" : s1\n"), std::string::npos) << info;
    EXPECT_NE(info.find(" : delta\n"), std::string::npos) << info;
    EXPECT_EQ(printed({"snapshot", "update", "delta", "s1", "--new-name", "s2", "--notes", "n"}),
              succeeded("Snapshot updated successfully"));
    EXPECT_EQ(printed({"snapshot", "delete", "delta", "s2"}),
              succeeded("Deleted snapshot s2 for delta"));
    EXPECT_EQ(printed({"snapshot", "list", "delta"}), "(none)\n");
}

TEST_F(ZelkApplicationTest, CheckpointsAndLinkedClones) {
    EXPECT_EQ(printed({"checkpoint", "create", "disky", "cp1"}),
              succeeded("Creating checkpoint 'cp1' for 'disky'"));
    EXPECT_TRUE(printsEventually({"checkpoint", "list", "disky"}, "cp1 "));
    EXPECT_EQ(printed({"checkpoint", "info", "disky", "cp1"}).rfind("\n  Name     : cp1\n", 0), 0u);

    EXPECT_EQ(printed({"linkedclone", "create", "disky", "dev", "--from-checkpoint", "cp1"}),
              succeeded("Creating linked clone 'dev' from 'disky'"));
    EXPECT_TRUE(printsEventually({"linkedclone", "list", "disky"}, "dev "));
    const std::string info = printed({"linkedclone", "info", "dev"});
    const std::string prefix =
        "Request completed successfully.\n'dev' is a linked clone of 'disky', created ";
    ASSERT_EQ(info.rfind(prefix, 0), 0u) << info;
    EXPECT_TRUE(common::parseISODate(info.substr(prefix.size(), info.size() - prefix.size() - 1)))
        << info;
}

TEST_F(ZelkApplicationTest, HostNetworks) {
    EXPECT_EQ(printed({"network", "add", "lab", "--type", "Host", "--subnet", "10.0.5.0"}),
              succeeded("Network 'lab' created."));
    EXPECT_NE(printed({"network", "list"}).find("lab\n"), std::string::npos);
    const std::string info = printed({"network", "info", "lab"});
    EXPECT_NE(info.find(row("Type", 14, "Host")), std::string::npos) << info;
    EXPECT_NE(info.find(row("Subnet", 14, "10.0.5.0")), std::string::npos) << info;
    const std::string sources = printed({"network", "sources"});
    EXPECT_EQ(sources.rfind("\nAvailable network sources:\n\n  0. Default (NAT)\n", 0), 0u)
        << sources;
    EXPECT_NE(sources.find(". lab\n"), std::string::npos) << sources;
    // The machine whose configuration does not read could be on the network: the delete is
    // refused naming it, and goes once that machine is gone.
    const std::string refusal = refused({"network", "delete", "lab"});
    EXPECT_NE(refusal.find("Cannot tell whether 'broken' uses network 'lab'"), std::string::npos)
        << refusal;
    EXPECT_EQ(printed({"delete", "broken"}), succeeded("Deleted broken"));
    EXPECT_EQ(printed({"network", "delete", "lab"}), succeeded("Network 'lab' deleted."));
}

// A networks file that does not read is not "no networks": each command that shows them fails
// and says which file and why.
TEST_F(ZelkApplicationTest, NetworksThatDoNotReadAreSaidSo) {
    ASSERT_TRUE(fixture_->stop().has_value());
    fixture_->addStateRouteMachines();
    const std::filesystem::path file = fixture_->bundles() / "networks.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
        << "brennix did not answer: " << fixture_->applicationErrors();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"network", "list"}, {"network", "sources"}}) {
        const auto run = zelk(command);
        const std::string said = run.out + run.err;
        EXPECT_EQ(run.status, 1) << command[1] << ": " << said;
        EXPECT_NE(said.find(file.string()), std::string::npos) << command[1] << ": " << said;
        EXPECT_NE(said.find(std::strerror(EISDIR)), std::string::npos)
            << command[1] << ": " << said;
    }
}

// The bundles folder the settings name is gone (a disk not mounted): zelk says so, naming the
// folder, for the list, a machine's statistics and its followed log, never an empty library.
TEST_F(ZelkApplicationTest, ABundlesFolderThatIsGoneIsSaidSo) {
    ASSERT_TRUE(fixture_->stop().has_value());
    const std::filesystem::path folder = fixture_->bundles();
    const std::filesystem::path away = folder.string() + ".away";
    std::filesystem::rename(folder, away);
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
        << "brennix did not answer: " << fixture_->applicationErrors();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, {"stats", "alpha"}, {"logs", "alpha", "--follow"}}) {
        std::vector<std::string> argv{ZELK_E2E_ZELK};
        argv.insert(argv.end(), command.begin(), command.end());
        zelk::testing::ChildProcess run({argv, fixture_->environment()});
        const auto status = run.wait(kEventLimit);
        if (!status) run.signal(SIGINT);
        const std::string said = run.out() + run.err();
        EXPECT_EQ(status, 1) << command[0] << ": " << said;
        EXPECT_NE(said.find(folder.string()), std::string::npos) << command[0] << ": " << said;
        EXPECT_NE(said.find(std::strerror(ENOENT)), std::string::npos)
            << command[0] << ": " << said;
    }
    ASSERT_TRUE(fixture_->stop().has_value());
    std::filesystem::rename(away, folder);
}

// A start date in the statistics that is no date is damage: zelk shows no start, never the time
// of asking.
TEST_F(ZelkApplicationTest, AStatisticsDateThatIsNoDateShowsNoStart) {
    ASSERT_TRUE(fixture_->stop().has_value());
    const std::filesystem::path stats = statsPath(fixture_->bundle("alpha"));
    std::ofstream(stats) << R"({"totalUptimeSeconds":5,"lastStartedAt":"garbage",)"
                         << R"("lastStoppedAt":null,"sessionHistory":[]})";
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
        << "brennix did not answer: " << fixture_->applicationErrors();
    const auto json = zelk({"stats", "alpha", "--format", "json"});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    const auto answer = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << json.out;
    EXPECT_EQ(answer.value("lastStarted", ""), "Never") << json.out;
    EXPECT_FALSE(answer.contains("lastStartedTimestamp")) << json.out;
}

TEST_F(ZelkApplicationTest, ImagesAreListedDownloadedAndCancelled) {
    const std::string files = printed({"images"});
    const auto iso = files.find("ISO images (Linux):");
    const auto ipsw = files.find("IPSW images (macOS):");
    ASSERT_NE(iso, std::string::npos) << files;
    ASSERT_NE(ipsw, std::string::npos) << files;
    const auto debian = files.find("  debian.iso\n");
    EXPECT_TRUE(debian > iso && debian < ipsw) << files;
    EXPECT_GT(files.find("  mac.ipsw\n"), ipsw) << files;

    DownloadTestServer server;
    EXPECT_EQ(printed({"images", "add", "--name", "Local", "--url", server.url("/ok.iso"), "--type",
                       "linux"}),
              succeeded("Custom entry 'Local' added"));
    const auto got = zelk({"images", "get", "Local"});
    EXPECT_EQ(got.status, 0) << got.err;
    const std::string complete = "✅ ok.iso — Complete (3.0 MB)\n";
    EXPECT_EQ(got.out.substr(got.out.size() - std::min(got.out.size(), complete.size())), complete)
        << got.out;
    std::ifstream file(fixture_->images() / "ok.iso", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    EXPECT_TRUE(bytes.str() == DownloadTestServer::okBytes());
    EXPECT_EQ(printed({"images", "delete", "Local"}), succeeded("Deleted 'ok.iso'"));
    EXPECT_EQ(printed({"images", "remove", "Local"}),
              succeeded("Custom entry 'Local' removed from catalog"));

    EXPECT_EQ(printed({"images", "add", "--name", "Slow", "--url", server.url("/slow.iso"),
                       "--type", "linux"}),
              succeeded("Custom entry 'Slow' added"));
    zelk::testing::ChildProcess slow(
        {{ZELK_E2E_ZELK, "images", "get", "Slow"}, fixture_->environment()});
    ASSERT_TRUE(slow.waitForOutput("%", std::chrono::seconds(30))) << slow.out();
    slow.signal(SIGINT);
    EXPECT_EQ(slow.wait(std::chrono::seconds(20)), 0);
    const std::string cancelled = "⚠️  Download cancelled.\n";
    EXPECT_EQ(slow.out().substr(slow.out().size() - std::min(slow.out().size(), cancelled.size())),
              cancelled)
        << slow.out();
    EXPECT_EQ(printed({"images", "status"}), "No active downloads.\n");
    server.release();
}

TEST_F(ZelkApplicationTest, OperatorTokensReachSnapshotsButNotNetworks) {
    const auto reply =
        fixture_->request("/api/tokens/create?label=op&vmNames=alpha&scope=operator");
    const std::string secret = reply.json.value("secret", "");
    ASSERT_FALSE(secret.empty()) << reply.body;
    const auto networks = zelk({"network", "list", "--token", secret});
    EXPECT_EQ(networks.status, 1);
    EXPECT_EQ(networks.out, "");
    EXPECT_NE(networks.err.find("The 'networks' command requires an Admin token scoped to All VMs "
                                "with the 'networks' extended permission."),
              std::string::npos)
        << networks.err;
    EXPECT_EQ(printed({"snapshot", "list", "alpha", "--token", secret}), "(none)\n");
}

// ---- Templates -------------------------------------------------------------------------------

TEST_F(ZelkApplicationTest, TemplatesAreListedAndDescribed) {
    EXPECT_EQ(printed({"template", "list"}), "tpl\n");
    const std::string info = printed({"template", "info", "tpl"});
    for (const std::string& line :
         {row("Name", 15, "tpl"), row("Source VM", 15, "delta"), row("OS", 15, "Linux")}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << info;
    }
}

TEST_F(ZelkApplicationTest, TemplateConfigurationChangesTheTemplate) {
    const std::string updated = succeeded("Template configuration updated");
    EXPECT_EQ(printed({"template", "config", "cpu", "tpl", "--cpu", "3"}), updated);
    const std::string cpu = printed({"template", "config", "info", "cpu", "tpl"});
    EXPECT_NE(cpu.find(row("CPU Cores", 14, "3")), std::string::npos) << cpu;

    EXPECT_EQ(
        printed({"template", "config", "webhook", "tpl", "--add", "https://example.invalid/t"}),
        updated);
    EXPECT_EQ(printed({"template", "config", "webhook", "tpl", "--list"}),
              "https://example.invalid/t\n");
}

TEST_F(ZelkApplicationTest, TemplateDeviceCommands) {
    const std::string disks = printed({"template", "config", "disk", "list", "tpl"});
    EXPECT_NE(disks.find("\n" + cell("Disk 1", 14)), std::string::npos) << disks;
    EXPECT_NE(disks.find(cell("1 GB", 8) + cell("Dynamic", 10) + "VirtIo\n1 disk(s)\n"),
              std::string::npos)
        << disks;
    EXPECT_EQ(printed({"template", "config", "cd", "add", "tpl"}),
              succeeded("CD/DVD 'CD/DVD 2' added"));

    const auto networks = nlohmann::json::parse(
        printed({"template", "config", "network", "list", "tpl", "--format", "json"}), nullptr,
        false);
    ASSERT_TRUE(networks.contains("networks") && !networks["networks"].empty()) << networks;
    const std::string adapter = networks["networks"][0].value("name", "");
    EXPECT_EQ(printed({"template", "config", "network", "pf-add", "tpl", "--net", adapter,
                       "--host-port", "2222", "--guest-port", "22", "--rule-name", "ssh"}),
              succeeded("Port forwarding rule added: 2222→22 (TCP)"));
    const std::string rules =
        printed({"template", "config", "network", "pf-list", "tpl", "--net", adapter});
    EXPECT_NE(rules.find(cell("ssh", 16)), std::string::npos) << rules;
    EXPECT_NE(rules.find(cell("2222", 12) + cell("22", 12) +
                         "TCP\n1 rule(s)\nssh: not set up: the adapter is not on a custom host "
                         "network (\"Default (NAT)\")\n"),
              std::string::npos)
        << rules;
    EXPECT_EQ(refused({"template", "config", "disk", "list", "nosuch"}),
              "❌ Template 'nosuch' not found\n");
}

TEST_F(ZelkApplicationTest, TemplateLifecycle) {
    // The machine's disk is there, sparse at its full size: a template of it is whole, and so
    // a machine may be made of it.
    const auto image = fixture_->bundle("alpha") / "11111111-1111-4111-8111-111111111111.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 8'000'000'000);
    EXPECT_EQ(printed({"template", "create", "alpha", "t2", "--notes", "n"}),
              succeeded("Creating template t2 from alpha"));
    ASSERT_TRUE(printsEventually({"template", "list"}, "t2\n"));
    EXPECT_EQ(printed({"template", "update", "t2", "--new-name", "t3"}),
              succeeded("Template updated successfully"));
    EXPECT_EQ(printed({"template", "clone", "t3", "t4"}),
              succeeded("Cloning template 't3' as 't4'"));
    ASSERT_TRUE(printsEventually({"template", "list"}, "t4\n"));
    EXPECT_EQ(printed({"template", "createvm", "t4", "fromtpl"}),
              succeeded("Creating VM 'fromtpl' from template 't4'"));
    ASSERT_TRUE(printsEventually({"list"}, " fromtpl "));
    const std::string cpu = printed({"config", "info", "cpu", "fromtpl"});
    EXPECT_NE(cpu.find(row("CPU Cores", 14, "2")), std::string::npos) << cpu;
    EXPECT_EQ(printed({"template", "delete", "t4"}), succeeded("Deleted template t4"));
}

// A template whose list cannot be written is not made: each command that makes one (of a
// machine, of a template, of a snapshot) fails with the list's failure, and no copy is left in
// the templates folder for the next start to list.
TEST_F(ZelkApplicationTest, ATemplateWhoseListCannotBeWrittenFailsTheRun) {
    ASSERT_EQ(printed({"snapshot", "create", "delta", "s1"}),
              succeeded("Creating snapshot s1 for delta"));
    const std::filesystem::path templates = fixture_->bundles() / "templates";
    const std::filesystem::path list = templates / "template.json";
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(templates)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries();
    const std::string stored = test::fileText(list).value_or("");
    const ImmutableEntry locked(list);
    if (locked.failure()) GTEST_SKIP() << *locked.failure();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"template", "create", "delta", "made"},
          {"template", "clone", "tpl", "made"},
          {"snapshot", "createtemplate", "delta", "s1", "made"}}) {
        SCOPED_TRACE(command[1]);
        const auto run = zelk(command);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with("Request errored.\nFailed to save Templates "))
            << run.out << run.err;
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(printed({"template", "list"}), "tpl\n");
    }
    EXPECT_EQ(test::fileText(list).value_or(""), stored);
}

TEST_F(ZelkApplicationTest, TemplateCommandsNeedTheTemplatesPermission) {
    const auto without = fixture_->request("/api/tokens/create?label=a&vmNames=%2A&scope=admin");
    const std::string refused = without.json.value("secret", "");
    ASSERT_FALSE(refused.empty()) << without.body;
    const auto denied = zelk({"template", "list", "--token", refused});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(denied.err,
              "error: This token is scoped to [All VMs] (admin). The 'templates' command requires "
              "an Admin token scoped to All VMs with the 'templates' extended permission.\n");

    const auto with =
        fixture_->request("/api/tokens/create?label=b&vmNames=%2A&scope=admin&templates=1");
    const std::string permitted = with.json.value("secret", "");
    ASSERT_FALSE(permitted.empty()) << with.body;
    const std::string listed = printed({"template", "list", "--token", permitted});
    EXPECT_EQ(listed.rfind("tpl\n", 0), 0u) << listed;
}

// A settings file that does not read is not "no machines" or "no tokens": each command that
// shows what it holds fails and says which file and why.
TEST_F(ZelkApplicationTest, SettingsThatDoNotReadAreSaidByEveryListing) {
    const std::filesystem::path settings =
        fixture_->home() / ".config" / "Brennix" / "settings.json";
    const std::string stored = test::fileText(settings).value_or("");
    for (const auto& [form, label] : displayBadFileForms()) {
        if (form == BadFileForm::missing || form == BadFileForm::unreadable) continue;
        SCOPED_TRACE(label);
        ASSERT_TRUE(fixture_->stop().has_value());
        placeBadFileForm(settings, form);
        ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture_->applicationErrors();
        for (const std::vector<std::string>& command : {std::vector<std::string>{"list"},
                                                        {"token", "list"},
                                                        {"logs", "beta"},
                                                        {"info", "beta"}}) {
            const auto run = zelk(command);
            const std::string said = run.out + run.err;
            EXPECT_EQ(run.status, 1) << command[0] << ": " << said;
            EXPECT_NE(said.find("settings.json"), std::string::npos) << command[0] << ": " << said;
            if (const auto reason = badFileFormReason(form)) {
                EXPECT_NE(said.find(*reason), std::string::npos) << command[0] << ": " << said;
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(settings, ignored);
        test::writeText(settings, stored);
    }
}

// A statistics file set aside as damaged starts a fresh record, which holds no start.
TEST_F(ZelkApplicationTest, FreshStatisticsInventNoStart) {
    placeBadFileForm(statsPath(fixture_->bundle("beta")), BadFileForm::garbage);
    const std::string said = printed({"stats", "beta"});
    EXPECT_NE(said.find("Last Started   : Never"), std::string::npos) << said;
}

// What the server answers beside a listing (lines of the log it could not read, a machine or a
// template it could not read) is shown with its reason, and the run fails: an answer that holds
// less than the files do is not success, in a table or as JSON.
TEST_F(ZelkApplicationTest, WhatTheServerCouldNotReadIsShownAndFailsTheRun) {
    const std::filesystem::path betaConfig = configFilePath(fixture_->bundle("beta"));
    std::filesystem::path templateConfig;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_->home())) {
        const auto path = entry.path();
        if (path.filename() == "config.json" &&
            path.string().find("emplate") != std::string::npos) {
            templateConfig = path;
        }
    }
    ASSERT_FALSE(templateConfig.empty()) << "the fixture's template has no configuration";
    struct Case {
        const char* what;
        std::filesystem::path file;
        BadFileForm form;
        std::vector<std::string> command;
        // What the run says.
        std::vector<std::string> said;
        // A line of what it says, when one is asked for.
        std::string line = {};
    };
    const std::string eisdir = std::strerror(EISDIR);
    const std::vector<Case> cases{
        {"a log line that does not decode",
         fixture_->logFile(),
         BadFileForm::notUTF8,
         {"logs", "beta"},
         {"beta record", "❌ 1 line of the log could not be read and is not shown."}},
        {"no entry of the machine, and a log line that does not decode",
         fixture_->logFile(),
         BadFileForm::notUTF8,
         {"logs", "gamma"},
         {"No log entries found.", "❌ 1 line of the log could not be read and is not shown."}},
        {"a machine's configuration that does not read",
         betaConfig,
         BadFileForm::folder,
         {"list"},
         {" alpha ", "❌ beta: ", betaConfig.string(), eisdir},
         // The run state, which needs no configuration, is shown.
         " beta +○ stopped "},
        {"a networks file that does not read",
         fixture_->bundles() / "networks.json",
         BadFileForm::folder,
         {"list"},
         {"❌ alpha: ", "❌ beta: ", (fixture_->bundles() / "networks.json").string(), eisdir}},
        {"a template's configuration that does not read",
         templateConfig,
         BadFileForm::folder,
         {"template", "info", "tpl"},
         {"tpl", "❌ The configuration could not be read: ", templateConfig.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fixture_->stop().has_value());
        const auto stored = test::fileText(c.file);
        placeBadFileForm(c.file, c.form, stored.value_or(""));
        ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture_->applicationErrors();
        const auto run = zelk(c.command);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        for (const std::string& text : c.said) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text << " not in\n" << run.out;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(std::regex_search(run.out, std::regex(c.line)))
                << c.line << " not in\n" << run.out;
        }
        std::vector<std::string> json = c.command;
        json.insert(json.end(), {"--format", "json"});
        const auto raw = zelk(json);
        EXPECT_EQ(raw.status, 1) << raw.out << raw.err;
        EXPECT_TRUE(nlohmann::json::parse(raw.out, nullptr, false).is_object()) << raw.out;
        // Put back as it was: a file that was not there is not made.
        std::error_code ignored;
        std::filesystem::remove_all(c.file, ignored);
        if (stored) test::writeText(c.file, *stored);
    }
}

}  // namespace
}  // namespace brennix::test

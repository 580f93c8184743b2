/*
 * Checks that sendWebhooks posts one small JSON body to each valid address it is given, skips the
 * others, and follows redirects to HTTP but not to other schemes. A LoopbackHttpServer plays the
 * receiver and records requests and connections. Sending is asynchronous: sendWebhooks returns at
 * once, so a test calls flush() on the sender, or waits on the server, before it counts.
 * Destroying a sender drops what is still under way.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/Webhooks.h"
#include "support/CoreTestEnvironment.h"
#include "support/LoopbackHttpServer.h"

namespace brennix {
namespace {

using test::LoopbackHttpServer;

// A set ignores the order of the keys, and comparing whole sets makes an extra key fail as well as
// a missing one.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

TEST(WebhooksTest, PostsOnceToEachValidEntryAndSkipsTheRest) {
    LoopbackHttpServer server;
    WebhookSender sender;
    const std::string url = server.url("/hook");

    // Two of the six entries are valid. They are the same address, and the list is not made
    // unique, so it gets two posts.
    sendWebhooks(sender, "vm.started", "vm1",
                 {url, "", "not a url", "file:///etc/passwd",
                  "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", url});
    sender.flush();

    EXPECT_EQ(sender.requestCount(), 2u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // UTC to the second with a literal Z: no fraction and no offset.
    const std::regex isoDate(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/hook");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // The body is compact JSON. The check works because none of the values sent contains a
        // space.
        EXPECT_EQ(request.body.find_first_of(" \n"), std::string::npos) << request.body;
        const auto body = nlohmann::json::parse(request.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(keysOf(body), (std::set<std::string>{"event", "vm_name", "timestamp"}));
        EXPECT_EQ(body["event"], "vm.started");
        EXPECT_EQ(body["vm_name"], "vm1");
        ASSERT_TRUE(body["timestamp"].is_string());
        EXPECT_TRUE(std::regex_match(body["timestamp"].get<std::string>(), isoDate));
    }
}

TEST(WebhooksTest, SendsNothingWithoutAValidEntryOrBody) {
    struct Case {
        const char* name;
        std::string vmName;
        bool withURL;
        std::vector<std::string> others;
    };
    // The byte 0xFF never occurs in UTF-8, so building the JSON body fails before any request is
    // made.
    const Case cases[] = {
        {"empty list", "vm1", false, {}},
        {"only invalid entries", "vm1", false, {"", "not a url", "file:///etc/passwd"}},
        // A name that is not UTF-8 cannot be serialised, so not even the valid entry is sent.
        {"unserialisable name", "vm\xff", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        WebhookSender sender;
        auto urls = c.others;
        // The server's port is known only while it runs, so a row can just ask for the valid entry
        // and not spell it out.
        if (c.withURL) urls.push_back(server.url("/hook"));
        sendWebhooks(sender, "vm.stopped", c.vmName, urls);
        sender.flush();
        EXPECT_EQ(sender.requestCount(), 0u);
        // Stricter than counting requests: not even a connection may have been opened.
        EXPECT_EQ(server.connectionCount(), 0u);
    }
}

TEST(WebhooksTest, FollowsRedirectsOnlyToHttp) {
    struct Case {
        const char* name;
        std::string scheme;
        bool followed;
    };
    const Case cases[] = {
        {"http", "http", true},
        {"ftp", "ftp", false},
        {"telnet", "telnet", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer target;
        LoopbackHttpServer first;
        // The ftp and telnet targets point at a port that really listens, so a wrongly followed
        // redirect would show up as a connection.
        const std::string location =
            c.scheme + "://127.0.0.1:" + std::to_string(target.port()) + "/moved";
        first.setHandler([&](const LoopbackHttpServer::Request&) {
            // Status 307 keeps the method, which is why the followed request must still be a POST.
            return LoopbackHttpServer::Response{307, {{"Location", location}}, ""};
        });
        WebhookSender sender;
        sendWebhooks(sender, "vm.paused", "vm1", {first.url("/hook")});
        sender.flush();
        EXPECT_EQ(first.requests().size(), 1u);
        EXPECT_EQ(target.connectionCount(), c.followed ? 1u : 0u);
        if (c.followed) {
            ASSERT_EQ(target.requests().size(), 1u);
            EXPECT_EQ(target.requests()[0].path, "/moved");
            EXPECT_EQ(target.requests()[0].method, "POST");
        }
    }
}

TEST(WebhooksTest, ReturnsBeforeAnAnswerAndAbandonsTheRequestWhenDestroyed) {
    LoopbackHttpServer server;
    // The server takes the request but holds back its answer, so this test gets past sendWebhooks
    // only if that call does not wait.
    server.setAnswering(false);
    auto sender = std::make_unique<WebhookSender>();

    sendWebhooks(*sender, "vm.started", "vm1", {server.url("/slow")});
    // The request has to be under way first; otherwise destroying the sender would not show that
    // an open one is dropped.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.openConnectionCount(), 1u);

    // The request would wait a minute for its answer; destroying the sender drops it, which
    // closes the connection well before that.
    sender.reset();
    EXPECT_TRUE(server.waitForOpenConnections(0));
}

TEST(WebhooksTest, AcceptsOnlyAbsoluteHttpAddresses) {
    struct Case {
        const char* entry;
        bool valid;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/hook", true},
        {"https://example.com/a?b=c", true},
        {"HTTPS://Example.com/", true},
        {"", false},
        {"not a url", false},
        {"example.com/hook", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/x", false},
        {"gopher://example.com/", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(webhookURL(c.entry).has_value(), c.valid);
    }
}

class SharedWebhookSenderTest : public test::CoreTestEnvironment {};

TEST_F(SharedWebhookSenderTest, SendsThroughTheSharedSender) {
    LoopbackHttpServer server;
    sendWebhooks("vm.paused", "vm1", {server.url("/shared")});
    // This overload takes no sender to flush, so the test waits for the request to arrive at the
    // server.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["event"], "vm.paused");
    // The shared sender goes away with the other shared instances after the test.
}

}  // namespace
}  // namespace brennix

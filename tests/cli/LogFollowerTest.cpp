/*
 * Checks how log entries become lines of text, how a listing is printed, and how a live follow
 * over a WebSocket prints entries and ends. The follow tests call runLogFollow on the test's own
 * thread, while a small server in the same process runs a scripted conversation on a second
 * thread. Whatever that thread records, such as the request target or a close code, may be read
 * only after join(). Tests that print real timestamps pin the time zone first, since the times are
 * shown in local time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <thread>

#include "cli/api/LogFollower.h"
#include "support/SocketDeadline.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testing::CapturedOutput;
using testing::ok;

// The type is upper-cased, then cut or padded to five characters, and two spaces follow: "info"
// becomes "INFO " plus the gap, "warning" becomes "WARNI". Only a timestamp in whole seconds is
// reformatted; "yesterday" and one with a fraction are printed as they came.
TEST(LogLinesTest, EntryLinesAndTimestamps) {
    const testing::PinnedLocale locale("UTC");
    EXPECT_EQ(logEntryLine("2025-03-01T12:00:00Z", "info", "hello"),
              "  2025-03-01 12:00:00  INFO   hello");
    EXPECT_EQ(logEntryLine("yesterday", "error", "boom"), "  yesterday  ERROR  boom");
    EXPECT_EQ(logEntryLine("2025-03-01T12:00:00.5Z", "warning", ""),
              "  2025-03-01T12:00:00.5Z  WARNI  ");
    // Types beyond ASCII take the full case mapping: one letter may become two.
    EXPECT_EQ(logEntryLine("now", "stra\u00DFe", "m"), "  now  STRAS  m");
    // The ligature is one letter that becomes F and I, so the type fills three of the five places,
    // followed by two of padding and the gap of two.
    EXPECT_EQ(logEntryLine("now", "\uFB01x", "m"), "  now  FIX    m");
    // Padding counts characters, not bytes: the accented word takes five bytes but only three
    // places.
    EXPECT_EQ(logEntryLine("now", "\u00E9t\u00E9", "m"), "  now  \u00C9T\u00C9    m");
    // Berlin is one hour ahead of UTC on the first of March, so 12:00 is shown as 13:00.
    const testing::PinnedLocale berlin("Europe/Berlin");
    EXPECT_EQ(renderLogTimestamp("2025-03-01T12:00:00Z"), "2025-03-01 13:00:00");
    const testing::PinnedLocale utc("UTC");
}

TEST(LogLinesTest, ListingAnswers) {
    const testing::PinnedLocale locale("UTC");
    struct Case {
        TransportResult result;
        std::string format;
        std::string expected;
    };
    // An entry without a type counts as INFO, and a missing timestamp or message is left blank. A
    // message that is not a string spoils the whole list, so even the good entry beside it is not
    // printed. As with the other printers, a 401 is reported even when the format is json.
    const Case cases[] = {
        {ok(R"({"result":"success","logs":[{"timestamp":"2025-03-01T12:00:00Z","type":"info","message":"hello"}]})"),
         "text", "\n  1 log entry\n\n  2025-03-01 12:00:00  INFO   hello\n\n"},
        {ok(R"({"logs":[{"timestamp":"t1","message":"a"},{"type":"error"}]})"), "text",
         "\n  2 log entries\n\n  t1  INFO   a\n    ERROR  \n\n"},
        {ok(R"({"logs":[{"timestamp":"t1","type":"info","message":"a"},{"message":5}]})"), "text",
         "  No log entries found.\n"},
        {ok(R"({"logs":[]})"), "text", "  No log entries found.\n"},
        {ok(R"({"result":"error","message":"Logging is disabled"})"), "text",
         "❌ Logging is disabled\n"},
        {ok(R"({"logs":[]})"), "json", "{\"logs\":[]}\n"},
        {testing::answer(401, R"({"message":"Unauthorized"})"), "json",
         "❌ HTTP 401: Unauthorized\n"},
        {testing::transportError("refused"), "text", "❌ API error: refused\n"},
    };
    for (const Case& c : cases) {
        CapturedOutput captured;
        printLogsAnswer(c.result, c.format, captured.output);
        EXPECT_EQ(captured.out.str(), c.expected);
    }
}

// In the name a space and a percent sign are encoded, while "/" and ":" pass through. In the token
// "+" must become %2B, because a bare plus in a query is commonly read as a space. The name "100%"
// gives %25; encoding it twice would give %2525.
TEST(LogLinesTest, SocketTargetEncodesTheNameOnce) {
    EXPECT_EQ(logSocketTarget("my vm", "T"), "/ws/logs/my%20vm?token=T");
    EXPECT_EQ(logSocketTarget("a/b:c", "t+1 x"), "/ws/logs/a/b:c?token=t%2B1%20x");
    EXPECT_EQ(logSocketTarget("100%", "T"), "/ws/logs/100%25?token=T");
}

// A one-connection WebSocket server on 127.0.0.1 that runs a script against its client. Its
// wait for the client and the whole conversation are bounded: a client that never comes, or
// that keeps its end open when it should have left, has its connection shut down, which ends
// the client's follow too, and the test fails naming what was awaited.
class TinyLogServer {
public:
    using Script = std::function<void(websocket::stream<tcp::socket>& socket)>;

    // `refuse` answers the upgrade with 403 instead of accepting it.
    explicit TinyLogServer(Script script, bool refuse = false)
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // The acceptor is already bound and listening when the thread starts, so port() is valid
        // at once and an early client waits in the queue. Port 0 lets the system pick a free one.
        // The thread uses this object's members, which is why the destructor has to join it.
        thread_ = std::thread([this, script = std::move(script), refuse] {
            try {
                tcp::socket socket(context_);
                {
                    // The inner block ends this deadline as soon as a client is accepted; the next
                    // one then bounds the conversation.
                    const brennix::test::SocketDeadline waiting(acceptor_.native_handle(),
                                                                "zelk connecting");
                    acceptor_.accept(socket);
                }
                const brennix::test::SocketDeadline talking(
                    socket.native_handle(), "zelk's follow to end its side of the conversation");
                beast::flat_buffer buffer;
                beast::http::request<beast::http::string_body> request;
                // The upgrade request is read by hand so that its target can be kept and a refusal
                // can be sent as plain HTTP. The stream below is then given this request, since it
                // can no longer read it from the socket.
                beast::http::read(socket, buffer, request);
                target_ = std::string(request.target());
                if (refuse) {
                    beast::http::response<beast::http::string_body> response(
                        beast::http::status::forbidden, 11);
                    // Sets the content length of the empty body, so the client knows where the
                    // response ends. The 11 above stands for HTTP/1.1.
                    response.prepare_payload();
                    beast::http::write(socket, response);
                    return;
                }
                websocket::stream<tcp::socket> stream(std::move(socket));
                stream.accept(request);
                script(stream);
            } catch (const std::exception&) {
                // The client went away; the test looks at what it printed.
            }
        });
    }

    // Most tests have joined already, and joining twice would throw. Destroying a thread that is
    // still joinable would end the process.
    ~TinyLogServer() {
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Written by the server thread without a lock, so call join() first.
    const std::string& target() const { return target_; }
    void join() { thread_.join(); }

private:
    // Must stay above the acceptor, which is built on the context and has to be destroyed before
    // it.
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::string target_;
};

ResolvedConfig local(std::uint16_t port) {
    return ResolvedConfig{"127.0.0.1", port, "T", true, false, false};
}

TEST(LogFollowTest, PrintsTextEntriesUntilTheServerCloses) {
    const testing::PinnedLocale locale("UTC");
    TinyLogServer server([](websocket::stream<tcp::socket>& socket) {
        socket.text(true);
        // The text is wrapped in a std::string because a buffer over a literal would include its
        // closing NUL. The temporary lives until the blocking write has returned.
        socket.write(asio::buffer(std::string(
            R"({"timestamp":"2025-03-01T12:00:00Z","vmName":"my vm","type":"info","message":"one"})")));
        // This entry has no message, and the next is complete but arrives as a binary frame. The
        // follow skips both, so two of the four frames are printed.
        socket.write(asio::buffer(std::string(R"({"timestamp":"x","type":"info"})")));
        socket.binary(true);
        socket.write(
            asio::buffer(std::string(R"({"timestamp":"b","type":"info","message":"bin"})")));
        socket.text(true);
        socket.write(asio::buffer(
            std::string(R"({"timestamp":"2025-03-01T12:00:01Z","type":"error","message":"two"})")));
        socket.close(websocket::close_code::normal);
    });
    CapturedOutput captured;
    EXPECT_EQ(runLogFollow("my vm", local(server.port()), captured.output, false), 0);
    server.join();
    EXPECT_EQ(server.target(), "/ws/logs/my%20vm?token=T");
    EXPECT_EQ(captured.out.str(),
              "  2025-03-01 12:00:00  INFO   one\n  2025-03-01 12:00:01  ERROR  two\n");
    EXPECT_EQ(captured.err.str(), "");
}

TEST(LogFollowTest, ErrorMessagesEndWithStatusOne) {
    struct Case {
        const char* frame;
        const char* printed;
    };
    const Case cases[] = {
        {R"({"result":"error","message":"This token is scoped to: a"})",
         "❌ This token is scoped to: a\n"},
        {R"({"result":"error"})", "❌ Access denied\n"},
    };
    for (const Case& c : cases) {
        // Declared before the server so that it outlives the thread that writes to it, even if the
        // test ends early.
        websocket::close_code received = websocket::close_code::none;
        TinyLogServer server([&](websocket::stream<tcp::socket>& socket) {
            socket.write(asio::buffer(std::string(c.frame)));
            beast::flat_buffer buffer;
            beast::error_code error;
            // The client's close frame ends this read with an error and leaves its code in
            // reason(). The overload that throws would skip the line that records the code.
            socket.read(buffer, error);
            received = static_cast<websocket::close_code>(socket.reason().code);
        });
        CapturedOutput captured;
        EXPECT_EQ(runLogFollow("vm", local(server.port()), captured.output, false), 1);
        server.join();
        EXPECT_EQ(captured.err.str(), c.printed);
        EXPECT_EQ(captured.out.str(), "");
        EXPECT_EQ(received, websocket::close_code::normal);
    }
}

// A follow that never opened its socket failed, and says why on standard error.
TEST(LogFollowTest, RefusedOrUnreachableIsAFailure) {
    TinyLogServer refusing([](websocket::stream<tcp::socket>&) {}, true);
    CapturedOutput refused;
    EXPECT_EQ(runLogFollow("vm", local(refusing.port()), refused.output, false), 1);
    EXPECT_EQ(refused.out.str(), "");
    EXPECT_EQ(refused.err.str(),
              "❌ API error: The WebSocket handshake was declined by the remote peer\n");

    // No server is started here: a host with a space in it cannot form a URL, so the follow fails
    // with a message of its own.
    CapturedOutput unbuildable;
    EXPECT_EQ(runLogFollow("vm", ResolvedConfig{"bad host", 80, "T", true, false, false},
                           unbuildable.output, false),
              1);
    EXPECT_EQ(unbuildable.err.str(), "❌ Failed to construct WebSocket URL\n");
}

TEST(LogFollowTest, InterruptClosesWithNormalClosure) {
    websocket::close_code received = websocket::close_code::none;
    TinyLogServer server([&](websocket::stream<tcp::socket>& socket) {
        socket.write(asio::buffer(std::string(R"({"timestamp":"t","type":"info","message":"m"})")));
        // The client answers the ping only in the read after the entry's, so its pong says the
        // entry was printed: the interrupt comes after that, however late the client runs.
        socket.control_callback([](websocket::frame_type kind, beast::string_view) {
            // The signal goes to the whole test process. The follow, started with true as its last
            // argument in this test alone, must be handling SIGINT by now, or the test run itself
            // would end.
            if (kind == websocket::frame_type::pong) ::kill(::getpid(), SIGINT);
        });
        socket.ping({});
        beast::flat_buffer buffer;
        beast::error_code error;
        // Control frames are handled only inside a read, so this call receives the pong, runs the
        // callback and then waits on for the client's close frame.
        socket.read(buffer, error);
        received = static_cast<websocket::close_code>(socket.reason().code);
    });
    CapturedOutput captured;
    EXPECT_EQ(runLogFollow("vm", local(server.port()), captured.output, true), 0);
    server.join();
    EXPECT_EQ(captured.out.str(), "  t  INFO   m\n");
    EXPECT_EQ(received, websocket::close_code::normal);
}

}  // namespace
}  // namespace zelk

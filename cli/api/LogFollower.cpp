/*
 * Shows a machine's log either as a listing of one HTTP answer or as a live stream over a
 * WebSocket, both formatting entries through logEntryLine. The live side is a chain of callbacks
 * in FollowSession: resolve, connect, TLS handshake when secure, WebSocket upgrade, then a read
 * that starts the next read. The chain ends in finish, which stops the io_context so that
 * runSession can return the FollowEnd. runLogFollow may then make a second, plain attempt with a
 * fresh context. One thread runs the callbacks, so the session's flags need no lock.
 */
#include "cli/api/LogFollower.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include "cli/api/OpenSSLStart.h"
#include "cli/api/TlsPolicy.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"
#include "cli/utils/SystemICU.h"
#include "common/Counted.h"
#include "common/ISODate.h"

namespace zelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string renderLogTimestamp(std::string_view timestamp) {
    const auto date = brennix::common::parseISODate(timestamp);
    return date ? formatLocalTimestamp(*date) : std::string(timestamp);
}

namespace {

// `text` in upper case by the full case mapping of the root locale; ICU is needed only beyond
// ASCII (without it, only the ASCII letters change).
std::string upperCase(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const SystemICU* icu = ascii ? nullptr : systemICU();
    if (icu == nullptr) {
        std::string upper(text);
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return upper;
    }
    const std::u16string unicode = icuUTF16(*icu, text);
    std::u16string upper(unicode.size(), u'\0');
    // Upper case can be longer than the input, so the first try may not fit. For "straße", 6
    // units, ICU reports an overflow and the needed length 7; the buffer grows to 7 and the second
    // try writes "STRASSE". The status is reset on each round, since ICU does nothing when handed
    // a failure code. Any other failure leaves an empty text.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length =
            icu->toUpper(upper.data(), static_cast<std::int32_t>(upper.size()), unicode.data(),
                         static_cast<std::int32_t>(unicode.size()), "", &status);
        upper.resize(U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR
                         ? static_cast<std::size_t>(length)
                         : 0);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    return icuUTF8(*icu, upper);
}

}  // namespace

// Upper-casing comes before the fit because it can change the length, which would upset the column
// width.
std::string logEntryLine(std::string_view timestamp, std::string_view type,
                         std::string_view message) {
    return "  " + renderLogTimestamp(timestamp) + "  " + fitColumn(upperCase(type), 5) + "  " +
           std::string(message);
}

// ---- Listing ---------------------------------------------------------------------------------

namespace {

// What the server says of the log's lines it could not read beside the entries it answered;
// none when it read them all.
std::optional<std::string> unreadLinesText(const nlohmann::json& answer) {
    // A count that is missing, not a whole number, zero or negative is treated as nothing unread.
    const auto count = jsonWholeNumber(answer, "undecodableLines");
    if (!count || *count <= 0) return std::nullopt;
    return *count == 1 ? std::string("1 line of the log could not be read and is not shown.")
                       : std::to_string(*count) +
                             " lines of the log could not be read and are not shown.";
}

}  // namespace

// The checks run from the outside in: transport, HTTP status, then the body. Each of them returns
// once it has reported, so the listing is reached only with an object from a 200 to 299 answer.
void printLogsAnswer(const TransportResult& result, const std::string& format, Output& output) {
    if (!result.response) {
        output.failure("❌ API error: " + result.error.value_or("unknown error"));
        return;
    }
    const HttpResponse& response = *result.response;
    if (response.status < 200 || response.status > 299) {
        output.failure(httpError(response.body, response.status));
        return;
    }
    const nlohmann::json answer = parseJSONBody(response.body);
    // Worked out before the format is looked at, because unread lines fail the run in "json"
    // output too. There the printed body already carries the count, so the run is marked failed
    // without a further message.
    const auto unread = unreadLinesText(answer);
    if (format == "json" || !answer.is_object()) {
        printBody(response, output);
        if (unread) output.markFailed();
        return;
    }
    if (const auto message = jsonText(answer, "message");
        jsonText(answer, "result") == "error" && message) {
        output.failure("❌ " + *message);
        return;
    }
    std::vector<const nlohmann::json*> entries;
    if (const nlohmann::json* logs = jsonMember(answer, "logs"); logs && logs->is_array()) {
        for (const auto& entry : *logs) {
            // The list is shown whole or not at all: one entry that isTextObject rejects discards
            // those gathered before it, and the empty-list line is printed.
            if (!isTextObject(entry)) {
                entries.clear();
                break;
            }
            entries.push_back(&entry);
        }
    }
    if (entries.empty()) {
        output.line("  No log entries found.");
    } else {
        output.line("");
        output.line("  " + brennix::common::counted(entries.size(), "log entry", "log entries"));
        output.line("");
        for (const nlohmann::json* entry : entries) {
            // A listed entry may lack fields: a missing type is shown as INFO, a missing time or
            // message as blank. handleFollowText, by contrast, skips an entry that lacks one of
            // the three.
            output.line(logEntryLine(jsonText(*entry, "timestamp").value_or(""),
                                     jsonText(*entry, "type").value_or("info"),
                                     jsonText(*entry, "message").value_or("")));
        }
        output.line("");
    }
    // Entries shown without the lines the server could not read are not the whole log.
    if (unread) output.failure("❌ " + *unread);
}

void callAPILogs(const std::string& url, const std::string& token, const std::string& format,
                 Output& output) {
    HttpRequest request;
    request.url = url;
    request.token = token;
    printLogsAnswer(sendRequest(request), format, output);
}

std::string logSocketTarget(std::string_view vmName, std::string_view token) {
    return "/ws/logs/" + percentEncodePath(vmName) + "?token=" + percentEncodeQuery(token);
}

// ---- Following -------------------------------------------------------------------------------

namespace {

// How one followed message is handled.
enum class FollowVerdict { next, refused };

// Prints an entry, or the refusal of a scoped token; anything else is skipped.
FollowVerdict handleFollowText(const std::string& text, Output& output) {
    const nlohmann::json message = parseJSONBody(text);
    // Serves both followed messages and the body of a declined upgrade. An error that gives no
    // message is reported as "Access denied".
    if (isTextObject(message) && jsonText(message, "result") == "error") {
        output.errorLine("❌ " + jsonText(message, "message").value_or("Access denied"));
        return FollowVerdict::refused;
    }
    const auto timestamp = jsonText(message, "timestamp");
    const auto type = jsonText(message, "type");
    const auto body = jsonText(message, "message");
    if (timestamp && type && body) output.line(logEntryLine(*timestamp, *type, *body));
    return FollowVerdict::next;
}

// How one follow ended: its exit status, or that the server answered its TLS handshake in plain
// HTTP where it is to be followed without TLS (nothing was printed then).
struct FollowEnd {
    int status = kExitSuccess;
    bool retryWithoutTls = false;
};

// One follow over a WebSocket stream, plain or TLS. Every step runs on the io_context's thread.
// A socket that cannot be opened (the server is not reached, or refuses the upgrade) is reported
// on standard error and ends the follow with status 1; once open, the first failure ends it
// silently with status 0.
template <class Stream>
class FollowSession : public std::enable_shared_from_this<FollowSession<Stream>> {
public:
    // context, output and end are held by reference and must outlive every callback that runs. The
    // session stays alive because each pending callback holds a shared_ptr to it, so a shared_ptr
    // has to own it before start is called.
    FollowSession(asio::io_context& context, Stream stream, std::string host, std::string port,
                  std::string hostHeader, std::string target, Output& output, FollowEnd& end)
        : context_(context),
          resolver_(context),
          closeTimer_(context),
          stream_(std::move(stream)),
          host_(std::move(host)),
          port_(std::move(port)),
          hostHeader_(std::move(hostHeader)),
          target_(std::move(target)),
          output_(output),
          end_(end) {}

    void start() {
        resolver_.async_resolve(
            host_, port_,
            [self = this->shared_from_this()](beast::error_code error,
                                              const tcp::resolver::results_type& results) {
                if (error) return self->fail(error);
                self->connect(results);
            });
    }

    // Closes the socket with code 1000 and ends the follow with `status`.
    void close(int status) {
        if (closing_) return;
        closing_ = true;
        end_.status = status;
        // Before the upgrade there is no WebSocket to send a close frame on, so the follow ends at
        // once.
        if (!open_) return finish(status);
        // A server that never answers the close frame does not hold the follow up.
        closeTimer_.expires_after(std::chrono::seconds(2));
        // The timer and the close callback race, and whichever comes first ends the follow;
        // finished_ makes the other harmless. A cancelled timer reports an error and does nothing.
        closeTimer_.async_wait([self = this->shared_from_this(), status](beast::error_code error) {
            if (!error) self->finish(status);
        });
        stream_.async_close(
            websocket::close_code::normal,
            [self = this->shared_from_this(), status](beast::error_code) { self->finish(status); });
    }

private:
    void connect(const tcp::resolver::results_type& results) {
        // The limit is not renewed before the TLS handshake, so the 30 seconds cover both the
        // connection attempts, over however many addresses were resolved, and that handshake.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(stream_).async_connect(
            results,
            [self = this->shared_from_this()](beast::error_code error, const tcp::endpoint&) {
                if (error) return self->fail(error);
                self->secure();
            });
    }

    void secure() {
        // Decided at compile time, because a plain tcp_stream has no async_handshake and the other
        // branch would not compile for it.
        if constexpr (std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>) {
            upgrade();
        } else {
            stream_.next_layer().async_handshake(
                asio::ssl::stream_base::client,
                [self = this->shared_from_this()](beast::error_code error) {
                    // Tested before fail, which would print an error for an attempt that is about
                    // to be repeated. The status passed to finish goes unused, as runLogFollow
                    // looks at retryWithoutTls first.
                    if (error && retriesWithoutTls(self->host_, error.message())) {
                        self->end_.retryWithoutTls = true;
                        return self->finish(kExitFailure);
                    }
                    if (error) return self->fail(error);
                    self->upgrade();
                });
        }
    }

    void upgrade() {
        // The WebSocket stream keeps its own time-outs from here on.
        beast::get_lowest_layer(stream_).expires_never();
        stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        stream_.async_handshake(
            response_, hostHeader_, target_,
            [self = this->shared_from_this()](beast::error_code error) {
                // A refused socket is answered over HTTP, with the refusal as its body.
                if (error == websocket::error::upgrade_declined &&
                    handleFollowText(self->response_.body(), self->output_) ==
                        FollowVerdict::refused) {
                    // handleFollowText has printed the refusal, so fail is bypassed to avoid a
                    // second error line. A declined upgrade with any other body falls through to
                    // fail.
                    return self->finish(kExitFailure);
                }
                if (error) return self->fail(error);
                self->open_ = true;
                self->receive();
            });
    }

    void receive() {
        stream_.async_read(
            buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                // A read still outstanding when close is called completes during the closing.
                // Without this return, its error would stop the context before the close handshake
                // is done.
                if (self->closing_) return;
                if (error) return self->finish(kExitSuccess);
                const bool text = self->stream_.got_text();
                // Copied before consume empties the buffer. Without the consume, the next read
                // would append to this message and the two would be parsed as one text. Binary
                // messages are consumed too, but not handled.
                std::string message = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                if (text && handleFollowText(message, self->output_) == FollowVerdict::refused) {
                    return self->close(kExitFailure);
                }
                self->receive();
            });
    }

    void fail(const beast::error_code& error) {
        output_.errorLine("❌ API error: " + error.message());
        finish(kExitFailure);
    }

    // The first call wins, since the close timer, the close callback and a failing step can each
    // arrive here. A status set by close is kept. Stopping the context makes run return even with
    // operations outstanding; their callbacks are then destroyed with the context, not called.
    void finish(int status) {
        if (finished_) return;
        finished_ = true;
        if (!closing_) end_.status = status;
        closeTimer_.cancel();
        context_.stop();
    }

    asio::io_context& context_;
    tcp::resolver resolver_;
    asio::steady_timer closeTimer_;
    Stream stream_;
    std::string host_;
    std::string port_;
    std::string hostHeader_;
    std::string target_;
    Output& output_;
    FollowEnd& end_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    bool open_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

template <class Stream>
FollowEnd runSession(asio::io_context& context, Stream stream, const ResolvedConfig& cfg,
                     const std::string& target, Output& output, bool handleInterrupt) {
    FollowEnd end;
    // A colon in the host marks an IPv6 address, which needs brackets in the Host header: "::1"
    // with port 8080 becomes "[::1]:8080", while "localhost" becomes "localhost:8080". The
    // resolver is given the bare host.
    const bool bracketed = cfg.host.find(':') != std::string::npos;
    const std::string hostHeader =
        (bracketed ? "[" + cfg.host + "]" : cfg.host) + ":" + std::to_string(cfg.port);
    auto session = std::make_shared<FollowSession<Stream>>(context, std::move(stream), cfg.host,
                                                           std::to_string(cfg.port), hostHeader,
                                                           target, output, end);
    std::optional<asio::signal_set> interrupts;
    if (handleInterrupt) {
        // The signal set uses the session's own context, so close runs between the other callbacks
        // and not in a signal handler. Capturing session by reference holds because the callback
        // can run only inside context.run below.
        interrupts.emplace(context, SIGINT);
        interrupts->async_wait([&session](beast::error_code error, int) {
            if (!error) session->close(kExitSuccess);
        });
    }
    session->start();
    context.run();
    if (interrupts) interrupts->cancel();
    return end;
}

// One follow, over TLS when `secure` is set.
FollowEnd follow(const std::string& target, const ResolvedConfig& cfg, bool secure, Output& output,
                 bool handleInterrupt) {
    // Declared before the stream that uses it, so it is destroyed after it. Each follow makes a
    // new one, because a stopped context does not run again without a restart.
    asio::io_context context;
    if (!secure) {
        return runSession(context, websocket::stream<beast::tcp_stream>(context), cfg, target,
                          output, handleInterrupt);
    }
    prepareOpenSSLForTls();
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The verification settings go on tls before the stream is built, because the OpenSSL session
    // copies them when it is created.
    if (cfg.trustCertificate || skipsCertificateVerification(cfg.host)) {
        tls.set_verify_mode(asio::ssl::verify_none);
    } else {
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        // verify_peer checks the certificate chain; this callback adds the check that the
        // certificate was issued for cfg.host.
        tls.set_verify_callback(asio::ssl::host_name_verification(cfg.host));
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream(context, tls);
    // The name travels in the first handshake message, so it has to be set before runSession
    // starts. A server with several names can pick its certificate by it.
    SSL_set_tlsext_host_name(stream.next_layer().native_handle(), cfg.host.c_str());
    return runSession(context, std::move(stream), cfg, target, output, handleInterrupt);
}

}  // namespace

int runLogFollow(const std::string& vmName, const ResolvedConfig& cfg, Output& output,
                 bool handleInterrupt) {
    if (!isBuildableAuthority(cfg.host, cfg.port)) {
        output.errorLine("❌ Failed to construct WebSocket URL");
        return kExitFailure;
    }
    const std::string target = logSocketTarget(vmName, cfg.token);
    const FollowEnd end = follow(target, cfg, cfg.secure, output, handleInterrupt);
    if (!end.retryWithoutTls) return end.status;
    // There is at most one repeat: a plain session skips the TLS handshake, the one place that
    // sets retryWithoutTls, so only the status is taken here.
    return follow(target, cfg, false, output, handleInterrupt).status;
}

void followLogs(const std::string& vmName, const ResolvedConfig& cfg, Output& output) {
    // Thrown for status 0 as well. The socket and the context are gone by then, because
    // runLogFollow has returned.
    throw ExitNow{runLogFollow(vmName, cfg, output, true)};
}

}  // namespace zelk

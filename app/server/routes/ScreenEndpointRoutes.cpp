/*
 * Answers the requests a machine's screen page makes: registering the display, sending input,
 * fetching a screenshot and downloading a serial port's log. The registration, input and
 * screenshot handlers find the machine through the ServerContext, and a web token that finds none
 * ends in the shared 401 answer. A screenshot goes through a fixed order of checks, then tries a
 * live capture, whose completion writes the reply and so must own everything it needs, and last
 * the picture stored in the bundle. Serial downloads work from the stored configuration and never
 * touch the running machine.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/DashboardEndpoints.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";

// The fixed answers, byte for byte.
constexpr std::string_view kRegistrationRefused = "Unauthorized or VM not found";
constexpr std::string_view kRegistrationDone = R"({"result":"success"})";
constexpr std::string_view kAppNotReady = R"({"result":"error","message":"App not ready"})";
constexpr std::string_view kNotInLibrary = R"({"result":"error","message":"VM not found"})";
constexpr std::string_view kTokenRefused = "Unauthorized";
constexpr std::string_view kInputAccepted = R"({"result":"ok"})";
constexpr std::string_view kNoInput =
    R"({"result":"error","message":"The VM takes no input now"})";
// Sent with status 200, as are the paused and the stopped answers below: a client has to read the
// state from the body, not from the status.
constexpr std::string_view kSuspended =
    R"({"result":"error","suspended":true,"message":"VM is suspended"})";
constexpr std::string_view kPaused = R"({"result":"error","paused":true,"message":"VM is paused"})";
constexpr std::string_view kNotRunning =
    R"({"result":"error","stopped":true,"message":"VM is not running"})";
constexpr std::string_view kNoImage =
    R"({"result":"error","message":"No live display stream. Please wait..."})";

// Plain words, not JSON: resultMessageJSON wraps them. The same words answer a missing
// configuration, an index out of range and a port that does not log to a file, so the client
// cannot tell these apart.
constexpr std::string_view kInvalidSerialPort = "Invalid serial port";
constexpr std::string_view kNoLogFile = "Log file does not exist yet";

void reply(const ConnectionRef& connection, const HTTPRequestHead& head, unsigned status,
           std::string_view body) {
    RequestHandler::writeTextResponse(kJSON, connection, head, status, body);
}

// The 401 of a page's web token that does not get in, with the reason the page can be told.
void replyRefused(ServerContext& context, const std::string& name, std::string_view token,
                  std::string_view message, const ConnectionRef& connection,
                  const HTTPRequestHead& head) {
    nlohmann::ordered_json answer{{"result", "error"}, {"message", message}};
    // The field is left out when there is no reason to give, so a page has to cope with an answer
    // that holds only the result and the message.
    if (auto reason = webTokenRefusalReason(context, name, token, head)) {
        answer["reason"] = *reason;
    }
    reply(connection, head, 401, escapedJSONText(answer));
}

// The answer to a capture: the image with its entity tag, or 304 when the client has it.
ImageDataCompletion sendScreenshot(std::string contentType, std::optional<std::string> ifNoneMatch,
                                   ConnectionRef connection, HTTPRequestHead head) {
    // The completion owns copies of the connection, the head and the header value, so it can run
    // after the handler that started the capture has returned.
    return [contentType = std::move(contentType), ifNoneMatch = std::move(ifNoneMatch),
            connection = std::move(connection),
            head = std::move(head)](std::optional<std::vector<std::uint8_t>> image) {
        if (!image) return reply(connection, head, 404, kNoImage);
        const auto tag = screenshotEntityTag(*image);
        // The header is compared as one whole string, quotes included; a list of tags does not
        // match and gets the full image with status 200.
        if (ifNoneMatch && *ifNoneMatch == tag) {
            return RequestHandler::writeNotModified(tag, connection, head);
        }
        RequestHandler::writeDataResponse(contentType, connection, 200, head,
                                          std::string(image->begin(), image->end()), tag);
    };
}

// The whole regular file, read without following a symbolic link, or why not.
common::FileRead bundleFileBytes(const std::filesystem::path& path) {
    // Reading stops at the log read limit, and a link at the path is refused. The one caller takes
    // only the content, so there a refused file and a missing one look the same.
    return common::readRegularFile(path, common::kLogFileReadLimit, common::LinkHandling::refuse);
}

}  // namespace

// A 64-bit FNV-1a hash of the image bytes: each byte is mixed in with XOR before the
// multiplication, which wraps modulo 2^64. Equal bytes give equal tags, which is all the 304
// answer needs.
std::string screenshotEntityTag(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const auto byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // The hash is printed as a signed number, so one with its top bit set carries a minus sign: no
    // bytes at all give "h-3750763034362895579". The double quotes belong to the tag.
    return "\"h" + std::to_string(static_cast<std::int64_t>(hash)) + "\"";
}

double screenshotQuality(std::string_view uri) {
    const auto value = RequestHandler::queryParameter("quality", uri);
    if (!value || value->empty()) return 1.0;
    double quality = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, quality);
    // Stopping short of the end means trailing text. from_chars also accepts "nan" and "inf",
    // hence the test for a finite number: a NaN would pass through the clamp unchanged.
    if (error != std::errc() || stop != end || !std::isfinite(quality)) return 1.0;
    return std::clamp(quality, 0.1, 1.0);
}

void handleScreenRegistration(ServerContext& context, const std::string& name,
                              const std::string& token, const ConnectionRef& connection,
                              const HTTPRequestHead& head) {
    // Releasing needs a matching token just as acquiring does: when no machine is found for it,
    // the answer is 401 and the display count or state of no machine is touched.
    const auto machine = liveMachineForWebToken(context, name, token);
    if (!machine) {
        return replyRefused(context, name, token, kRegistrationRefused, connection, head);
    }
    // Registering and its counterpart share this handler, and the start of the URI alone tells
    // them apart: whatever does not start with this path releases the display.
    if (head.uri.starts_with("/vm/screen/register")) {
        machine->acquireWebDisplay();
    } else {
        machine->releaseWebDisplay();
    }
    reply(connection, head, 200, kRegistrationDone);
}

// Injects the events in the order given and stops at the first the machine does not take. Those
// before it stay injected: when the second of three is refused, the first has been delivered, the
// third is not tried and the answer is 409. An empty list is accepted with 200.
void handleInputEvents(ServerContext& context, const std::string& name, const std::string& token,
                       const std::vector<nlohmann::json>& events, const ConnectionRef& connection,
                       const HTTPRequestHead& head) {
    const auto machine = liveMachineForWebToken(context, name, token);
    if (!machine) return replyRefused(context, name, token, kTokenRefused, connection, head);
    for (const auto& event : events) {
        std::string bytes;
        try {
            bytes = event.dump();
        } catch (const nlohmann::json::exception&) {
            // dump() throws on a string that is not valid UTF-8. Only that event is skipped; the
            // rest still go in and the answer can still be 200.
            continue;
        }
        if (!machine->injectInput(bytes)) return reply(connection, head, 409, kNoInput);
    }
    reply(connection, head, 200, kInputAccepted);
}

void handleScreenshot(ServerContext& context, const std::string& name,
                      const std::optional<std::string>& token, bool headerHasMasterToken,
                      const std::string& uri, const ConnectionRef& connection,
                      const HTTPRequestHead& head) {
    if (!context.hasMainWindow()) return reply(connection, head, 500, kAppNotReady);
    std::shared_ptr<ServerContext::LiveMachine> machine;
    // Whether the library holds the machine; a library that could not be listed says why.
    const auto notListed = [&]() -> std::optional<std::pair<unsigned, std::string>> {
        // A failed listing is a 500 with its own message, so that a library that cannot be read is
        // not reported as one without the machine.
        const auto listed = context.listing();
        if (!listed) return std::pair{500u, resultMessageJSON("error", listed.message())};
        if (std::find(listed->begin(), listed->end(), name) == listed->end()) {
            return std::pair{404u, std::string(kNotInLibrary)};
        }
        return std::nullopt;
    };
    // With the master token the library is asked first, so an unknown name gets 404, while a
    // listed machine that is not live gets 200 with the "not running" answer.
    if (headerHasMasterToken) {
        if (const auto refusal = notListed()) {
            return reply(connection, head, refusal->first, refusal->second);
        }
        machine = context.liveMachine(name);
        if (!machine) return reply(connection, head, 200, kNotRunning);
    } else {
        // Without the master token nothing about the library is told before the web token
        // of a running machine matches.
        machine = liveMachineForWebToken(context, name, token.value_or(""));
        // An absent token is looked up as empty text, so its presence is tested as well: a machine
        // found that way does not let the request in.
        if (!machine || !token) {
            return replyRefused(context, name, token.value_or(""), kTokenRefused, connection,
                                head);
        }
        if (const auto refusal = notListed()) {
            return reply(connection, head, refusal->first, refusal->second);
        }
    }
    // Noted before the state checks, so a request answered "suspended" or "paused" counts as
    // activity too.
    machine->noteWebHttpActivity();
    // Comes before the machine's state is read: a machine that has a suspend state is answered as
    // suspended whatever that state says.
    if (context.hasSuspendState(name)) return reply(connection, head, 200, kSuspended);
    const auto state = context.machineState(name);
    if (state == MachineState::paused) return reply(connection, head, 200, kPaused);
    if (state != MachineState::running) return reply(connection, head, 200, kNotRunning);

    const auto format = RequestHandler::queryParameter("format", uri);
    const bool png = format && *format == "png";
    const auto ifNoneMatch = head.firstHeader("If-None-Match");
    // A capture that returns true has taken over the reply, and nothing more may be written here.
    // On false the code goes on to JPEG, so a client that asked for PNG can receive a JPEG and has
    // to go by the content type.
    if (png && machine->captureScreenshotPng(
                   sendScreenshot("image/png", ifNoneMatch, connection, head))) {
        return;
    }
    if (machine->captureScreenshotJpeg(
            screenshotQuality(uri), sendScreenshot("image/jpeg", ifNoneMatch, connection, head))) {
        return;
    }
    // Neither capture began, so the picture stored in the bundle is sent instead. It is PNG
    // whatever format was asked for, and it carries no entity tag, so If-None-Match plays no part
    // here.
    const auto folder = context.bundlesFolder();
    const auto bytes = folder
                           ? bundleFileBytes(*folder / (name + ".zelk") / "screenshot.png").content
                           : std::nullopt;
    if (!bytes) return reply(connection, head, 404, kNoImage);
    RequestHandler::writeDataResponse("image/png", connection, 200, head, *bytes);
}

void handleSerialDownload(ServerContext& context, const std::string& name, std::int64_t index,
                          const ConnectionRef& connection, const HTTPRequestHead& head) {
    const auto refuse = [&](std::string_view message) {
        reply(connection, head, 404, resultMessageJSON("error", message));
    };
    if (!context.hasMainWindow()) return refuse(kInvalidSerialPort);
    const auto config = context.configRead(name, true);
    if (config.missing()) {
        // No configuration because the library could not be listed is that failure.
        if (const auto listed = context.listing(); !listed) {
            return reply(connection, head, 500, resultMessageJSON("error", listed.message()));
        }
        return refuse(kInvalidSerialPort);
    }
    if (!config) return refuse("Failed to load config for '" + name + "': " + config.message());
    // The index counts from zero: with two ports, 0 and 1 are accepted and 2 is refused.
    if (index < 0 || static_cast<std::uint64_t>(index) >= config->serialPorts.size()) {
        return refuse(kInvalidSerialPort);
    }
    // A reference into `config`, which therefore has to live until the port's name has been used
    // for the download below.
    const auto& port = config->serialPorts[static_cast<std::size_t>(index)];
    // The stored file name must name a file inside the bundle.
    if (port.mode != SerialMode::file ||
        !isValidSerialFileName(port.file.str(), config->linuxBootImage)) {
        return refuse(kInvalidSerialPort);
    }
    const auto folder = context.bundlesFolder();
    if (!folder) return refuse(kNoLogFile);
    // Only a log that is not there does not exist yet: one that is there and does not read
    // (not a regular file, a link, unreadable, too large to be sent whole while every other
    // request waits) is answered with why, naming it; it stays in the bundle.
    const auto bytes =
        common::readStoredFile(*folder / (name + ".zelk") / port.file.str(),
                               common::kLogFileReadLimit, common::LinkHandling::refuse);
    if (bytes.missing()) return refuse(kNoLogFile);
    if (!bytes) {
        return reply(
            connection, head, 500,
            resultMessageJSON("error", "Failed to read the serial log: " + bytes.message()));
    }
    std::string fileName = port.name.str();
    // A double quote inside a quoted file name in a header would end it early, so quotes are
    // dropped: a port named a"b is offered as ab.log.
    std::erase(fileName, '"');
    RequestHandler::writeAttachment(fileName + ".log", connection, head, *bytes);
}

}  // namespace brennix

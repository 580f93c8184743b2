/*
 * Builds HTTP responses and hands them to a connection. Each make function fills in a response
 * from the request head and its arguments and touches no connection, so a caller can still add
 * headers before sending. The matching write function builds the same response and sends it
 * through one shared helper. The variants differ mainly in their caching and content headers, and
 * all of them ask for the connection to be closed.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

// The request's HTTP version is copied into the answer; headers and body are left for the caller
// to fill.
HTTPResponse responseFor(const HTTPRequestHead& head, unsigned status) {
    HTTPResponse response;
    response.status = status;
    response.versionMajor = head.versionMajor;
    response.versionMinor = head.versionMinor;
    return response;
}

// With an empty reference the response is dropped, so the write functions may be called without a
// connection.
void sendOnLoop(const ConnectionRef& connection, HTTPResponse response) {
    if (connection) connection->send(std::move(response));
}

// A file name fit for a quoted header parameter: no control characters, '"' or '\'.
std::string cleanFileName(std::string_view name) {
    // Offending bytes are left out, not replaced: a"b\c.txt becomes abc.txt, and a name made only
    // of such bytes becomes empty.
    std::string clean;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // The test needs the unsigned byte: where char is signed, bytes of 0x80 and up would be
        // negative, count as less than 0x20 and be dropped, which would break non-ASCII names.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') continue;
        clean.push_back(c);
    }
    return clean;
}

}  // namespace

// Sets neither caching headers nor a length. The text is copied into the body, so a view of a
// constant or of a short-lived string will do.
HTTPResponse RequestHandler::makeTextResponse(std::string_view contentType,
                                              const HTTPRequestHead& head, unsigned status,
                                              std::string_view text) {
    HTTPResponse response = responseFor(head, status);
    // Room for the length that framing adds, and an encoding; each header is made in place
    // (a list assigned would copy every text once more).
    response.headers.reserve(4);
    response.headers.push_back({"Content-Type", std::string(contentType)});
    response.headers.push_back({"Connection", "close"});
    response.body = std::string(text);
    return response;
}

HTTPResponse RequestHandler::makeDataResponse(std::string_view contentType, unsigned status,
                                              const HTTPRequestHead& head, std::string bytes,
                                              const std::optional<std::string>& etag) {
    HTTPResponse response = responseFor(head, status);
    // The size has to be read before `bytes` is moved into the body below; afterwards it would no
    // longer give the length.
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Content-Encoding", "identity"},
                        {"Cache-Control", "no-store, no-cache, must-revalidate"},
                        {"Pragma", "no-cache"},
                        {"Connection", "close"}};
    // Without a tag the header is left out altogether instead of being sent empty.
    if (etag) response.headers.push_back({"ETag", *etag});
    response.body = std::move(bytes);
    return response;
}

// A 304 carries no body: the client goes on using the copy it holds, and the tag says which copy
// that is.
HTTPResponse RequestHandler::makeNotModified(std::string_view etag, const HTTPRequestHead& head) {
    HTTPResponse response = responseFor(head, 304);
    response.headers = {{"ETag", std::string(etag)}, {"Connection", "close"}};
    return response;
}

// Lets browsers and shared caches keep the bytes for 86400 seconds (24 × 60 × 60, one day), so a
// client may not see a changed file for that long.
HTTPResponse RequestHandler::makeCachedAsset(std::string_view contentType,
                                             const HTTPRequestHead& head, unsigned status,
                                             std::string bytes) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Content-Encoding", "identity"},
                        {"Cache-Control", "public, max-age=86400"},
                        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

// Close to makeDataResponse, but with no "Content-Encoding" and no tag.
// RequestHandler::serveStaticFile sends scripts and style sheets this way.
HTTPResponse RequestHandler::makeNoCacheResponse(std::string_view contentType,
                                                 const HTTPRequestHead& head, unsigned status,
                                                 std::string bytes) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Cache-Control", "no-cache, no-store, must-revalidate"},
                        {"Pragma", "no-cache"},
                        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

// The octet-stream type and the "attachment" disposition make a browser save the bytes instead of
// showing them. The name is cleaned because it stands between quotes, where a '"' would end it
// early and a line break would end the header.
HTTPResponse RequestHandler::makeAttachment(std::string_view fileName, const HTTPRequestHead& head,
                                            std::string bytes) {
    HTTPResponse response = responseFor(head, 200);
    response.headers = {
        {"Content-Type", "application/octet-stream"},
        {"Content-Length", std::to_string(bytes.size())},
        {"Content-Disposition", "attachment; filename=\"" + cleanFileName(fileName) + "\""},
        {"Content-Encoding", "identity"},
        {"Cache-Control", "no-store"},
        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

void RequestHandler::writeTextResponse(std::string_view contentType,
                                       const ConnectionRef& connection, const HTTPRequestHead& head,
                                       unsigned status, std::string_view text) {
    sendOnLoop(connection, makeTextResponse(contentType, head, status, text));
}

void RequestHandler::writeDataResponse(std::string_view contentType,
                                       const ConnectionRef& connection, unsigned status,
                                       const HTTPRequestHead& head, std::string bytes,
                                       const std::optional<std::string>& etag) {
    // The bytes are moved at each step from here to the connection, so a large body is not copied
    // on the way.
    sendOnLoop(connection, makeDataResponse(contentType, status, head, std::move(bytes), etag));
}

void RequestHandler::writeNotModified(std::string_view etag, const ConnectionRef& connection,
                                      const HTTPRequestHead& head) {
    sendOnLoop(connection, makeNotModified(etag, head));
}

void RequestHandler::writeCachedAsset(std::string_view contentType, const ConnectionRef& connection,
                                      const HTTPRequestHead& head, unsigned status,
                                      std::string bytes) {
    sendOnLoop(connection, makeCachedAsset(contentType, head, status, std::move(bytes)));
}

void RequestHandler::writeNoCacheResponse(std::string_view contentType,
                                          const ConnectionRef& connection,
                                          const HTTPRequestHead& head, unsigned status,
                                          std::string bytes) {
    sendOnLoop(connection, makeNoCacheResponse(contentType, head, status, std::move(bytes)));
}

void RequestHandler::writeAttachment(std::string_view fileName, const ConnectionRef& connection,
                                     const HTTPRequestHead& head, std::string bytes) {
    sendOnLoop(connection, makeAttachment(fileName, head, std::move(bytes)));
}

// `cookie` is the whole "Set-Cookie" value, attributes included, and `body` is finished JSON text;
// both are sent as given, with no escaping or checking here.
HTTPResponse RequestHandler::makeJSONWithCookie(std::string_view cookie,
                                                const HTTPRequestHead& head, std::string_view body,
                                                unsigned status) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", "application/json"},
                        {"Set-Cookie", std::string(cookie)},
                        {"Connection", "close"}};
    response.body = std::string(body);
    return response;
}

void RequestHandler::writeJSONWithCookie(std::string_view cookie, const ConnectionRef& connection,
                                         const HTTPRequestHead& head, std::string_view body,
                                         unsigned status) {
    sendOnLoop(connection, makeJSONWithCookie(cookie, head, body, status));
}

}  // namespace brennix

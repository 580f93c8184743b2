#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// One header line of a request or response, as received or as it will be sent.
struct HTTPHeader {
    std::string name;
    std::string value;

    bool operator==(const HTTPHeader&) const = default;
};

// The head of a request as the parser delivered it: method, target exactly as received (path
// and query together), version and every header in arrival order.
struct HTTPRequestHead {
    std::string method;
    std::string uri;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<HTTPHeader> headers;

    bool operator==(const HTTPRequestHead&) const = default;

    // The value of the first header of that name (names compare without regard to case).
    std::optional<std::string> firstHeader(std::string_view name) const;
    // Every value of that name, in arrival order.
    std::vector<std::string> headerValues(std::string_view name) const;
};

// A response before it is put on the wire: the compressor and the framing step still apply.
struct HTTPResponse {
    unsigned status = 200;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<HTTPHeader> headers;
    std::string body;

    bool operator==(const HTTPResponse&) const = default;

    bool hasHeader(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
};

// Case-insensitive comparison of ASCII header names and tokens.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Whether a comma-separated header value holds `token` (compared without regard to case).
bool headerHasToken(std::string_view value, std::string_view token);

// An IPv4 address (in host order) as dotted decimals, "192.168.0.1"; written without the
// C library's formatting, which costs a connection more than the rest of its intake.
std::string ipv4Text(std::uint32_t address);

// The reason phrase of a status ("OK", "Not Found", ...); "" for an unknown status.
std::string_view reasonPhrase(unsigned status);

// The bytes of the response on the wire: status line with the response's version, the
// headers in order, a blank line and the body.
std::string serializeResponse(const HTTPResponse& response);

}  // namespace brennix

namespace brennix {

// The framing step after compression: every response without "Content-Length" gets the
// byte count of its body, except 204 and 304 answers.
void frameResponse(HTTPResponse& response);

}  // namespace brennix

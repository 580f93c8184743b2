/*
 * Turns a response into wire bytes and answers lookups on the headers of requests and responses.
 * Header lookups go through equalsIgnoringCase, which folds ASCII letters alone, and take the
 * headers in stored order, so the first match wins. A response is framed first and serialized
 * second: frameResponse may add a header, while serializeResponse writes just what it finds and
 * adds no length of its own. The functions share no state, and lookups return copies, so a result
 * outlives the message it came from.
 */
#include "server/http/HTTPMessage.h"

#include <algorithm>
#include <cctype>

namespace brennix {

namespace {

// Works without the C locale, so bytes outside A to Z, such as those of UTF-8 text, compare
// exactly as they are.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string ipv4Text(std::uint32_t address) {
    char text[16];
    char* end = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xFF;
        if (part >= 100) *end++ = static_cast<char>('0' + part / 100);
        // The remainder drops the hundreds digit: 192 gives 19, then 9. For 100 it gives 0, which
        // must still be written, so the test is on the whole part and not on this digit.
        if (part >= 10) *end++ = static_cast<char>('0' + part / 10 % 10);
        *end++ = static_cast<char>('0' + part % 10);
        if (shift > 0) *end++ = '.';
    }
    return std::string(text, end);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes its length from `a` alone and would
    // read past the end of a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerASCII(x) == lowerASCII(y);
           });
}

bool headerHasToken(std::string_view value, std::string_view token) {
    while (true) {
        // Without a comma left, substr takes the whole rest, so the last token is compared before
        // the loop gives up. "keep-alive, Upgrade" fails on "keep-alive", then matches "upgrade"
        // once the blank before the second piece is trimmed.
        auto comma = value.find(',');
        if (equalsIgnoringCase(trimBlanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

std::optional<std::string> HTTPRequestHead::firstHeader(std::string_view name) const {
    for (const auto& header : headers) {
        if (equalsIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

std::vector<std::string> HTTPRequestHead::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& header : headers) {
        if (equalsIgnoringCase(header.name, name)) values.push_back(header.value);
    }
    return values;
}

bool HTTPResponse::hasHeader(std::string_view name) const { return header(name).has_value(); }

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (equalsIgnoringCase(entry.name, name)) return entry.value;
    }
    return std::nullopt;
}

std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

namespace {

// No header the server writes may split the response.
// Appends `text` to `out` without its line breaks.
void appendWithoutLineBreaks(std::string& out, std::string_view text) {
    // Each round copies up to the next CR or LF and skips that one character: "a\r\nb" appends
    // "a", then nothing between CR and LF, then "b", which gives "ab".
    while (!text.empty()) {
        const std::size_t cut = text.find_first_of("\r\n");
        out.append(text.substr(0, cut));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
}

}  // namespace

std::string serializeResponse(const HTTPResponse& response) {
    std::string out;
    // An estimate that spares most regrowth while appending; longer headers still fit, since the
    // string grows as needed.
    out.reserve(128 + response.body.size() + response.headers.size() * 32);
    out += "HTTP/";
    out += std::to_string(response.versionMajor);
    out += '.';
    out += std::to_string(response.versionMinor);
    out += ' ';
    out += std::to_string(response.status);
    out += ' ';
    out += reasonPhrase(response.status);
    out += "\r\n";
    for (const auto& header : response.headers) {
        appendWithoutLineBreaks(out, header.name);
        out += ": ";
        appendWithoutLineBreaks(out, header.value);
        out += "\r\n";
    }
    out += "\r\n";
    out += response.body;
    return out;
}

void frameResponse(HTTPResponse& response) {
    if (response.status == 204 || response.status == 304) return;
    // A length set earlier is kept as it stands, whatever the case of its name, so a second call
    // adds nothing. The body must have its final size by now, as the count is not updated later.
    if (response.hasHeader("Content-Length")) return;
    response.headers.push_back({"Content-Length", std::to_string(response.body.size())});
}

}  // namespace brennix

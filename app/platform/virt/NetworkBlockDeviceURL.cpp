#include "platform/virt/NetworkBlockDeviceURL.h"

#include "common/PercentDecoding.h"
#include "common/UTF8.h"

namespace brennix {

namespace {

constexpr std::string_view kScheme = "nbd://";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The export name: control characters are refused before decoding; the decoded name must be
// UTF-8 text without NUL.
std::optional<std::string> decodedExportName(std::string_view text) {
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up, which are negative where char is signed, from
        // counting as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    auto decoded = common::percentDecode(text);
    if (!decoded || decoded->find('\0') != std::string::npos || !common::isValidUTF8(*decoded)) {
        return std::nullopt;
    }
    return decoded;
}

bool isHostNameCharacter(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
}

bool isIPv6Character(char c) { return isHexDigit(c) || c == ':' || c == '.'; }

}  // namespace

bool hasURLScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) {
        return false;
    }
    // A colon must be reached through scheme characters alone: "nbd:x" answers true, while "a/b:c"
    // stops at the slash.
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::optional<NetworkBlockDeviceAddress> parseNetworkBlockDeviceURL(std::string_view url) {
    if (!startsWithIgnoringCase(url, kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    // Looked for before the split, so a raw "?" or "#" fails wherever it stands; an export name
    // carries them as %3F and %23.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    // Without a slash, `slash` is npos and substr takes all the rest. Only the first slash splits:
    // "h/a/b" gives host "h" and export "a/b".
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    NetworkBlockDeviceAddress address;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto host = authority.substr(1, close - 1);
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!isIPv6Character(c)) return std::nullopt;
        }
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        address.host = std::string(host);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // User information needs no check of its own: "u@h" fails on the "@", and in "u:p@h" the
        // text after the colon fails as a port.
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!isHostNameCharacter(c)) return std::nullopt;
        }
        address.host = std::string(host);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hasPort) {
        // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the
        // range check. "h:" is refused, while "h" keeps the default port.
        if (portText.empty() || portText.size() > 5) return std::nullopt;
        unsigned port = 0;
        for (char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        address.port = static_cast<std::uint16_t>(port);
    }
    auto exportName = decodedExportName(path);
    if (!exportName) {
        return std::nullopt;
    }
    address.exportName = std::move(*exportName);
    return address;
}

}  // namespace brennix

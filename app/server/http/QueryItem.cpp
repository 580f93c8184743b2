#include "server/http/QueryItem.h"

#include "common/UTF8.h"

namespace brennix {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view uri) {
    // A fragment is not part of the query.
    if (const auto hash = uri.find('#'); hash != std::string_view::npos) {
        uri = uri.substr(0, hash);
    }
    const auto question = uri.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    // A malformed escape in the path makes the whole target unparsable too.
    if (!percentDecode(uri.substr(0, question))) return std::nullopt;

    const std::string_view query = uri.substr(question + 1);
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (true) {
        const auto end = query.find('&', start);
        const std::string_view piece = query.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        QueryItem item;
        const auto equals = piece.find('=');
        auto name = percentDecode(piece.substr(0, equals));
        if (!name || !common::isValidUTF8(*name)) return std::nullopt;
        item.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = percentDecode(piece.substr(equals + 1));
            if (!value || !common::isValidUTF8(*value)) return std::nullopt;
            item.value = std::move(*value);
        }
        // An empty query, or an empty piece between two "&", holds no item.
        if (!piece.empty()) items.push_back(std::move(item));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

std::optional<std::string> firstQueryValue(const std::vector<QueryItem>& items,
                                           std::string_view name) {
    for (const auto& item : items) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

}  // namespace brennix

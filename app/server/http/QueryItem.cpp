#include "server/http/QueryItem.h"

#include <algorithm>

#include "common/UTF8.h"

namespace brennix {

namespace {

// A name or value as form encoders write it: "+" stands for a space, then escapes.
std::optional<std::string> decodeFormComponent(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    auto decoded = percentDecode(spaced);
    if (!decoded || !common::isValidUTF8(*decoded)) return std::nullopt;
    return decoded;
}

}  // namespace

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
        auto name = decodeFormComponent(piece.substr(0, equals));
        if (!name) return std::nullopt;
        item.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = decodeFormComponent(piece.substr(equals + 1));
            if (!value) return std::nullopt;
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

/*
 * Turns the query of a request's URI into typed values. The typed readers go through text(), which
 * searches the list that queryItems() parses on first use and then keeps, so a later change of
 * effectiveURI goes unseen. The fallback overloads wrap the ones that return absent, so a
 * malformed number and a missing one give the same fallback.
 */
#include "server/routes/RouteRequest.h"

#include <charconv>

namespace brennix {

std::optional<std::int64_t> parseRouteInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts a leading minus but no plus, so the plus is cut off first; without
        // this check "+-5" would read as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses "12a", where from_chars stops after 12; the error test refuses
    // 9223372036854775808, one past the range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const std::vector<QueryItem>& RouteRequest::queryItems() const {
    if (!items_) items_ = parseQueryItems(effectiveURI).value_or(std::vector<QueryItem>{});
    return *items_;
}

std::optional<std::string> RouteRequest::text(std::string_view name) const {
    return firstQueryValue(queryItems(), name);
}

std::string RouteRequest::text(std::string_view name, std::string_view fallback) const {
    auto value = text(name);
    return value ? std::move(*value) : std::string(fallback);
}

std::optional<std::int64_t> RouteRequest::integer(std::string_view name) const {
    const auto value = text(name);
    return value ? parseRouteInteger(*value) : std::nullopt;
}

std::int64_t RouteRequest::integer(std::string_view name, std::int64_t fallback) const {
    return integer(name).value_or(fallback);
}

std::optional<bool> RouteRequest::trueFalse(std::string_view name) const {
    const auto value = text(name);
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

bool RouteRequest::trueFalse(std::string_view name, bool fallback) const {
    return trueFalse(name).value_or(fallback);
}

bool RouteRequest::flag(std::string_view name) const { return text(name) == "true"; }

}  // namespace brennix

#pragma once

#include "common/PercentDecoding.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// One item of a request target's query: the text before the first "=", and the text after it
// (absent when the item has no "="), both decoded as form encoders (curl's --data-urlencode
// and --url-query, URLSearchParams, HTML forms) mean them: "+" is a space, "%2B" a plus.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const QueryItem&) const = default;
};

// The query items of a request target (path and query together), in order; a form body is read
// as the query of its request (RequestHandler::effectiveURI). Absent when the target has no "?"
// or does not parse: a "%" not followed by two hexadecimal digits anywhere in the target, or a
// decoded name or value that is not UTF-8.
std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view uri);

// The value of the first item named exactly `name`; absent when that first item has no "=" or
// no item has that name.
std::optional<std::string> firstQueryValue(const std::vector<QueryItem>& items,
                                           std::string_view name);

using common::percentDecode;

}  // namespace brennix

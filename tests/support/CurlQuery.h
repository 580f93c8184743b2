#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brennix::test {

// The query text libcurl's URL API writes for these items, as curl's --url-query and
// --data-urlencode do: a space becomes "+", a plus "%2b".
std::string curlFormQuery(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace brennix::test

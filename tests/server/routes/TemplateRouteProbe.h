#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "support/CurlQuery.h"

namespace brennix::test {

// What a route that names a template by `?template=` may need besides it, tried in turn until
// the route answers for the template: the disk it names with a size, a processor count and a
// switch; the other devices it may name, a mode, a type and an address; the name of what it
// makes (a machine, a copy).
inline const std::vector<std::vector<std::pair<std::string, std::string>>> kTemplateRouteValues{
    {{"disk", "Disk 1"}, {"size", "90"}, {"cpu", "3"}, {"readOnly", "true"}},
    {{"cd", "CD/DVD 1"},
     {"net", "Network 1"},
     {"serial", "Serial 1"},
     {"nbd", "NBD 1"},
     {"mode", "file"},
     {"type", "Default (NAT)"},
     {"url", "nbd://127.0.0.1/disk"}},
    {{"name", "made-from-template"}},
};

// A request of `route` naming the template, with the first `values` sets of values above.
inline std::string templateTarget(const std::string& route, const std::string& templateName,
                                  std::size_t values) {
    std::vector<std::pair<std::string, std::string>> items{{"template", templateName}};
    for (std::size_t i = 0; i < values; ++i) {
        items.insert(items.end(), kTemplateRouteValues[i].begin(), kTemplateRouteValues[i].end());
    }
    return route + "?" + curlFormQuery(items);
}

// The routes of `routes` (the server's own table) that name a template by `?template=`, each
// with the number of value sets it needs: those that answer a template that does not exist as
// absent, naming it. A route that refuses without it is asked again with more of the values it
// may need. Such an answer changes nothing under `folder`. A route added later is met without
// naming it.
inline std::vector<std::pair<std::string, std::size_t>> templateRoutes(
    const std::vector<std::string>& routes,
    const std::function<nlohmann::json(const std::string&)>& call,
    const std::filesystem::path& folder) {
    const std::string absent = "no-such-template";
    std::vector<std::pair<std::string, std::size_t>> found;
    for (const std::string& route : routes) {
        const auto before = treeContents(folder);
        for (std::size_t values = 1; values <= kTemplateRouteValues.size(); ++values) {
            const auto answer = call(templateTarget(route, absent, values));
            if (answer.value("result", "") != "error") break;
            if (answer.value("message", "").find("'" + absent + "'") != std::string::npos) {
                found.push_back({route, values});
                EXPECT_EQ(treeDifferences(before, treeContents(folder)), std::vector<std::string>{})
                    << route << " changed files: " << answer;
                break;
            }
        }
    }
    return found;
}

}  // namespace brennix::test

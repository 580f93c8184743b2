/*
 * Lets libcurl's URL API append the items to a placeholder URL and reads the query part back, so
 * the encoding is libcurl's own.
 */
#include "support/CurlQuery.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

namespace brennix::test {

std::string curlFormQuery(const std::vector<std::pair<std::string, std::string>>& items) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    EXPECT_EQ(curl_url_set(url.get(), CURLUPART_URL, "http://127.0.0.1/", 0), CURLUE_OK);
    for (const auto& [name, value] : items) {
        const std::string item = name + "=" + value;
        // Appending puts "&" between items and keeps the first "=" unencoded: ("a", "b c") gives
        // "a=b+c".
        EXPECT_EQ(curl_url_set(url.get(), CURLUPART_QUERY, item.c_str(),
                               CURLU_APPENDQUERY | CURLU_URLENCODE),
                  CURLUE_OK);
    }
    char* query = nullptr;
    EXPECT_EQ(curl_url_get(url.get(), CURLUPART_QUERY, &query, 0), CURLUE_OK);
    std::string text = query ? query : "";
    curl_free(query);
    return text;
}

}  // namespace brennix::test

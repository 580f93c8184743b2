/*
 * Decides which addresses may be downloaded and derives a file name from them. Both public
 * functions go through parsedHTTPURL, so they agree on what a usable address is.
 */
#include "catalog/ImageURL.h"

#include <curl/curl.h>

#include <memory>

#include "common/PercentDecoding.h"

namespace brennix {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// libcurl allocates the text, so it is copied and released with curl_free; a missing part gives
// nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// The parsed address when it is a complete http or https address.
URLHandle parsedHTTPURL(std::string_view text) {
    // c_str() would end at an embedded NUL, and libcurl would then judge only the beginning of the
    // text.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    URLHandle handle(curl_url());
    if (!handle) return nullptr;
    const std::string copy(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    const auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return nullptr;
    return handle;
}

}  // namespace

bool isDownloadableURL(std::string_view text) { return parsedHTTPURL(text) != nullptr; }

std::optional<std::string> lastPathComponentOfURL(std::string_view text) {
    const URLHandle handle = parsedHTTPURL(text);
    if (!handle) return std::nullopt;
    std::string path = part(handle.get(), CURLUPART_PATH).value_or("");
    while (!path.empty() && path.back() == '/') path.pop_back();
    // For the path "/iso/a%20b.iso/" the loop leaves "/iso/a%20b.iso", and the result is "a
    // b.iso". Splitting comes before decoding, so an encoded "%2F" does not separate components.
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto decoded = common::percentDecode(last);
    if (!decoded || decoded->empty()) return std::nullopt;
    return decoded;
}

}  // namespace brennix

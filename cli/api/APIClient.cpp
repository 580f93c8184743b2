/*
 * Builds the server's URLs, sends requests with libcurl and prints the answers. A command gets its
 * address from apiURL and passes it to sendRequest, which makes the transfer through sendOnce and
 * performRequest and follows work that is still pending. The TransportResult then goes to a
 * printer that fits the route. Transport failures travel as values in that result; ExitNow is
 * thrown only for an unbuildable URL or a refused token. The state shared between requests here is
 * libcurl's global set-up, which must be done before a transfer handle is created.
 */
#include "cli/api/APIClient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "cli/api/ConfigResolver.h"
#include "cli/api/OpenSSLStart.h"
#include "cli/api/TlsPolicy.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"
#include "common/UTF8.h"

namespace zelk {

namespace {

using nlohmann::json;

// Indexed by a four-bit value from 0 to 15. Upper case is the form that RFC 3986 recommends for
// percent-encoding.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes from 0x80.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// "/" is kept so that a path of several segments can be encoded in one go without losing its
// separators.
bool isPathCharacter(unsigned char c) {
    static constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
    return isUnreserved(c) || kSubDelimiters.find(static_cast<char>(c)) != std::string_view::npos ||
           c == ':' || c == '@' || c == '/';
}

// Works byte by byte: "é" is C3 A9 in UTF-8 and becomes "%C3%A9". "%" passes neither filter, so
// text that is already encoded would be encoded again, "%20" turning into "%2520".
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
    std::string result;
    result.reserve(text.size());
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        // The range test comes first, so a locale in which isalnum accepts bytes from 0x80 cannot
        // let them through unencoded.
        if (c < 0x80 && keep(c)) {
            result += raw;
        } else {
            result += '%';
            result += kHexDigits[c >> 4];
            result += kHexDigits[c & 0x0F];
        }
    }
    return result;
}

// prepareOpenSSLFor runs for each URL and ahead of curl_global_init, which sets up the TLS library
// as part of its defaults. The once flag keeps the global set-up to a single run, also when
// threads make their first requests together.
void initialiseCurl(std::string_view url) {
    prepareOpenSSLFor(url);
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may call this several times for one body, and the data has no terminating zero, so the
// length must be given. Returning any other number than the bytes received would make libcurl
// abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The host of a URL without IPv6 brackets; empty when the URL does not parse.
std::string hostOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    // libcurl allocates this string and leaves it to the caller, so it is copied and then released
    // with curl_free.
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return {};
    }
    std::string result(host);
    curl_free(host);
    if (result.size() >= 2 && result.front() == '[' && result.back() == ']') {
        result = result.substr(1, result.size() - 2);
    }
    return result;
}

// The helpers file holds its own copy of this function and of textMember in an unnamed namespace,
// so a change here does not reach the other one.
std::optional<json> parseObject(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> textMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The first checks of the general, list and state printers: the body text of a 2xx answer, or
// nothing after printing why there is none.
std::optional<std::string> successBody(const TransportResult& result, Output& output) {
    if (result.error) {
        output.failure("❌ API error: " + *result.error);
        return std::nullopt;
    }
    // A result is meant to hold either an error or a response. This branch keeps one with neither
    // from being dereferenced below.
    if (!result.response) {
        output.failure("❌ Invalid HTTP response");
        return std::nullopt;
    }
    std::string text = bodyText(*result.response);
    const long status = result.response->status;
    if (status < 200 || status > 299) {
        output.failure(httpError(text, status));
        return std::nullopt;
    }
    return text;
}

// Tries the known shapes in turn: plain text, a "results" array, a "result" with a "message", and
// last the raw body. The first that fits is printed and ends the function.
void printGeneral(const TransportResult& result, Output& output) {
    const auto text = successBody(result, output);
    if (!text) return;
    const auto object = parseObject(*text);
    if (!object) {
        output.line(*text);
        return;
    }
    // A single element that is not an object rules this shape out, and the answer is tried as the
    // later ones.
    if (const auto results = object->find("results");
        results != object->end() && results->is_array() &&
        std::all_of(results->begin(), results->end(),
                    [](const json& e) { return e.is_object(); })) {
        for (const json& entry : *results) {
            const std::string name = textMember(entry, "name").value_or("?");
            const std::string outcome = textMember(entry, "result").value_or("");
            const std::string message = textMember(entry, "message").value_or("");
            // An entry named "web" with result "Success" and message "started" prints "web:
            // started". Any other outcome, a missing one included, is reported as a failure of
            // that entry, and the loop goes on to the next.
            if (lowercased(outcome) == "success") {
                output.line(name + ": " + message);
            } else {
                output.failure(name + ": error – " + message);
            }
        }
        return;
    }
    const auto outcome = textMember(*object, "result");
    const auto message = textMember(*object, "message");
    // Both members are needed here. An answer with only {"result":"error"} falls through to
    // printBody, which still marks the run failed.
    if (outcome && message) {
        if (lowercased(*outcome) == "success") {
            output.line("Request completed successfully.");
            output.line(*message);
        } else {
            output.failure("Request errored.");
            output.line(*message);
        }
        return;
    }
    printBody(*result.response, output);
}

// Being [[noreturn]], it lets callers dereference the URL right after their check without a return
// of their own.
[[noreturn]] void failToConstructURL(Output& output) {
    output.line("❌ Failed to construct API URL");
    throw ExitNow{kExitFailure};
}

}  // namespace

std::string percentEncodeQuery(std::string_view text) { return percentEncode(text, isUnreserved); }

std::string percentEncodePath(std::string_view text) {
    return percentEncode(text, isPathCharacter);
}

// "/", "?" and "#" would end the host part early, and "@" would turn what stands before it into
// user information: "a@b" would connect to b. ":" is allowed because IPv6 literals contain it.
bool isBuildableAuthority(std::string_view host, std::int64_t port) {
    if (host.empty() || port < 0 || port > 65535) return false;
    for (const char raw : host) {
        const auto c = static_cast<unsigned char>(raw);
        if (c <= 0x20 || c == 0x7F || raw == '/' || raw == '?' || raw == '#' || raw == '@') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> buildURL(std::string_view scheme, std::string_view host,
                                    std::int64_t port, std::string_view path,
                                    const std::vector<QueryItem>& items) {
    if (!isBuildableAuthority(host, port)) return std::nullopt;
    std::string url(scheme);
    url += "://";
    // A colon can only belong to an IPv6 literal here, as the port comes separately. "fe80::1"
    // becomes "[fe80::1]", while a host already in brackets is left alone. host.front() needs the
    // non-empty host that the check above ensures.
    const bool ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
    if (ipv6) url += '[';
    url += host;
    if (ipv6) url += ']';
    url += ':' + std::to_string(port);
    // The path is added as it stands, so the caller must already have encoded any character that
    // has a meaning in a URL.
    url += path;
    // The items name="my vm" and notes="" give "?name=my%20vm&notes=". An empty value keeps its
    // name and "=", and no items leave no "?".
    for (std::size_t i = 0; i < items.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += percentEncodeQuery(items[i].name);
        url += '=';
        url += percentEncodeQuery(items[i].value);
    }
    return url;
}

std::optional<std::string> apiURL(const ResolvedConfig& cfg, std::string_view path,
                                  const std::vector<QueryItem>& items) {
    return buildURL(cfg.secure ? "https" : "http", cfg.host, cfg.port, path, items);
}

namespace {

// Makes one transfer on a handle of its own. Any HTTP status counts as a response, even 500;
// `error` is set only when no client could be created or the transfer itself failed. The URL is a
// separate argument because sendOnce may use another one than the request names.
TransportResult performRequest(const HttpRequest& request, const std::string& url) {
    initialiseCurl(url);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return TransportResult{"could not create an HTTP client", std::nullopt};
    CURL* curl = handle.get();

    // Starts out zeroed, so an empty first byte after a failure shows that libcurl wrote no
    // details.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string body;
    const std::string header = "X-Auth-Token: " + request.token;
    // libcurl keeps only the pointer to this list and does not copy it, so the list must live
    // until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, header.c_str()), curl_slist_free_all);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary 3xx response, which the printers treat as a failure.
    // Following it would also send the token header to whatever address the redirect names.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, connecting included. libcurl reads 0 as no limit at
    // all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // This replaces only the method word. The transfer otherwise runs like a GET and sends no
        // body.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const std::string host = hostOf(url);
    // "*" matches every host, so proxy settings from the environment are ignored for loopback
    // addresses, which a proxy would resolve to itself.
    if (isLoopbackHost(host)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (skipsCertificateVerification(host)) {
        // libcurl checks the certificate chain and the host name separately, so a host exempted by
        // the TLS policy needs both switched off.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        // The buffer usually says more than the general text for the code. sendOnce passes this
        // message to retriesWithoutTls, so its wording can decide whether the request is sent
        // again.
        std::string message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        return TransportResult{message, std::nullopt};
    }
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // The string belongs to the handle and is copied before the handle is cleaned up. It stays
    // null when the answer has no Content-Type header.
    char* contentType = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType != nullptr) {
        response.contentType = contentType;
    }
    response.body = std::move(body);
    return TransportResult{std::nullopt, std::move(response)};
}

}  // namespace

namespace {

// One request, sent once more over http where the TLS policy says so; `used` is the URL that
// answered.
TransportResult sendOnce(const HttpRequest& request, std::string& used) {
    used = request.url;
    TransportResult result = performRequest(request, request.url);
    constexpr std::string_view kSecure = "https://";
    // The retry needs all three: a transport error, an https URL and the policy's consent. An HTTP
    // error status is an answer and does not lead to one.
    if (result.error && request.url.starts_with(kSecure) &&
        retriesWithoutTls(hostOf(request.url), *result.error)) {
        used = "http://" + request.url.substr(kSecure.size());
        return performRequest(request, used);
    }
    return result;
}

// An answer that says the work it began goes on: its words and the path (with its query) on
// the same server that answers the work's end.
struct PendingWork {
    std::string message;
    std::string status;
};

std::optional<PendingWork> pendingWork(const TransportResult& result) {
    if (!result.response || result.response->status < 200 || result.response->status > 299) {
        return std::nullopt;
    }
    const auto object = parseObject(bodyText(*result.response));
    if (!object || textMember(*object, "result") != "pending") return std::nullopt;
    // A missing "status" becomes an empty text, which onSameServer refuses, so sendRequest ends
    // with an error instead of asking again.
    return PendingWork{textMember(*object, "message").value_or("The work goes on"),
                       textMember(*object, "status").value_or("")};
}

// `pathAndQuery` ("/path?query") on the server of `url`; none when it is not a path of that
// server.
std::optional<std::string> onSameServer(const std::string& url, const std::string& pathAndQuery) {
    // Text without a leading "/" may be a complete URL, and "//" starts a server name in a
    // relative one. Refusing both keeps the follow-up request, which carries the token, on the
    // server that answered.
    if (!pathAndQuery.starts_with('/') || pathAndQuery.starts_with("//")) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // "/jobs?id=7" splits into "/jobs" and "id=7". Without a "?" substr runs to the end and the
    // whole text is the path.
    const auto question = pathAndQuery.find('?');
    const std::string path = pathAndQuery.substr(0, question);
    const std::string query =
        question == std::string::npos ? std::string() : pathAndQuery.substr(question + 1);
    // Scheme, host and port stay as in `url`. A null query removes the one left over from the
    // first request, which would otherwise be sent along. With flags of 0 libcurl does not encode
    // the parts, so they must arrive encoded.
    if (curl_url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(),
                     0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* joined = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || !joined) {
        return std::nullopt;
    }
    std::string result(joined);
    curl_free(joined);
    return result;
}

}  // namespace

TransportResult sendRequest(const HttpRequest& request) {
    std::string used;
    TransportResult result = sendOnce(request, used);
    // Work that outlasts the server's answer is followed to its end, which is the answer; the
    // words of each "still under way" go to standard error as they come.
    while (const auto pending = pendingWork(result)) {
        std::fprintf(stderr, "⏳ %s\n", pending->message.c_str());
        std::fflush(stderr);
        // Built from `used` and not from request.url: if the first request fell back to http, the
        // follow-up goes to the address that answered.
        const auto next = onSameServer(used, pending->status);
        if (!next) {
            // The unfinished answer is replaced by an error, so that no caller takes work with an
            // unknown end for a finished result.
            return TransportResult{
                "the server says its work goes on but names no way to learn how it ends",
                std::nullopt};
        }
        // The copy keeps the token and the time-out, which starts afresh for each round. The
        // method becomes GET because asking how the work ends must not start it a second time.
        HttpRequest follow = request;
        follow.url = *next;
        follow.method = "GET";
        result = sendOnce(follow, used);
    }
    return result;
}

std::string bodyText(const HttpResponse& response) {
    return brennix::common::repairedUTF8(response.body);
}

std::string httpError(std::string_view body, long status) {
    const std::string prefix = "❌ HTTP " + std::to_string(status) + ": ";
    // Status 404 with {"message":"No such VM"} gives "❌ HTTP 404: No such VM". An empty message
    // would tell the user nothing, so the body is shown instead.
    if (const auto object = parseObject(body)) {
        if (const auto message = textMember(*object, "message"); message && !message->empty()) {
            return prefix + *message;
        }
    }
    return prefix + std::string(body);
}

bool isErrorAnswer(const HttpResponse& response) {
    if (response.status < 200 || response.status > 299) return true;
    // A 2xx body that is not a JSON object counts as no error. A missing "result" compares unequal
    // to both words, so it does not count as one either.
    const auto object = parseObject(bodyText(response));
    // Work still under way has not succeeded.
    return object && (textMember(*object, "result") == "error" ||
                      textMember(*object, "result") == "pending");
}

void printBody(const HttpResponse& response, Output& output) {
    const std::string text = bodyText(response);
    if (isErrorAnswer(response)) {
        output.failure(text);
    } else {
        output.line(text);
    }
}

void callAPI(const std::string& url, const std::string& token, Output& output) {
    printGeneral(sendRequest({url, token}), output);
}

void callAPIWithMethod(const std::string& url, const std::string& token, const std::string& method,
                       Output& output) {
    const TransportResult result = sendRequest({url, token, method});
    if (result.error) {
        output.failure("❌ API error: " + *result.error);
        return;
    }
    if (!result.response) {
        output.failure("❌ Invalid response");
        return;
    }
    // The status is judged before the body, so a "result" of "success" under a status such as 500
    // still ends as a failure.
    const std::string text = bodyText(*result.response);
    const long status = result.response->status;
    if (status < 200 || status > 299) {
        output.failure(httpError(text, status));
        return;
    }
    if (const auto object = parseObject(text)) {
        if (const auto outcome = textMember(*object, "result")) {
            // Any "result" text other than "success", in any letter case, is a failure. Without a
            // "message" the whole body is shown, so the reason is not lost.
            if (lowercased(*outcome) == "success") {
                output.line("✓ Success.");
            } else {
                output.failure("✗ " + textMember(*object, "message").value_or(text));
            }
            return;
        }
    }
    printBody(*result.response, output);
}

void callAPIList(const std::string& url, const std::string& token, const std::string& key,
                 const std::string& format, Output& output) {
    const TransportResult result = sendRequest({url, token});
    const auto text = successBody(result, output);
    if (!text) return;
    const auto object = parseObject(*text);
    // printBody gives the raw text in both cases and marks the run failed when the answer is an
    // error.
    if (format == "json" || !object) {
        printBody(*result.response, output);
        return;
    }
    const auto message = textMember(*object, "message");
    if (textMember(*object, "result") == "error" && message) {
        output.failure("❌ " + *message);
        return;
    }
    const auto list = object->find(key);
    // An empty array passes std::all_of and prints "(none)". One entry that is not text sends the
    // whole answer to the raw output, so no entry is left out unnoticed.
    if (list != object->end() && list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_string(); })) {
        if (list->empty()) output.line("(none)");
        for (const json& entry : *list) output.line(entry.get<std::string>());
        return;
    }
    printBody(*result.response, output);
}

void callAPIStatus(const std::string& url, const std::string& token, Output& output) {
    const auto text = successBody(sendRequest({url, token}), output);
    if (!text) return;
    const auto object = parseObject(*text);
    if (!object) {
        output.line(*text);
        return;
    }
    const auto message = textMember(*object, "message");
    // Needs a message to show. An error envelope without one goes on to the lines below, which
    // print "state" or "unknown".
    if (textMember(*object, "result") == "error" && message) {
        output.failure("❌ " + *message);
        return;
    }
    if (const auto state = textMember(*object, "state")) {
        output.line(*state);
    } else {
        output.line(message.value_or("unknown"));
    }
}

void callSimpleVMCommand(const std::string& action, const std::string& name,
                         const ResolvedConfig& cfg, Output& output) {
    const auto url = apiURL(cfg, "/vm/" + action, {{"name", name}});
    if (!url) failToConstructURL(output);
    callAPI(*url, cfg.token, output);
}

void callCheckpointCommand(const std::string& action, const std::string& name,
                           const std::string& checkpoint, const std::string& notes,
                           const ResolvedConfig& cfg, Output& output) {
    const auto url = apiURL(cfg, "/vm/checkpoint/" + action,
                            {{"name", name}, {"checkpoint", checkpoint}, {"notes", notes}});
    if (!url) failToConstructURL(output);
    callAPI(*url, cfg.token, output);
}

void checkTokenPermission(const std::string& permission, const ResolvedConfig& cfg,
                          Output& output) {
    const auto url = apiURL(cfg, "/api/token-info");
    if (!url) return;
    // Waits five seconds instead of the usual 300, since this is only a check ahead of the real
    // command.
    const TransportResult result = sendRequest({*url, cfg.token, "GET", kShortRequestTimeout});
    if (!result.response) return;
    const auto info = parseObject(bodyText(*result.response));
    // Only a token whose type is "scoped" is examined further; for any other type the command goes
    // on.
    if (!info || textMember(*info, "type") != "scoped") return;

    const auto scope = textMember(*info, "scope");
    // An absent list and an empty one are kept apart: without a "vmNames" array the refusal shows
    // "?", with an empty array it shows nothing between the brackets.
    std::optional<std::vector<std::string>> machines;
    if (const auto names = info->find("vmNames"); names != info->end() && names->is_array()) {
        machines.emplace();
        for (const json& name : *names) {
            if (name.is_string()) machines->push_back(name.get<std::string>());
        }
    }
    // "*" stands for all machines wherever it is in the list, also next to single names.
    const bool allMachines =
        machines && std::find(machines->begin(), machines->end(), "*") != machines->end();

    if (permission == "images" || permission == "networks" || permission == "templates") {
        bool granted = false;
        const auto extended = info->find("extendedPermissions");
        if (extended != info->end() && extended->is_object()) {
            const auto entry = extended->find(permission);
            // The type is tested before get<bool>, which throws for anything but a boolean. The
            // text "true" therefore grants nothing.
            granted = entry != extended->end() && entry->is_boolean() && entry->get<bool>();
        }
        // All three must hold. An "admin" scope with the permission granted but only "web" in the
        // list is still refused, and the refusal shows [web].
        if (scope == "admin" && allMachines && granted) return;
    } else {
        return;
    }

    std::string shown = "?";
    if (allMachines) {
        shown = "All VMs";
    } else if (machines) {
        shown.clear();
        // The names "web" and "db" are shown as "web, db"; the separator goes before each name but
        // the first.
        for (std::size_t i = 0; i < machines->size(); ++i) {
            if (i > 0) shown += ", ";
            shown += (*machines)[i];
        }
    }
    output.errorLine("error: This token is scoped to [" + shown + "] (" +
                     scope.value_or("unknown") + "). The '" + permission +
                     "' command requires an Admin token scoped to All VMs with the '" + permission +
                     "' extended permission.");
    throw ExitNow{kExitFailure};
}

}  // namespace zelk

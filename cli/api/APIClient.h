#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/Output.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// ---------------------------------------------------------------------------------------------
// URLs

struct QueryItem {
    std::string name;
    std::string value;

    bool operator==(const QueryItem&) const = default;
};

// Unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX: a blank is
// "%20" and "+" is "%2B".
std::string percentEncodeQuery(std::string_view text);
// For one path segment: the unreserved characters, the sub-delimiters, ":", "@" and "/" stay.
std::string percentEncodePath(std::string_view text);

// Whether a URL can be built for this host and port: the host is not empty and holds no
// whitespace, control character, "/", "?", "#" or "@"; the port is within 0-65535.
bool isBuildableAuthority(std::string_view host, std::int64_t port);

// scheme://host:port/path?items, IPv6 literals in brackets; nothing when the authority cannot be
// built.
std::optional<std::string> buildURL(std::string_view scheme, std::string_view host,
                                    std::int64_t port, std::string_view path,
                                    const std::vector<QueryItem>& items = {});
// The same with "https" when the connection is secure, else "http".
std::optional<std::string> apiURL(const ResolvedConfig& cfg, std::string_view path,
                                  const std::vector<QueryItem>& items = {});

// ---------------------------------------------------------------------------------------------
// Transport

// A request waits for the work it begins (a copy, a restore, a start): the server answers once
// that work has ended, or after four minutes that it is still under way, naming the route that
// answers its end (sendRequest follows it).
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kShortRequestTimeout = std::chrono::seconds(5);

struct HttpRequest {
    std::string url;
    std::string token;
    std::string method = "GET";
    std::chrono::milliseconds timeout = kRequestTimeout;
};

// A received HTTP answer; its body may be empty.
struct HttpResponse {
    long status = 0;
    std::string contentType;
    std::string body;
};

// Exactly one of the two is set.
struct TransportResult {
    std::optional<std::string> error;
    std::optional<HttpResponse> response;
};

// One synchronous request: header "X-Auth-Token", no body, no redirects, http and https only,
// a total time-out, certificates as the TLS policy says, no proxy for loopback hosts. An https
// request whose TLS handshake the server answered in plain HTTP is sent once more over http
// where the TLS policy says so (retriesWithoutTls). An answer that says the work goes on
// ("result" "pending") is followed through the "status" path it names, on the same server,
// until the work's end is the answer; its words go to standard error meanwhile.
TransportResult sendRequest(const HttpRequest& request);

// The body as UTF-8 text, invalid sequences replaced.
std::string bodyText(const HttpResponse& response);

// ---------------------------------------------------------------------------------------------
// Printers and request operations. None of them ends the process except where noted; a printed
// failure marks the run failed (Output::failure).

// "❌ HTTP <status>: " followed by the envelope's non-empty "message", else the body text.
std::string httpError(std::string_view body, long status);

// Whether an answer says the request failed: a status outside 2xx, or the error envelope
// ("result" "error") in a 2xx answer, or work still under way ("result" "pending").
bool isErrorAnswer(const HttpResponse& response);

// The body text as it came (raw "json" output, or a body of no known shape). An answer that is
// an error still says so: the run ends with the failure status.
void printBody(const HttpResponse& response, Output& output);

// GET; the general printer ("Request completed successfully."/"Request errored.", results arrays).
void callAPI(const std::string& url, const std::string& token, Output& output = Output::standard());
// Any method; the success printer ("✓ Success."/"✗ ...").
void callAPIWithMethod(const std::string& url, const std::string& token, const std::string& method,
                       Output& output = Output::standard());
// GET; prints the array of texts under `key`, "(none)" when empty, the raw body for "json".
void callAPIList(const std::string& url, const std::string& token, const std::string& key,
                 const std::string& format, Output& output = Output::standard());
// GET; prints "state", else "message", else "unknown".
void callAPIStatus(const std::string& url, const std::string& token,
                   Output& output = Output::standard());

// GET /vm/<action>?name=<name>. An unbuildable URL prints "❌ Failed to construct API URL" and
// ends the process (ExitNow 1).
void callSimpleVMCommand(const std::string& action, const std::string& name,
                         const ResolvedConfig& cfg, Output& output = Output::standard());
// GET /vm/checkpoint/<action>?name=&checkpoint=&notes= ("notes" always sent). Exits as above.
void callCheckpointCommand(const std::string& action, const std::string& name,
                           const std::string& checkpoint, const std::string& notes,
                           const ResolvedConfig& cfg, Output& output = Output::standard());

// Refuses a scoped token that lacks the extended permission "images", "networks" or
// "templates": the refusal goes to standard error and the process ends (ExitNow 1). Any failure
// to learn the token's scope lets the command go on.
void checkTokenPermission(const std::string& permission, const ResolvedConfig& cfg,
                          Output& output = Output::standard());

// ---------------------------------------------------------------------------------------------
// Patch, list, webhook, screenshot and USB functions. A ValidationError leaves the command.

// GET /vm/patch with nameKey=nameValue first, then `params` in order.
void callPatch(const std::string& nameKey, const std::string& nameValue, const ResolvedConfig& cfg,
               const std::vector<QueryItem>& params, Output& output = Output::standard());

// A table formatter: the non-empty list of objects under a route's response key.
using ListFormatter = std::function<void(const nlohmann::json::array_t& items, Output& output)>;

// GET `path` with nameKey=nameValue and `additionalParams`; hands the objects under
// `responseKey` to `formatter`, or prints "(none)" when there are none.
void callArrayList(const std::string& path, const std::string& nameKey,
                   const std::string& nameValue, const ResolvedConfig& cfg,
                   const std::vector<QueryItem>& additionalParams, const std::string& responseKey,
                   const std::string& format, const ListFormatter& formatter,
                   Output& output = Output::standard());

// Lists, or edits and writes back, the "webhookUrls" of a machine (nameKey "name") or a
// template (nameKey "template"). A failed read is reported as a failure of the run, and nothing
// is written after it; an "--add" URL that is not UTF-8 text is a ValidationError before any
// request.
void callWebhookCommand(const std::string& nameKey, const std::string& nameValue,
                        const ResolvedConfig& cfg, const std::optional<std::string>& add,
                        const std::optional<std::string>& remove, bool clear, bool list,
                        Output& output = Output::standard());

// Saves the image answered by `url` at `outputPath` (relative to the working folder); an answer
// that is an error is printed and not saved.
void callAPIScreenshot(const std::string& url, const std::string& token,
                       const std::filesystem::path& outputPath,
                       Output& output = Output::standard());

// Prints the available and attached USB devices of /vm/usb/list.
void callAPIUSBList(const std::string& url, const std::string& token, const std::string& format,
                    Output& output = Output::standard());

}  // namespace zelk

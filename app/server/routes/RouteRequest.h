#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ScopedToken.h"
#include "server/http/HTTPMessage.h"
#include "server/http/QueryItem.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerHooks.h"

namespace brennix {

class RequestHandler;
class ServerContext;

// An item's text as the readers answer it: absent when the request has no such item.
using OptionalText = std::optional<std::string>;

// What a route handler gets for one admitted request, on the main thread, with the readers of
// its query items. Every reader takes the first item of exactly that name of the effective URI,
// percent-decoded; a URI that does not parse has no items at all.
struct RouteRequest {
    // Path and query (for POST "/vm/advanced-create" and "/vm/patch" the body as the query).
    std::string effectiveURI;
    std::shared_ptr<RequestHandler> handler;
    // The credential that authenticated the request; the token routes may replace it.
    std::shared_ptr<std::string> credential;
    std::string masterToken;
    // Whether the credential is the master token.
    bool isMaster = false;
    // The scoped token that authenticated the request, none for the master token.
    ScopedTokenRef activeScopedToken;
    ConnectionRef connection;
    HTTPRequestHead head;
    std::string body;
    // For "/vm/images/upload": the body as intake staged it on disk.
    std::optional<ServerHooks::UploadBody> upload;
    // The application's main-thread state; never null while a handler runs.
    ServerContext* context = nullptr;

    // text: the value unchanged, or absent (or `fallback`).
    std::optional<std::string> text(std::string_view name) const;
    std::string text(std::string_view name, std::string_view fallback) const;
    // integer: decimal, 64-bit, an optional leading "+" or "-" and nothing else; anything else
    // is absent (or `fallback`).
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::int64_t integer(std::string_view name, std::int64_t fallback) const;
    // true/false: exactly "true" or "false"; anything else is absent (or `fallback`).
    std::optional<bool> trueFalse(std::string_view name) const;
    bool trueFalse(std::string_view name, bool fallback) const;
    // flag: true only for exactly "true".
    bool flag(std::string_view name) const;

    // The query items, parsed once per request.
    const std::vector<QueryItem>& queryItems() const;

private:
    mutable std::optional<std::vector<QueryItem>> items_;
};

// The integer kind of a text: see RouteRequest::integer.
std::optional<std::int64_t> parseRouteInteger(std::string_view text);

}  // namespace brennix

#include "server/routes/RouteTable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

bool isPlainASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The first eight bytes of a text (zeros past its end), as one number.
std::uint64_t headBytes(std::string_view text) {
    std::uint64_t head = 0;
    std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), sizeof head));
    return head;
}

RouteTable::Row& withHead(RouteTable::Row& row) {
    const std::size_t counted = std::min<std::size_t>(row.prefix.size(), sizeof row.head);
    std::uint64_t mask = 0;
    std::memset(&mask, 0xFF, counted);
    row.head = headBytes(row.prefix);
    row.headMask = mask;
    return row;
}

// The wire contract: longer paths stand before the paths that are their prefixes, so the
// longest-prefix rule picks what a first-match walk of this order picks.
constexpr std::array<std::string_view, RouteTable::kReservedRowCount> kReservedPrefixes{
    // Tokens and one-time codes (1-13).
    "/api/token-info",
    "/api/tokens/create",
    "/api/tokens/update",
    "/api/tokens/revoke",
    "/api/tokens/disable",
    "/api/tokens/enable",
    "/api/tokens/rotate",
    "/api/tokens",
    "/auth/totp/recovery/count",
    "/auth/totp/recovery/regenerate",
    "/auth/totp/setup",
    "/auth/totp/enable",
    "/auth/totp",
    // Machines: lifecycle, locking and basics (14-33).
    "/vm/webtoken",
    "/vm/list",
    "/vm/start",
    "/vm/stop",
    "/vm/shutdown",
    "/vm/pause",
    "/vm/resume",
    "/vm/suspend",
    "/vm/restart",
    "/vm/balloon/set",
    "/vm/balloon",
    "/vm/display/set",
    "/vm/serial/file",
    "/vm/delete",
    "/vm/clone",
    "/vm/rename",
    "/vm/status",
    "/vm/unlock/challenge",
    "/vm/unlock",
    "/vm/lock",
    // Snapshots, checkpoints, linked clones and templates (34-60).
    "/vm/snapshot/createvm",
    "/vm/snapshot/createtemplate",
    "/vm/snapshot/create",
    "/vm/snapshot/all",
    "/vm/snapshot/list",
    "/vm/snapshot/info",
    "/vm/snapshot/full-config",
    "/vm/snapshot/restore",
    "/vm/snapshot/delete",
    "/vm/snapshot/update",
    "/vm/checkpoint/create",
    "/vm/checkpoint/list",
    "/vm/checkpoint/restore",
    "/vm/checkpoint/delete",
    "/vm/checkpoint/update",
    "/vm/checkpoint/info",
    "/vm/linkedclone/create",
    "/vm/linkedclone/list",
    "/vm/linkedclone/info",
    "/vm/template/createvm",
    "/vm/template/clone",
    "/vm/template/create",
    "/vm/template/all",
    "/vm/template/list",
    "/vm/template/delete",
    "/vm/template/update",
    "/vm/template/info",
    // Creation, images and full configurations (61-73).
    "/vm/advanced-create",
    "/vm/quick-create",
    "/vm/images/browse",
    "/vm/images/get",
    "/vm/images/status",
    "/vm/images/cancel",
    "/vm/images/delete",
    "/vm/images/add",
    "/vm/images/remove",
    "/vm/images/upload",
    "/vm/images",
    "/vm/template/full-config",
    "/vm/full-config",
    // Disks, adapters, optical media, USB, serial ports, network block devices (74-102).
    "/vm/disk/resize",
    "/vm/disk/relocate-recovery",
    "/vm/disk/add",
    "/vm/disk/remove",
    "/vm/disk/update",
    "/vm/disk/list",
    "/vm/network/pf/add",
    "/vm/network/pf/remove",
    "/vm/network/pf/list",
    "/vm/network/add",
    "/vm/network/remove",
    "/vm/network/update",
    "/vm/network/list",
    "/vm/cd/add",
    "/vm/cd/remove",
    "/vm/cd/update",
    "/vm/cd/list",
    "/vm/usb/list",
    "/vm/usb/attach",
    "/vm/usb/detach",
    "/vm/serial/add",
    "/vm/serial/remove",
    "/vm/serial/update",
    "/vm/serial/list",
    "/vm/nbd/add",
    "/vm/nbd/remove",
    "/vm/nbd/update",
    "/vm/nbd/list",
    "/vm/patch",
    // Information, logs, host networks and settings (103-117).
    "/vm/all",
    "/vm/stats",
    "/vm/info",
    "/vm/logs/clear",
    "/vm/logs",
    "/network/sources",
    "/vm/display/resolutions",
    "/network/all",
    "/network/list",
    "/network/interfaces",
    "/network/info",
    "/network/add",
    "/network/update",
    "/network/delete",
    "/settings/servermode",
};

}  // namespace

const std::array<std::string_view, RouteTable::kReservedRowCount>& RouteTable::reservedPrefixes() {
    return kReservedPrefixes;
}

std::optional<std::size_t> RouteTable::reservedRow(std::string_view prefix) {
    for (std::size_t i = 0; i < kReservedPrefixes.size(); ++i) {
        if (kReservedPrefixes[i] == prefix) return i + 1;
    }
    return std::nullopt;
}

RouteTable::RouteTable() {
    rows_.reserve(kReservedPrefixes.size());
    for (std::size_t i = 0; i < kReservedPrefixes.size(); ++i) {
        withHead(rows_.emplace_back(Row{
            std::string(kReservedPrefixes[i]), {}, {}, i + 1, isPlainASCII(kReservedPrefixes[i])}));
    }
}

void RouteTable::setRoute(std::string_view prefix, RouteHandler handler) {
    if (prefix.empty()) throw RouteRegistrationError("A route needs a path prefix");
    if (!handler) {
        throw RouteRegistrationError("The route \"" + std::string(prefix) + "\" has no handler");
    }
    for (auto& row : rows_) {
        if (row.prefix != prefix) continue;
        if (row.handler) {
            throw RouteRegistrationError("The route \"" + std::string(prefix) +
                                         "\" is already registered");
        }
        row.handler = std::move(handler);
        return;
    }
    withHead(rows_.emplace_back(
        Row{std::string(prefix), std::move(handler), {}, std::nullopt, isPlainASCII(prefix)}));
}

std::vector<std::string> RouteTable::routedPrefixes() const {
    std::vector<std::string> prefixes;
    for (const auto& row : rows_) {
        if (row.handler) prefixes.push_back(row.prefix);
    }
    return prefixes;
}

bool RouteTable::hasHandler(std::string_view prefix) const {
    for (const auto& row : rows_) {
        if (row.prefix == prefix) return static_cast<bool>(row.handler);
    }
    return false;
}

void RouteTable::setLoopRoute(std::string_view prefix, LoopRouteHandler handler) {
    for (auto& row : rows_) {
        if (row.prefix != prefix || !row.handler) continue;
        if (!handler || row.loopHandler) break;
        row.loopHandler = std::move(handler);
        loopRows_.push_back(static_cast<std::size_t>(&row - rows_.data()));
        return;
    }
    throw RouteRegistrationError("The route \"" + std::string(prefix) +
                                 "\" cannot take an event-loop answer");
}

const RouteTable::Row* RouteTable::match(std::string_view uri) const {
    // An ASCII URI against an ASCII prefix compares as bytes, exactly as stringStartsWith
    // would; the URI is checked once here, each prefix once when its row was made.
    const bool asciiURI = isPlainASCII(uri);
    const std::uint64_t uriHead = headBytes(uri);
    const Row* best = nullptr;
    for (const auto& row : rows_) {
        if (best && row.prefix.size() <= best->prefix.size()) continue;
        bool starts = false;
        if (asciiURI && row.ascii) {
            // A URI that starts with the prefix has its head bytes.
            starts = (uriHead & row.headMask) == row.head && uri.starts_with(row.prefix);
        } else {
            starts = stringStartsWith(uri, row.prefix);
        }
        if (starts) best = &row;
    }
    return best;
}

const RouteTable::Row* RouteTable::matchLoopRoute(std::string_view uri) const {
    // The row that matches is a loop route only when the URI starts with that route's prefix,
    // so a URI under none of them needs no walk of the table here.
    const bool underLoopRoute = std::any_of(loopRows_.begin(), loopRows_.end(), [&](auto index) {
        return stringStartsWith(uri, rows_[index].prefix);
    });
    if (!underLoopRoute) return nullptr;
    const Row* row = match(uri);
    return row && row->loopHandler ? row : nullptr;
}

}  // namespace brennix

#pragma once

#include <array>
#include <string_view>

namespace brennix::access {

// The prefix lists of authentication, as data. Each entry is a prefix of the effective URI
// (query included), tested with stringStartsWith in the order given.

// Reached only with the master token, or by an admin token over every machine whose extended
// permissions cover the path.
inline constexpr std::array<std::string_view, 14> kMasterOnlyPrefixes{
    "/vm/template",      "/vm/advanced-create", "/vm/quick-create",  "/vm/images/get",
    "/vm/images/cancel", "/vm/images/add",      "/vm/images/remove", "/vm/images/delete",
    "/vm/images/upload", "/network/add",        "/network/update",   "/network/delete",
    "/settings/",        "/api/tokens",
};

// Changes to a machine's configuration, media, devices, checkpoints or files: refused to
// operator tokens.
inline constexpr std::array<std::string_view, 37> kConfigEditPrefixes{
    "/vm/delete",
    "/vm/clone",
    "/vm/rename",
    "/vm/balloon/set",
    "/vm/display/set",
    "/vm/snapshot/create",
    "/vm/snapshot/restore",
    "/vm/snapshot/delete",
    "/vm/snapshot/update",
    "/vm/disk/add",
    "/vm/disk/remove",
    "/vm/disk/update",
    "/vm/disk/resize",
    "/vm/network/add",
    "/vm/network/remove",
    "/vm/network/update",
    "/vm/network/pf/add",
    "/vm/network/pf/remove",
    "/vm/serial/add",
    "/vm/serial/remove",
    "/vm/serial/update",
    "/vm/linkedclone/create",
    "/vm/patch",
    "/vm/disk/relocate-recovery",
    "/vm/cd/add",
    "/vm/cd/remove",
    "/vm/cd/update",
    "/vm/nbd/add",
    "/vm/nbd/remove",
    "/vm/nbd/update",
    "/vm/usb/attach",
    "/vm/usb/detach",
    "/vm/checkpoint/create",
    "/vm/checkpoint/restore",
    "/vm/checkpoint/delete",
    "/vm/checkpoint/update",
    "/vm/logs/clear",
};

// Paths that name no machine: the machine check is skipped. "/vm/images" counts only when the
// next character is not "/" (see kImageListPrefix).
inline constexpr std::array<std::string_view, 13> kMachinelessPrefixes{
    "/vm/list",
    "/vm/all",
    "/api/token-info",
    "/network/sources",
    "/network/all",
    "/network/list",
    "/network/info",
    "/network/interfaces",
    "/vm/display/resolutions",
    "/vm/images/browse",
    "/vm/images/status",
    "/auth/totp",
    // The end of work a request began: told only to the credential that began it.
    "/work/status",
};
inline constexpr std::string_view kImageListPrefix = "/vm/images";

// Paths an admin token over every machine reaches through its extended permissions.
inline constexpr std::array<std::string_view, 2> kCreationPrefixes{"/vm/quick-create",
                                                                   "/vm/advanced-create"};
inline constexpr std::array<std::string_view, 1> kTemplatePermissionPrefixes{"/vm/template"};
inline constexpr std::array<std::string_view, 6> kImagePermissionPrefixes{
    "/vm/images/get",    "/vm/images/cancel", "/vm/images/add",
    "/vm/images/remove", "/vm/images/delete", "/vm/images/upload",
};
inline constexpr std::array<std::string_view, 3> kNetworkPermissionPrefixes{
    "/network/add", "/network/update", "/network/delete"};

}  // namespace brennix::access

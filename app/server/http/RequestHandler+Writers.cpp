#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

HTTPResponse responseFor(const HTTPRequestHead& head, unsigned status) {
    HTTPResponse response;
    response.status = status;
    response.versionMajor = head.versionMajor;
    response.versionMinor = head.versionMinor;
    return response;
}

void sendOnLoop(const ConnectionRef& connection, HTTPResponse response) {
    if (connection) connection->send(std::move(response));
}

// A file name fit for a quoted header parameter: no control characters, '"' or '\'.
std::string cleanFileName(std::string_view name) {
    std::string clean;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') continue;
        clean.push_back(c);
    }
    return clean;
}

}  // namespace

HTTPResponse RequestHandler::makeTextResponse(std::string_view contentType,
                                              const HTTPRequestHead& head, unsigned status,
                                              std::string_view text) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)}, {"Connection", "close"}};
    response.body = std::string(text);
    return response;
}

HTTPResponse RequestHandler::makeDataResponse(std::string_view contentType, unsigned status,
                                              const HTTPRequestHead& head, std::string bytes,
                                              const std::optional<std::string>& etag) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Content-Encoding", "identity"},
                        {"Cache-Control", "no-store, no-cache, must-revalidate"},
                        {"Pragma", "no-cache"},
                        {"Connection", "close"}};
    if (etag) response.headers.push_back({"ETag", *etag});
    response.body = std::move(bytes);
    return response;
}

HTTPResponse RequestHandler::makeNotModified(std::string_view etag, const HTTPRequestHead& head) {
    HTTPResponse response = responseFor(head, 304);
    response.headers = {{"ETag", std::string(etag)}, {"Connection", "close"}};
    return response;
}

HTTPResponse RequestHandler::makeCachedAsset(std::string_view contentType,
                                             const HTTPRequestHead& head, unsigned status,
                                             std::string bytes) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Content-Encoding", "identity"},
                        {"Cache-Control", "public, max-age=86400"},
                        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

HTTPResponse RequestHandler::makeNoCacheResponse(std::string_view contentType,
                                                 const HTTPRequestHead& head, unsigned status,
                                                 std::string bytes) {
    HTTPResponse response = responseFor(head, status);
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Content-Length", std::to_string(bytes.size())},
                        {"Cache-Control", "no-cache, no-store, must-revalidate"},
                        {"Pragma", "no-cache"},
                        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

HTTPResponse RequestHandler::makeAttachment(std::string_view fileName, const HTTPRequestHead& head,
                                            std::string bytes) {
    HTTPResponse response = responseFor(head, 200);
    response.headers = {
        {"Content-Type", "application/octet-stream"},
        {"Content-Length", std::to_string(bytes.size())},
        {"Content-Disposition", "attachment; filename=\"" + cleanFileName(fileName) + "\""},
        {"Content-Encoding", "identity"},
        {"Cache-Control", "no-store"},
        {"Connection", "close"}};
    response.body = std::move(bytes);
    return response;
}

void RequestHandler::writeTextResponse(std::string_view contentType,
                                       const ConnectionRef& connection, const HTTPRequestHead& head,
                                       unsigned status, std::string_view text) {
    sendOnLoop(connection, makeTextResponse(contentType, head, status, text));
}

void RequestHandler::writeDataResponse(std::string_view contentType,
                                       const ConnectionRef& connection, unsigned status,
                                       const HTTPRequestHead& head, std::string bytes,
                                       const std::optional<std::string>& etag) {
    sendOnLoop(connection, makeDataResponse(contentType, status, head, std::move(bytes), etag));
}

void RequestHandler::writeNotModified(std::string_view etag, const ConnectionRef& connection,
                                      const HTTPRequestHead& head) {
    sendOnLoop(connection, makeNotModified(etag, head));
}

void RequestHandler::writeCachedAsset(std::string_view contentType, const ConnectionRef& connection,
                                      const HTTPRequestHead& head, unsigned status,
                                      std::string bytes) {
    sendOnLoop(connection, makeCachedAsset(contentType, head, status, std::move(bytes)));
}

void RequestHandler::writeNoCacheResponse(std::string_view contentType,
                                          const ConnectionRef& connection,
                                          const HTTPRequestHead& head, unsigned status,
                                          std::string bytes) {
    sendOnLoop(connection, makeNoCacheResponse(contentType, head, status, std::move(bytes)));
}

void RequestHandler::writeAttachment(std::string_view fileName, const ConnectionRef& connection,
                                     const HTTPRequestHead& head, std::string bytes) {
    sendOnLoop(connection, makeAttachment(fileName, head, std::move(bytes)));
}

std::map<std::string, std::string> RequestHandler::batchResultEntry(
    const std::string& name, const std::function<std::string(const std::string&)>& producer) {
    std::map<std::string, std::string> unexpected{
        {"name", name}, {"result", "error"}, {"message", "Unexpected error"}};
    auto parsed = nlohmann::json::parse(producer(name), nullptr, false);
    if (!parsed.is_object()) return unexpected;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return unexpected;
    }
    auto result = parsed.find("result");
    if (result == parsed.end()) return unexpected;
    auto message = parsed.find("message");
    if (message == parsed.end()) message = parsed.find("state");
    if (message == parsed.end()) return unexpected;
    return {{"name", name},
            {"result", result->get<std::string>()},
            {"message", message->get<std::string>()}};
}

std::string RequestHandler::diskSummaryLine(
    const Disk& disk, const std::map<common::UUID, std::int64_t>& allocatedSizes) {
    std::string sizePart = fmt::format("{} GB", disk.size);
    if (!disk.path) {
        auto allocated = allocatedSizes.find(disk.id);
        if (allocated != allocatedSizes.end()) {
            sizePart =
                fmt::format("{:.1f} / {} GB",
                            static_cast<double>(allocated->second) / 1'000'000'000.0, disk.size);
        }
    }
    return fmt::format("{} ({}, {}, {})", std::string(disk.name), sizePart,
                       disk.interface == DiskInterface::nvme ? "NVME" : "VirtIo",
                       disk.type == DiskType::dynamic ? "Dynamic" : "Fixed");
}

}  // namespace brennix

#include "platform/diskimage/DiskImageInfo.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/diskimage/QemuImg.h"

namespace brennix {

namespace {

// An absolute path is never taken for a protocol prefix ("nbd:...") by qemu-img.
std::string absoluteText(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

DiskImageInfo info(const std::filesystem::path& path, DiskFormat format) {
    const auto result = runQemuImg(
        {"info", "--output=json", "-f", std::string(toText(format)), "-U", absoluteText(path)});
    if (result.exitCode != 0) {
        throw DiskImageError("qemu-img info failed: " + trimmedText(result.errorOutput));
    }
    try {
        const auto json = nlohmann::json::parse(result.output);
        DiskImageInfo answer;
        answer.virtualSize = json.at("virtual-size").get<std::uint64_t>();
        if (json.contains("actual-size")) {
            answer.allocatedSize = json.at("actual-size").get<std::uint64_t>();
        }
        answer.format = format;
        if (json.contains("backing-filename")) {
            answer.backingFile = json.at("backing-filename").get<std::string>();
        }
        if (json.contains("backing-filename-format")) {
            answer.backingFormat = json.at("backing-filename-format").get<std::string>();
        }
        return answer;
    } catch (const nlohmann::json::exception& error) {
        throw DiskImageError(std::string("qemu-img info failed: ") + error.what());
    }
}

bool holdsOwnData(const std::filesystem::path& path) {
    const auto result =
        runQemuImg({"map", "--output=json", "-f", "qcow2", "-U", absoluteText(path)});
    if (result.exitCode != 0) {
        throw DiskImageError("qemu-img map failed: " + trimmedText(result.errorOutput));
    }
    try {
        const auto extents = nlohmann::json::parse(result.output);
        if (!extents.is_array()) throw DiskImageError("qemu-img map failed: not a list of extents");
        return std::any_of(extents.begin(), extents.end(), [](const nlohmann::json& extent) {
            return extent.at("depth").get<int>() == 0;
        });
    } catch (const nlohmann::json::exception& error) {
        throw DiskImageError(std::string("qemu-img map failed: ") + error.what());
    }
}

}  // namespace brennix

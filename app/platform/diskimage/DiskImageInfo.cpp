#include "platform/diskimage/DiskImageInfo.h"

#include <nlohmann/json.hpp>

#include "platform/diskimage/QemuImg.h"

namespace brennix {

DiskImageInfo info(const std::filesystem::path& path, DiskFormat format) {
    // An absolute path is never taken for a protocol prefix ("nbd:...") by qemu-img.
    const auto absolute = std::filesystem::absolute(path).lexically_normal();
    const auto result = runQemuImg(
        {"info", "--output=json", "-f", std::string(toText(format)), "-U", absolute.string()});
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

}  // namespace brennix

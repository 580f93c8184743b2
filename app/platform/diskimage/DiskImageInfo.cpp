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

std::optional<std::string> qcow2CheckFailure(const std::filesystem::path& path,
                                             std::chrono::seconds bound) {
    // Named as a JSON object, so that no character of the path is read as an option, and
    // with no backing image: a layer is checked on its own.
    const nlohmann::json image = {{"driver", "qcow2"},
                                  {"backing", nullptr},
                                  {"file", {{"driver", "file"}, {"filename", absoluteText(path)}}}};
    QemuImgResult result;
    try {
        result = runQemuImg({"check", "-q", "json:" + image.dump()}, bound);
    } catch (const DiskImageError& error) {
        return error.what();
    }
    // 0: no errors; 3: leaked clusters only.
    if (result.exitCode == 0 || result.exitCode == 3) return std::nullopt;
    std::string said = trimmedText(result.errorOutput + "\n" + result.output);
    if (const auto end = said.find('\n'); end != std::string::npos) said.resize(end);
    if (result.exitCode == 2) return "qemu-img check finds it corrupt (" + said + ")";
    return "qemu-img check cannot check it (" + said + ")";
}

}  // namespace brennix

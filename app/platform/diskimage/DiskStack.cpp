/*
 * Turns a chain of disk image files into what QEMU needs to use them as one disk. Layers are
 * checked as they are opened, a new overlay is created by running qemu-img against the current
 * top, and a finished stack is translated into block device nodes. Stacks are plain values:
 * extending one answers a new stack and leaves the caller's as it was. Node names are derived from
 * a prefix and a layer's position alone, so the name a device attaches to matches the generated
 * nodes only when both come from the same stack and prefix.
 */
#include "platform/diskimage/DiskStack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/AtomicFile.h"
#include "platform/diskimage/QemuImg.h"

namespace brennix {

namespace {

constexpr std::array<char, 4> kQcow2Magic{'Q', 'F', 'I', '\xfb'};

[[noreturn]] void failOpen(const std::filesystem::path& path, const std::string& reason) {
    throw DiskImageError("Cannot open disk layer \"" + path.string() + "\": " + reason);
}

std::string errorText(int error) { return std::generic_category().message(error); }

bool hasQcow2Magic(const std::filesystem::path& path) {
    const common::FileRead head =
        common::readRegularFileUpTo(path, kQcow2Magic.size(), common::LinkHandling::refuse);
    if (!head.content) failOpen(path, head.failure);
    // Both ranges are bounded, so a file shorter than the magic compares unequal instead of being
    // read past its end.
    return std::equal(kQcow2Magic.begin(), kQcow2Magic.end(), head.content->begin(),
                      head.content->end());
}

// Works on the text of the path, so the file need not exist yet; symbolic links are not resolved.
std::filesystem::path normalisedAbsolute(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).lexically_normal();
}

// The backing name stored in an overlay at `overlay` for the file `backing`. A name with a
// ":" before its first "/" gets a leading "./" so that QEMU never reads it as a protocol.
std::string relativeBackingName(const std::filesystem::path& backing,
                                const std::filesystem::path& overlay) {
    const auto folder = normalisedAbsolute(overlay).parent_path();
    std::string name = normalisedAbsolute(backing).lexically_relative(folder).string();
    // With no relative form the absolute path is used; it starts with "/", so the prefix below is
    // not added. For example, /vm/base/a.img seen from /vm/run/top.qcow2 gives "../base/a.img",
    // while "x:1.img" in the overlay's own folder becomes "./x:1.img".
    if (name.empty()) name = normalisedAbsolute(backing).string();
    const auto separator = name.find_first_of(":/");
    if (separator != std::string::npos && name[separator] == ':') name = "./" + name;
    return name;
}

std::string nodeName(const std::string& prefix, std::size_t index) {
    return prefix + "-" + std::to_string(index);
}

}  // namespace

DiskLayer DiskLayer::open(const std::filesystem::path& path, DiskFormat format, DiskOpenMode mode) {
    struct stat status {};
    // lstat examines the link itself, so a symbolic link fails the next test even when its target
    // is a regular file.
    if (::lstat(path.c_str(), &status) != 0) failOpen(path, errorText(errno));
    if (!S_ISREG(status.st_mode)) failOpen(path, "not a regular file");
    if (format == DiskFormat::qcow2 && !hasQcow2Magic(path)) failOpen(path, "not a qcow2 image");
    return {path, format, mode == DiskOpenMode::readOnly};
}

DiskStack appending(const DiskStack& stack, DiskLayer layer) {
    DiskStack longer = stack;
    longer.layers.push_back(std::move(layer));
    return longer;
}

std::optional<common::UUID> layerUUID(const DiskLayer&) { return std::nullopt; }

DiskStack createOverlay(const DiskStack& stack, const std::filesystem::path& path) {
    if (stack.layers.empty()) {
        throw DiskImageError("Cannot create disk layer \"" + path.string() +
                             "\": the disk stack is empty");
    }
    struct stat status {};
    // A dangling symbolic link counts as occupied too, which stat would miss.
    if (::lstat(path.c_str(), &status) == 0) {
        throw DiskImageError("Cannot create disk layer \"" + path.string() +
                             "\": " + errorText(EEXIST));
    }
    const DiskLayer& top = stack.layers.back();
    const auto target = normalisedAbsolute(path);
    // The absolute target starts with "/", so qemu-img cannot take it for an option or a protocol
    // name.
    const auto result =
        runQemuImg({"create", "-q", "-f", "qcow2", "-b", relativeBackingName(top.path, path), "-F",
                    std::string(toText(top.format)), target.string()});
    if (result.exitCode != 0) {
        // The path was free before the run, so whatever is there now is qemu-img's leftover.
        ::unlink(target.c_str());
        throw DiskImageError("qemu-img create failed: " + trimmedText(result.errorOutput));
    }
    return appending(stack, {path, DiskFormat::qcow2, false});
}

std::vector<nlohmann::ordered_json> blockdevNodes(const DiskStack& stack,
                                                  const std::string& prefix) {
    std::vector<nlohmann::ordered_json> nodes;
    const std::size_t count = stack.layers.size();
    for (std::size_t i = 0; i < count; ++i) {
        const DiskLayer& layer = stack.layers[i];
        // With three layers, 0 and 1 are read-only whatever their own flag says; only layer 2's
        // flag counts.
        const bool readOnly = i + 1 < count || layer.readOnly;
        const std::string name = nodeName(prefix, i);

        nlohmann::ordered_json file;
        file["driver"] = "file";
        file["filename"] = layer.path.string();
        file["node-name"] = name + "f";
        if (readOnly) file["read-only"] = true;
        nodes.push_back(std::move(file));

        nlohmann::ordered_json format;
        format["driver"] = std::string(toText(layer.format));
        format["file"] = name + "f";
        if (layer.format == DiskFormat::qcow2) {
            // Backing refers to a node already in the list, as QEMU needs when it creates nodes in
            // order: with prefix "disk", "disk-1" names "disk-0".
            format["backing"] = i == 0 ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(nodeName(prefix, i - 1));
        }
        format["node-name"] = name;
        if (readOnly) format["read-only"] = true;
        nodes.push_back(std::move(format));
    }
    return nodes;
}

std::string topNodeName(const DiskStack& stack, const std::string& prefix) {
    // The empty case keeps size() - 1 from wrapping around; the name then matches no node, since
    // blockdevNodes answers an empty list.
    return nodeName(prefix, stack.layers.empty() ? 0 : stack.layers.size() - 1);
}

}  // namespace brennix

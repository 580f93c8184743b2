/*
 * Checks a machine's configuration against the host before it is used and turns sizes in megabytes
 * into bytes. validate goes through boot loader, processors, memory, display, boot files, disks,
 * networks and folder share in that order and returns the text of the first failure, or nothing
 * when all pass. The file helpers return the same kind of optional text, so their answers are
 * passed on as they are. Files are only examined, not opened or changed, so a result describes the
 * moment of the check.
 */
#include "platform/virt/MachineSpec.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <system_error>

#include "core/PathNames.h"
#include "platform/virt/HostCapabilities.h"
#include "platform/virt/NetworkBlockDeviceURL.h"

namespace brennix {

namespace {

constexpr std::string_view kInvalid = "Invalid virtual machine configuration. ";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMinimumMtu = 68;
constexpr std::int64_t kMaximumMtu = 65535;
// In seconds, 4294967295 at most; the bound itself and 0 are both accepted.
constexpr std::int64_t kMaximumTimeout = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaximumTagLength = 36;

std::string invalid(std::string_view detail) { return std::string(kInvalid) + std::string(detail); }

// Whether the emulator's JSON options can carry `text`: the strict encoder accepts only UTF-8.
bool isJSONText(const std::string& text) {
    // Building the JSON value does not look at the encoding; dump() does, and throws type_error on
    // invalid UTF-8. The output is thrown away.
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// The text with invalid UTF-8 replaced and control characters escaped, for messages.
std::string printable(const std::string& text) {
    const auto quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Cuts the quotes that dump() puts around the text. For a, tab, b it writes six characters,
    // quotes included, and the four of a\tb are kept.
    return quoted.substr(1, quoted.size() - 2);
}

std::string formatMemory(std::uint64_t bytes) {
    // Whole megabytes are shown as such, other sizes exactly: 536870912 gives "512 MB", 1572864
    // gives "1572864 bytes", since rounding could make a refused size look allowed.
    if (bytes % kMiB == 0) {
        return fmt::format("{} MB", bytes / kMiB);
    }
    return fmt::format("{} bytes", bytes);
}

// "The <what> <path> does not exist." and its siblings, or none for a regular file.
std::optional<std::string> checkRegularFile(std::string_view what,
                                            const std::filesystem::path& path) {
    std::error_code error;
    // status() follows symbolic links, so a link to a regular file passes. With the error code it
    // does not throw: a missing path goes on to the "does not exist" message below, while other
    // errors, such as a denied permission, are reported with the system's text.
    const auto status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
        return invalid(
            fmt::format("The {} {} cannot be examined: {}.", what, path.string(), error.message()));
    }
    if (!std::filesystem::exists(status)) {
        return invalid(fmt::format("The {} {} does not exist.", what, path.string()));
    }
    if (!std::filesystem::is_regular_file(status)) {
        return invalid(fmt::format("The {} {} is not a regular file.", what, path.string()));
    }
    return std::nullopt;
}

std::optional<std::string> checkDiskImageFile(const std::filesystem::path& path) {
    // Tested before the file is looked up, because the messages of checkRegularFile insert the
    // path unescaped; a path that fails here is shown through printable instead.
    if (!isJSONText(path.string())) {
        return invalid(fmt::format("The disk image file path {} is not valid UTF-8.",
                                   printable(path.string())));
    }
    return checkRegularFile("disk image file", path);
}

bool isMACAddress(std::string_view text) {
    // Six pairs of digits and five colons make 17 characters.
    if (text.size() != 17) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The third character of each group is the separator: indexes 2, 5, 8, 11 and 14. All
        // others must be hexadecimal digits, in either case.
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string networkDeviceId(std::size_t position) { return fmt::format("net{}", position); }

std::optional<std::uint64_t> memorySizeFromMegabytes(std::int64_t megabytes) {
    // The sign is tested first, as the cast would turn a negative number into a huge one. Dividing
    // the limit instead of multiplying the input keeps the test itself from overflowing: the
    // largest accepted value is 17592186044415.
    if (megabytes < 0 ||
        static_cast<std::uint64_t>(megabytes) > std::numeric_limits<std::uint64_t>::max() / kMiB) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(megabytes) * kMiB;
}

std::optional<std::string> MachineSpec::validate(const HostCapabilities& host) const {
    if (!bootLoader) {
        return invalid("No boot loader is set; a machine boots through EFI or a Linux kernel.");
    }
    if (cpuCount < 1 || cpuCount > host.onlineCpuCount) {
        return invalid(fmt::format("The processor count {} is outside the allowed range 1 to {}.",
                                   cpuCount, host.onlineCpuCount));
    }
    const auto memoryRange =
        fmt::format("{} MB to {} MB", kMinimumMemorySize / kMiB, host.physicalMemory / kMiB);
    // Empty is also what memorySizeFromMegabytes answers for a negative or overflowing number,
    // hence the wording. This must come before the size is dereferenced below.
    if (!memorySize) {
        return invalid(fmt::format(
            "The memory size is negative or too large for 64 bits; the allowed range is {}.",
            memoryRange));
    }
    // Compared in bytes, whereas the range in the message is rounded down to whole megabytes.
    if (*memorySize < kMinimumMemorySize || *memorySize > host.physicalMemory) {
        return invalid(fmt::format("The memory size {} is outside the allowed range {}.",
                                   formatMemory(*memorySize), memoryRange));
    }
    if (graphics) {
        for (const auto& [side, value] :
             {std::pair{"width", graphics->width}, std::pair{"height", graphics->height}}) {
            if (value < 1 || value > kMaximumDisplaySide) {
                return invalid(
                    fmt::format("The display {} {} is outside the allowed range 1 to {}.", side,
                                value, kMaximumDisplaySide));
            }
        }
    }
    if (const auto* linux = std::get_if<LinuxBootLoader>(&*bootLoader)) {
        if (auto failure = checkRegularFile("kernel file", linux->kernel)) {
            return failure;
        }
        if (linux->initialRamdisk) {
            if (auto failure = checkRegularFile("initial RAM disk file", *linux->initialRamdisk)) {
                return failure;
            }
        }
    } else if (const auto* efi = std::get_if<EfiBootLoader>(&*bootLoader)) {
        // The variable store need not exist to pass; only the encoding of its path is tested.
        if (!isJSONText(efi->variableStore.string())) {
            return invalid("The EFI variable store's path is not valid UTF-8.");
        }
    }
    for (const auto& device : storageDevices) {
        // Each kind of attachment leaves its result here, so that one return after the branches
        // serves them all.
        std::optional<std::string> failure;
        if (const auto* image = std::get_if<DiskImageAttachment>(&device.attachment)) {
            failure = checkDiskImageFile(image->path);
        } else if (const auto* stack = std::get_if<DiskStack>(&device.attachment)) {
            if (stack->layers.empty()) {
                failure = invalid("A layered disk has no layers.");
            }
            for (const auto& layer : stack->layers) {
                // Stops at the first bad layer, so a later good one cannot overwrite its failure
                // with an empty result.
                if (failure) break;
                failure = checkDiskImageFile(layer.path);
            }
        } else if (const auto* nbd =
                       std::get_if<NetworkBlockDeviceAttachment>(&device.attachment)) {
            // Only whether the URL parses matters here; the parsed parts are dropped and no
            // connection is tried.
            if (!parseNetworkBlockDeviceURL(nbd->url)) {
                failure = invalid(fmt::format(
                    "The network block device URL {} is not of the form nbd://host[:port]/export.",
                    nbd->url));
            } else if (nbd->timeout < 0 || nbd->timeout > kMaximumTimeout) {
                failure =
                    invalid(fmt::format("The network block device time-out {} s is outside the "
                                        "allowed range 0 to {} s.",
                                        nbd->timeout, kMaximumTimeout));
            }
        }
        if (failure) {
            return failure;
        }
    }
    for (const auto& device : networkDevices) {
        // The address in the message goes through printable because it may hold arbitrary bytes.
        if (!isMACAddress(device.macAddress)) {
            return invalid(
                fmt::format("The MAC address {} is not six hexadecimal pairs separated by \":\".",
                            printable(device.macAddress)));
        }
        if (const auto* network = std::get_if<HostNetworkAttachment>(&device.attachment)) {
            if (!network->netdev.is_object()) {
                return invalid("A host network's backend options are not a JSON object.");
            }
            // An absent MTU passes. Both bounds are allowed: 68 is accepted, 67 is refused.
            if (network->mtu && (*network->mtu < kMinimumMtu || *network->mtu > kMaximumMtu)) {
                return invalid(
                    fmt::format("The network MTU {} is outside the allowed range {} to {}.",
                                *network->mtu, kMinimumMtu, kMaximumMtu));
            }
        }
    }
    if (share) {
        // The limit counts bytes, not characters: 18 letters of two UTF-8 bytes each fill it. A
        // zero byte is refused too, as it would end the tag early wherever it is read as a C
        // string.
        if (share->tag.empty() || share->tag.size() > kMaximumTagLength ||
            share->tag.find('\0') != std::string::npos) {
            return invalid("The file-system tag must be 1 to 36 bytes long.");
        }
        if (!isJSONText(share->tag)) {
            return invalid("The file-system tag is not valid UTF-8.");
        }
        // Each name must be a single path component, since a separator or ".." could lead out of
        // the share's own folder. The host folders behind the names are not examined here.
        for (const auto& [name, directory] : share->directories) {
            if (!isValidPathComponent(name)) {
                return invalid(fmt::format(
                    "The shared folder name '{}' is not a valid file name (not empty, no \"/\", "
                    "not \".\" or \"..\").",
                    name));
            }
        }
    }
    return std::nullopt;
}

}  // namespace brennix

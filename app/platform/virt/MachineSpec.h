#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/UUID.h"
#include "model/CacheMode.h"
#include "model/SyncMode.h"
#include "platform/diskimage/DiskStack.h"
#include "platform/virt/SharedDescriptor.h"

namespace brennix {

struct HostCapabilities;

// UEFI firmware; its variable store is a file of the machine's bundle.
struct EfiBootLoader {
    std::filesystem::path variableStore;

    bool operator==(const EfiBootLoader&) const = default;
};

// A Linux kernel loaded directly, with an optional initial RAM disk.
struct LinuxBootLoader {
    std::filesystem::path kernel;
    std::optional<std::filesystem::path> initialRamdisk;
    std::string commandLine;

    bool operator==(const LinuxBootLoader&) const = default;
};

using BootLoader = std::variant<EfiBootLoader, LinuxBootLoader>;

// The device that carries a storage attachment.
enum class StorageDeviceKind { virtioBlock, nvme, usbMassStorage };

// One raw image file.
struct DiskImageAttachment {
    std::filesystem::path path;
    bool readOnly = false;
    CacheMode caching = CacheMode::auto_;
    SyncMode sync = SyncMode::full;

    bool operator==(const DiskImageAttachment&) const = default;
};

// A disk served by a network block device server, named by an "nbd://host[:port]/export" URL.
struct NetworkBlockDeviceAttachment {
    std::string url;
    std::int64_t timeout = 5;  // seconds to wait for the server when opening
    bool readOnly = false;
    SyncMode sync = SyncMode::full;

    bool operator==(const NetworkBlockDeviceAttachment&) const = default;
};

// A disk image file, a base image with its overlay layers, or a network block device.
using StorageAttachment =
    std::variant<DiskImageAttachment, DiskStack, NetworkBlockDeviceAttachment>;

struct StorageDevice {
    StorageDeviceKind kind = StorageDeviceKind::virtioBlock;
    StorageAttachment attachment;
    // The device the firmware boots first.
    bool boot = false;
    // The configured disk behind the device; an NVMe controller's serial number comes from it.
    std::optional<common::UUID> diskId;

    bool operator==(const StorageDevice&) const = default;
};

// User-mode NAT of the emulator.
struct NatNetworkAttachment {
    bool operator==(const NatNetworkAttachment&) const = default;
};

// A host network: the emulator's network backend as a JSON object, whose "id" is the device's
// netdev id, and the MTU the guest is told about.
struct HostNetworkAttachment {
    nlohmann::json netdev;
    std::optional<std::int64_t> mtu;

    bool operator==(const HostNetworkAttachment&) const = default;
};

// A tap device on a host bridge, opened by the bridge helper when the machine starts.
struct BridgeNetworkAttachment {
    std::string bridge;

    bool operator==(const BridgeNetworkAttachment&) const = default;
};

// An adapter without a backend: its link is down.
struct NoNetworkAttachment {
    bool operator==(const NoNetworkAttachment&) const = default;
};

using NetworkAttachment = std::variant<NatNetworkAttachment, HostNetworkAttachment,
                                       BridgeNetworkAttachment, NoNetworkAttachment>;

// One virtio network adapter. Its backend's id is `networkDeviceId` of its position.
struct NetworkDevice {
    std::string macAddress;  // six ":"-separated hexadecimal pairs
    NetworkAttachment attachment = NatNetworkAttachment{};

    bool operator==(const NetworkDevice&) const = default;
};

// The netdev id of the network adapter at `position`: "net0", "net1", …
std::string networkDeviceId(std::size_t position);

struct SharedDirectory {
    std::filesystem::path path;
    bool readOnly = false;

    bool operator==(const SharedDirectory&) const = default;
};

// The host folders the guest mounts under one tag, each under its name.
struct DirectoryShare {
    std::string tag;
    std::map<std::string, SharedDirectory> directories;

    bool operator==(const DirectoryShare&) const = default;
};

struct Graphics {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const Graphics&) const = default;
};

enum class AudioDevice { input, output };

// One console port of the guest (/dev/hvc0, hvc1, … in order); the emulator talks to it through
// the guest end of a socket pair whose other end the host keeps.
struct SerialPortDevice {
    SharedDescriptor guestEnd;

    bool operator==(const SerialPortDevice&) const = default;
};

// What one machine is made of, in the order the machine builder adds it; the emulator layer
// turns it into a command line. A plain record: building it checks nothing, `validate` does.
struct MachineSpec {
    std::array<std::uint8_t, 16> identifier{};
    bool nestedVirtualization = false;
    std::optional<BootLoader> bootLoader;
    std::int64_t cpuCount = 1;
    // Bytes; none when the configured size is negative or does not fit in 64 bits.
    std::optional<std::uint64_t> memorySize;
    bool memoryBalloon = false;
    std::vector<StorageDevice> storageDevices;
    std::vector<NetworkDevice> networkDevices;
    std::optional<DirectoryShare> share;
    std::optional<Graphics> graphics;
    bool usbKeyboard = false;
    bool usbTablet = false;
    bool clipboard = false;
    std::vector<AudioDevice> audioDevices;
    bool entropy = false;
    bool usbController = false;
    std::vector<SerialPortDevice> serialPorts;

    // The first reason the emulator could not run this machine on `host`, or none. Every text
    // starts "Invalid virtual machine configuration. " and names the value and what is
    // allowed. Checked in this order: a boot loader is set; 1 ≤ processors ≤ the host's; 128 MiB
    // ≤ memory ≤ the host's; display sides 1 to 16384; the kernel and RAM disk, then every disk
    // image file (layers included), exist and are regular files; network block device URLs
    // and time-outs; MAC addresses and MTUs; the file-system tag and the shared folders' names.
    std::optional<std::string> validate(const HostCapabilities& host) const;

    bool operator==(const MachineSpec&) const = default;
};

inline constexpr std::uint64_t kMinimumMemorySize = 128ull * 1024 * 1024;
inline constexpr std::int64_t kMaximumDisplaySide = 16384;

// `megabytes` MiB in bytes, or none when negative or too large for 64 bits.
std::optional<std::uint64_t> memorySizeFromMegabytes(std::int64_t megabytes);

}  // namespace brennix

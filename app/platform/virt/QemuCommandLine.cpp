/*
 * Turns a MachineSpec into the argument list of a QEMU process and the list of descriptors that
 * process must inherit. makeQemuCommandLine refuses what it cannot express, numbers the
 * descriptors, then appends the options section by section to one Arguments object and moves its
 * list into the result. Names tie the parts together: a block node, backend or bus gets an id, and
 * the devices that use it refer to that id, so both places must change together. No state is kept
 * between calls, and nothing here opens a file or starts a process. The helpers outside the
 * anonymous namespace give other code the same socket paths, node names and ids.
 */
#include "platform/virt/QemuCommandLine.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <stdexcept>

#include "platform/virt/NetworkBlockDeviceURL.h"

namespace brennix {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Option text from outside never reaches the emulator's comma-separated syntax: it goes into
// JSON strings, which the emulator parses as JSON, or into argv elements of its own.
std::string encode(const Json& options) {
    try {
        return options.dump();
    } catch (const nlohmann::json::type_error&) {
        // dump() throws on invalid UTF-8 by default. The message dumps the same options again with
        // the replace handler, which puts a replacement character for each bad sequence and so
        // does not throw for that reason.
        throw std::invalid_argument(
            "A machine option holds text that is not valid UTF-8: " +
            options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// Keeps the array's byte order and puts a dash before bytes 4, 6, 8 and 10, which gives the usual
// 8-4-4-4-12 digit groups.
std::string hexIdentifier(const std::array<std::uint8_t, 16>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

// The unit is spelled out because the emulator reads a bare -m number as mebibytes. 536870912
// bytes become "512M"; one byte more is no whole MiB and becomes "536870913B".
std::string memoryOption(std::uint64_t bytes) {
    if (bytes % kMiB == 0) {
        return fmt::format("{}M", bytes / kMiB);
    }
    return fmt::format("{}B", bytes);
}

// Collects the argument list in order. An option and its value are two elements, so spaces and
// quotes in a value need no escaping.
class Arguments {
public:
    void add(std::string argument) { arguments_.push_back(std::move(argument)); }
    void add(std::string option, std::string value) {
        arguments_.push_back(std::move(option));
        arguments_.push_back(std::move(value));
    }
    void json(std::string option, const Json& options) { add(std::move(option), encode(options)); }
    void device(const Json& options) { json("-device", options); }
    void blockdev(const Json& options) { json("-blockdev", options); }

    // Moves the list out, so it is called once, after the last option was added.
    std::vector<std::string> take() { return std::move(arguments_); }

private:
    std::vector<std::string> arguments_;
};

// The file node and raw format node of one image; answers the format node's name.
std::string addRawImage(Arguments& arguments, const std::string& prefix, const Json& file,
                        bool readOnly, const Json& cache) {
    // Works on a copy, since the caller's object holds only the driver's own options. The file
    // node goes first because the raw node refers to it by name, and both get the same read-only
    // and cache settings. For prefix "d0" the nodes are "d0f" and, on top of it, "d0".
    Json fileNode = file;
    fileNode["node-name"] = prefix + "f";
    fileNode["read-only"] = readOnly;
    fileNode["cache"] = cache;
    arguments.blockdev(fileNode);
    arguments.blockdev(Json{{"driver", "raw"},
                            {"file", prefix + "f"},
                            {"node-name", prefix},
                            {"read-only", readOnly},
                            {"cache", cache}});
    return prefix;
}

// Adds the block nodes of one attachment and answers the name of the topmost, which the device
// then uses as its "drive".
std::string addStorageNodes(Arguments& arguments, const StorageAttachment& attachment,
                            const std::string& prefix) {
    if (const auto* image = std::get_if<DiskImageAttachment>(&attachment)) {
        // Only `uncached` sets "direct", which bypasses the host's page cache, and only
        // SyncMode::none sets "no-flush", which makes the emulator ignore the guest's flush
        // requests. Any other mode leaves its flag false.
        const Json cache{{"direct", image->caching == CacheMode::uncached},
                         {"no-flush", image->sync == SyncMode::none}};
        return addRawImage(arguments, prefix,
                           Json{{"driver", "file"}, {"filename", image->path.string()}},
                           image->readOnly, cache);
    }
    if (const auto* stack = std::get_if<DiskStack>(&attachment)) {
        // An empty stack has no top node that a device could attach to.
        if (stack->layers.empty()) {
            throw std::invalid_argument("A layered disk has no layers.");
        }
        // The order blockdevNodes gives is kept, as a node must exist before another one names it.
        for (const auto& node : blockdevNodes(*stack, prefix)) {
            arguments.blockdev(Json(node));
        }
        return topNodeName(*stack, prefix);
    }
    // The last alternative left. If StorageAttachment gains a fourth one that is not handled
    // above, std::get throws std::bad_variant_access here.
    const auto& nbd = std::get<NetworkBlockDeviceAttachment>(attachment);
    const auto address = parseNetworkBlockDeviceURL(nbd.url);
    if (!address) {
        throw std::invalid_argument("Invalid network block device URL: " + nbd.url);
    }
    // The port is written as text because the emulator's inet address type takes a string there.
    Json file{
        {"driver", "nbd"},
        {"server",
         {{"type", "inet"}, {"host", address->host}, {"port", std::to_string(address->port)}}}};
    if (!address->exportName.empty()) {
        file["export"] = address->exportName;
    }
    file["open-timeout"] = nbd.timeout;
    // This attachment has no caching mode, so "direct" is not set and keeps the emulator's
    // default.
    return addRawImage(arguments, prefix, file, nbd.readOnly,
                       Json{{"no-flush", nbd.sync == SyncMode::none}});
}

// The keyboard, the tablet and USB disks all name the bus "xhci.0", which exists only when this
// answers true. A new kind of USB device has to be counted here too.
bool needsUsbController(const MachineSpec& spec) {
    if (spec.usbController || spec.usbKeyboard || spec.usbTablet) {
        return true;
    }
    for (const auto& device : spec.storageDevices) {
        if (device.kind == StorageDeviceKind::usbMassStorage) {
            return true;
        }
    }
    return false;
}

}  // namespace

// storageDeviceOfNode reads this form back, so the two must change together.
std::string storageNodePrefix(std::size_t index) { return fmt::format("d{}", index); }

// Reads the index back without knowing any MachineSpec, so an answer does not mean that such a
// device exists. "d12", "d12f", "d12-3" and "d12-3f" all give 12; "efi-code" gives none at its
// first letter.
std::optional<std::size_t> storageDeviceOfNode(std::string_view nodeName) {
    if (nodeName.size() < 2 || nodeName[0] != 'd') return std::nullopt;
    std::size_t index = 0;
    std::size_t at = 1;
    for (; at < nodeName.size() && std::isdigit(static_cast<unsigned char>(nodeName[at])); ++at) {
        // Tested before multiplying: as long as index is at most (max - 9) / 10, index * 10 + 9
        // still fits.
        if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(nodeName[at] - '0');
    }
    // No digit after the "d": this is what keeps a device id such as "disk0" from being taken for
    // a node name.
    if (at == 1) return std::nullopt;
    const std::string_view rest = nodeName.substr(at);
    if (rest.empty() || rest == "f") return index;
    if (rest[0] != '-' || rest.size() < 2) return std::nullopt;
    // The layer number is checked for its form only. Its value is never computed, so its length
    // does not matter; "d0-" and "d0-f" are refused for having no digit.
    std::size_t end = 1;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    if (end == 1) return std::nullopt;
    const std::string_view tail = rest.substr(end);
    if (tail.empty() || tail == "f") return index;
    return std::nullopt;
}

std::filesystem::path qmpSocketPath(const std::filesystem::path& runFolder) {
    return runFolder / "qmp.sock";
}

std::filesystem::path vncSocketPath(const std::filesystem::path& runFolder) {
    return runFolder / "vnc.sock";
}

std::filesystem::path shareFolderPath(const std::filesystem::path& runFolder) {
    return runFolder / "share";
}

// The path is pasted unescaped into comma-separated options such as -qmp and -fsdev, where a comma
// would end the value and start another option. The allowed set therefore leaves out commas,
// equals signs and spaces.
bool isUsableRunFolder(const std::filesystem::path& runFolder) {
    const auto& text = runFolder.native();
    // The empty test comes first because front() on an empty string is undefined.
    if (text.empty() || text.front() != '/') {
        return false;
    }
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// The dashes go before the cut, so all 20 characters are digits of the id; 20 bytes is the size of
// the serial number field in NVMe.
std::string nvmeSerialNumber(const common::UUID& diskId) {
    std::string digits;
    for (char c : diskId.toString()) {
        if (c != '-') {
            digits += c;
        }
    }
    return digits.substr(0, 20);
}

// "clipboard0.0" is the bus of the virtio-serial device that makeQemuCommandLine adds under the id
// "clipboard0". The port's "name" is the one the SPICE agent in the guest looks for, so it cannot
// be chosen freely.
nlohmann::ordered_json clipboardPortDevice() {
    return {{"driver", "virtserialport"},
            {"bus", "clipboard0.0"},
            {"chardev", kClipboardChardevId},
            {"name", "com.redhat.spice.0"},
            {"id", kClipboardPortId}};
}

// chardev-add takes the options nested as "type" and "data", unlike the flat text after -chardev
// in makeQemuCommandLine. Both forms must describe the same device: the same id, with the
// clipboard on.
nlohmann::ordered_json clipboardChardevArguments(const std::string& backend) {
    return {{"id", kClipboardChardevId},
            {"backend", {{"type", backend}, {"data", {{"clipboard", true}}}}}};
}

QemuCommandLine makeQemuCommandLine(const MachineSpec& spec, const HostCapabilities& host,
                                    const std::filesystem::path& runFolder,
                                    bool withoutClipboardPort) {
    // `validate` is not called here. These three checks come first because the code below
    // dereferences both optionals without looking and puts the run folder into option text.
    if (!spec.bootLoader) {
        throw std::invalid_argument("A machine without a boot loader cannot run.");
    }
    if (!spec.memorySize) {
        throw std::invalid_argument("A machine without a memory size cannot run.");
    }
    if (!isUsableRunFolder(runFolder)) {
        throw std::invalid_argument("The run folder " + runFolder.string() +
                                    " holds characters other than letters, digits, \"/\", "
                                    "\".\", \"_\" and \"-\".");
    }

    QemuCommandLine result;
    Arguments arguments;
    // BootLoader has two alternatives, so one of these pointers is set and the other null. The
    // boot loader section relies on it: when `linux` is null it dereferences `efi` without a test.
    const auto* efi = std::get_if<EfiBootLoader>(&*spec.bootLoader);
    const auto* linux = std::get_if<LinuxBootLoader>(&*spec.bootLoader);

    // Descriptor numbers: the serial ports first, then the bridge taps, each in the MachineSpec's
    // order.
    int nextDescriptor = kFirstPassedDescriptor;
    // With two serial ports and one bridged adapter, the ports get 3 and 4 and the tap gets 5. The
    // same numbers go into the result's descriptors and into the options, so both must come from
    // this one count.
    std::vector<int> serialDescriptors;
    for (std::size_t index = 0; index < spec.serialPorts.size(); ++index) {
        serialDescriptors.push_back(nextDescriptor);
        result.descriptors.push_back({PassedDescriptor::Kind::serialPort, index, nextDescriptor});
        ++nextDescriptor;
    }
    // One entry per adapter, found by its position. The -1 of an adapter without a bridge is never
    // read, because the network section looks only at the entries of bridged ones.
    std::vector<int> tapDescriptors(spec.networkDevices.size(), -1);
    for (std::size_t index = 0; index < spec.networkDevices.size(); ++index) {
        if (std::holds_alternative<BridgeNetworkAttachment>(
                spec.networkDevices[index].attachment)) {
            tapDescriptors[index] = nextDescriptor;
            result.descriptors.push_back(
                {PassedDescriptor::Kind::bridgeTap, index, nextDescriptor});
            ++nextDescriptor;
        }
    }

    arguments.add(host.qemuBinary.string());
    // This and the next option keep the emulator's default devices and the user's configuration
    // files from adding to what is listed here.
    arguments.add("-nodefaults");
    arguments.add("-no-user-config");
    arguments.add("-display", "none");
    // The guest's processors stay stopped after start until a "cont" command arrives over the QMP
    // socket.
    arguments.add("-S");
    std::string machine(qemuMachineType(host.architecture));
    // These are the names of the two raw firmware nodes defined in the boot loader section. A
    // direct kernel boot defines neither, so it must not name them.
    if (efi) {
        machine += ",pflash0=efi-code,pflash1=efi-vars";
    }
    arguments.add("-machine", machine);
    arguments.add("-accel", std::string(toText(host.accelerator)));
    arguments.add("-cpu", qemuCpuOption(host, spec.nestedVirtualization));
    arguments.add("-smp", std::to_string(spec.cpuCount));
    arguments.add("-m", memoryOption(*spec.memorySize));
    arguments.add("-uuid", hexIdentifier(spec.identifier));
    // With server=on the emulator creates the socket and listens on it; wait=off lets it go on
    // starting before a client has connected.
    arguments.add("-qmp", "unix:" + qmpSocketPath(runFolder).string() + ",server=on,wait=off");
    // "-display none" above only turns off a local window; the VNC server works beside it.
    if (spec.graphics) {
        arguments.add("-vnc", "unix:" + vncSocketPath(runFolder).string());
    }

    // Boot loader.
    if (linux) {
        arguments.add("-kernel", linux->kernel.string());
        if (linux->initialRamdisk) {
            arguments.add("-initrd", linux->initialRamdisk->string());
        }
        if (!linux->commandLine.empty()) {
            arguments.add("-append", linux->commandLine);
        }
    } else {
        // The firmware code is the host's own file, not part of the machine, so both of its nodes
        // are read-only.
        arguments.blockdev(Json{{"driver", "file"},
                                {"filename", host.efiCode.string()},
                                {"node-name", "efi-code-file"},
                                {"read-only", true}});
        arguments.blockdev(Json{{"driver", "raw"},
                                {"file", "efi-code-file"},
                                {"node-name", "efi-code"},
                                {"read-only", true}});
        // No "read-only" key here: the firmware writes its variables to this file, such as the
        // boot order, and they have to outlast the run.
        arguments.blockdev(Json{{"driver", "file"},
                                {"filename", efi->variableStore.string()},
                                {"node-name", "efi-vars-file"}});
        arguments.blockdev(
            Json{{"driver", "raw"}, {"file", "efi-vars-file"}, {"node-name", "efi-vars"}});
    }

    // The USB controller before every device on its bus.
    if (needsUsbController(spec)) {
        // The id also names the bus: "xhci" gives "xhci.0", which the USB devices below ask for.
        arguments.device(Json{{"driver", "qemu-xhci"}, {"id", "xhci"}});
    }

    if (spec.memoryBalloon) {
        arguments.device(Json{{"driver", "virtio-balloon-pci"}, {"id", "balloon0"}});
    }

    // Storage, in the MachineSpec's order.
    std::size_t networkBlockDevices = 0;
    for (std::size_t index = 0; index < spec.storageDevices.size(); ++index) {
        const auto& device = spec.storageDevices[index];
        // The nodes go in before the device that names the top one as its "drive".
        const auto node = addStorageNodes(arguments, device.attachment, storageNodePrefix(index));
        Json options;
        switch (device.kind) {
            case StorageDeviceKind::virtioBlock:
                options = Json{{"driver", "virtio-blk-pci"}, {"drive", node}};
                break;
            case StorageDeviceKind::nvme: {
                std::string serial;
                // A network disk is numbered among the network disks even when it has a diskId. A
                // disk with neither falls back to its position, so its serial number changes when
                // a device is added or removed before it.
                if (std::holds_alternative<NetworkBlockDeviceAttachment>(device.attachment)) {
                    serial = fmt::format("NBD{}", networkBlockDevices);
                } else if (device.diskId) {
                    serial = nvmeSerialNumber(*device.diskId);
                } else {
                    serial = fmt::format("DISK{}", index);
                }
                options = Json{{"driver", "nvme"}, {"drive", node}, {"serial", serial}};
                break;
            }
            case StorageDeviceKind::usbMassStorage:
                options = Json{{"driver", "usb-storage"},
                               {"bus", "xhci.0"},
                               {"drive", node},
                               {"removable", true}};
                break;
        }
        // The same index as in the node prefix: an answer of 2 from storageDeviceOfNode means the
        // device "disk2".
        options["id"] = fmt::format("disk{}", index);
        // With a kernel, the emulator's own Linux loader holds boot index 0: the boot disk
        // comes right after it.
        if (device.boot) {
            options["bootindex"] = linux ? 1 : 0;
        }
        arguments.device(options);
        // Counted after the switch and for every kind of device, so a virtio network disk uses up
        // a number too: if one stands before an NVMe network disk, the latter is "NBD1".
        if (std::holds_alternative<NetworkBlockDeviceAttachment>(device.attachment)) {
            ++networkBlockDevices;
        }
    }

    // Network adapters.
    for (std::size_t index = 0; index < spec.networkDevices.size(); ++index) {
        const auto& device = spec.networkDevices[index];
        const auto id = networkDeviceId(index);
        Json options{{"driver", "virtio-net-pci"}, {"id", fmt::format("nic{}", index)}};
        bool hasBackend = true;
        if (std::holds_alternative<NatNetworkAttachment>(device.attachment)) {
            arguments.json("-netdev", Json{{"type", "user"}, {"id", id}});
        } else if (const auto* network = std::get_if<HostNetworkAttachment>(&device.attachment)) {
            // Tested before the key is set below: on an array or a string that would throw the
            // JSON library's own type_error, and a null would silently turn into an object.
            if (!network->netdev.is_object()) {
                throw std::invalid_argument("A host network's backend options are not an object.");
            }
            // The id is overwritten in a copy, so whatever id the spec carries, the backend
            // matches the "netdev" the adapter names below.
            Json netdev = Json(network->netdev);
            netdev["id"] = id;
            arguments.json("-netdev", netdev);
            if (network->mtu) {
                options["host_mtu"] = *network->mtu;
            }
        } else if (std::holds_alternative<BridgeNetworkAttachment>(device.attachment)) {
            // The tap is already open when the emulator starts and is named by its descriptor
            // number, which this backend takes as text.
            arguments.json(
                "-netdev",
                Json{{"type", "tap"}, {"id", id}, {"fd", std::to_string(tapDescriptors[index])}});
        } else {
            // The adapter is still added below, with its MAC address but no "netdev", so the guest
            // sees a card without a link.
            hasBackend = false;
        }
        if (hasBackend) {
            options["netdev"] = id;
        }
        options["mac"] = device.macAddress;
        arguments.device(options);
    }

    // Shared folders: one export of the run folder's share directory, onto whose entries the
    // folders are mounted when the emulator starts.
    if (spec.share) {
        // This option is plain text, so it depends on the run folder check above. multidevs=remap
        // keeps inode numbers distinct when the folders mounted below the export come from
        // different host file systems, where equal numbers could otherwise make two files look
        // like one.
        arguments.add("-fsdev", "local,id=fs0,path=" + shareFolderPath(runFolder).string() +
                                    ",security_model=none,multidevs=remap");
        // Only the tag is taken from the share. The folders' names, paths and read-only flags do
        // not appear in the command line.
        arguments.device(Json{{"driver", "virtio-9p-pci"},
                              {"id", "share0"},
                              {"fsdev", "fs0"},
                              {"mount_tag", spec.share->tag}});
    }

    if (spec.graphics) {
        arguments.device(Json{{"driver", "virtio-gpu-pci"},
                              {"id", "gpu0"},
                              {"xres", spec.graphics->width},
                              {"yres", spec.graphics->height}});
    }

    if (spec.usbKeyboard) {
        arguments.device(Json{{"driver", "usb-kbd"}, {"bus", "xhci.0"}, {"id", "keyboard0"}});
    }
    if (spec.usbTablet) {
        arguments.device(Json{{"driver", "usb-tablet"}, {"bus", "xhci.0"}, {"id", "tablet0"}});
    }

    // The clipboard: a SPICE agent port on a serial bus of its own.
    if (spec.clipboard && host.clipboardChardev) {
        // A host without a clipboard device leaves out the bus as well, with no error. With
        // `withoutClipboardPort` the bus stays, so that the port can be plugged into it later.
        if (!withoutClipboardPort) {
            arguments.add("-chardev", *host.clipboardChardev + ",id=" + kClipboardChardevId +
                                          ",clipboard=on");
        }
        arguments.device(Json{{"driver", "virtio-serial-pci"}, {"id", "clipboard0"}});
        if (!withoutClipboardPort) arguments.device(clipboardPortDevice());
    }

    // Sound: one controller and codec per device, all on one backend.
    if (!spec.audioDevices.empty()) {
        // Without PulseAudio the "none" backend keeps the guest's sound devices in place while the
        // host neither plays nor records.
        arguments.json("-audiodev",
                       Json{{"driver", host.pulseAudio ? "pa" : "none"}, {"id", "audio0"}});
        for (std::size_t index = 0; index < spec.audioDevices.size(); ++index) {
            // The second device gets the controller "hda1", and its codec sits on that
            // controller's bus "hda1.0".
            const auto controller = fmt::format("hda{}", index);
            arguments.device(Json{{"driver", "intel-hda"}, {"id", controller}});
            arguments.device(
                Json{{"driver",
                      spec.audioDevices[index] == AudioDevice::input ? "hda-micro" : "hda-output"},
                     {"bus", controller + ".0"},
                     {"audiodev", "audio0"}});
        }
    }

    if (spec.entropy) {
        // The device after it refers to this object as "rng0". Reading /dev/urandom does not block
        // when the host is short of entropy.
        arguments.json(
            "-object",
            Json{{"qom-type", "rng-random"}, {"id", "rng0"}, {"filename", "/dev/urandom"}});
        arguments.device(Json{{"driver", "virtio-rng-pci"}, {"id", "entropy0"}, {"rng", "rng0"}});
    }

    // Serial ports: consoles in order on one bus, each on the socket handed over at its
    // descriptor number.
    if (!spec.serialPorts.empty()) {
        // This bus is apart from "clipboard0", so plugging the clipboard's port in or out leaves
        // the consoles' bus alone.
        arguments.device(Json{{"driver", "virtio-serial-pci"}, {"id", "vser0"}});
        for (std::size_t index = 0; index < spec.serialPorts.size(); ++index) {
            const auto chardev = fmt::format("ser{}", index);
            // The number is the one given out at the top: the first port becomes
            // "socket,id=ser0,fd=3". Whoever starts the emulator must have placed the port's guest
            // end there.
            arguments.add("-chardev",
                          fmt::format("socket,id={},fd={}", chardev, serialDescriptors[index]));
            arguments.device(Json{{"driver", "virtconsole"},
                                  {"bus", "vser0.0"},
                                  {"chardev", chardev},
                                  {"id", fmt::format("console{}", index)}});
        }
    }

    result.arguments = arguments.take();
    return result;
}

}  // namespace brennix

/*
 * Turns a machine configuration into the specification the emulator starts from, together with the
 * host ends of its serial ports. One Build fills a single spec_ in a fixed order: bundle and
 * identifier first, then boot loader, storage, networks, shares and serial ports, with validation
 * last. The order matters, since paths start from bundle_ and a storage device's position follows
 * from when it is added. A step ends the build by throwing: BuildFailure carries a text that run
 * still has to report, BuildRefused means the report was already made. Either way the caller gets
 * no machine.
 */
#include "runtime/MachineBuilder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "common/RegularFile.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BundleFiles.h"
#include "library/HostNetworkAccess.h"
#include "library/MachineIdentifier.h"
#include "model/MACAddress.h"
#include "platform/virt/NetworkBlockDeviceURL.h"
#include "platform/virt/SharedDescriptor.h"
#include "runtime/RuntimeMessages.h"

namespace brennix {

namespace {

constexpr const char* kNATNetworkType = "Default (NAT)";
constexpr const char* kDefaultShareTag = "macOS";
constexpr const char* kShareTagKey = "virtIoMount";
// Counted in bytes, not characters: a UTF-8 tag of 13 three-byte characters has 39 bytes and is
// refused.
constexpr std::size_t kMaximumShareTagLength = 36;
constexpr const char* kCreationFailed = "Error creating Virtual Machine ";
constexpr const char* kBootImagesFailed = "Error initializing the boot images. Error: ";

// Ends the build after `message` was reported by the error rule.
struct BuildFailure {
    std::string message;
};

// Ends the build; its message has been reported already.
struct BuildRefused {};

std::string errorText(int number) {
    return std::error_code(number, std::generic_category()).message();
}

// Opens the image the way the emulator will (read-write unless `readOnly`); the reason it
// cannot be attached, or none.
// Why the image at `path` cannot be opened as the emulator will open it, in the system's words.
std::optional<std::string> openingFailure(const std::filesystem::path& path, bool readOnly) {
    // The access asked for must match the later attachment: an image that opens for reading may
    // still refuse writing, and the emulator would then fail after the build had succeeded.
    const common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::withoutReading(readOnly ? common::FileAccess::read
                                                           : common::FileAccess::readWrite));
    if (opened) return std::nullopt;
    return opened.failure;
}

// The same for an image the local user chose by its path (a root file system, an optical
// medium): the path is said.
std::optional<std::string> attachmentProblem(const std::filesystem::path& path, bool readOnly) {
    const auto failure = openingFailure(path, readOnly);
    if (!failure) return std::nullopt;
    // Compares with the exact wording of the failure from openRegularFile. If that wording
    // changes, this case falls through to the general "cannot be opened" sentence.
    if (*failure == "not a regular file")
        return "The disk image " + path.string() + " is not a regular file.";
    return "The disk image " + path.string() + " cannot be opened: " + *failure;
}

// Accepts six pairs of hexadecimal digits, in either case, joined by colons, such as
// "02:aB:00:11:22:33". Other separators, missing leading zeros and surrounding spaces are refused.
bool isMACAddressText(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const auto c = static_cast<unsigned char>(text[i]);
        // In 17 characters the remainder is 2 at indexes 2, 5, 8, 11 and 14, the five places for a
        // colon; each other index needs a digit.
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
    }
    return true;
}

// An empty bookmark counts as none. bookmarkBytes turns it into nullopt, so that resolvers meet a
// missing bookmark in one form only.
bool hasBookmarkBytes(const std::optional<std::vector<std::uint8_t>>& bookmark) {
    return bookmark && !bookmark->empty();
}

std::optional<std::vector<std::uint8_t>> bookmarkBytes(
    const std::optional<std::vector<std::uint8_t>>& bookmark) {
    return hasBookmarkBytes(bookmark) ? bookmark : std::nullopt;
}

// Any interface other than NVMe becomes a virtio block device.
StorageDeviceKind deviceKind(DiskInterface interface) {
    return interface == DiskInterface::nvme ? StorageDeviceKind::nvme
                                            : StorageDeviceKind::virtioBlock;
}

// The last component of a folder's path, trailing separators ignored.
std::string lastPathComponent(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    // "/srv/docs/" still ends in a separator once normalized, so its filename is empty; the parent
    // path drops the separator and gives "docs". The root has no such parent and yields an empty
    // name.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal.filename().string();
}

class Build {
public:
    Build(const MachineBuildContext& context, const std::string& name,
          const VirtualMachineConfig& config, OperationSource source)
        : context_(context),
          name_(name),
          config_(config),
          source_(source),
          vmName_(config.general.name),
          settings_(context.settings ? *context.settings : UserDefaultManager::shared()) {}

    // Catches the two types that end a build on purpose. Any other exception passes through to the
    // caller unreported.
    std::optional<BuiltMachine> run() {
        try {
            return steps();
        } catch (const BuildFailure& failure) {
            reportMachineError(failure.message, remote(), vmName_);
        } catch (const BuildRefused&) {
        }
        return std::nullopt;
    }

private:
    bool remote() const { return source_ == OperationSource::remote; }
    // Not the opposite of remote(): a source that is neither the user interface nor remote gets no
    // alerts either.
    bool alertsAllowed() const { return source_ == OperationSource::ui; }
    void logInfo(const std::string& message) const {
        LogManager::shared().log(vmName_, LogType::info, message);
    }

    // Asks the context's resolver if one is set, otherwise SecurityBookmarks. No result means the
    // file is unavailable, and each caller decides whether that ends the build or just leaves the
    // item out.
    std::optional<std::filesystem::path> resolve(
        const std::string& key, bool showAlerts,
        const std::optional<std::vector<std::uint8_t>>& bookmark) const {
        const auto bytes = bookmarkBytes(bookmark);
        if (context_.resolveBookmark) {
            return context_.resolveBookmark(vmName_, key, showAlerts, bytes);
        }
        return SecurityBookmarks::resolve(vmName_, key, showAlerts, bytes);
    }

    std::optional<BuiltMachine> steps() {
        // 1. The bundle.
        if (!context_.bundlesFolder) {
            throw BuildFailure{std::string(kCreationFailed) + "No bundles folder is set."};
        }
        // Checked before the name is joined to the bundles folder, because bundle_ is the base of
        // the NVRAM, disk image and boot file paths.
        if (!isValidPathComponent(name_)) {
            throw BuildFailure{"Invalid Virtual Machine name \"" + name_ + "\"."};
        }
        bundle_ = bundlePath(*context_.bundlesFolder, name_);

        // 2, 3. The identifier.
        try {
            spec_.identifier = readMachineIdentifier(bundle_);
        } catch (const std::exception& error) {
            throw BuildFailure{
                std::string("Failed to retrieve the machine identifier data. Error: ") +
                error.what()};
        }
        logInfo("Machine Identifier loaded successfully from " +
                machineIdentifierPath(bundle_).string());

        // 4. The platform.
        // Asked for; the emulator's command line grants it where the host's KVM allows it.
        spec_.nestedVirtualization = config_.general.nestedVirt;

        // 5. The boot loader.
        addBootLoader();

        // 6, 7. Processors, memory, balloon.
        spec_.cpuCount = config_.cpuMemory.cpuCount;
        spec_.memorySize = memorySizeFromMegabytes(config_.cpuMemory.memorySize);
        spec_.memoryBalloon = config_.cpuMemory.memoryBalloon;

        // 8-10. Storage, network adapters, shared folders.
        attachStorageDevices();
        // Runs once per build, as device ids are numbered from the adapters already in spec_.
        attachNetworkDevices();
        attachSharedFolders();

        // 11-16. The remaining devices.
        if (config_.displayActive) {
            spec_.graphics = Graphics{config_.display.width, config_.display.height};
        }
        spec_.usbKeyboard = true;
        spec_.usbTablet = true;
        spec_.clipboard = config_.security.clipboard;
        // Nothing on Linux grants or refuses the microphone: the input is attached as configured.
        if (config_.sound.input) spec_.audioDevices.push_back(AudioDevice::input);
        if (config_.sound.output) spec_.audioDevices.push_back(AudioDevice::output);
        spec_.entropy = config_.general.entropy;
        spec_.usbController = true;

        // 17. Serial ports.
        BuiltMachine built;
        // Stored in the result at once, so that a validation failure below destroys the pipes
        // along with it.
        built.terminalPipes = attachSerialPorts();

        // 18. Validation; on failure the pipes go with `built`.
        if (const auto failure = spec_.validate(context_.host)) {
            throw BuildFailure{kCreationFailed + *failure};
        }
        // Moves the specification out, so a Build object can be run only once.
        built.spec = std::move(spec_);
        return built;
    }

    // A boot file of the bundle named by its configured path: it must stay inside the bundle
    // once ".." and symbolic links are resolved. Failures name the file as configured: where
    // this computer keeps its bundles is nothing a remote user is shown.
    std::filesystem::path bundleBootFile(const std::string& relative) const {
        // Joining an absolute path replaces the bundle path altogether, so "/boot/vmlinuz" stays
        // as it is and is refused by the folder check below.
        const auto joined = (bundle_ / relative).lexically_normal();
        std::error_code error;
        // weakly_canonical accepts a path whose last parts do not exist. A missing file therefore
        // passes here, and bootFile reports it as missing.
        const auto realBundle = std::filesystem::weakly_canonical(bundle_, error);
        std::filesystem::path realFile;
        // Runs only if the first call succeeded, since a successful second call would clear the
        // error and hide the failure.
        if (!error) realFile = std::filesystem::weakly_canonical(joined, error);
        if (error) {
            throw BuildFailure{std::string(kBootImagesFailed) + "The file " + relative +
                               " cannot be examined: " + error.message()};
        }
        // For a bundle at /vms/a, "../b/kernel" resolves to /vms/b/kernel and is refused, while
        // "boot/../kernel" resolves to /vms/a/kernel and is accepted. The bundle folder itself, as
        // named by ".", is no boot file.
        if (realFile == realBundle || !isInsideFolder(realBundle, realFile)) {
            throw BuildFailure{std::string(kBootImagesFailed) + "The file " + relative +
                               " is outside the machine's bundle."};
        }
        return joined;
    }

    // The file `file` names, which must be a regular file (`what` says which, "kernel file"),
    // or nothing when a bookmark could not be resolved (reported).
    std::optional<std::filesystem::path> bootFile(const Path& file, std::string_view what) const {
        // A bookmark marks a file chosen elsewhere on the host; without one the path is taken
        // relative to the bundle and must stay inside it.
        auto found = hasBookmarkBytes(file.bookmark)
                         ? resolve(file.path, alertsAllowed(), file.bookmark)
                         : std::optional(bundleBootFile(file.path));
        if (!found) return found;
        std::error_code error;
        const auto status = std::filesystem::status(*found, error);
        std::string problem;
        // A missing file can come back with an error code as well as the status "not found". These
        // two codes are let through, so that the next branch gives the plainer "does not exist".
        if (error && error != std::errc::no_such_file_or_directory &&
            error != std::errc::not_a_directory) {
            problem = " cannot be examined: " + error.message();
        } else if (!std::filesystem::exists(status)) {
            problem = " does not exist.";
        } else if (!std::filesystem::is_regular_file(status)) {
            problem = " is not a regular file.";
        }
        if (!problem.empty()) {
            throw BuildFailure{std::string(kBootImagesFailed) + "The " + std::string(what) + " " +
                               file.path.str() + problem};
        }
        return found;
    }

    void addBootLoader() {
        const auto& image = config_.linuxBootImage;
        // Without a kernel the machine boots through EFI with the bundle's NVRAM, and a configured
        // RAM disk, root file system or boot arguments are ignored.
        if (image.kernel.path.empty()) {
            spec_.bootLoader = EfiBootLoader{nvramPath(bundle_)};
            return;
        }
        const auto kernel = bootFile(image.kernel, "kernel file");
        if (!kernel) return;  // reported; validation refuses a machine without a boot loader
        LinuxBootLoader loader{*kernel, std::nullopt, image.bootArguments};
        if (!image.ramdisk.path.empty()) {
            loader.initialRamdisk = bootFile(image.ramdisk, "initial RAM disk file");
        }
        if (!image.rootfs.path.empty()) {
            if (const auto rootfs = bootFile(image.rootfs, "root file system")) {
                // Tested for writing, because the root file system is attached writable just
                // below.
                if (const auto problem = attachmentProblem(*rootfs, false)) {
                    throw BuildFailure{kBootImagesFailed + *problem};
                }
                StorageDevice device;
                device.attachment =
                    DiskImageAttachment{*rootfs, false, CacheMode::auto_, SyncMode::full};
                // Added directly rather than through place, so the boot disk name cannot select
                // it. Disks are attached later, which puts the root file system ahead of them all.
                spec_.storageDevices.push_back(std::move(device));
            }
        }
        spec_.bootLoader = std::move(loader);
    }

    // Holds `device` back when it carries the boot name (the last such device wins); appends
    // it otherwise. Answers whether it was appended.
    bool place(StorageDevice device, const ConfigText& deviceName) {
        // The held device joins the list only at the end of attachStorageDevices. The false result
        // also keeps attachDisk from logging it as added.
        if (config_.bootDisk == deviceName) {
            device.boot = true;
            bootDevice_ = std::move(device);
            return false;
        }
        spec_.storageDevices.push_back(std::move(device));
        return true;
    }

    // The stack of a disk in the bundle, or none for its plain image.
    std::optional<DiskStack> layerChain(const Disk& disk) const {
        if (!context_.resolveLinkedCloneLayerChain) return std::nullopt;
        try {
            // Three outcomes: a stack is attached, none means the plain image, and
            // LinkedCloneRefusal ends the build. The opening test below throws the same type, so
            // its failure takes the same way out.
            auto stack = context_.resolveLinkedCloneLayerChain(disk.id, bundle_);
            if (!stack) return std::nullopt;
            for (const auto& layer : stack->layers) {
                // Never the plain image instead: it would be written beneath the layers that
                // checkpoints and linked clones rest on.
                if (const auto failure = openingFailure(layer.path, true)) {
                    throw LinkedCloneRefusal("Cannot start: " +
                                             diskNotOpenedMessage(disk.name.str(), *failure));
                }
            }
            // A stack without layers has nothing to attach and counts as no stack.
            if (stack->layers.empty()) return std::nullopt;
            return stack;
        } catch (const LinkedCloneRefusal& refusal) {
            const std::string text = refusal.what();
            reportMachineError(
                text.empty() ? "Cannot start: linked clone resolution failed." : text, remote(),
                vmName_);
            // The message was reported just above with its fallback text, so run must not report
            // it again.
            throw BuildRefused{};
        } catch (const std::exception&) {
            // Any other error of the resolver selects the plain image. A resolver that must
            // prevent this has to throw LinkedCloneRefusal, as the one installed by connectStores
            // does.
            return std::nullopt;
        }
    }

    void attachDisk(const Disk& disk) {
        std::optional<std::filesystem::path> file;
        // A disk names a file of its own with its path and that file's bookmark together; a path
        // alone is not used, and the disk runs on the bundle's image.
        if (disk.isExternal()) {
            file = resolve(*disk.path, alertsAllowed(), disk.bookmark);
        } else {
            // The plain image is the fallback; a stack found for the disk takes its place and
            // returns early. Its layers were already opened in layerChain, so the checks below are
            // not needed for it.
            file = diskImagePath(bundle_, disk.id);
            if (auto stack = layerChain(disk)) {
                StorageDevice device;
                device.kind = deviceKind(disk.interface);
                device.attachment = std::move(*stack);
                device.diskId = disk.id;
                if (place(std::move(device), disk.name)) {
                    logInfo("Added disk " + disk.id.toString() +
                            " (stacked) to Virtual Machine for running");
                }
                return;
            }
        }
        std::error_code error;
        // An external disk whose bookmark did not resolve and an image that is not there end the
        // same way. A failed lookup makes exists answer false and counts as missing too.
        if (!file || !std::filesystem::exists(*file, error)) {
            // Booting without the remaining disks could let an installer write to the wrong
            // one: the build ends here.
            // The disk by its name: the host's paths are not the business of a remote operator.
            throw BuildFailure{missingDiskImageMessage(disk)};
        }
        // Separate from the check above, so that an existing image with, say, the wrong
        // permissions is reported with the system's reason and not as missing.
        if (const auto failure = openingFailure(*file, disk.readOnly)) {
            throw BuildFailure{diskNotOpenedMessage(disk.name.str(), *failure)};
        }
        StorageDevice device;
        device.kind = deviceKind(disk.interface);
        device.attachment =
            DiskImageAttachment{*file, disk.readOnly, disk.cacheMode, disk.syncMode};
        device.diskId = disk.id;
        if (place(std::move(device), disk.name)) {
            logInfo("Added disk " + file->string() + " to Virtual Machine for running");
        }
    }

    // Whether an optical medium's path lies in the bundles folder, symbolic links resolved.
    bool insideBundlesFolder(const std::string& path) const {
        const std::filesystem::path medium(path);
        // A relative path would be resolved against the process's working directory. It counts as
        // outside, as does any path that cannot be examined, and so goes through its bookmark.
        if (!medium.is_absolute()) return false;
        std::error_code error;
        const auto folder = std::filesystem::weakly_canonical(*context_.bundlesFolder, error);
        if (error) return false;
        const auto real = std::filesystem::weakly_canonical(medium, error);
        if (error) return false;
        return isInsideFolder(folder, real);
    }

    void attachOpticalMedium(const Path& medium) {
        std::optional<std::filesystem::path> file;
        // A medium within the bundles folder is used by its path alone, without a bookmark.
        if (insideBundlesFolder(medium.path)) {
            file = std::filesystem::path(medium.path.str());
        } else {
            file = resolve(medium.path, alertsAllowed(), medium.bookmark);
            // An unresolved medium is left out and the build goes on, unlike an unresolved disk,
            // which ends it.
            if (!file) return;
        }
        // Tested for reading only, matching the attachment below, so an image without write
        // permission can still be used.
        if (const auto problem = attachmentProblem(*file, true)) {
            throw BuildFailure{kCreationFailed + *problem};
        }
        StorageDevice device;
        device.kind = medium.interface == CDInterface::virtio ? StorageDeviceKind::virtioBlock
                                                              : StorageDeviceKind::usbMassStorage;
        device.attachment = DiskImageAttachment{*file, true, CacheMode::auto_, SyncMode::full};
        place(std::move(device), medium.name);
    }

    void attachNetworkBlockDevice(const NetworkBlockDevice& entry) {
        // Text without a scheme is skipped silently, while text that has one but cannot be parsed
        // ends the build.
        if (!hasURLScheme(entry.url)) return;  // not a URL at all
        if (!parseNetworkBlockDeviceURL(entry.url)) {
            throw BuildFailure{std::string(kCreationFailed) +
                               "Invalid network block device URL: " + entry.url};
        }
        StorageDevice device;
        device.kind = deviceKind(entry.interface);
        // Only "none" is carried over; any other sync mode becomes full.
        device.attachment = NetworkBlockDeviceAttachment{
            entry.url, entry.timeout, entry.readOnly,
            entry.syncMode == SyncMode::none ? SyncMode::none : SyncMode::full};
        place(std::move(device), entry.name);
    }

    // Keeps the configured order of disks, then optical media, then network block devices, except
    // that the boot device goes last. With disks A and B, medium C and boot disk B, the list
    // becomes A, C, B, and B alone has its boot flag set.
    void attachStorageDevices() {
        for (const auto& disk : config_.disks) attachDisk(disk);
        for (const auto& medium : config_.cds) {
            if (!medium.path.empty()) attachOpticalMedium(medium);
        }
        for (const auto& entry : config_.networkBlockDevices) {
            if (!entry.url.empty()) attachNetworkBlockDevice(entry);
        }
        if (bootDevice_) spec_.storageDevices.push_back(std::move(*bootDevice_));
    }

    std::vector<BridgedInterface> bridges() const {
        return context_.bridges ? context_.bridges() : bridgedInterfaces();
    }

    NetworkAttachment bridgedAttachment(const std::string& type) const {
        for (const auto& bridge : bridges()) {
            if (bridge.displayName == type) return BridgeNetworkAttachment{bridge.identifier};
        }
        // networkAttachment found this bridge a moment earlier, but the host's list is read again
        // here. If the bridge has vanished in between, the adapter stays without a network and the
        // build continues.
        reportMachineError("No bridged network interfaces found.", false, vmName_);
        return NoNetworkAttachment{};
    }

    // Tries the type as the NAT name, then as a custom network, then as a bridge's display name; a
    // type matching none of them becomes NAT. A custom network therefore wins over a bridge of the
    // same name.
    NetworkAttachment networkAttachment(const Network& adapter, const std::string& netdevId,
                                        const std::string& macAddress) const {
        const std::string& type = adapter.type;
        if (adapter.type == kNATNetworkType) return NatNetworkAttachment{};
        // Holds two answers: whether the list could be read at all, tested first, and then whether
        // it contains the type. With no host networks connected, it is a successful read of "no".
        const auto custom = context_.hostNetworks ? context_.hostNetworks->hasCustomNetwork(type)
                                                  : common::StoredRead<bool>(false);
        // Without the list, the adapter's network is unknown: it is not guessed to be NAT.
        if (!custom) {
            throw BuildFailure{std::string(kCreationFailed) + "The host networks cannot be read. " +
                               custom.message()};
        }
        if (*custom) {
            if (context_.hostNetworkNamed) {
                auto network = context_.hostNetworkNamed(adapter, netdevId, macAddress);
                // The resolver's text becomes the failure message as it stands, without the usual
                // prefix.
                if (auto* refusal = std::get_if<std::string>(&network)) {
                    throw BuildFailure{std::move(*refusal)};
                }
                return std::get<HostNetworkAttachment>(std::move(network));
            }
            return NatNetworkAttachment{};
        }
        for (const auto& bridge : bridges()) {
            if (bridge.displayName == type) return bridgedAttachment(type);
        }
        return NatNetworkAttachment{};
    }

    void attachNetworkDevices() {
        for (const auto& adapter : config_.networks) {
            NetworkDevice device;
            // The address is settled before the attachment is made, because the network's backend
            // must be given the same one as the device.
            device.macAddress = isMACAddressText(adapter.macAddress) ? adapter.macAddress.str()
                                                                     : randomLocalMACAddress();
            // The id comes from the number of adapters already added, 0 for the first and 1 for
            // the second, so it must be taken before push_back.
            device.attachment = networkAttachment(
                adapter, networkDeviceId(spec_.networkDevices.size()), device.macAddress);
            spec_.networkDevices.push_back(std::move(device));
        }
    }

    void attachSharedFolders() {
        DirectoryShare share;
        for (const auto& folder : config_.sharedFolders) {
            // No alert is allowed here. A folder that cannot be resolved, or has an unusable name,
            // is left out and the machine starts without it.
            const auto file = resolve(folder.path, false, folder.bookmark);
            if (!file) continue;
            const std::string name = folder.sharedFolderName.empty()
                                         ? lastPathComponent(*file)
                                         : folder.sharedFolderName.str();
            if (!isValidPathComponent(name)) {
                LogManager::shared().log(vmName_, LogType::error,
                                         "Cannot share folder " + file->string() +
                                             ": invalid share name '" + name + "'");
                continue;
            }
            // Names are the keys, so a later folder with the same share name replaces the earlier
            // one.
            share.directories[name] = SharedDirectory{*file, folder.readOnly};
        }
        share.tag = settings_.stringForKey(kShareTagKey).value_or(kDefaultShareTag);
        // The tag comes from the settings, where an empty text is a value and does not select the
        // default; it is refused here. A NUL byte is refused as well, whatever the length.
        if (share.tag.empty() || share.tag.size() > kMaximumShareTagLength ||
            share.tag.find('\0') != std::string::npos) {
            throw BuildFailure{std::string(kCreationFailed) +
                               "Invalid virtual machine configuration. The file-system tag must "
                               "be 1 to 36 bytes long."};
        }
        // Set even when no folder was added, so the tag must be valid for a machine without shared
        // folders too.
        spec_.share = std::move(share);
    }

    // Makes one connected socket pair per port: ends[1] goes into the specification for the guest,
    // ends[0] to the host's TerminalPipes. Both lists follow the configured order, so entries at
    // the same index belong together.
    std::vector<std::shared_ptr<TerminalPipes>> attachSerialPorts() {
        std::vector<std::shared_ptr<TerminalPipes>> pipes;
        for (const auto& port : config_.serialPorts) {
            int ends[2];
            // Close-on-exec keeps both ends out of unrelated child processes. A stray copy there
            // would hold the connection open after its owner had closed it, and the other side
            // would see no end of file.
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                throw BuildFailure{
                    std::string(kCreationFailed) +
                    "Cannot create the serial port's socket pair: " + errorText(errno)};
            }
            spec_.serialPorts.push_back(SerialPortDevice{SharedDescriptor::adopt(ends[1])});
            pipes.push_back(std::make_shared<TerminalPipes>(port, ends[0]));
        }
        return pipes;
    }

    // The context, name and configuration are borrowed, not copied, and must outlive the Build.
    const MachineBuildContext& context_;
    const std::string& name_;
    const VirtualMachineConfig& config_;
    OperationSource source_;
    // The configured name, used for logs, reports and bookmark messages. name_ is the one that
    // locates the bundle, and the two may differ.
    std::string vmName_;
    UserDefaultManager& settings_;

    std::filesystem::path bundle_;
    MachineSpec spec_;
    // Filled by place and emptied into spec_ once all storage has been attached; none if no device
    // carries the boot name.
    std::optional<StorageDevice> bootDevice_;
};

}  // namespace

std::optional<BuiltMachine> buildMachineSpec(const MachineBuildContext& context,
                                             const std::string& name,
                                             const VirtualMachineConfig& config,
                                             OperationSource source) {
    // The Build lives for this one call, which keeps its borrowed references valid throughout. An
    // empty result comes after the reason has been reported.
    return Build(context, name, config, source).run();
}

}  // namespace brennix

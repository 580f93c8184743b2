/*
 * Finds out what the host offers to virtual machines and keeps the answer for the process. Fixed
 * facts come first; then QEMU boots a tiny firmware under KVM to choose the accelerator, and
 * further checks look for nesting, a sound server, a clipboard device and private mounts. These
 * checks run programs and read files through the functions in HostProbe, so tests can swap them,
 * while the fixed facts are read directly. The first caller of currentHostCapabilities probes
 * under probeLock and stores the record under currentLock; others wait for it. Take probeLock
 * before currentLock, not the other way round.
 */
#include "platform/virt/HostProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/LogManager.h"
#include "platform/firmware/UEFIFirmware.h"
#include "platform/virt/EmulatorProcess.h"

namespace brennix {

namespace {

constexpr const char* kBridgeHelperPath = "/usr/lib/qemu/qemu-bridge-helper";

// A private temporary folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so the
        // pattern has to be a mutable string.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/brennix-probe-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            // The overload with an error code reports a failed removal there instead of throwing
            // out of the destructor.
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string trimmed(std::string text) {
    const auto blank = " \t\r\n";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    // Here at least one character is not blank, so last >= first. For "  Y\n" both are 2 and the
    // result is "Y"; blanks inside the text stay.
    const auto last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

CpuVendor cpuVendor(const HostProbe& probe) {
    const auto cpuinfo = probe.readFile("/proc/cpuinfo");
    // With `other`, no extension is hidden in the `-cpu` value and nesting is reported as off.
    if (!cpuinfo) return CpuVendor::other;
    if (cpuinfo->find("GenuineIntel") != std::string::npos) return CpuVendor::intel;
    if (cpuinfo->find("AuthenticAMD") != std::string::npos) return CpuVendor::amd;
    return CpuVendor::other;
}

bool kvmAllowsNesting(const HostProbe& probe, CpuVendor vendor) {
    const char* module = vendor == CpuVendor::intel ? "kvm_intel"
                         : vendor == CpuVendor::amd ? "kvm_amd"
                                                    : nullptr;
    // Only the Intel and AMD modules have a known name; a null pointer must not reach the path
    // below.
    if (!module) return false;
    const auto value =
        probe.readFile(std::filesystem::path("/sys/module") / module / "parameters" / "nested");
    if (!value) return false;
    const auto text = trimmed(*value);
    // The kernel prints a boolean module parameter as Y or N and an integer one as 1 or 0, so both
    // forms count.
    return text == "Y" || text == "y" || text == "1";
}

std::optional<std::string> clipboardChardev(const HostProbe& probe,
                                            const std::filesystem::path& qemu) {
    ProgramRun run;
    try {
        // QEMU lists its character device types, one to a line. The exit status plays no part:
        // without a matching line the device counts as lacking, just as when QEMU cannot be
        // started.
        run = probe.runProgram({qemu.string(), "-chardev", "help"}, std::chrono::seconds(30));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto name = trimmed(line);
        if (name.rfind("qemu-vd", 0) == 0) return name;
    }
    return std::nullopt;
}

// Tries the real thing: a child runs "true" with one folder mounted on another, and only exit code
// 0 counts. Both folders must exist beforehand, since a bind mount needs an existing target.
bool systemSharesNamespaceWorks() {
    ScratchFolder scratch;
    if (!scratch.valid()) return false;
    const auto source = scratch.path() / "source";
    const auto target = scratch.path() / "target";
    if (::mkdir(source.c_str(), 0700) != 0 || ::mkdir(target.c_str(), 0700) != 0) return false;
    ChildSetup setup;
    setup.arguments = {"true"};
    setup.privateMounts = PrivateMounts{{{source, target, true}}};
    try {
        const auto run = runProgram(std::move(setup), std::chrono::seconds(30));
        return run.status && run.status->code == 0;
    } catch (const ChildProcessError&) {
        return false;
    }
}

// `current` is guarded by currentLock, held only to read or set it; probeLock is held for
// the whole probe, so that later callers wait for the first one's answer instead of probing
// again. Neither is ever destroyed: a probe may still run while the process ends.
std::mutex& currentLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::mutex& probeLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::optional<HostCapabilities> current;
// Guarded by currentLock as well. The prober takes a copy before it starts, so a replacement does
// not touch a probe already under way.
std::optional<HostProbe> replacementProbe;
// The thread of the probe begun at launch.
std::thread& backgroundProbe() {
    // Allocated and not freed, because destroying a std::thread that is still joinable ends the
    // process through std::terminate.
    static auto* thread = new std::thread;
    return *thread;
}

}  // namespace

HostProbe HostProbe::system() {
    HostProbe probe;
    probe.runProgram = [](const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit) {
        // The qualification is needed: inside this member function a plain runProgram would name
        // the data member of HostProbe.
        return brennix::runProgram(arguments, limit);
    };
    probe.openKvmDevice = []() -> std::optional<std::string> {
        // Opened only to learn whether it can be. O_CLOEXEC keeps the descriptor out of a child
        // that another thread may start before the close.
        const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("/dev/kvm: ") + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    };
    probe.readFile = [](const std::filesystem::path& path) -> std::optional<std::string> {
        return common::readRegularFile(path, common::kSystemFileReadLimit).content;
    };
    probe.isSocket = [](const std::filesystem::path& path) {
        struct stat info {};
        // stat follows symbolic links, so a link to a socket counts too.
        return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    };
    probe.environmentVariable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        // Copied at once, because a later change of the environment may invalidate the pointer.
        return std::string(value);
    };
    probe.sharesNamespaceWorks = systemSharesNamespaceWorks;
    return probe;
}

std::vector<std::uint8_t> acceleratorProbeFirmware() {
    // Mapped at 0xFFFF0000-0xFFFFFFFF; the processor starts at 0xFFFFFFF0 in real mode with its
    // code segment based at 0xFFFF0000.
    std::vector<std::uint8_t> image(64 * 1024, 0xF4);  // hlt
    // At offset 0xF000 (address 0xFFFFF000):
    static constexpr std::array<std::uint8_t, 176> kCode = {
        // 16-bit: lgdt cs:[0xF0A8]; cr0.PE = 1; jmp far 0x08:0xFFFFF017
        0x2E,
        0x66,
        0x0F,
        0x01,
        0x16,
        0xA8,
        0xF0,  //
        0x0F,
        0x20,
        0xC0,
        0x0C,
        0x01,
        0x0F,
        0x22,
        0xC0,  //
        0x66,
        0xEA,
        0x17,
        0xF0,
        0xFF,
        0xFF,
        0x08,
        0x00,  //
        // 32-bit: flat data segments
        0x66,
        0xB8,
        0x10,
        0x00,
        0x8E,
        0xD8,
        0x8E,
        0xC0,
        0x8E,
        0xD0,  //
        // clear three page tables at 0x1000-0x3FFF
        0xBF,
        0x00,
        0x10,
        0x00,
        0x00,
        0xB9,
        0x00,
        0x0C,
        0x00,
        0x00,
        0x31,
        0xC0,
        0xF3,
        0xAB,  //
        // PML4[0] -> 0x2000; PDPT[3] -> 0x3000; PD[511] = 2 MiB page at 0xFFE00000
        0xC7,
        0x05,
        0x00,
        0x10,
        0x00,
        0x00,
        0x03,
        0x20,
        0x00,
        0x00,  //
        0xC7,
        0x05,
        0x18,
        0x20,
        0x00,
        0x00,
        0x03,
        0x30,
        0x00,
        0x00,  //
        0xC7,
        0x05,
        0xF8,
        0x3F,
        0x00,
        0x00,
        0x83,
        0x00,
        0xE0,
        0xFF,  //
        // cr4.PAE; cr3 = 0x1000; EFER.LME; cr0.PG
        0x0F,
        0x20,
        0xE0,
        0x83,
        0xC8,
        0x20,
        0x0F,
        0x22,
        0xE0,  //
        0xB8,
        0x00,
        0x10,
        0x00,
        0x00,
        0x0F,
        0x22,
        0xD8,  //
        0xB9,
        0x80,
        0x00,
        0x00,
        0xC0,
        0x0F,
        0x32,
        0x0D,
        0x00,
        0x01,
        0x00,
        0x00,
        0x0F,
        0x30,  //
        0x0F,
        0x20,
        0xC0,
        0x0D,
        0x00,
        0x00,
        0x00,
        0x80,
        0x0F,
        0x22,
        0xC0,  //
        // jmp far 0x18:0xFFFFF07E (64-bit code)
        0xEA,
        0x7E,
        0xF0,
        0xFF,
        0xFF,
        0x18,
        0x00,  //
        // 64-bit: out 0x501, 0x31; hlt forever
        0x66,
        0xBA,
        0x01,
        0x05,
        0xB0,
        0x31,
        0xEE,
        0xF4,
        0xEB,
        0xFD,  //
        // GDT at 0xF088: null, 32-bit code 0x08, data 0x10, 64-bit code 0x18
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,  //
        0xFF,
        0xFF,
        0x00,
        0x00,
        0x00,
        0x9A,
        0xCF,
        0x00,  //
        0xFF,
        0xFF,
        0x00,
        0x00,
        0x00,
        0x92,
        0xCF,
        0x00,  //
        0xFF,
        0xFF,
        0x00,
        0x00,
        0x00,
        0x9A,
        0xAF,
        0x00,  //
        // GDT descriptor at 0xF0A8: limit 31, base 0xFFFFF088
        0x1F,
        0x00,
        0x88,
        0xF0,
        0xFF,
        0xFF,  //
        0xF4,
        0xF4,
    };
    // The 176 bytes end at offset 0xF0B0, well below the reset vector at 0xFFF0. The code holds
    // absolute addresses such as 0xFFFFF017, so moving it means changing those and the jump in
    // kReset too.
    std::copy(kCode.begin(), kCode.end(), image.begin() + 0xF000);
    // The reset vector at 0xFFF0: cli; jmp near 0xF000.
    static constexpr std::array<std::uint8_t, 4> kReset = {0xFA, 0xE9, 0x0C, 0xF0};
    std::copy(kReset.begin(), kReset.end(), image.begin() + 0xFFF0);
    return image;
}

// Goes from the cheapest test to the dearest and gives up at the first failure. Each way to TCG
// carries a reason, which ends up in the log; the KVM results leave it empty.
AcceleratorChoice probeAccelerator(const HostProbe& probe, HostArchitecture architecture,
                                   const std::filesystem::path& qemuBinary) {
    if (const auto error = probe.openKvmDevice()) {
        return {Accelerator::tcg, *error};
    }
    // The firmware is x86 code, so the boot check below cannot run on another architecture.
    if (architecture != HostArchitecture::x86_64) {
        return {Accelerator::kvm, {}};
    }
    // Must live until QEMU has ended: its destructor removes the firmware file that QEMU loads.
    ScratchFolder scratch;
    if (!scratch.valid()) {
        return {Accelerator::tcg, "cannot create a folder for the KVM check"};
    }
    const auto firmware = scratch.path() / "probe.bin";
    {
        const auto image = acceleratorProbeFirmware();
        const Outcome written = common::writeFileAtomically(
            firmware, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        if (!written.success) {
            return {Accelerator::tcg, "cannot write the KVM check's firmware"};
        }
    }
    ProgramRun run;
    try {
        // QEMU's default devices and the user's configuration are left out, so that they cannot
        // influence the result. 16 MiB is ample, as the firmware writes only its page tables at
        // 0x1000-0x3FFF.
        run = probe.runProgram(
            {qemuBinary.string(), "-nodefaults", "-no-user-config", "-display", "none", "-machine",
             "q35", "-accel", "kvm", "-cpu", "host", "-m", "16M", "-bios", firmware.string(),
             "-device", "isa-debug-exit,iobase=0x501,iosize=1"},
            kAcceleratorProbeTimeLimit);
    } catch (const std::exception& error) {
        return {Accelerator::tcg, error.what()};
    }
    // No status means that the time limit ran out, so this test has to come before the status is
    // read. The message spells out the 5 seconds; keep it in step with kAcceleratorProbeTimeLimit.
    if (!run.status) {
        return {Accelerator::tcg, "the KVM check did not finish within 5 seconds"};
    }
    if (run.status->code == kAcceleratorProbePassStatus) {
        return {Accelerator::kvm, {}};
    }
    std::string reason = "the KVM check ended with " + run.status->describe();
    // What QEMU wrote last to its standard error is added to the reason; without such a line the
    // reason ends at the status.
    if (const auto line = lastNonEmptyLine(run.errorOutput); !line.empty()) {
        reason += ": " + line;
    }
    return {Accelerator::tcg, reason};
}

HostCapabilities probeHostCapabilities(const HostProbe& probe) {
    // The reason is needed only by callers that log it; here it is dropped.
    AcceleratorChoice choice;
    return probeHostCapabilities(probe, choice);
}

HostCapabilities hostLimits() {
    HostCapabilities host;
    host.architecture =
        fromText<HostArchitecture>(hostArchitecture()).value_or(HostArchitecture::x86_64);
    // The enum's text is the program suffix, so arm64 gives "qemu-system-aarch64". When the
    // program is not found the bare name is kept, and qemuBinary is not empty either way. Without
    // firmware, efiCode does stay empty.
    const std::string program = "qemu-system-" + std::string(toText(host.architecture));
    host.qemuBinary = findProgram(program).value_or(std::filesystem::path(program));
    if (const auto firmware = hostUEFIFirmware()) {
        host.efiCode = firmware->code;
    }
    host.bridgeHelper = kBridgeHelperPath;
    // sysconf returns -1 on failure, which becomes one processor here and zero pages below.
    host.onlineCpuCount = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
    // Both factors are widened before they are multiplied: 2097152 pages of 4096 bytes give 8 GiB,
    // which would not fit in 32 bits.
    host.physicalMemory = static_cast<std::uint64_t>(std::max<long>(0, ::sysconf(_SC_PHYS_PAGES))) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return host;
}

HostCapabilities probeHostCapabilities(const HostProbe& probe, AcceleratorChoice& choice) {
    HostCapabilities host = hostLimits();
    // The order matters: the accelerator check needs the architecture and the QEMU path from
    // hostLimits, and nesting needs both the accelerator and the vendor. On arm64 the vendor stays
    // `other`, so nesting is false there.
    choice = probeAccelerator(probe, host.architecture, host.qemuBinary);
    host.accelerator = choice.accelerator;
    if (host.architecture == HostArchitecture::x86_64) {
        host.cpuVendor = cpuVendor(probe);
    }
    host.nestedVirtualization =
        host.accelerator == Accelerator::kvm && kvmAllowsNesting(probe, host.cpuVendor);
    host.pulseAudio = pulseAudioServer(probe).has_value();
    host.clipboardChardev = clipboardChardev(probe, host.qemuBinary);
    host.sharesNamespace = probe.sharesNamespaceWorks();
    return host;
}

std::optional<std::filesystem::path> pulseAudioServer(const HostProbe& probe) {
    if (const auto server = probe.environmentVariable("PULSE_SERVER"); server && !server->empty()) {
        std::istringstream entries(*server);
        std::string entry;
        // The variable may list several servers separated by blanks. From "tcp:localhost
        // unix:/tmp/pulse" the first entry is skipped, as it is not an absolute path, and the
        // second gives /tmp/pulse if a socket is there. When no entry fits, the search goes on
        // below with the runtime folder.
        while (entries >> entry) {
            if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
            if (!entry.empty() && entry.front() == '/' && probe.isSocket(entry)) return entry;
        }
    }
    const auto runtime = probe.environmentVariable("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const auto native = std::filesystem::path(*runtime) / "pulse" / "native";
    if (!probe.isSocket(native)) return std::nullopt;
    return native;
}

HostCapabilities currentHostCapabilities() {
    // Once the answer is known, callers return here without touching probeLock.
    if (auto known = probedHostCapabilities()) return *known;
    std::lock_guard probing(probeLock());
    std::optional<HostProbe> probe;
    {
        std::lock_guard lock(currentLock());
        // Looked up again, because another thread may have finished the probe while this one
        // waited for probeLock.
        if (current) return *current;
        probe = replacementProbe;
    }
    AcceleratorChoice choice;
    // Runs without currentLock, so that probedHostCapabilities can answer "not yet" at once during
    // a probe that takes seconds.
    HostCapabilities host = probeHostCapabilities(probe ? *probe : HostProbe::system(), choice);
    LogManager::shared().log(
        "Brennix", LogType::info,
        choice.accelerator == Accelerator::kvm
            ? "Virtual machines run with KVM acceleration."
            : "Virtual machines run with TCG emulation: KVM is not usable (" + choice.reason + ").");
    std::lock_guard lock(currentLock());
    current = host;
    return host;
}

std::optional<HostCapabilities> probedHostCapabilities() {
    std::lock_guard lock(currentLock());
    return current;
}

void probeHostCapabilitiesInBackground() {
    std::thread& thread = backgroundProbe();
    // A joinable thread means that the probe was already begun, and assigning to it would end the
    // process. The thread object has no lock, so calls to this function and finishHostProbe must
    // not overlap.
    if (thread.joinable()) return;
    thread = std::thread([] { currentHostCapabilities(); });
}

void finishHostProbe() {
    std::thread& thread = backgroundProbe();
    // Does nothing when no probe was begun. Otherwise it blocks until the probe has run to its
    // end, as nothing here cancels it.
    if (thread.joinable()) thread.join();
}

void setCurrentHostCapabilities(std::optional<HostCapabilities> capabilities) {
    std::lock_guard lock(currentLock());
    current = std::move(capabilities);
}

void setCurrentHostProbe(std::optional<HostProbe> probe) {
    // Leaves `current` alone: once an answer is stored, the new probe runs only after
    // setCurrentHostCapabilities has cleared it.
    std::lock_guard lock(currentLock());
    replacementProbe = std::move(probe);
}

}  // namespace brennix

/*
 * Checks the host probing of platform/virt against a pretend machine. FakeHost holds plain data
 * and builds a HostProbe whose callbacks read that data and note each program run, so no emulator
 * is started. The tests set the fields, pass the probe to probeAccelerator or
 * probeHostCapabilities, and compare the result, the reason text and the recorded command line.
 * Two tests stand apart: one inspects the bytes of the probe firmware itself, the other replaces
 * the process-wide current capabilities and puts them back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/virt/HostProbe.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

// A host described by the test: files, variables, sockets and what the programs answer.
struct FakeHost {
    // Empty means that the KVM device opens. A text here becomes the reason for TCG, and the
    // emulator is then not run at all.
    std::optional<std::string> kvmError;
    // The default exit status 99 is the one answer that selects KVM, so a fresh FakeHost is a host
    // with working KVM. An empty optional stands for a check that ran out of time.
    std::optional<ProgramRun> kvmCheck = ProgramRun{ExitStatus::exited(99), "", ""};
    bool kvmCheckThrows = false;
    std::string chardevHelp = "Available chardev backend types: \n  stdio\n  qemu-vdagent\n";
    std::map<std::filesystem::path, std::string> files;
    std::map<std::string, std::string> variables;
    std::vector<std::filesystem::path> sockets;
    bool namespaces = true;

    std::vector<std::vector<std::string>> runs;
    std::vector<std::chrono::milliseconds> limits;
    // The bytes of the file named after -bios, copied while the pretend emulator runs, because the
    // probe removes that file before it returns.
    std::vector<std::uint8_t> firmwareSeen;

    // The callbacks capture this and read the fields when they are called. The FakeHost must
    // therefore outlive the probe and stay in place, while fields changed after this call still
    // take effect.
    HostProbe probe() {
        HostProbe probe;
        probe.runProgram = [this](const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
            // Recorded before any answer is chosen, so a run that throws or times out is counted
            // too.
            runs.push_back(arguments);
            limits.push_back(limit);
            // The question for the chardev backends is answered first, so that kvmCheck and
            // kvmCheckThrows affect the accelerator check and not the clipboard probing.
            if (arguments.size() > 1 && arguments[1] == "-chardev") {
                return ProgramRun{ExitStatus::exited(0), chardevHelp, ""};
            }
            // Writing the bound as i + 1 < size keeps arguments[i + 1] in range and also holds for
            // an empty list, where size() - 1 would wrap around to a huge number.
            for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "-bios") {
                    std::ifstream file(arguments[i + 1], std::ios::binary);
                    firmwareSeen.assign(std::istreambuf_iterator<char>(file), {});
                }
            }
            if (kvmCheckThrows) {
                throw ChildProcessError("Cannot run qemu-system-x86_64: No such file or directory");
            }
            if (!kvmCheck) {
                // A default-made ProgramRun, without an exit status set by the test, is how the
                // runner reports a time-out.
                return ProgramRun{};
            }
            return *kvmCheck;
        };
        probe.openKvmDevice = [this] { return kvmError; };
        probe.readFile = [this](const std::filesystem::path& path) -> std::optional<std::string> {
            const auto file = files.find(path);
            // A path the test did not list reads as a missing file, which is how a host without a
            // given kernel module is described.
            if (file == files.end()) return std::nullopt;
            return file->second;
        };
        probe.isSocket = [this](const std::filesystem::path& path) {
            return std::find(sockets.begin(), sockets.end(), path) != sockets.end();
        };
        probe.environmentVariable = [this](const std::string& name) -> std::optional<std::string> {
            const auto variable = variables.find(name);
            if (variable == variables.end()) return std::nullopt;
            return variable->second;
        };
        probe.sharesNamespaceWorks = [this] { return namespaces; };
        return probe;
    }
};

// Goes through the ways the check can end. Anything but exit status 99 falls back to TCG with a
// reason, including status 0, since an emulator that simply quits has not shown that the guest
// code ran.
TEST(HostProbeTest, AcceleratorIsKvmOnlyWhenTheCheckExitsWith99) {
    struct Case {
        std::string name;
        std::optional<std::string> kvmError;
        std::optional<ProgramRun> check;
        bool throws;
        AcceleratorChoice expected;
    };
    // The reason is empty for KVM. In the SIGABRT case the error output has two lines and the
    // reason quotes the last one, "EAX=00000000"; where there is no error output, the reason ends
    // after the status.
    const std::vector<Case> cases = {
        {"check passes",
         std::nullopt,
         ProgramRun{ExitStatus::exited(99), "", ""},
         false,
         {Accelerator::kvm, ""}},
        {"check aborts with 134",
         std::nullopt,
         ProgramRun{ExitStatus::exited(134), "", ""},
         false,
         {Accelerator::tcg, "the KVM check ended with exit status 134"}},
        {"check killed by SIGABRT",
         std::nullopt,
         ProgramRun{ExitStatus::killedBy(SIGABRT), "",
                    "KVM: entry failed, hardware error 0x0\nEAX=00000000\n"},
         false,
         {Accelerator::tcg, "the KVM check ended with signal 6: EAX=00000000"}},
        {"check exits 0",
         std::nullopt,
         ProgramRun{ExitStatus::exited(0), "", ""},
         false,
         {Accelerator::tcg, "the KVM check ended with exit status 0"}},
        {"check times out",
         std::nullopt,
         std::nullopt,
         false,
         {Accelerator::tcg, "the KVM check did not finish within 5 seconds"}},
        {"emulator missing",
         std::nullopt,
         std::nullopt,
         true,
         {Accelerator::tcg, "Cannot run qemu-system-x86_64: No such file or directory"}},
        {"no /dev/kvm",
         "/dev/kvm: No such file or directory",
         std::nullopt,
         false,
         {Accelerator::tcg, "/dev/kvm: No such file or directory"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeHost host;
        host.kvmError = testCase.kvmError;
        host.kvmCheck = testCase.check;
        host.kvmCheckThrows = testCase.throws;
        EXPECT_EQ(
            probeAccelerator(host.probe(), HostArchitecture::x86_64, "/usr/bin/qemu-system-x86_64"),
            testCase.expected);
        // An unusable device ends the probe with no run. Otherwise there is exactly one, so a
        // failed or timed-out check is not tried again.
        EXPECT_EQ(host.runs.size(), testCase.kvmError ? 0u : 1u);
    }
}

// Pins the whole command line. With isa-debug-exit, QEMU exits with (value << 1) | 1, so the
// firmware's write of 0x31 gives 0x31 * 2 + 1 = 99, the status the probe looks for.
TEST(HostProbeTest, TheCheckRunsTheFirmwareUnderKvmWithTheHostProcessor) {
    FakeHost host;
    probeAccelerator(host.probe(), HostArchitecture::x86_64, "/usr/bin/qemu-system-x86_64");
    ASSERT_EQ(host.runs.size(), 1u);
    auto arguments = host.runs[0];
    // Must stop the test on a mismatch, because index 14 is read next.
    ASSERT_EQ(arguments.size(), 17u);
    const std::filesystem::path firmware = arguments[14];
    // The path of the firmware file is not fixed, so it is swapped for a constant before the lists
    // are compared.
    arguments[14] = "FIRMWARE";
    EXPECT_EQ(arguments,
              (std::vector<std::string>{
                  "/usr/bin/qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display",
                  "none", "-machine", "q35", "-accel", "kvm", "-cpu", "host", "-m", "16M", "-bios",
                  "FIRMWARE", "-device", "isa-debug-exit,iobase=0x501,iosize=1"}));
    EXPECT_EQ(host.limits[0], 5s);
    EXPECT_EQ(host.firmwareSeen, acceleratorProbeFirmware());
    EXPECT_FALSE(std::filesystem::exists(firmware)) << "the firmware file is left behind";
}

// An x86 processor starts 16 bytes below the top of the firmware, which is offset 0xFFF0 in a 64
// KiB image. The test follows the jump found there by hand and then looks for the port write.
TEST(HostProbeTest, FirmwareStartsAtTheResetVectorAndWritesToTheExitPort) {
    const auto image = acceleratorProbeFirmware();
    ASSERT_EQ(image.size(), 64u * 1024);
    // cli; jmp near to offset 0xF000.
    EXPECT_EQ(image[0xFFF0], 0xFA);
    EXPECT_EQ(image[0xFFF1], 0xE9);
    // The displacement is little-endian, signed and counted from the next instruction, at 0xFFF1 +
    // 3 = 0xFFF4. Reaching 0xF000 takes -0xFF4, stored as the bytes 0x0C 0xF0; without the signed
    // cast the sum would land above 64 KiB.
    const int target = 0xFFF4 + static_cast<std::int16_t>(image[0xFFF2] | image[0xFFF3] << 8);
    EXPECT_EQ(target & 0xFFFF, 0xF000);
    // mov dx, 0x501; mov al, 0x31; out dx, al
    const std::vector<std::uint8_t> write = {0x66, 0xBA, 0x01, 0x05, 0xB0, 0x31, 0xEE};
    // Searched for anywhere in the image, so the code before the write may change. The port 0x501
    // has to agree with iobase in the emulator's arguments.
    EXPECT_NE(std::search(image.begin(), image.end(), write.begin(), write.end()), image.end());
}

// Nesting needs KVM and a nested parameter that is on in the module of the host's own vendor; "Y"
// and "1" both count as on.
TEST(HostProbeTest, NestingFollowsTheVendorsKvmModule) {
    struct Case {
        std::string name;
        std::string vendor;
        std::filesystem::path parameter;
        std::string value;
        bool kvm;
        CpuVendor expectedVendor;
        bool expectedNesting;
        std::string cpuWithNesting;
        std::string cpuWithoutNesting;
    };
    const std::vector<Case> cases = {
        {"Intel, nesting on", "GenuineIntel", "/sys/module/kvm_intel/parameters/nested", "Y\n",
         true, CpuVendor::intel, true, "host", "host,vmx=off"},
        {"Intel, nesting off", "GenuineIntel", "/sys/module/kvm_intel/parameters/nested", "N\n",
         true, CpuVendor::intel, false, "host,vmx=off", "host,vmx=off"},
        {"AMD, nesting on", "AuthenticAMD", "/sys/module/kvm_amd/parameters/nested", "1\n", true,
         CpuVendor::amd, true, "host", "host,svm=off"},
        {"AMD, nesting off", "AuthenticAMD", "/sys/module/kvm_amd/parameters/nested", "0\n", true,
         CpuVendor::amd, false, "host,svm=off", "host,svm=off"},
        {"AMD parameter on an Intel host", "GenuineIntel", "/sys/module/kvm_amd/parameters/nested",
         "1\n", true, CpuVendor::intel, false, "host,vmx=off", "host,vmx=off"},
        {"TCG never nests", "GenuineIntel", "/sys/module/kvm_intel/parameters/nested", "Y\n", false,
         CpuVendor::intel, false, "max", "max"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeHost fake;
        fake.files["/proc/cpuinfo"] = "processor\t: 0\nvendor_id\t: " + testCase.vendor + "\n";
        // Just this one parameter file exists. In the case of the AMD parameter on an Intel host
        // the kvm_intel file is therefore missing, which counts as nesting off.
        fake.files[testCase.parameter] = testCase.value;
        // Any status other than 99 would do here to force TCG.
        if (!testCase.kvm) fake.kvmCheck = ProgramRun{ExitStatus::exited(1), "", ""};
        const auto host = probeHostCapabilities(fake.probe());
        EXPECT_EQ(host.accelerator, testCase.kvm ? Accelerator::kvm : Accelerator::tcg);
        EXPECT_EQ(host.cpuVendor, testCase.expectedVendor);
        EXPECT_EQ(host.nestedVirtualization, testCase.expectedNesting);
        // The second argument asks for nesting. A host that cannot nest still gets vmx=off or
        // svm=off when asked, and TCG gets "max" either way.
        EXPECT_EQ(qemuCpuOption(host, true), testCase.cpuWithNesting);
        EXPECT_EQ(qemuCpuOption(host, false), testCase.cpuWithoutNesting);
    }
}

TEST(HostProbeTest, SoundServerClipboardAndNamespaces) {
    {
        FakeHost fake;
        // The "unix:" prefix has to be removed before the path is looked up, as the socket is
        // listed without it.
        fake.variables["PULSE_SERVER"] = "unix:/srv/pulse/socket";
        fake.sockets.push_back("/srv/pulse/socket");
        fake.namespaces = false;
        const auto host = probeHostCapabilities(fake.probe());
        EXPECT_TRUE(host.pulseAudio);
        EXPECT_EQ(host.clipboardChardev, "qemu-vdagent");
        EXPECT_FALSE(host.sharesNamespace);
        // FakeHost supplies neither value, so just lower bounds can be checked.
        EXPECT_GE(host.onlineCpuCount, 1);
        EXPECT_GT(host.physicalMemory, 0u);
    }
    {
        FakeHost fake;
        // Without PULSE_SERVER the socket is looked for at pulse/native below the runtime folder.
        fake.variables["XDG_RUNTIME_DIR"] = "/run/user/1000";
        fake.sockets.push_back("/run/user/1000/pulse/native");
        fake.chardevHelp = "Available chardev backend types: \n  stdio\n  socket\n";
        const auto host = probeHostCapabilities(fake.probe());
        EXPECT_TRUE(host.pulseAudio);
        EXPECT_EQ(host.clipboardChardev, std::nullopt);
        EXPECT_TRUE(host.sharesNamespace);
    }
    {
        FakeHost fake;
        // No socket is listed at all, so neither the named server nor the runtime folder can give
        // a sound server.
        fake.variables["PULSE_SERVER"] = "/missing";
        fake.variables["XDG_RUNTIME_DIR"] = "/run/user/1000";
        EXPECT_FALSE(probeHostCapabilities(fake.probe()).pulseAudio);
    }
}

TEST(HostProbeTest, CurrentCapabilitiesCanBeReplacedInTests) {
    auto sample = HostCapabilities::sample();
    sample.onlineCpuCount = 3;
    setCurrentHostCapabilities(sample);
    EXPECT_EQ(currentHostCapabilities(), sample);
    // Ends the replacement; the value is shared by the process, and later tests would otherwise
    // still see three processors.
    setCurrentHostCapabilities(std::nullopt);
}

}  // namespace
}  // namespace brennix

/*
 * Finds a small Linux guest through an environment variable and prepares what a test needs to boot
 * it. A test first gets the guest's folder, then copies its boot files into a bundle, and boots
 * from that bundle through either a configuration or a lower-level machine spec. Both name the
 * same kernel, RAM disk and arguments, with one CPU and 256 MiB, so a change to one usually
 * belongs in the other as well.
 */
#include "support/TestGuest.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "common/Random.h"
#include "core/BundleLayout.h"
#include "platform/virt/HostProbe.h"

namespace brennix::test {

namespace {

bool isX86Host() {
    utsname name{};
    return uname(&name) == 0 && std::string(name.machine) == "x86_64";
}

}  // namespace

std::vector<int> consoleTicks(const std::string& text) {
    // The line end is part of the match, so a number still being printed is not taken: "tick
    // 1\r\ntick 2" gives only 1. The optional \r covers consoles that send CRLF.
    static const std::regex kTick(R"(tick (\d+)\r?\n)");
    std::vector<int> numbers;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), kTick);
         match != std::sregex_iterator(); ++match) {
        numbers.push_back(std::stoi((*match)[1].str()));
    }
    return numbers;
}

std::optional<std::filesystem::path> findTestGuest() {
    std::optional<std::filesystem::path> found;
    // GTEST_SKIP and ASSERT_TRUE return from the function around them and need it to return void,
    // hence the lambda. Either one leaves found empty, which tells the caller to stop.
    [&found] {
        if (!isX86Host()) GTEST_SKIP() << "the test guest is built for x86_64 hosts only";
        const char* variable = std::getenv("BRENNIX_TEST_GUEST_DIR");
        const std::filesystem::path folder = variable ? variable : "";
        const bool present = variable && std::filesystem::exists(folder / kTestGuestKernel) &&
                             std::filesystem::exists(folder / kTestGuestRamdisk);
        ASSERT_TRUE(present) << "no test guest in BRENNIX_TEST_GUEST_DIR (" << folder << ")";
        found = folder;
    }();
    return found;
}

const HostCapabilities& tcgHostCapabilities() {
    // A function-local static: the host is probed on the first call only, and later callers share
    // that result.
    static const HostCapabilities host = [] {
        auto probe = HostProbe::system();
        probe.openKvmDevice = [] { return std::optional<std::string>("tests run under TCG"); };
        return probeHostCapabilities(probe);
    }();
    return host;
}

void copyTestGuest(const std::filesystem::path& guest, const std::filesystem::path& bundle) {
    for (const char* file : {kTestGuestKernel, kTestGuestRamdisk}) {
        std::filesystem::copy_file(guest / file, bundle / file,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

void makeTestGuestBundle(const std::filesystem::path& guest, const std::filesystem::path& bundle) {
    std::filesystem::create_directories(bundle);
    std::array<std::uint8_t, 16> identifier{};
    common::randomBytes(identifier);
    // The temporary stream is closed at the end of this statement, so the identifier is written
    // out before the function returns.
    std::ofstream(machineIdentifierPath(bundle), std::ios::binary)
        .write(reinterpret_cast<const char*>(identifier.data()), identifier.size());
    copyTestGuest(guest, bundle);
}

void bootTestGuest(VirtualMachineConfig& config) {
    config.cpuMemory = CpuMemory{1, 256, false};
    // Bare file names here, whereas testGuestSpec joins them to the bundle's path.
    config.linuxBootImage.kernel.path = kTestGuestKernel;
    config.linuxBootImage.ramdisk.path = kTestGuestRamdisk;
    config.linuxBootImage.bootArguments = kTestGuestBootArguments;
    config.serialPorts = {SerialPort{}};
    config.displayActive = false;
    config.sound = Sound{false, false};
}

VirtualMachineConfig testGuestConfig(const std::string& name) {
    VirtualMachineConfig config;
    config.general.name = name;
    bootTestGuest(config);
    return config;
}

MachineSpec testGuestSpec(const std::filesystem::path& bundle) {
    MachineSpec spec;
    for (std::size_t i = 0; i < spec.identifier.size(); ++i) {
        // A fixed identifier, the same on every run, unlike the random one of makeTestGuestBundle.
        spec.identifier[i] = static_cast<std::uint8_t>(i);
    }
    spec.bootLoader = LinuxBootLoader{bundle / kTestGuestKernel, bundle / kTestGuestRamdisk,
                                      kTestGuestBootArguments};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    return spec;
}

}  // namespace brennix::test

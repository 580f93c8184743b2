#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/VirtualMachineConfig.h"
#include "platform/virt/HostCapabilities.h"
#include "platform/virt/MachineSpec.h"

namespace brennix::test {

// The line the test guest's init prints on its console once it is up.
inline constexpr const char* kTestGuestMarker = "BRENNIX_TEST_GUEST_READY";
// How long a test waits for the guest to come up (or for an emulator's step that boots it): a
// hang guard, not a speed goal. The guest boots under TCG in seconds on an idle host; with the
// host loaded four times over its cores and other tests booting guests beside it, a boot took
// more than two minutes. Under ctest's ten minutes for a test that boots.
inline constexpr std::chrono::seconds kTestGuestBootLimit{300};
// Kernel arguments that keep the test guest at a shell on its console after the marker.
inline constexpr const char* kTestGuestBootArguments = "quiet brennix.hold";
inline constexpr const char* kTestGuestKernel = "vmlinuz";
inline constexpr const char* kTestGuestRamdisk = "initramfs.cpio.gz";
// Typed at the guest's shell: prints "tick 1", "tick 2", … on its console, one a second.
inline constexpr const char* kTickCounter =
    "i=0; while :; do i=$((i+1)); echo tick $i; sleep 1; done &\n";

// The numbers of the complete "tick <n>" lines in a console's `text`, in order. The shell's
// prompt and its cursor query can come before a number on its line.
std::vector<int> consoleTicks(const std::string& text);

// For a fixture's SetUp: the folder of the test guest (BRENNIX_TEST_GUEST_DIR). Returns nothing
// after skipping the test on hosts the guest is not built for, or after failing it when the
// folder holds no guest; SetUp then returns at once.
std::optional<std::filesystem::path> findTestGuest();

// This host's capabilities with the accelerator fixed to TCG, so that every boot runs the same
// way (KVM hangs guests on some hosts).
const HostCapabilities& tcgHostCapabilities();

// Copies the guest's kernel and initial RAM disk into `bundle`, replacing earlier copies.
void copyTestGuest(const std::filesystem::path& guest, const std::filesystem::path& bundle);

// Creates `bundle` with a random machine identifier and the guest's boot files.
void makeTestGuestBundle(const std::filesystem::path& guest, const std::filesystem::path& bundle);

// Makes `config` boot the test guest from its bundle: one CPU, 256 MiB, one console port held
// at the guest's shell, and no display or sound; the rest (the clipboard included) stays as
// `config` has it.
void bootTestGuest(VirtualMachineConfig& config);

// A configuration named `name` that boots the test guest (bootTestGuest).
VirtualMachineConfig testGuestConfig(const std::string& name);

// A spec that boots the test guest from the files in `bundle` with one CPU and 256 MiB, under
// the identifier 0, 1, … 15; the caller adds its devices.
MachineSpec testGuestSpec(const std::filesystem::path& bundle);

}  // namespace brennix::test

/*
 * Checks which UEFI code and variable store files belong to an architecture, and that those chosen
 * for this host exist.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/firmware/UEFIFirmware.h"

namespace brennix {
namespace {

TEST(UEFIFirmwareTest, EachArchitectureHasItsDebianPair) {
    EXPECT_EQ(uefiFirmwareForArchitecture("x86_64"),
              (UEFIFirmware{"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"}));
    EXPECT_EQ(uefiFirmwareForArchitecture("aarch64"),
              (UEFIFirmware{"/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"}));
    EXPECT_EQ(uefiFirmwareForArchitecture("riscv64"), std::nullopt);
    // Names are matched exactly, so a different case counts as unknown.
    EXPECT_EQ(uefiFirmwareForArchitecture("X86_64"), std::nullopt);
}

TEST(UEFIFirmwareTest, TheHostFirmwareIsInstalled) {
    const auto firmware = hostUEFIFirmware();
    // A host without a known pair skips the test; one with a pair must have both files.
    if (!firmware) GTEST_SKIP() << "no UEFI firmware for " << hostArchitecture();
    EXPECT_TRUE(std::filesystem::is_regular_file(firmware->code)) << firmware->code;
    EXPECT_TRUE(std::filesystem::is_regular_file(firmware->variableStoreTemplate))
        << firmware->variableStoreTemplate;
}

}  // namespace
}  // namespace brennix

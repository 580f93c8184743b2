/*
 * Checks how a failed attempt to get a tap device from the bridge helper is explained to the
 * caller. Small shell scripts play the helper, each failing in its own way, and the text of the
 * resulting exception is compared. The last test runs the real helper where it is installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/virt/BridgeHelper.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body) {
    // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
    // to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(BridgeHelperTest, FailureGivesTheHelpersLastErrorLine) {
    test::TemporaryDirectory folder;
    const auto arguments = folder / "arguments";
    // Saves its arguments to a file, then prints two error lines; only the second may reach the
    // exception.
    const auto helper = writeScript(folder / "helper", "echo \"$@\" >'" + arguments.string() +
                                                           "'\n"
                                                           "echo 'parsing acl file' >&2\n"
                                                           "echo 'access denied by acl file' >&2\n"
                                                           "exit 1\n");
    try {
        openBridgeTap(helper, "br0");
        FAIL() << "a failing helper gave a tap";
    } catch (const BridgeHelperError& error) {
        EXPECT_STREQ(error.what(), "access denied by acl file");
    }
    std::ifstream file(arguments);
    std::string line;
    std::getline(file, line);
    // Descriptor 3 is where the helper is told to hand the tap back.
    EXPECT_EQ(line, "--use-vnet --br=br0 --fd=3");
}

TEST(BridgeHelperTest, SilentFailuresAndMissingDescriptorsAreStillExplained) {
    test::TemporaryDirectory folder;
    try {
        // With nothing on standard error, the message is built from the program's file name and
        // exit status.
        openBridgeTap(writeScript(folder / "quiet", "exit 2\n"), "br0");
        FAIL();
    } catch (const BridgeHelperError& error) {
        EXPECT_STREQ(error.what(), "quiet failed (exit status 2)");
    }
    try {
        // A successful exit without a descriptor still counts as a failure.
        openBridgeTap(writeScript(folder / "empty", "exit 0\n"), "br0");
        FAIL();
    } catch (const BridgeHelperError& error) {
        EXPECT_STREQ(error.what(), "empty did not pass a tap device for bridge br0");
    }
}

TEST(BridgeHelperTest, RealHelperRefusesAnUnknownBridge) {
    const std::filesystem::path helper = "/usr/lib/qemu/qemu-bridge-helper";
    if (!std::filesystem::exists(helper)) {
        GTEST_SKIP() << "no bridge helper installed";
    }
    try {
        const int tap = openBridgeTap(helper, "brennix-none0");
        FAIL() << "a tap on a missing bridge: " << tap;
    } catch (const BridgeHelperError& error) {
        // The wording depends on the host's setup, so it only has to be there.
        EXPECT_STRNE(error.what(), "");
        std::cout << "helper: " << error.what() << "\n";
    }
}

}  // namespace
}  // namespace brennix

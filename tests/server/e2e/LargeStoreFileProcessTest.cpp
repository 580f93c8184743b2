// A settings store's file of gigabytes (sparse: "truncate -s 2G settings.json") met by the real
// application and by zelk. The bound on what a store reads holds on every thread: the file is
// refused before it is read, requests are answered with the reason naming the file, the memory
// stays small and SIGTERM ends the application.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "common/SettingsFile.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargeStoreBytes = std::uintmax_t{2} << 30;
// The most memory the application may ever have held: what it takes to run (tens of
// megabytes), far below the file's size.
constexpr std::uintmax_t kPeakMemoryBound = std::uintmax_t{512} << 20;

std::string storeTooLarge() {
    return "too large to read (" + std::to_string(kLargeStoreBytes) + " bytes; at most " +
           std::to_string(common::SettingsFile::kDefaultReadLimit) + ")";
}

// The most memory the process has held so far (its resident peak), in bytes; none when it is gone.
std::optional<std::uintmax_t> peakResidentMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

class LargeStoreFileProcessTest : public ::testing::Test {
protected:
    fs::path configFile(const std::string& name) const {
        return fixture.home() / ".config" / "Brennix" / name;
    }

    // The file made a sparse file of kLargeStoreBytes that begins with what it held.
    void makeLarge(const fs::path& file) { fs::resize_file(file, kLargeStoreBytes); }

    void expectSmallAndEndsOnSigterm() {
        const auto peak = peakResidentMemory(fixture.applicationPid());
        ASSERT_TRUE(peak) << "the application is gone: " << fixture.applicationErrors();
        EXPECT_LT(*peak, kPeakMemoryBound) << "the application held " << *peak << " bytes";
        const auto status = fixture.stop();
        if (status != std::optional<int>(0)) fixture.kill();
        EXPECT_EQ(status, std::optional<int>(0)) << "SIGTERM did not end the application";
    }

    MachineRoutesFixture fixture;
};

TEST_F(LargeStoreFileProcessTest, ASettingsFileOfGigabytesIsRefusedAndEveryRequestAnswered) {
    const fs::path settings = configFile("settings.json");
    ASSERT_TRUE(fs::is_regular_file(settings));
    makeLarge(settings);
    // The application answers: start() waits for the machine list.
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP))
        << "no request was answered: " << fixture.applicationErrors();
    const auto list = fixture.request("/vm/list");
    EXPECT_NE(list.status, 0u);
    // A change of a setting is refused with the file and why.
    const auto changed = fixture.request("/settings/servermode?enable=true");
    EXPECT_EQ(changed.json.value("result", ""), "error") << changed.body;
    EXPECT_EQ(changed.json.value("message", ""), "Settings file " + settings.string() +
                                                     " cannot be read: " + storeTooLarge() +
                                                     ". It was left unchanged.")
        << changed.body;
    EXPECT_EQ(fs::file_size(settings), kLargeStoreBytes);
    expectSmallAndEndsOnSigterm();
}

TEST_F(LargeStoreFileProcessTest, AGroupStoreOfGigabytesIsRefusedByZelkAndByTheApplication) {
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const fs::path group = configFile("group.json");
    makeLarge(group);
    // zelk reaches the application through the file: it says why it cannot.
    const auto listed = zelk::testing::runProcess({{ZELK_E2E_ZELK, "list"}, fixture.environment()},
                                                  std::chrono::minutes(2));
    EXPECT_NE(listed.status, 0) << listed.out;
    EXPECT_NE((listed.out + listed.err)
                  .find("Settings file " + group.string() + " cannot be read: " + storeTooLarge()),
              std::string::npos)
        << listed.out << listed.err;
    // The application, which reads the file for every request, answers them all meanwhile.
    for (int round = 0; round < 5; ++round) {
        EXPECT_NE(fixture.request("/vm/status?name=alpha").status, 0u) << "round " << round;
    }
    EXPECT_EQ(fs::file_size(group), kLargeStoreBytes);
    expectSmallAndEndsOnSigterm();
}

}  // namespace
}  // namespace brennix::test

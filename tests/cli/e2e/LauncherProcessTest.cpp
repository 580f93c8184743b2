#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/AppIdentity.h"
#include "tests/cli/e2e/ZelkProcessTest.h"
#include "tests/cli/support/StubServer.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// `zelk list` from a copy of zelk in a folder of its own, with a fake application beside it
// that notes its arguments.
class Launcher : public ZelkProcessTest {
protected:
    Launcher() : bin(folder / "bin"), marker(folder / "launched") {
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(kZelkProgram, bin / "zelk");
        stub.answer("/vm/all", kOneMachineAnswer);
    }

    void writeGroupWithServer(const std::optional<bool>& cliServer) {
        nlohmann::json group{{"httpPort", stub.port()}, {"cliToken", "G-MASTER-TOKEN-TEXT"}};
        if (cliServer) group["cliServer"] = *cliServer;
        writeGroup(group);
    }

    void writeFakeApplication(int exitStatus) {
        const auto path = bin / std::string(brennix::common::kDesktopFileName);
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"" << marker.string() << "\"\nexit "
                            << exitStatus << "\n";
        ::chmod(path.c_str(), 0755);
    }

    RunResult list(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"list"};
        args.insert(args.end(), extra.begin(), extra.end());
        return zelk(args, bin / "zelk");
    }

    // The arguments the fake application noted, once it has written its line (it runs detached
    // from zelk, so it may finish after zelk); empty when it never does.
    std::string launchedArguments() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string line;
            if (std::ifstream file(marker); std::getline(file, line) && !file.eof()) return line;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    std::filesystem::path bin;
    std::filesystem::path marker;
    StubServer stub;
};

const std::string kLaunching = "🚀 Launching Brennix app...\n";
const std::string kWaiting = "⏳ Waiting for Brennix to start...\n";

TEST_F(Launcher, SwitchedOffServerStopsBeforeAnything) {
    writeGroupWithServer(false);
    writeFakeApplication(0);
    const RunResult result = list();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "❌ Please enable the CLI server in Brennix (Settings > Enable CLI Server). "
              "Exiting.\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Launcher, RunningApplicationIsNotLaunched) {
    writeGroupWithServer(true);
    writeFakeApplication(0);
    const InstanceListener running(runtime);
    const RunResult result = list();
    EXPECT_EQ(result.status, 0);
    // No launch line: the launch, the only place zelk waits for the application, never began.
    EXPECT_EQ(result.out, kOneMachineTable);
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].headers.at("x-auth-token"), "G-MASTER-TOKEN-TEXT");
}

TEST_F(Launcher, StoppedApplicationIsLaunchedHiddenAndAwaited) {
    writeGroupWithServer(true);
    writeFakeApplication(0);
    const RunResult result = list();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kLaunching + kWaiting + kOneMachineTable);
    EXPECT_GE(result.elapsed, 3s);
    // zelk goes on after its wait even when the launched program has not run yet.
    EXPECT_EQ(launchedArguments(), "--hidden");
}

TEST_F(Launcher, MissingOrFailingApplication) {
    writeGroupWithServer(true);
    const RunResult missing = list();
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, kLaunching + "❌ Could not find Brennix app with bundle identifier: " +
                               std::string(brennix::common::kAppId) +
                               "\nPlease make sure Brennix is installed on your system\n");

    writeFakeApplication(3);
    const RunResult failing = list();
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out,
              kLaunching + kWaiting + "❌ Failed to launch Brennix: exited with status 3\n");
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Launcher, NamedServerSkipsTheApplicationChecks) {
    writeGroupWithServer(false);
    writeFakeApplication(0);
    const std::string port = std::to_string(stub.port());
    const RunResult result = list({"--server", "127.0.0.1", "--port", port, "--token", "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kOneMachineTable);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A remote target never reads "cliServer", so its first read does not write it.
    writeGroupWithServer(std::nullopt);
    EXPECT_EQ(list({"--server", "127.0.0.1", "--port", port, "--token", "x"}).status, 0);
    EXPECT_FALSE(readGroup().contains("cliServer"));
}

TEST_F(Launcher, AbsentServerSettingIsWrittenOn) {
    writeGroupWithServer(std::nullopt);
    const InstanceListener running(runtime);
    const RunResult result = list();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kOneMachineTable);
    EXPECT_EQ(readGroup().value("cliServer", false), true);
}

}  // namespace
}  // namespace zelk::testing

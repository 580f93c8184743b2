#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/utils/AppLauncher.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/SecurityHelpers.h"
#include "cli/utils/ZelkEncryption.h"
#include "common/AppIdentity.h"
#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "tests/cli/support/ScratchFolder.h"

namespace zelk {
namespace {

using brennix::common::GroupUserDefaultManager;

TEST(KeyFile, ReadsOnlySmallRegularUTF8Files) {
    testing::ScratchFolder folder;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    };
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Blbg==\n";
    EXPECT_EQ(readKeyFile(write("good.pem", key)), key);
    EXPECT_EQ(readKeyFile(write("full.pem", std::string(kMaxKeyFileSize, 'k'))).size(),
              kMaxKeyFileSize);
    std::filesystem::create_symlink(folder / "good.pem", folder / "link.pem");
    EXPECT_EQ(readKeyFile((folder / "link.pem").string()), key);

    const std::vector<std::pair<std::string, std::string>> refused{
        {(folder / "missing.pem").string(), "No such file or directory"},
        {folder.path().string(), "not a regular file"},
        {write("big.pem", std::string(kMaxKeyFileSize + 1, 'k')), "larger than 1 MiB"},
        {write("bad.bin", "\xFF\xFE"), "not valid UTF-8 text"},
    };
    for (const auto& [path, reason] : refused) {
        try {
            readKeyFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (const ValidationError& error) {
            EXPECT_EQ(std::string(error.what()), "Cannot read key file '" + path + "': " + reason);
        }
    }
}

TEST(UnlockProof, MatchesTheServersDigest) {
    EXPECT_EQ(computeUnlockHMAC("secret", "00000000-0000-4000-8000-000000000000"),
              "3084fb3cf94fd50ebc872a88fd6978457e71b9fb3e5cc15afb6571d757ff19a3");
    EXPECT_NE(computeUnlockHMAC("secret", "a"), computeUnlockHMAC("secret", "b"));
    EXPECT_EQ(computeUnlockHMAC("bad \xFF", "n"), std::nullopt);
}

TEST(CredentialEncryption, FreshNonceAndTheGroupPassphrase) {
    testing::ScratchFolder folder;
    GroupUserDefaultManager group(folder / "group.json");
    const auto first = ZelkEncryption::encryptAESGCM("hunter2", group);
    const auto second = ZelkEncryption::encryptAESGCM("hunter2", group);
    ASSERT_TRUE(first && second);
    const auto iv = [](const std::string& text) {
        return nlohmann::json::parse(text)["iv"].get<std::string>();
    };
    EXPECT_NE(iv(*first), iv(*second));
    EXPECT_EQ(brennix::common::decodeBase64(iv(*first))->size(), 12u);
    const std::string passphrase = group.credentialPassphrase();
    EXPECT_EQ(brennix::common::decryptAESGCM(*first, passphrase), "hunter2");
    EXPECT_EQ(brennix::common::decryptAESGCM(*second, passphrase), "hunter2");

    ASSERT_TRUE(group.setString("credentialPassphrase", "another passphrase").success);
    const auto third = ZelkEncryption::encryptAESGCM("hunter2", group);
    EXPECT_EQ(brennix::common::decryptAESGCM(*third, passphrase), std::nullopt);
    EXPECT_EQ(brennix::common::decryptAESGCM(*third, "another passphrase"), "hunter2");
}

TEST(CredentialEncryption, UnreadableGroupStoreGivesNothing) {
    testing::ScratchFolder folder;
    std::ofstream(folder / "group.json") << "{";
    GroupUserDefaultManager group(folder / "group.json");
    EXPECT_EQ(ZelkEncryption::encryptAESGCM("x", group), std::nullopt);
}

std::string promptOver(const std::string& input, std::string& printed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    std::ostringstream out, err;
    Output output(out, err);
    const std::string line = readPasswordSecurely("Password: ", output, fds[0]);
    close(fds[0]);
    printed = out.str();
    return line;
}

TEST(PasswordPrompt, ReadsOneLineFromAPipe) {
    std::string printed;
    EXPECT_EQ(promptOver("pw\nrest\n", printed), "pw");
    EXPECT_EQ(printed, "Password: \n");
    // The end of the input ends the last line.
    EXPECT_EQ(promptOver("pw", printed), "pw");
    EXPECT_EQ(promptOver("pw\r", printed), "pw");
    EXPECT_EQ(promptOver("\n", printed), "");
    EXPECT_EQ(promptOver("", printed), "");
    EXPECT_EQ(printed, "Password: \n");
}

class Launcher : public ::testing::Test {
protected:
    Launcher() {
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        if (previous) previousRuntime = previous;
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    ~Launcher() override {
        if (previousRuntime) {
            setenv("XDG_RUNTIME_DIR", previousRuntime->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    ResolutionContext context() {
        group = std::make_unique<GroupUserDefaultManager>(config / "group.json");
        return ResolutionContext{[](const std::string&) { return std::optional<std::string>(); },
                                 config.path(),
                                 [this]() -> GroupUserDefaultManager& { return *group; }};
    }

    testing::ScratchFolder runtime;
    testing::ScratchFolder config;
    std::optional<std::string> previousRuntime;
    std::unique_ptr<GroupUserDefaultManager> group;
    std::ostringstream out, err;
    Output output{out, err};
};

TEST_F(Launcher, RunningMeansTheInstanceSocketAnswers) {
    EXPECT_EQ(brennix::common::instanceSocketPath(), runtime / "brennix" / "instance.sock");
    EXPECT_FALSE(isBrennixRunning());

    std::filesystem::create_directories(runtime / "brennix");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = brennix::common::instanceSocketPath().string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    EXPECT_TRUE(isBrennixRunning());

    // Running already: no output, no launch.
    EXPECT_NO_THROW(
        ensureAppRunning(ResolvedConfig{"127.0.0.1", 1, "t", false}, context(), output));
    EXPECT_EQ(out.str(), "");
    close(listener);
}

TEST_F(Launcher, SwitchedOffServerRefusesLocalTargetsOnly) {
    std::ofstream(config / "group.json") << R"({"cliServer":false})";
    EXPECT_THROW(ensureAppRunning(ResolvedConfig{"127.0.0.1", 1, "t", false}, context(), output),
                 ExitNow);
    EXPECT_EQ(
        out.str(),
        "❌ Please enable the CLI server in Brennix (Settings > Enable CLI Server). Exiting.\n");

    out.str("");
    std::filesystem::remove(config / "group.json");
    EXPECT_NO_THROW(ensureAppRunning(ResolvedConfig{"127.0.0.1", 1, "t", true}, context(), output));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(config / "group.json"));
}

}  // namespace
}  // namespace zelk

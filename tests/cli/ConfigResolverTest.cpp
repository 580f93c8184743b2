/*
 * Checks how resolveConfig builds one ResolvedConfig from command-line options, environment
 * variables, a profile in ~/.zelkrc and the group's JSON settings. A test writes the files it
 * needs into a scratch folder, fills a map that serves as the environment, and then calls
 * resolve() or, where the process would end, failure(). The files and variables must be in place
 * before that call, because each call builds a new context over them. The TLS policy lives outside
 * the fixture, so the fixture resets it around each test. The last test covers the host check that
 * separates loopback names from other servers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "cli/api/ConfigResolver.h"
#include "cli/api/TlsPolicy.h"
#include "cli/utils/ExitNow.h"
#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UUID.h"
#include "tests/cli/support/ScratchFolder.h"

namespace zelk {
namespace {

using brennix::common::GroupUserDefaultManager;

class Resolution : public ::testing::Test {
protected:
    // Resetting both before and after keeps a policy installed by one test from deciding the
    // result of the next, including tests that don't use this fixture.
    Resolution() { resetTlsPolicy(); }
    ~Resolution() override { resetTlsPolicy(); }

    std::filesystem::path groupPath() const { return folder / "config" / "Brennix" / "group.json"; }

    void writeGroup(const std::string& text) {
        std::filesystem::create_directories(groupPath().parent_path());
        std::ofstream(groupPath()) << text;
    }
    void writeZelkrc(const std::string& text) { std::ofstream(folder / ".zelkrc") << text; }

    // Each call replaces the group manager, so a second resolution in one test doesn't reuse an
    // object that served an earlier version of the file. The lambdas capture this, and the last
    // one hands out a reference to the current manager: a context must not be used after the next
    // call or beyond the fixture's life.
    ResolutionContext context() {
        group = std::make_unique<GroupUserDefaultManager>(groupPath());
        return ResolutionContext{[this](const std::string& name) -> std::optional<std::string> {
                                     const auto found = environment.find(name);
                                     if (found == environment.end()) return std::nullopt;
                                     // A variable set to an empty string is passed on as an empty
                                     // value, distinct from nullopt for an unset one.
                                     return found->second;
                                 },
                                 folder.path(),
                                 [this]() -> GroupUserDefaultManager& { return *group; }};
    }

    ResolvedConfig resolve(const RemoteOptions& options) {
        return resolveConfig(options, context(), output);
    }

    // The exit status and standard error of a resolution that ends the process.
    std::pair<int, std::string> failure(const RemoteOptions& options) {
        // The exit arrives here as an ExitNow exception, so the test process survives and can look
        // at the code. A resolution that succeeds gives status 0. The text is everything written
        // to err so far, so a test that calls this in a loop clears err first.
        try {
            resolve(options);
        } catch (const ExitNow& exit) {
            return {exit.code, err.str()};
        }
        return {0, err.str()};
    }

    testing::ScratchFolder folder;
    std::map<std::string, std::string> environment;
    std::unique_ptr<GroupUserDefaultManager> group;
    std::ostringstream out;
    std::ostringstream err;
    // Must stay below out and err: members are initialised in declaration order, and this one is
    // built from both.
    Output output{out, err};
};

TEST_F(Resolution, LocalTargetReadsTheGroupStore) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":false})");
    EXPECT_EQ(resolve({}), (ResolvedConfig{"127.0.0.1", 5000, "G-MASTER-TOKEN-TEXT", false, false, false}));
    EXPECT_FALSE(currentTlsPolicy().installed);
}

// With no file present, the resolution itself writes one. The token handed back has to be the
// stored one, otherwise the next run would present a different token.
TEST_F(Resolution, MissingGroupStoreIsCreatedWithDefaults) {
    const ResolvedConfig config = resolve({});
    EXPECT_EQ(config.port, 49152);
    EXPECT_TRUE(brennix::common::UUID::parse(config.token).has_value());
    struct stat info {};
    ASSERT_EQ(stat(groupPath().c_str(), &info), 0);
    // The mask drops the file type bits. The file holds the token, so only its owner may read or
    // write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto stored = nlohmann::json::parse(
        *brennix::common::readStoredFile(groupPath(), brennix::common::kRecordFileReadLimit));
    EXPECT_EQ(stored["httpPort"], 49152);
    EXPECT_EQ(stored["httpsEnabled"], false);
    EXPECT_EQ(stored["cliToken"], config.token);
}

// The option "a" beats both the variable "b" and the profile's "c", while port and token, given
// nowhere else, are filled from the profile. Each setting is therefore looked up by itself; one
// source doesn't have to supply them all.
TEST_F(Resolution, SourcesInOrder) {
    writeZelkrc(R"({"profiles":{"p":{"server":"c","port":7000,"token":"pt"}}})");
    environment["ZELK_SERVER"] = "b";
    RemoteOptions options;
    options.server = "a";
    options.profile = "p";
    EXPECT_EQ(resolve(options), (ResolvedConfig{"a", 7000, "pt", true, false, false}));

    environment.clear();
    // Text that is no port number is passed over without an error, and the profile's 7000 is used.
    environment["ZELK_PORT"] = "abc";
    options = {};
    options.profile = "p";
    EXPECT_EQ(resolve(options).port, 7000);
}

TEST_F(Resolution, SecureVariableIsReadStrictly) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":false})");
    // The stored httpsEnabled is false, so a true result can only come from the variable. Case is
    // ignored for "YES", but the trailing space in "true " is not trimmed, and "on" doesn't count
    // as true.
    const std::vector<std::pair<std::string, bool>> cases{
        {"YES", true}, {"0", false}, {"true ", false}, {"1", true}, {"on", false}};
    for (const auto& [value, secure] : cases) {
        environment["ZELK_SECURE"] = value;
        EXPECT_EQ(resolve({}).secure, secure) << value;
    }
}

TEST_F(Resolution, LocalHttpsInstallsTheStrictPolicy) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":true})");
    // This profile names no server, so the target stays local and the group's httpsEnabled
    // outranks the profile's false.
    writeZelkrc(R"({"profiles":{"p":{"secure":false}}})");
    RemoteOptions options;
    options.profile = "p";
    EXPECT_TRUE(resolve(options).secure);
    EXPECT_EQ(currentTlsPolicy(), (TlsPolicy{true, false}));
}

TEST_F(Resolution, LoopbackByNameIsRemoteButKeepsTheGroupToken) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":true})");
    environment["ZELK_SERVER"] = "localhost";
    environment["ZELK_SECURE"] = "1";
    const ResolvedConfig config = resolve({});
    EXPECT_TRUE(config.isRemote);
    EXPECT_TRUE(config.secure);
    EXPECT_EQ(config.token, "G-MASTER-TOKEN-TEXT");
    // The strict policy belongs to the local target, not to secure connections as such: here
    // secure is true, yet nothing is installed because the server was named.
    EXPECT_FALSE(currentTlsPolicy().installed);
}

TEST_F(Resolution, TrustedCertificateInstallsTrustAll) {
    RemoteOptions options;
    options.server = "h";
    options.token = "t";
    options.secure = true;
    options.trustCertificate = true;
    resolve(options);
    EXPECT_EQ(currentTlsPolicy(), (TlsPolicy{true, true}));
}

// No .zelkrc is written, so naming any profile has to end with status 1 instead of carrying on
// without it.
TEST_F(Resolution, ProfileFailuresEndTheProcess) {
    RemoteOptions options;
    options.profile = "q";
    EXPECT_EQ(failure(options),
              std::make_pair(1, std::string("❌ ~/.zelkrc not found. Create it with a \"profiles\" "
                                            "key to use --profile.\n")));
}

TEST_F(Resolution, ProfileFileProblems) {
    const std::string parse = "❌ Failed to parse ~/.zelkrc — check that it is valid JSON.\n";
    // An absent profile has its own message. A file without the "profiles" key, or with a port
    // given as a string, is reported like broken JSON even though it parses.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"profiles":{}})", "❌ Profile 'p' not found in ~/.zelkrc\n"},
        {R"({"profile":{}})", parse},
        {R"({"profiles":{"p":{"port":"7000"}}})", parse},
        {R"(not json)", parse},
    };
    for (const auto& [file, message] : cases) {
        writeZelkrc(file);
        err.str("");
        RemoteOptions options;
        options.profile = "p";
        EXPECT_EQ(failure(options), std::make_pair(1, message)) << file;
    }
}

// A profile token replaces the group's token, but a token alone doesn't make the target remote;
// host and port still come from the local defaults and the group.
TEST_F(Resolution, ProfileWithOnlyATokenStaysLocal) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":false})");
    writeZelkrc(R"({"profiles":{"p":{"token":"pt"}}})");
    RemoteOptions options;
    options.profile = "p";
    EXPECT_EQ(resolve(options), (ResolvedConfig{"127.0.0.1", 5000, "pt", false, false, false}));
}

// The group's token is a fallback for loopback hosts only. For another server the resolution ends
// with an error instead of sending that token to it.
TEST_F(Resolution, MasterTokenNeverLeavesTheHost) {
    writeGroup(R"({"httpPort":5000,"cliToken":"G-MASTER-TOKEN-TEXT","httpsEnabled":false})");
    RemoteOptions options;
    options.server = "example.invalid";
    EXPECT_EQ(failure(options),
              std::make_pair(1, std::string("❌ No token for remote server 'example.invalid'. Pass "
                                            "--token, set ZELK_TOKEN or use a profile with a "
                                            "token.\n")));

    // Naming a loopback host marks the target as remote, yet both the token and the port still
    // fall back to the group.
    for (const std::string host : {"127.0.0.5", "localhost", "::1"}) {
        options.server = host;
        const ResolvedConfig config = resolve(options);
        EXPECT_TRUE(config.isRemote);
        EXPECT_EQ(config.token, "G-MASTER-TOKEN-TEXT") << host;
        EXPECT_EQ(config.port, 5000);
    }
}

// The store starts out missing, so the keys found in it afterwards show which settings were asked
// for before the failure.
TEST_F(Resolution, RuleEightReadsNoTokenForARemoteHost) {
    RemoteOptions options;
    options.server = "example.invalid";
    EXPECT_EQ(failure(options).first, 1);
    // The port still falls back to the group; the token is never read, so never made either.
    const auto stored = nlohmann::json::parse(
        *brennix::common::readStoredFile(groupPath(), brennix::common::kRecordFileReadLimit));
    EXPECT_TRUE(stored.contains("httpPort"));
    EXPECT_FALSE(stored.contains("cliToken"));
}

TEST_F(Resolution, FullyGivenOptionsNeverTouchTheGroupStore) {
    RemoteOptions options;
    options.server = "h";
    options.port = 1;
    options.token = "t";
    EXPECT_EQ(resolve(options), (ResolvedConfig{"h", 1, "t", true, false, false}));
    // Asking for even one setting, such as the port, would have created the file, so its absence
    // shows that the group wasn't consulted.
    EXPECT_FALSE(std::filesystem::exists(groupPath()));
}

// The file ends after one character, hence column 2 in the message. Writing defaults over it would
// destroy settings that could still be repaired by hand.
TEST_F(Resolution, UnreadableGroupStoreIsLeftAlone) {
    writeGroup("{");
    const auto [status, message] = failure({});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(message, "❌ Settings file " + groupPath().string() +
                           " cannot be read: parse error at line 1, column 2: syntax error while "
                           "parsing object key - unexpected end of input; expected string "
                           "literal. It was left unchanged.\n");
    EXPECT_EQ(*brennix::common::readStoredFile(groupPath(), brennix::common::kRecordFileReadLimit),
              "{");
}

// A master token the group store holds and no request can present ends zelk with why, before a
// request is sent with a token the server would refuse; the store is left as it is, and a token
// given on the command line still goes.
TEST_F(Resolution, AnUnusableGroupTokenIsSaidAndLeftAlone) {
    // One token is too short and the other is a number instead of a string. The middle of the
    // message may differ between them, so only its start and end are compared.
    for (const std::string& content : {std::string(R"({"httpPort":5000,"cliToken":"short"})"),
                                       std::string(R"({"httpPort":5000,"cliToken":12345})")}) {
        SCOPED_TRACE(content);
        writeGroup(content);
        err.str("");
        const auto [status, message] = failure({});
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(message.starts_with("❌ The master token (\"cliToken\") in " +
                                        groupPath().string()))
            << message;
        EXPECT_TRUE(message.ends_with(", so no request can present it. Repair it, or pass "
                                      "--token.\n"))
            << message;
        const auto stored = nlohmann::json::parse(
            *brennix::common::readStoredFile(groupPath(), brennix::common::kRecordFileReadLimit));
        EXPECT_EQ(stored["cliToken"], nlohmann::json::parse(content)["cliToken"]);
        RemoteOptions given;
        given.token = "GIVEN-TOKEN-TEXT-1";
        EXPECT_EQ(resolve(given).token, "GIVEN-TOKEN-TEXT-1");
    }
}

TEST(LoopbackHosts, OnlyTheLocalMachine) {
    for (const char* host : {"localhost", "::1", "127.0.0.1", "127.255.0.9"}) {
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    }
    // Near misses matter because a loopback host is given the master token: a plain prefix test
    // would accept "127.0.0.1.evil", and a prefix test on the name would accept
    // "localhost.example".
    for (const char* host :
         {"128.0.0.1", "localhost.example", "example.invalid", "", "0.0.0.0", "127.0.0.1.evil"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
}

}  // namespace
}  // namespace zelk

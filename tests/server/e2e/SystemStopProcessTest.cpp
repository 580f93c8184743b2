// The system's stop (SIGTERM) of the real brennix right after requests with a scoped token: the
// uses not yet written are written on the way out, and the process ends cleanly. The same stop
// while a copy of a machine is under way: the process ends cleanly once the copy is finished, and
// the copy is listed under the name the user gave it at the next start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "common/AtomicFile.h"
#include "common/Random.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "model/VirtualMachineConfig.h"
#include "support/BoundedWait.h"
#include "support/CurlQuery.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// The token as stored in the application's settings file.
std::optional<ScopedToken> storedToken(const MachineRoutesFixture& fixture,
                                       const std::string& tokenId) {
    UserDefaultManager settings(fixture.home() / ".config" / "Brennix" / "settings.json");
    return settings.scopedTokenForId(tokenId);
}

TEST(SystemStopProcessTest, AStopRightAfterScopedTrafficEndsCleanlyWithTheLastUseWritten) {
    MachineRoutesFixture fixture;
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const auto created = fixture.request("/api/tokens/create?label=load&scope=operator&vmNames=*");
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    const std::string secret = created.json.value("secret", "");
    const std::string tokenId = created.json.value("tokenId", "");

    // The first use is written at once; the uses after it wait for the next write, which comes
    // at most once a second, so that the stop below finds them not yet written.
    ASSERT_EQ(fixture.request("/vm/list", secret).status, 200u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!storedToken(fixture, tokenId).value_or(ScopedToken{}).lastUsedAt) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the first use of the token was never written";
        std::this_thread::sleep_for(20ms);
    }
    const auto burstBegan = std::chrono::floor<std::chrono::microseconds>(SystemClock::now());
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (fixture.request("/vm/list", secret).status == 200u) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(answered.load(), 100);

    EXPECT_EQ(fixture.stop(), 0) << fixture.applicationErrors();
    const auto token = storedToken(fixture, tokenId);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(token->lastUsedAt.has_value());
    EXPECT_GE(*token->lastUsedAt, burstBegan) << "the last uses before the stop were not written";
}

// A guest that wrote all over its disk: a block of data every other block of the sparse image,
// so that a copy (which keeps the holes) has a great many pieces to copy and takes seconds.
void scatterWrites(const std::filesystem::path& image) {
    const auto size = static_cast<off_t>(std::filesystem::file_size(image));
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << image;
    const std::string block(4096, 'Z');
    for (off_t offset = 0; offset < size; offset += 2 * off_t(block.size())) {
        // The image keeps its size.
        const auto length = std::min(block.size(), static_cast<std::size_t>(size - offset));
        ASSERT_EQ(::pwrite(fd, block.data(), length, offset), ssize_t(length));
    }
    ::close(fd);
}

// The names of the entries of `folder`; none when it does not exist.
std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Whether `folder` holds a copy being built (".<name>.zelk.partial").
bool holdsStaging(const std::filesystem::path& folder) {
    const auto names = entryNames(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.ends_with(".zelk.partial"); });
}

// The copies placed in `folder` ("<name>.zelk").
std::set<std::string> placedCopies(const std::filesystem::path& folder) {
    std::set<std::string> copies;
    for (const std::string& name : entryNames(folder)) {
        if (name.ends_with(".zelk") && !name.starts_with(".")) copies.insert(name);
    }
    return copies;
}

// The names a list route answers.
std::vector<std::string> listedNames(const MachineRoutesFixture& fixture, const std::string& target,
                                     const char* key) {
    const auto reply = fixture.request(target);
    EXPECT_EQ(reply.json.value("result", ""), "success") << target << ": " << reply.body;
    std::vector<std::string> names;
    if (reply.json.contains(key)) {
        for (const auto& name : reply.json[key]) names.push_back(name.get<std::string>());
    }
    return names;
}

struct StopDuringCopyCase {
    std::string label;
    // The request that begins the copy of "delta".
    std::string target;
    // Where the copy is built and placed, in the bundles folder.
    std::string folder;
    // Turns on the automatic snapshot on start.
    bool snapshotOnStart = false;
    // After the next start: the list route, its key and the name the copy must be listed under
    // (an automatic snapshot: the name begins with it).
    std::string listTarget;
    const char* listKey;
    std::string copyName;
};

void PrintTo(const StopDuringCopyCase& test, std::ostream* out) { *out << test.label; }

class SystemStopDuringCopyTest : public ::testing::TestWithParam<StopDuringCopyCase> {};

TEST_P(SystemStopDuringCopyTest, EndsCleanlyAndTheCopyIsListedUnderItsName) {
    const StopDuringCopyCase& test = GetParam();
    MachineRoutesFixture fixture;
    const std::filesystem::path delta = fixture.bundle("delta");
    // What the library writes when it creates a machine; a start needs it.
    std::array<std::uint8_t, 16> identifier{};
    common::randomBytes(identifier);
    ASSERT_TRUE(
        common::writeFileAtomically(
            machineIdentifierPath(delta),
            std::string(reinterpret_cast<const char*>(identifier.data()), identifier.size()))
            .success);
    for (const auto& entry : std::filesystem::directory_iterator(delta)) {
        if (entry.path().extension() == ".img") scatterWrites(entry.path());
    }
    if (test.snapshotOnStart) {
        auto config = VirtualMachineConfig::fromJSONText(
            test::fileText(delta / "config.json").value_or(""));
        config.autoSnapshots.enable = true;
        config.autoSnapshots.type = AutoSnapshotType::onStart;
        ASSERT_TRUE(
            common::writeFileAtomically(delta / "config.json", config.toJSONText()).success);
    }
    const std::filesystem::path folder = fixture.bundles() / test.folder;
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const auto listedBefore = listedNames(fixture, test.listTarget, test.listKey);
    const auto placedBefore = placedCopies(folder);

    // A start is answered once it has ended, which this one never does.
    auto begun = std::async(std::launch::async, [&] { return fixture.request(test.target).json; });
    ASSERT_TRUE(holdsWithin([&] { return holdsStaging(folder); }, "the copy being built"))
        << fixture.applicationErrors();
    fixture.sendSignal(SIGTERM);
    // The server goes with the main loop; the copy is still being built after both.
    ASSERT_TRUE(holdsWithin([&] { return fixture.request("/vm/list").status == 0; },
                            "the main loop ending"));
    EXPECT_TRUE(holdsStaging(folder))
        << "the copy ended before the main loop did: the stop did not come during the copy";
    const auto status = fixture.stop();
    const std::string errors = fixture.applicationErrors();
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors.find("MainQueue"), std::string::npos) << errors;
    // A copy's request is answered once the copy has ended, and the server went with the main
    // loop before that: it has no answer, or (on a quick copy) success, and never a failure.
    if (const auto answer = begun.get(); !test.snapshotOnStart && !answer.is_null()) {
        EXPECT_EQ(answer.value("result", ""), "success") << answer.dump();
    }

    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    EXPECT_FALSE(holdsStaging(folder));
    std::vector<std::string> copies = listedNames(fixture, test.listTarget, test.listKey);
    for (const std::string& name : listedBefore) {
        const auto found = std::find(copies.begin(), copies.end(), name);
        EXPECT_NE(found, copies.end()) << name;
        if (found != copies.end()) copies.erase(found);
    }
    // The copy under way when the stop came was finished before the process ended: it is
    // listed under the name it was given, beside what was there before.
    ASSERT_EQ(copies.size(), 1u) << "the copy was lost or listed twice";
    EXPECT_EQ(placedCopies(folder).size(), placedBefore.size() + 1);
    if (test.snapshotOnStart) {
        EXPECT_TRUE(copies[0].starts_with(test.copyName)) << copies[0];
    } else {
        EXPECT_EQ(copies[0], test.copyName);
    }
    EXPECT_EQ(fixture.stop(), 0) << fixture.applicationErrors();
}

INSTANTIATE_TEST_SUITE_P(
    CopyKinds, SystemStopDuringCopyTest,
    ::testing::Values(
        StopDuringCopyCase{
            "SnapshotTake",
            "/vm/snapshot/create?" +
                curlFormQuery({{"name", "delta"}, {"snapshot", "Before the upgrade"}}),
            "snapshots/delta", false, "/vm/snapshot/list?name=delta", "snapshots",
            "Before the upgrade"},
        StopDuringCopyCase{
            "Clone", "/vm/clone?" + curlFormQuery({{"name", "delta"}, {"newname", "delta copy"}}),
            "", false, "/vm/list", "vms", "delta copy"},
        StopDuringCopyCase{"TemplateCreation",
                           "/vm/template/create?" +
                               curlFormQuery({{"name", "delta"}, {"template", "Golden image"}}),
                           "templates", false, "/vm/template/list", "templates", "Golden image"},
        StopDuringCopyCase{"StartWithAutomaticSnapshot", "/vm/start?name=delta", "snapshots/delta",
                           true, "/vm/snapshot/list?name=delta", "snapshots", "Auto Start ("}),
    [](const ::testing::TestParamInfo<StopDuringCopyCase>& info) { return info.param.label; });

}  // namespace
}  // namespace brennix::test

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GuestRouteSession.h"
#include "MachineRoutesFixture.h"
#include "common/AtomicFile.h"
#include "support/TestGuest.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// The state routes against a machine that really runs the test guest: what a running machine
// refuses, a network that cannot change under it, and checkpoints, a snapshot and a linked
// clone of the stopped machine that all boot afterwards.
class StateRoutesGuestProcessTest : public GuestRouteProcessTest {
protected:
    static constexpr const char* kRunner = "runner";
    static constexpr const char* kClone = "runner2";

    // Starts brennix and creates the test guest with 256 MiB of ballast in its bundle, so that
    // copying the bundle takes a while. Answers whether all of it worked.
    bool startRunnerWithBallast() {
        return fixture_->start(BRENNIX_E2E_APP) && session_->createTestGuest(kRunner, *guest_) &&
               common::writeFileAtomically(fixture_->bundle(kRunner) / "ballast.bin",
                                           std::string(256 << 20, '\x5a'))
                   .success;
    }

    // Each request answers its expected reply.
    void expectRows(const std::vector<std::pair<std::string, nlohmann::json>>& rows) {
        for (const auto& [target, expected] : rows) {
            EXPECT_EQ(session_->request(target).json, expected) << target;
        }
    }

    // Waits until the array `key` of the answer to `target` holds an element for which `match`
    // holds.
    [[nodiscard]] bool waitForListed(const std::string& target, const char* key,
                                     const std::function<bool(const nlohmann::json&)>& match) {
        return session_
            ->waitFor(
                target,
                [&](const GuestRouteSession::Reply& reply) {
                    if (!reply.json.is_object() || !reply.json.contains(key) ||
                        !reply.json[key].is_array()) {
                        return false;
                    }
                    for (const auto& element : reply.json[key]) {
                        if (match(element)) return true;
                    }
                    return false;
                },
                60s)
            .has_value();
    }
    static std::function<bool(const nlohmann::json&)> named(const std::string& name) {
        return [name](const nlohmann::json& element) {
            return element.is_string() ? element == name
                                       : element.is_object() && element.value("name", "") == name;
        };
    }
};

TEST_F(StateRoutesGuestProcessTest, RunningMachineRefusesThenItsStoppedStatesBoot) {
    if (!guest_) return;
    using Session = GuestRouteSession;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    // A machine whose configuration does not read could be on any network: networks are
    // updated once it is gone.
    ASSERT_EQ(Session::field(session_->request("/vm/delete?name=broken"), "result"), "success");
    ASSERT_TRUE(session_->createTestGuest(kRunner, *guest_, [&] {
        expectRows({{"/network/add?name=labr&type=Shared&subnet=10.55.0.0",
                     Session::success("Network 'labr' created.")}});
        const auto added = session_->request("/vm/network/add?name=runner&type=labr");
        EXPECT_EQ(Session::field(added, "result"), "success") << added.body;
    }));
    ASSERT_TRUE(waitForListed("/vm/network/list?name=runner", "networks",
                              [](const nlohmann::json& adapter) {
                                  return adapter.is_object() && adapter.value("type", "") == "labr";
                              }))
        << "runner has no adapter on labr";

    // Running: every stopped-only route refuses, and its network cannot change.
    const int firstBoot = session_->markerCount(kRunner);
    EXPECT_EQ(session_->request("/vm/start?name=runner").json, Session::success("Started runner"));
    ASSERT_TRUE(session_->waitForState(kRunner, "running", 60s));
    ASSERT_TRUE(session_->waitForMarker(kRunner, firstBoot, kTestGuestBootLimit))
        << "runner's console never showed " << kTestGuestMarker;
    expectRows({
        {"/vm/snapshot/create?name=runner&snapshot=x",
         Session::error("VM must be stopped before creating a snapshot")},
        {"/vm/snapshot/restore?name=runner&snapshot=x",
         Session::error("Please stop the VM before restoring a snapshot")},
        {"/vm/template/create?name=runner&template=x",
         Session::error("VM must be stopped before creating a template")},
        {"/vm/checkpoint/create?name=runner&checkpoint=x",
         Session::error("VM must be stopped before creating a checkpoint")},
        {"/vm/checkpoint/restore?name=runner&checkpoint=x",
         Session::error("VM must be stopped before restoring a checkpoint")},
        {"/vm/checkpoint/delete?name=runner&checkpoint=x",
         Session::error("VM must be stopped before deleting a checkpoint")},
        {"/vm/linkedclone/create?name=runner&clone=c",
         Session::error("VM must be stopped before creating a linked clone")},
        {"/network/update?oldname=labr&name=labr&mtu=1400",
         Session::error("Stop the following VMs before updating this network: runner.")},
    });

    EXPECT_EQ(session_->request("/vm/stop?name=runner").json, Session::success("Stopped runner"));
    ASSERT_TRUE(session_->waitForState(kRunner, "stopped", 60s));
    expectRows({{"/network/update?oldname=labr&name=labr&mtu=1400",
                 Session::success("Network 'labr' updated.")}});
    EXPECT_EQ(Session::field(session_->request("/network/info?name=labr"), "mtu"), "1400");

    // Stopped: a checkpoint, a snapshot and a linked clone.
    expectRows({{"/vm/checkpoint/create?name=runner&checkpoint=cp1",
                 Session::success("Creating checkpoint 'cp1' for 'runner'")}});
    ASSERT_TRUE(waitForListed("/vm/checkpoint/list?name=runner", "checkpoints", named("cp1")));
    expectRows({{"/vm/snapshot/create?name=runner&snapshot=s",
                 Session::success("Creating snapshot s for runner")}});
    ASSERT_TRUE(waitForListed("/vm/snapshot/list?name=runner", "snapshots", named("s")));
    expectRows({{"/vm/linkedclone/create?name=runner&clone=runner2",
                 Session::success("Creating linked clone 'runner2' from 'runner'")}});
    ASSERT_TRUE(waitForListed("/vm/list", "vms", named(kClone)));

    // The clone boots on its own overlay over runner's layers, with the kernel and RAM disk it
    // was given at creation; runner still boots on its own.
    session_->bootAndStop(kClone);
    session_->bootAndStop(kRunner);

    // Back to the snapshot: once the clone is gone, the restored bundle is the snapshot's and
    // boots.
    expectRows({{"/vm/delete?name=runner2", Session::success("Deleted runner2")}});
    const auto snapshots = fixture_->bundles() / "snapshots" / kRunner;
    std::string snapshotId;
    for (const auto& record : nlohmann::json::parse(
             test::fileText(snapshots / "snapshot.json").value_or("[]"), nullptr, false)) {
        if (record.value("name", "") == "s") snapshotId = record.value("id", "");
    }
    ASSERT_FALSE(snapshotId.empty()) << "no record of s in snapshot.json";
    const auto takenConfig = test::fileText(snapshots / (snapshotId + ".zelk") / "config.json");
    ASSERT_TRUE(takenConfig);
    // The restore runs in the background: it is over once a file the snapshot does not hold is
    // gone with the replaced bundle and the copy beside it is removed (the configuration alone
    // may read the same before and after).
    const auto marker = fixture_->bundle(kRunner) / "written-after-the-snapshot";
    ASSERT_TRUE(common::writeFileAtomically(marker, "x").success);
    expectRows({{"/vm/snapshot/restore?name=runner&snapshot=s",
                 Session::success("Restoring snapshot s for runner")}});
    EXPECT_TRUE(session_->waitFor(
        "/vm/list",
        [&](const GuestRouteSession::Reply&) {
            return !std::filesystem::exists(marker) &&
                   test::fileText(fixture_->bundle(kRunner) / "config.json") == takenConfig &&
                   !std::filesystem::exists(fixture_->bundles() / ".runner.zelk.restore-tmp");
        },
        60s))
        << "runner's configuration never became the snapshot's";
    session_->bootAndStop(kRunner);
    EXPECT_EQ(fixture_->stop(), 0);
}

// The files the emulator of the machine in `bundle` holds open (the targets of its
// descriptors); none when no emulator runs over that bundle.
std::vector<std::string> emulatorFiles(const std::filesystem::path& bundle) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const auto commandLine = test::fileText(process.path() / "cmdline");
        if (!commandLine || commandLine->find("qemu") == std::string::npos ||
            commandLine->find(bundle.string()) == std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        for (const auto& descriptor :
             std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            const auto target = std::filesystem::read_symlink(descriptor.path(), gone);
            if (!gone) files.push_back(target.string());
        }
    }
    return files;
}

// A start sent a moment after a restore is refused while the restore copies (or runs, when the
// copy was already over); either way the guest then runs on the restored bundle, never on files
// the restore removed.
TEST_F(StateRoutesGuestProcessTest, AStartDuringARestoreRunsOnTheRestoredDisk) {
    if (!guest_) return;
    using Session = GuestRouteSession;
    ASSERT_TRUE(startRunnerWithBallast());
    expectRows({{"/vm/snapshot/create?name=runner&snapshot=s",
                 Session::success("Creating snapshot s for runner")}});
    ASSERT_TRUE(waitForListed("/vm/snapshot/list?name=runner", "snapshots", named("s")));
    const auto marker = fixture_->bundle(kRunner) / "written-after-the-snapshot";
    ASSERT_TRUE(common::writeFileAtomically(marker, "x").success);

    expectRows({{"/vm/snapshot/restore?name=runner&snapshot=s",
                 Session::success("Restoring snapshot s for runner")}});
    const auto start = session_->request("/vm/start?name=runner");
    if (start.json != Session::success("Started runner")) {
        EXPECT_EQ(start.json, Session::error("VM 'runner' is busy: restoring snapshot"));
        // Refused while the restore runs; once it has ended, a start goes through.
        ASSERT_TRUE(session_->waitFor(
            "/vm/start?name=runner",
            [](const GuestRouteSession::Reply& reply) {
                return reply.json == Session::success("Started runner");
            },
            120s));
    }
    ASSERT_TRUE(session_->waitForState(kRunner, "running", 60s));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(fixture_->bundles() / ".runner.zelk.restore-tmp"));
    const auto files = emulatorFiles(fixture_->bundle(kRunner));
    EXPECT_FALSE(files.empty()) << "no emulator runs over runner's bundle";
    for (const auto& file : files) {
        EXPECT_EQ(file.find("restore-tmp"), std::string::npos) << file;
        EXPECT_EQ(file.find("(deleted)"), std::string::npos) << file;
    }
    EXPECT_EQ(session_->request("/vm/stop?name=runner").json, Session::success("Stopped runner"));
    ASSERT_TRUE(session_->waitForState(kRunner, "stopped", 60s));
    EXPECT_EQ(fixture_->stop(), 0);
}

// A rename sent a moment after a snapshot take is refused while the take copies (or renames,
// when the copy was already over); either way the record and the snapshot's bundle end up in
// the store of the machine's current name, and later patches and renames work and the
// machine boots.
TEST_F(StateRoutesGuestProcessTest, ARenameDuringASnapshotTakeKeepsTheStoreWhole) {
    if (!guest_) return;
    using Session = GuestRouteSession;
    ASSERT_TRUE(startRunnerWithBallast());

    expectRows({{"/vm/snapshot/create?name=runner&snapshot=s",
                 Session::success("Creating snapshot s for runner")}});
    const auto renamed = session_->request("/vm/rename?name=runner&newname=renamed");
    if (renamed.json != Session::success("Virtual Machine renamed successfully!")) {
        EXPECT_EQ(renamed.json, Session::error("VM 'runner' is busy: taking snapshot"));
        // Refused while the take copies; once it has ended, the rename goes through.
        ASSERT_TRUE(waitForListed("/vm/snapshot/list?name=runner", "snapshots", named("s")));
        expectRows({{"/vm/rename?name=runner&newname=renamed",
                     Session::success("Virtual Machine renamed successfully!")}});
    }
    ASSERT_TRUE(waitForListed("/vm/snapshot/list?name=renamed", "snapshots", named("s")));

    // One store, under the current name, whose record has its bundle; the configuration names
    // its own bundle.
    const auto stores = fixture_->bundles() / "snapshots";
    EXPECT_FALSE(std::filesystem::exists(stores / kRunner));
    const auto records = nlohmann::json::parse(
        test::fileText(stores / "renamed" / "snapshot.json").value_or("[]"), nullptr, false);
    ASSERT_TRUE(records.is_array() && records.size() == 1u) << records.dump();
    EXPECT_EQ(records[0].value("name", ""), "s");
    const auto taken = stores / "renamed" / (records[0].value("id", "") + ".zelk");
    EXPECT_TRUE(std::filesystem::exists(taken / "config.json")) << taken;
    EXPECT_TRUE(std::filesystem::exists(taken / "ballast.bin")) << taken;
    const auto config = nlohmann::json::parse(
        test::fileText(fixture_->bundle("renamed") / "config.json").value_or(""), nullptr,
        false);
    EXPECT_EQ(config["general"].value("name", ""), "renamed");

    // Later changes work, the store follows the name back and the machine boots.
    expectRows({
        {"/vm/patch?name=renamed&descr=after",
         Session::success("VM 'renamed' configuration updated")},
        {"/vm/rename?name=renamed&newname=runner",
         Session::success("Virtual Machine renamed successfully!")},
    });
    ASSERT_TRUE(waitForListed("/vm/snapshot/list?name=runner", "snapshots", named("s")));
    EXPECT_FALSE(std::filesystem::exists(stores / "renamed"));
    session_->bootAndStop(kRunner);
    EXPECT_EQ(fixture_->stop(), 0);
}

}  // namespace
}  // namespace brennix::test

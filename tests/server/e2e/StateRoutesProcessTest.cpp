/*
 * Drives a started brennix through its request routes and checks snapshots, templates, networks,
 * checkpoints, linked clones and token scopes, both in the answers and in the files left on disk.
 * Many creating and restoring routes answer "Creating ..." or "Restoring ..." before the work has
 * ended, so a test polls a list route or the disk before it sends a request that builds on the
 * result. Refusals come back at once and are compared as whole JSON objects. The fixture owns the
 * application and its home, and the helpers of the test class share it. Within a test the order of
 * the requests matters, because later steps use the names and files that earlier ones made.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/e2e/ChildProcess.h"
#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "core/BundleLayout.h"

#include "MachineRoutesFixture.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

// The replies are compared as whole objects with these, so a further key in an answer fails the
// comparison just as a different message does.
nlohmann::json error(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

nlohmann::json success(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

// The state routes of the real application. Each test has an application and a home of its
// own: the snapshots, templates and networks one test makes are not there for the next.
class StateRoutesProcessTest : public ::testing::Test {
protected:
    // The machines are laid out before the application starts. The assertion is fatal: when SetUp
    // fails that way, GoogleTest skips the test's body, so no test runs against an application
    // that does not answer.
    void SetUp() override {
        fixture = std::make_unique<MachineRoutesFixture>();
        fixture->addStateRouteMachines();
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
    }

    // Drops the HTTP status and the raw text. Tests that check a status code, the order of keys or
    // the escaping call fixture->request themselves.
    nlohmann::json get(const std::string& target) { return fixture->request(target).json; }

    // Asks `target` every 200 ms until `done` holds for its answer; false after a minute.
    [[nodiscard]] bool pollUntil(const std::string& target,
                                 const std::function<bool(const nlohmann::json&)>& done) {
        // The steady clock keeps the minute right when the wall clock is set. The deadline is
        // looked at between requests, so a request already sent is still waited for and its answer
        // still counts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(get(target))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Each request answers its expected reply.
    void expectRows(const std::vector<std::pair<std::string, nlohmann::json>>& rows) {
        // The rows are sent one after the other in the order given, and a mismatch does not stop
        // the rest. A row that starts background work therefore belongs at the end, or before rows
        // that do not depend on its result.
        for (const auto& [target, expected] : rows) EXPECT_EQ(get(target), expected) << target;
    }

    bool listHolds(const std::string& target, const std::string& key, const std::string& name) {
        // Compares whole names, with case. An answer without the array, such as an error, counts
        // as "not yet" and is asked again, so a lasting error shows up as a failure after the full
        // minute.
        return pollUntil(target, [&](const nlohmann::json& answer) {
            if (!answer.contains(key) || !answer[key].is_array()) return false;
            const auto& names = answer[key];
            return std::find(names.begin(), names.end(), name) != names.end();
        });
    }

    // The records of a list file ("snapshot.json", "template.json").
    static nlohmann::json records(const std::filesystem::path& file) {
        // A file that cannot be read stands for an empty list. Text that is not JSON gives a
        // discarded value instead of an exception, because the last argument turns exceptions off.
        return nlohmann::json::parse(test::fileText(file).value_or("[]"), nullptr, false);
    }
    // The id names the record's bundle on disk, "<id>.zelk" beside the list file. An unknown name
    // gives an empty id, so callers assert that it is not empty before they build a path with it.
    static std::string recordId(const std::filesystem::path& file, const std::string& name) {
        for (const auto& record : records(file)) {
            if (record.value("name", "") == name) return record.value("id", "");
        }
        return {};
    }

    // Keeps the order of the answer, so comparing the result with a list of names checks the
    // sequence too. An answer without the array gives the same empty list as a machine with no
    // checkpoints.
    static std::vector<std::string> checkpointNames(const nlohmann::json& answer) {
        std::vector<std::string> names;
        if (!answer.contains("checkpoints") || !answer["checkpoints"].is_array()) return names;
        for (const auto& record : answer["checkpoints"]) names.push_back(record.value("name", ""));
        return names;
    }
    // Waits for exactly these names in this order; a checkpoint too many keeps it waiting just as
    // a missing one does.
    bool checkpointsBecome(const std::string& machine, const std::vector<std::string>& names) {
        return pollUntil("/vm/checkpoint/list?name=" + machine,
                         [&](const nlohmann::json& answer) {
                             return checkpointNames(answer) == names;
                         });
    }

    // "qemu-img info --backing-chain" of a qcow2 image, as parsed JSON (null when it fails).
    static nlohmann::json backingChain(const std::filesystem::path& image) {
        // Looks through the folders of PATH for an executable qemu-img and starts it by its full
        // path. When no folder has one, the bare name stays.
        std::string program = "qemu-img";
        const char* path = std::getenv("PATH");
        std::string folders = path ? path : "/usr/bin:/bin";
        // A missing colon is clamped to the end of the text, so the last folder is tried as well.
        // For "/usr/bin:/bin" (13 characters) the folders start at 0 and 9; after the second,
        // start becomes 14 and the loop ends.
        for (std::size_t start = 0; start <= folders.size();) {
            const std::size_t end = std::min(folders.find(':', start), folders.size());
            const auto candidate = std::filesystem::path(folders.substr(start, end - start)) /
                                   "qemu-img";
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate.string();
                break;
            }
            start = end + 1;
        }
        zelk::testing::SpawnOptions options;
        // The format is given instead of probed, and -U opens the image without insisting on its
        // lock, so the query works while another process has it open. The JSON is an array with
        // one object per layer, the top one first.
        options.argv = {program, "info", "--backing-chain", "--output=json", "-f", "qcow2", "-U",
                        image.string()};
        zelk::testing::ChildProcess child(options);
        const auto status = child.wait(std::chrono::seconds(30));
        // No status means that the program did not end within 30 seconds. That and a failed run
        // both become null, which the caller's check for an array turns into a test failure.
        if (!status || *status != 0) return nullptr;
        return nlohmann::json::parse(child.out(), nullptr, false);
    }

    // Creates a token with the fixture's own access and returns the secret, which H_TokenScope
    // then passes as the second argument of fixture->request to act as that token.
    std::string tokenSecret(const std::string& query) {
        const auto reply = fixture->request("/api/tokens/create?" + query);
        EXPECT_EQ(reply.json["result"], "success") << reply.body;
        return reply.json.value("secret", "");
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
};

// brennix killed while a clone copies: after the restart the clone is not listed, nothing of
// it is left on disk, and the log says what start-up removed and how much space that freed.
TEST_F(StateRoutesProcessTest, AKilledCloneLeavesNothingListedAndStartUpSaysWhatItRemoved) {
    namespace fs = std::filesystem;
    // A disk large enough that the copy is still under way when the kill comes.
    const fs::path disk = diskImagePath(
        fixture->bundle("base"), *common::UUID::parse("33333333-3333-4333-8333-333333333333"));
    {
        // 512 blocks of 1 MiB replace the small disk with one of 512 MiB. The enclosing block
        // closes the stream before the clone is requested, so the whole size is in the file when
        // the copy begins.
        std::ofstream out(disk, std::ios::binary | std::ios::trunc);
        const std::string block(1 << 20, 'd');
        for (int i = 0; i < 512; ++i) out << block;
    }
    // The clone is built under this hidden name beside the bundles. As long as it exists the copy
    // has not finished, and c1.zelk must not be there yet.
    const fs::path temporary = fixture->bundles() / ".c1.zelk.partial";
    // A clone is answered once its copy has ended: the request waits while the kill comes.
    auto cloning = std::async(std::launch::async,
                              [this] { return fixture->request("/vm/clone?name=base&newname=c1"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the disk inside the partial bundle and not just for its folder, so that the kill
    // falls into the copy of the large file. The short sleep keeps the kill close to that moment;
    // running into the deadline is caught by the check on the folder below.
    while (!fs::exists(temporary / disk.filename()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fixture->kill();
    // Killed under way, the clone has no answer.
    EXPECT_EQ(cloning.get().status, 0);
    // Fatal, because without a leftover from the killed copy the restart would have nothing to
    // remove and the checks below would say nothing.
    ASSERT_TRUE(fs::exists(temporary)) << "the copy ended before the kill";
    EXPECT_FALSE(fs::exists(fixture->bundle("c1")));

    // The size of the log before the restart marks where the second run's text begins, so messages
    // of the first run cannot satisfy the checks on the clean-up.
    const auto logStart = fs::file_size(fixture->logFile());
    ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
        << "brennix did not answer: " << fixture->applicationErrors();
    const auto listed = get("/vm/list")["vms"];
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "c1"), listed.end()) << listed;
    EXPECT_EQ(get("/vm/info?name=c1")["result"], "error");
    // Looks for both forms the clone could have left: a hidden working name that starts with ".c1"
    // and the finished bundle "c1.zelk".
    for (const auto& entry : fs::directory_iterator(fixture->bundles())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".c1")) << entry.path();
        EXPECT_NE(entry.path().filename(), "c1.zelk");
    }
    const std::string log = test::fileText(fixture->logFile()).value_or("").substr(logStart);
    // The message names exactly one leftover. The amount freed stands between this part and the
    // next and is left out of the comparison, because it depends on how far the copy had got.
    EXPECT_NE(log.find("Start-up clean-up of interrupted operations: removed 1 leftover, "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" freed (.c1.zelk.partial)."), std::string::npos) << log;
}

// The basic life of a snapshot: an empty list, a take that runs on after its answer, a refused
// duplicate, the stored details, and the refusals for a locked and a suspended machine.
TEST_F(StateRoutesProcessTest, SnapshotsOfAStoppedMachine) {
    EXPECT_EQ(get("/vm/snapshot/list?name=delta"),
              (nlohmann::json{{"result", "success"}, {"snapshots", nlohmann::json::array()}}));
    EXPECT_EQ(get("/vm/snapshot/create?name=delta&snapshot=s1&notes=first"),
              success("Creating snapshot s1 for delta"));
    // The create request has been answered, but the snapshot counts as taken once the list shows
    // it. The duplicate below is sent after that, so that its refusal is about the name and not
    // about work still going on.
    EXPECT_TRUE(pollUntil("/vm/snapshot/list?name=delta", [](const nlohmann::json& answer) {
        return answer["snapshots"] == nlohmann::json::array({"s1"});
    }));
    EXPECT_EQ(get("/vm/snapshot/create?name=delta&snapshot=s1"),
              error("Snapshot 's1' already exists"));
    const auto info = get("/vm/snapshot/info?name=delta&snapshot=s1");
    EXPECT_EQ(info["notes"], "first");
    EXPECT_EQ(info["vm"], "delta");
    // Byte counts are sent as text, not as JSON numbers, so the expected value is a string.
    EXPECT_EQ(info["diskConfiguredBytes"], "1000000000");
    // beta has no snapshot x, yet the answer is about the password: for this route the lock is
    // checked before the snapshot is looked up.
    EXPECT_EQ(get("/vm/snapshot/info?name=beta&snapshot=x"),
              error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first."));
    EXPECT_EQ(get("/vm/snapshot/create?name=gamma&snapshot=x"),
              error("VM must not be suspended before creating a snapshot"));
}

// A snapshot taken under an earlier name brings back the machine's files, not that name: the
// machine keeps the name it has, its configuration names its own bundle, and it stays listed
// and changeable under it.
TEST_F(StateRoutesProcessTest, ARestoreAfterARenameKeepsTheCurrentName) {
    expectRows({{"/vm/snapshot/create?name=delta&snapshot=s1",
                 success("Creating snapshot s1 for delta")}});
    // The rename has to wait for this, since a machine whose snapshot is still being taken can
    // refuse it as busy.
    ASSERT_TRUE(listHolds("/vm/snapshot/list?name=delta", "snapshots", "s1"));
    expectRows({{"/vm/rename?name=delta&newname=delta2",
                 success("Virtual Machine renamed successfully!")}});
    // This file is not in the snapshot, so its disappearance shows that the bundle really was
    // replaced. The configuration alone could look the same before and after.
    const auto marker = fixture->bundle("delta2") / "written-after-the-snapshot";
    { std::ofstream(marker) << "x"; }
    expectRows({{"/vm/snapshot/restore?name=delta2&snapshot=s1",
                 success("Restoring snapshot s1 for delta2")}});
    // The list request merely paces the polling; the condition is read from the disk. The restore
    // counts as over when the marker has gone with the old bundle and the working copy beside it
    // has been removed.
    ASSERT_TRUE(pollUntil("/vm/list", [&](const nlohmann::json&) {
        return !std::filesystem::exists(marker) &&
               !std::filesystem::exists(fixture->bundles() / ".delta2.zelk.restore-tmp");
    }));

    const auto listed = get("/vm/list")["vms"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), "delta2"), listed.end()) << listed;
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "delta"), listed.end()) << listed;
    EXPECT_FALSE(std::filesystem::exists(fixture->bundle("delta")));
    // The snapshot was taken while the machine was called delta, so its stored configuration
    // carries that name. After the restore the file has to say delta2, matching the bundle it lies
    // in.
    const auto config = nlohmann::json::parse(
        test::fileText(fixture->bundle("delta2") / "config.json").value_or(""), nullptr, false);
    EXPECT_EQ(config["general"].value("name", ""), "delta2");
    // Both requests find the machine by its present name, so they fail if the restore brought the
    // old one back into the configuration or the list.
    expectRows({
        {"/vm/patch?name=delta2&descr=after", success("VM 'delta2' configuration updated")},
        {"/vm/rename?name=delta2&newname=delta3",
         success("Virtual Machine renamed successfully!")},
    });
    // The store of snapshots moves with the machine: s1 was taken under delta and is still listed
    // after two renames.
    EXPECT_EQ(get("/vm/snapshot/list?name=delta3")["snapshots"], nlohmann::json::array({"s1"}));
}

// Follows one network through its use by a machine: it is added, given to netty's adapter, renamed
// with the adapter following, and then protected from deletion because netty uses it.
TEST_F(StateRoutesProcessTest, HostNetworksFollowedByTheMachines) {
    // A machine whose configuration does not read could be on any network: networks are
    // renamed and deleted once it is gone.
    ASSERT_EQ(get("/vm/delete?name=broken")["result"], "success");
    EXPECT_EQ(get("/network/add?name=lan&subnet=192.168.71.0"), success("Network 'lan' created."));
    const auto sources = get("/network/sources")["sources"];
    ASSERT_FALSE(sources.empty());
    // The sources offered to an adapter begin with the built-in NAT and end with the network added
    // last.
    EXPECT_EQ(sources.front(), "Default (NAT)");
    EXPECT_EQ(sources.back(), "lan");
    EXPECT_EQ(get("/vm/network/update?name=netty&net=Network%201&type=lan")["result"], "success")
        << get("/vm/network/list?name=netty");
    EXPECT_EQ(get("/network/update?oldname=lan&name=lan2"), success("Network 'lan2' updated."));
    // Only the network was renamed, not the adapter, so finding the new name here shows that
    // netty's configuration was rewritten along with it.
    EXPECT_EQ(get("/vm/network/list?name=netty").dump().find("lan2") != std::string::npos, true)
        << get("/vm/network/list?name=netty");
    EXPECT_EQ(get("/network/delete?name=lan2"),
              error("Network 'lan2' is in use by VM(s): netty. Remove the network from those VMs "
                    "first."));
    // The refused deletion leaves the network in the list, at the place it got when it was added
    // and under its new name.
    EXPECT_EQ(get("/network/list"), (nlohmann::json{{"networks", {"lab", "edu", "quiet", "lan2"}},
                                                    {"result", "success"}}));
}

TEST_F(StateRoutesProcessTest, TemplatesOfAStoppedMachine) {
    EXPECT_EQ(get("/vm/checkpoint/create?name=gamma&checkpoint=A"),
              error("VM 'gamma' has no eligible dynamic disks for checkpointing"));
    EXPECT_EQ(get("/vm/template/create?name=epsilon&template=T1&notes=gold"),
              success("Creating template T1 from epsilon"));
    // Creating a template goes on after the answer, and its details are asked for only once the
    // list shows it. The list may hold other templates, so T1 is searched for instead of comparing
    // the whole array.
    EXPECT_TRUE(pollUntil("/vm/template/list", [](const nlohmann::json& answer) {
        const auto& names = answer["templates"];
        return std::find(names.begin(), names.end(), "T1") != names.end();
    }));
    EXPECT_EQ(get("/vm/template/info?template=T1")["source"], "epsilon");
}

// Takes two snapshots of snappy, renames one, restores the other, deletes the renamed one, and
// then compares the remaining record in every form the routes give it: as an object, as raw text,
// in the full list and with its whole configuration.
TEST_F(StateRoutesProcessTest, A_B_SnapshotsAndTheirRecords) {
    const std::string locked =
        "VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.";
    // Names are matched with case, so Snappy is not snappy. For beta the create and list routes
    // report the lock, while the restore first looks for the snapshot and reports that x does not
    // exist. The last row starts a real take and is waited for below.
    expectRows({
        {"/vm/snapshot/create?snapshot=s1", error("Missing VM name")},
        {"/vm/snapshot/create?name=snappy", error("Missing snapshot name")},
        {"/vm/snapshot/list?name=", error("VM '' does not exist")},
        {"/vm/snapshot/list?name=Snappy", error("VM 'Snappy' does not exist")},
        {"/vm/snapshot/list?name=alpha",
         {{"result", "success"}, {"snapshots", nlohmann::json::array()}}},
        {"/vm/snapshot/list?name=beta", error(locked)},
        {"/vm/snapshot/create?name=beta&snapshot=x", error(locked)},
        {"/vm/snapshot/restore?name=beta&snapshot=x", error("Snapshot 'x' does not exist")},
        {"/vm/snapshot/create?name=outside&snapshot=x",
         error("Snapshotting is not allowed for this VM")},
        {"/vm/snapshot/create?name=snappy&snapshot=s1&notes=first",
         success("Creating snapshot s1 for snappy")},
    });
    // Asking for the list of a machine without snapshots leaves no record behind. A list file that
    // does not exist satisfies this too, since records() reads it as an empty array.
    EXPECT_EQ(records(fixture->bundles() / "snapshots" / "alpha" / "snapshot.json"),
              nlohmann::json::array());
    ASSERT_TRUE(listHolds("/vm/snapshot/list?name=snappy", "snapshots", "s1"));
    EXPECT_EQ(get("/vm/snapshot/create?name=snappy&snapshot=s1&notes=first"),
              error("Snapshot 's1' already exists"));
    EXPECT_EQ(get("/vm/snapshot/create?name=snappy&snapshot=s2"),
              success("Creating snapshot s2 for snappy"));
    // Compares the whole array, so the snapshots must be listed in the order in which they were
    // taken.
    ASSERT_TRUE(pollUntil("/vm/snapshot/list?name=snappy", [](const nlohmann::json& answer) {
        return answer["snapshots"] == nlohmann::json::array({"s1", "s2"});
    }));
    // The new name is taken, so the request is refused as a whole: the check that follows finds
    // the notes still empty, not "x".
    EXPECT_EQ(get("/vm/snapshot/update?name=snappy&snapshot=s2&newname=s1&notes=x"),
              error("Snapshot 's1' already exists"));
    EXPECT_EQ(get("/vm/snapshot/info?name=snappy&snapshot=s2")["notes"], "");
    EXPECT_EQ(get("/vm/snapshot/update?name=snappy&snapshot=s2&newname=s3&notes=second"),
              success("Snapshot updated successfully"));
    // The renamed snapshot keeps its place in the list instead of moving to the end.
    EXPECT_EQ(get("/vm/snapshot/list?name=snappy")["snapshots"],
              nlohmann::json::array({"s1", "s3"}));
    EXPECT_EQ(get("/vm/snapshot/restore?name=snappy&snapshot=nope"),
              error("Snapshot 'nope' does not exist"));

    // Written after s1 was taken, so a finished restore must have removed it along with the rest
    // of the replaced bundle.
    const auto extra = fixture->bundle("snappy") / "extra.txt";
    { std::ofstream(extra) << "extra"; }
    EXPECT_EQ(get("/vm/snapshot/restore?name=snappy&snapshot=s1"),
              success("Restoring snapshot s1 for snappy"));
    EXPECT_TRUE(pollUntil("/vm/snapshot/list?name=snappy",
                          [&](const nlohmann::json&) { return !std::filesystem::exists(extra); }));
    EXPECT_FALSE(std::filesystem::exists(fixture->bundles() / ".snappy.zelk.restore-tmp"));

    const auto snapshots = fixture->bundles() / "snapshots" / "snappy";
    // The id is read before the deletion, because the record that links the name to its bundle
    // goes away with it. The snapshot was taken as s2; the lookup uses the name it has now.
    const std::string s3 = recordId(snapshots / "snapshot.json", "s3");
    ASSERT_FALSE(s3.empty());
    EXPECT_EQ(get("/vm/snapshot/delete?name=snappy&snapshot=s3"),
              success("Deleted snapshot s3 for snappy"));
    // Checked without polling: unlike a take, a deletion has already removed the bundle when its
    // answer arrives.
    EXPECT_FALSE(std::filesystem::exists(snapshots / (s3 + ".zelk")));
    EXPECT_EQ(get("/vm/snapshot/list?name=snappy")["snapshots"], nlohmann::json::array({"s1"}));

    // The record of s1, as an object and as text.
    const auto reply = fixture->request("/vm/snapshot/info?name=snappy&snapshot=s1");
    const auto info = reply.json;
    // The time and the disk use differ from run to run. They are checked by length and range here
    // and then copied into the expected object, so that all the other fields can still be compared
    // exactly.
    const std::string createdAt = info.value("createdAt", "");
    EXPECT_EQ(createdAt.size(), 20u) << info;
    const std::string used = info.value("diskUsedBytes", "");
    // Fatal, because std::stoll throws on an empty text.
    ASSERT_FALSE(used.empty()) << info;
    // The space used depends on the file system, so a range from 4 KiB to 1 MiB is accepted. Even
    // its upper end, 1048576 of 1000000000 bytes, is about 0.001 GB, which fits the "0.0 / 1 GB"
    // expected in the disks field.
    EXPECT_GE(std::stoll(used), 4096);
    EXPECT_LE(std::stoll(used), 1048576);
    // The whole object is compared, so a further key would fail as well. The record carries no
    // "result", and numbers such as the CPU count appear as text.
    EXPECT_EQ(info, (nlohmann::json{
                        {"auto", "No"},
                        {"autoStart", "Yes"},
                        {"cpu", "2"},
                        {"createdAt", createdAt},
                        {"diskConfiguredBytes", "1000000000"},
                        {"diskUsedBytes", used},
                        {"disks", "System (0.0 / 1 GB, VirtIo, Dynamic)"},
                        {"displayActive", "No"},
                        {"distro", "Ubuntu"},
                        {"headless", "Yes"},
                        {"memory", "2048 MB"},
                        {"name", "s1"},
                        {"networks", "Ethernet (lab) - 192.168.70.20"},
                        {"notes", "first"},
                        {"portForwarding", "Ethernet: 2222\u2192" "22/TCP, web 8080\u2192" "80/UDP"},
                        {"schedule", "Mon, Wed, Fri  08:00 \u2192 18:00"},
                        {"vm", "snappy"},
                    }));
    // The raw text has to escape the slash as \/. A parser reads both spellings alike, so the
    // object compared above cannot show this.
    EXPECT_NE(reply.body.find("2222\u2192" "22\\/TCP"), std::string::npos) << reply.body;
    std::vector<std::string> keys;
    // The parsed object hands out its keys in sorted order, so their positions in the raw text
    // rise only if the body writes them sorted too. A key that is not found in this spelling gives
    // npos, the largest position, and breaks the order unless it is the last one.
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    std::vector<std::size_t> positions;
    for (const auto& key : keys) positions.push_back(reply.body.find("\"" + key + "\":"));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << reply.body;

    // s3 is deleted by now, so the list of full records holds one element, equal to what the info
    // route gave for s1.
    EXPECT_EQ(get("/vm/snapshot/all?name=snappy"),
              (nlohmann::json{{"result", "success"}, {"snapshots", {info}}}));
    expectRows({
        {"/vm/snapshot/info?name=snappy&snapshot=S1",
         error("Snapshot 'S1' does not exist for VM 'snappy'")},
        {"/vm/snapshot/info?name=beta&snapshot=x", error(locked)},
        {"/vm/snapshot/full-config?name=snappy&snapshot=nope",
         error("Failed to load config for snapshot 'nope'")},
        {"/vm/snapshot/full-config?name=beta&snapshot=x",
         error("Failed to load config for snapshot 'x'")},
    });
    // This route gives the configuration itself: the CPU count and the memory are numbers here,
    // where the info route has the texts "2" and "2048 MB".
    const auto full = get("/vm/snapshot/full-config?name=snappy&snapshot=s1");
    EXPECT_EQ(full["result"], "success") << full;
    EXPECT_EQ(full["snapshotName"], "s1");
    EXPECT_EQ(full["vmName"], "snappy");
    EXPECT_EQ(full["name"], "snappy");
    EXPECT_EQ(full["cpu"], 2);
    EXPECT_EQ(full["memorySize"], 2048);
    // The message can reach the log after the answer has been sent, so the file is read again on
    // each poll; the list request just sets the pace.
    EXPECT_TRUE(pollUntil("/vm/snapshot/list?name=snappy", [this](const nlohmann::json&) {
        const auto log = test::fileText(fixture->logFile()).value_or("");
        const auto found = log.find("No Snapshot found for nope");
        if (found == std::string::npos) return false;
        // Goes back to the line break before the message, or to the start of the file when it is
        // on the first line, so that "Server" has to stand on the same line, ahead of the message.
        const auto start = log.rfind('\n', found) == std::string::npos ? 0 : log.rfind('\n', found);
        return log.substr(start, found - start).find("\"Server\"") != std::string::npos;
    }));
}

// Makes a machine and a template out of a snapshot, and then removes bundles behind the
// application's back to see how a deletion answers when the record is left without its files.
TEST_F(StateRoutesProcessTest, C_FromSnapshots) {
    EXPECT_EQ(get("/vm/snapshot/create?name=snappy&snapshot=s1&notes=first"),
              success("Creating snapshot s1 for snappy"));
    ASSERT_TRUE(listHolds("/vm/snapshot/list?name=snappy", "snapshots", "s1"));
    // %2F is decoded to a slash, so the name asked for is "../x", which would lead out of the
    // folder of bundles. Snapshot names are matched with case, so S1 is not s1.
    expectRows({
        {"/vm/snapshot/createvm?name=snappy&snapshot=s1", error("Missing new VM name")},
        {"/vm/snapshot/createvm?name=snappy&snapshot=s1&newname=snappy",
         error("VM with name 'snappy' already exists")},
        {"/vm/snapshot/createvm?name=snappy&snapshot=s1&newname=..%2Fx",
         error("Invalid Virtual Machine name \"../x\".")},
        {"/vm/snapshot/createvm?name=snappy&snapshot=S1&newname=snap2",
         error("Snapshot 'S1' does not exist")},
    });
    // The refusal must come before anything is written, so the home may hold neither the bundle
    // nor a plain folder of that name.
    EXPECT_FALSE(std::filesystem::exists(fixture->home() / "x.zelk"));
    EXPECT_FALSE(std::filesystem::exists(fixture->home() / "x"));

    EXPECT_EQ(get("/vm/snapshot/createvm?name=snappy&snapshot=s1&newname=snap2"),
              success("Creating VirtualMachine 'snap2' from snapshot 's1' of 'snappy'"));
    ASSERT_TRUE(listHolds("/vm/list", "vms", "snap2"));
    // Reads the new machine's configuration from disk, to see the address its first adapter was
    // given.
    const auto copied = nlohmann::json::parse(
        test::fileText(fixture->bundle("snap2") / "config.json").value_or("{}"), nullptr, false);
    ASSERT_TRUE(copied.is_object());
    const std::string mac = copied["networks"].at(0).value("macAddress", "");
    // Six pairs of hex digits and five separators make 17 characters. Fatal, because the first
    // pair is converted to a number next.
    ASSERT_EQ(mac.size(), 17u) << mac;
    // The first pair is read as one byte. For example 0a is binary 1010, with bit 1 set and bit 0
    // clear, and passes both checks; 01 would fail both.
    const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
    EXPECT_EQ(first & 0x02, 0x02) << mac;  // locally administered
    EXPECT_EQ(first & 0x01, 0x00) << mac;  // unicast
    // The copy must have an address of its own, since two machines with the same one on a network
    // would disturb each other.
    EXPECT_NE(mac, "02:00:00:00:00:21");

    expectRows({
        {"/vm/snapshot/createtemplate?name=snappy&snapshot=s1", error("Missing template name")},
        {"/vm/snapshot/createtemplate?name=beta&snapshot=s1&template=x",
         error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.")},
        {"/vm/snapshot/createtemplate?name=snappy&snapshot=s1&template=fromsnap",
         success("Creating template 'fromsnap' from snapshot 's1' of 'snappy'")},
    });
    // Has to be listed before the same request is repeated, so that the second one meets a
    // finished template and is refused for its name.
    ASSERT_TRUE(listHolds("/vm/template/list", "templates", "fromsnap"));
    EXPECT_EQ(get("/vm/snapshot/createtemplate?name=snappy&snapshot=s1&template=fromsnap"),
              error("Template 'fromsnap' already exists"));

    // A listed snapshot whose bundle is gone: the delete fails and says so.
    EXPECT_EQ(get("/vm/snapshot/create?name=snappy&snapshot=s4"),
              success("Creating snapshot s4 for snappy"));
    ASSERT_TRUE(listHolds("/vm/snapshot/list?name=snappy", "snapshots", "s4"));
    const auto snapshots = fixture->bundles() / "snapshots" / "snappy";
    const std::string id = recordId(snapshots / "snapshot.json", "s4");
    // With an empty id the path below would be ".zelk" and not the snapshot's bundle.
    ASSERT_FALSE(id.empty());
    // remove_all answers how many entries it removed; more than zero proves that the id led to a
    // real bundle, so that the state being tested exists.
    ASSERT_TRUE(std::filesystem::remove_all(snapshots / (id + ".zelk")) > 0);
    EXPECT_EQ(get("/vm/snapshot/delete?name=snappy&snapshot=s4"),
              error("No snapshot found for s4."));
    // The failed deletion keeps the record: s4 is still listed although its files are gone.
    const auto names = get("/vm/snapshot/list?name=snappy")["snapshots"];
    EXPECT_NE(std::find(names.begin(), names.end(), "s4"), names.end()) << names;

    // Likewise a listed template whose bundle is gone.
    const auto templates = fixture->bundles() / "templates";
    const std::string templateId = recordId(templates / "template.json", "fromsnap");
    ASSERT_FALSE(templateId.empty());
    ASSERT_TRUE(std::filesystem::remove_all(templates / (templateId + ".zelk")) > 0);
    EXPECT_EQ(get("/vm/template/delete?template=fromsnap"),
              error("No Template found for fromsnap."));
    EXPECT_TRUE(listHolds("/vm/template/list", "templates", "fromsnap"));
}

// Takes template T1 from snappy, clones it to T2, makes a machine from it and renames the clone to
// T3. Each step waits for the list, since creating and cloning go on after the answer.
TEST_F(StateRoutesProcessTest, D_Templates) {
    const std::string locked =
        "VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.";
    EXPECT_EQ(get("/vm/template/create?name=snappy&template=T1&notes=gold"),
              success("Creating template T1 from snappy"));
    ASSERT_TRUE(listHolds("/vm/template/list", "templates", "T1"));
    // T1 has to be complete for these rows: the first is refused because the name is taken, and
    // the last copies it. The refused rows come before the clone, which starts background work.
    expectRows({
        {"/vm/template/create?name=snappy&template=T1&notes=gold",
         error("Template with name T1 already exists")},
        {"/vm/template/create?name=gamma&template=x",
         error("VM must not be suspended before creating a template")},
        {"/vm/template/create?name=outside&template=x",
         error("Templating is not allowed for this VM")},
        {"/vm/template/create?name=beta&template=x", error(locked)},
        {"/vm/template/clone?template=nope&name=x", error("Template 'nope' not found")},
        {"/vm/template/clone?template=T1&name=T1", error("Template with name 'T1' already exists")},
        {"/vm/template/clone?template=T1&name=T2", success("Cloning template 'T1' as 'T2'")},
    });
    ASSERT_TRUE(listHolds("/vm/template/list", "templates", "T2"));
    // The clone keeps the source machine of T1 but not its notes: "gold" is not carried over.
    auto info = get("/vm/template/info?template=T2");
    EXPECT_EQ(info["source"], "snappy") << info;
    EXPECT_EQ(info["notes"], "") << info;

    // The first row names both an unknown template and a machine that exists; the answer is about
    // the template, so that is checked first.
    expectRows({
        {"/vm/template/createvm?template=nope&name=snappy", error("Template 'nope' does not exist")},
        {"/vm/template/createvm?template=T1&name=snappy",
         error("VM with name 'snappy' already exists")},
        {"/vm/template/createvm?template=T1&name=fromtpl",
         success("Creating VM 'fromtpl' from template 'T1'")},
    });
    ASSERT_TRUE(listHolds("/vm/list", "vms", "fromtpl"));

    // Kept to show that the refused update changes nothing at all: neither the name nor the notes
    // "x" may turn up in the full list afterwards.
    const auto before = get("/vm/template/all");
    EXPECT_EQ(get("/vm/template/update?template=T2&newname=T1&notes=x"),
              error("Template 'T1' already exists"));
    EXPECT_EQ(get("/vm/template/all"), before);
    EXPECT_EQ(get("/vm/template/update?template=T2&newname=T3&notes="),
              success("Template updated successfully"));
    // A rename replaces the entry, so the new name must be listed and the old one gone.
    auto names = get("/vm/template/list")["templates"];
    EXPECT_NE(std::find(names.begin(), names.end(), "T3"), names.end()) << names;
    EXPECT_EQ(std::find(names.begin(), names.end(), "T2"), names.end()) << names;

    EXPECT_EQ(get("/vm/template/info?template=t1"), error("Template 't1' does not exist"));
    info = get("/vm/template/info?template=T1");
    // These fields are compared one by one and not as a whole object, because createdAt differs
    // from run to run and is checked by its length alone.
    const nlohmann::json expected = {
        {"name", "T1"},
        {"source", "snappy"},
        {"os", "Linux"},
        {"notes", "gold"},
        {"favorite", "No"},
        {"tagColor", "None"},
        {"distro", "Ubuntu"},
        {"cpu", "2"},
        {"memory", "2048 MB"},
        {"disks", "System (0.0 / 1 GB, VirtIo, Dynamic)"},
        {"networks", "Ethernet (lab) - 192.168.70.20"},
        {"portForwarding", "Ethernet: 2222\u2192" "22/TCP, web 8080\u2192" "80/UDP"},
        {"headless", "Yes"},
        {"displayActive", "No"},
        {"autoStart", "Yes"},
        {"schedule", "Mon, Wed, Fri  08:00 \u2192 18:00"},
    };
    // The info object is not const, so a key it lacks reads as null here and fails the comparison
    // with its name in the message.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(info[key], value) << key;
    EXPECT_EQ(info.value("createdAt", "").size(), 20u) << info;

    const auto all = get("/vm/template/all");
    EXPECT_EQ(all["result"], "success");
    names = get("/vm/template/list")["templates"];
    // Fatal, because the loop below uses one index for both arrays.
    ASSERT_EQ(all["templates"].size(), names.size()) << all;
    // The full list follows the order of the list of names. Its records leave out favorite and
    // tagColor, which the info route does give.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& record = all["templates"][i];
        EXPECT_EQ(record["name"], names[i]);
        EXPECT_FALSE(record.contains("favorite")) << record;
        EXPECT_FALSE(record.contains("tagColor")) << record;
    }

    EXPECT_EQ(get("/vm/template/full-config"), error("Missing Template name"));
    EXPECT_EQ(get("/vm/template/full-config?template=nope"),
              error("Failed to load config for template 'nope'"));
    const auto full = get("/vm/template/full-config?template=T1");
    EXPECT_EQ(full["result"], "success") << full;
    EXPECT_EQ(full["templateName"], "T1");
    // The configuration inside a template still carries the name of the machine it was taken from;
    // the template's own name comes in templateName.
    EXPECT_EQ(full["name"], "snappy");
    EXPECT_EQ(full["cpu"], 2);
    EXPECT_EQ(full["memorySize"], 2048);

    EXPECT_EQ(get("/vm/template/delete?template=T3"), success("Deleted template T3"));
    // The first deletion has already taken effect when it is answered, so the same request now
    // finds no such template.
    EXPECT_EQ(get("/vm/template/delete?template=T3"), error("Template 'T3' does not exist"));
    names = get("/vm/template/list")["templates"];
    // tpl is not made by this test but comes with the prepared home; deleting T3 must leave it
    // alone.
    EXPECT_NE(std::find(names.begin(), names.end(), "tpl"), names.end()) << names;
}

// Goes through the rules for host networks: what an addition refuses, what it fills in by default,
// which settings an update keeps, how machines' adapters follow a changed network, and what
// happens when the list file cannot be read.
TEST_F(StateRoutesProcessTest, E_HostNetworks) {
    // A machine whose configuration does not read could be on any network: networks are
    // renamed and deleted once it is gone.
    ASSERT_EQ(get("/vm/delete?name=broken")["result"], "success");
    EXPECT_EQ(get("/network/list"),
              nlohmann::json::parse(R"({"networks":["lab","edu","quiet"],"result":"success"})"));
    const auto interfaces = get("/network/interfaces");
    EXPECT_EQ(interfaces["result"], "success");
    ASSERT_TRUE(interfaces["interfaces"].is_array()) << interfaces;
    // Builds the expected offer in its order: the built-in NAT, the host's bridges, then the
    // defined networks. The braces make an array with one element, which push_back can extend.
    nlohmann::json sources = {"Default (NAT)"};
    for (const auto& bridge : interfaces["interfaces"]) {
        // A bridge has exactly an id and a name; the size check makes any further key fail.
        EXPECT_EQ(bridge.size(), 2u) << bridge;
        EXPECT_TRUE(bridge.contains("id") && bridge.contains("name")) << bridge;
        sources.push_back(bridge["id"]);  // a bridge device is offered by its device name
    }
    for (const char* name : {"lab", "edu", "quiet"}) sources.push_back(name);
    EXPECT_EQ(get("/network/sources")["sources"], sources);

    // Compared as text, which fixes the order of the keys and the spelling of the values and not
    // just their content.
    EXPECT_EQ(fixture->request("/network/info?name=lab").body,
              R"({"enabled":"Yes","externalInterface":"Automatic","externalInterfaceId":"",)"
              R"("ipv6":"No","ipv6Prefix":"None","mask":"255.255.255.0","mtu":"1500",)"
              R"("name":"lab","subnet":"192.168.70.0","type":"Shared"})");
    const std::string mtu = "MTU must be between 1280 and 9000.";
    // 1279 and 9001 lie just outside the allowed MTU; 9000 is accepted by an update further down.
    // %20%09 is a space and a tab and counts as no name. None of the refused rows may create n1,
    // which is added under that name next.
    expectRows({
        {"/network/info?name=", error("Network name is required")},
        {"/network/info?name=nope", error("Network 'nope' does not exist")},
        {"/network/add?name=%20%09", error("Network name is required.")},
        {"/network/add?name=n1&subnet=10.0.1.1",
         error("Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0).")},
        {"/network/add?name=n1&mtu=1279", error(mtu)},
        {"/network/add?name=n1&mtu=9001", error(mtu)},
        {"/network/add?name=n1&ipv6Enabled=true",
         error("IPv6 prefix is required when IPv6 is enabled.")},
        {"/network/add?name=n1&ipv6Enabled=true&ipv6Prefix=fc00::",
         error("IPv6 prefix must be a ULA address starting with 'fd'.")},
        {"/network/add?name=n1&ipv6Enabled=true&ipv6Prefix=fd00:1:2::/64",
         error("IPv6 prefix is not a valid IPv6 address.")},
        {"/network/add?name=lab", error("A network named 'lab' already exists.")},
    });

    // No subnet is given, so the application picks one and names it in the message.
    const auto added = get("/network/add?name=n1");
    EXPECT_EQ(added["result"], "success") << added;
    const std::string prefix = "Network 'n1' created. (subnet auto-assigned: ";
    const std::string message = added.value("message", "");
    // rfind with position 0 can match just at the start, so this asks whether the message begins
    // with the prefix. Fatal, because the subnet is cut out by the prefix's length.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string subnet = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    EXPECT_EQ(message.back(), ')');
    // A rough check that the chosen subnet is in one of the private ranges; for 172. the second
    // number is not looked at.
    EXPECT_TRUE(subnet.rfind("10.", 0) == 0 || subnet.rfind("172.", 0) == 0 ||
                subnet.rfind("192.168.", 0) == 0)
        << subnet;
    EXPECT_EQ(subnet.substr(subnet.size() - 2), ".0") << subnet;
    auto info = get("/network/info?name=n1");
    EXPECT_EQ(info["type"], "Shared");
    EXPECT_EQ(info["enabled"], "Yes");
    EXPECT_EQ(info["mtu"], "1500");
    EXPECT_EQ(info["mask"], "255.255.255.0");
    EXPECT_EQ(info["subnet"], subnet);

    // An unknown type and an MTU that is no number do not make the request fail: the network gets
    // the defaults Shared and 1500. The type is matched with case, so "host" is not Host.
    EXPECT_EQ(get("/network/add?name=n2&type=host&subnet=10.0.2.0&mtu=abc&externalInterface=eth9"),
              success("Network 'n2' created."));
    info = get("/network/info?name=n2");
    EXPECT_EQ(info["type"], "Shared");
    EXPECT_EQ(info["mtu"], "1500");
    EXPECT_EQ(info["externalInterfaceId"], "eth9");
    EXPECT_EQ(info["externalInterface"], "eth9");
    // Spelled as Host, the type is accepted, and the external interface given with it is dropped.
    // The prefix may begin with FD in capitals and is kept as it was written.
    EXPECT_EQ(get("/network/add?name=n3&type=Host&subnet=10.0.3.0&externalInterface=eth9&"
                  "ipv6Enabled=true&ipv6Prefix=FD00:1:2::"),
              success("Network 'n3' created."));
    info = get("/network/info?name=n3");
    EXPECT_EQ(info["type"], "Host");
    EXPECT_EQ(info["externalInterfaceId"], "");
    EXPECT_EQ(info["ipv6"], "Yes");
    EXPECT_EQ(info["ipv6Prefix"], "FD00:1:2::");

    expectRows({
        {"/network/update?name=x", error("oldname parameter is required.")},
        {"/network/update?oldname=nope&name=x", error("Network 'nope' does not exist.")},
        {"/network/update?oldname=n2", error("Network name is required.")},
        {"/network/update?oldname=n2&name=lab", error("A network named 'lab' already exists.")},
        {"/network/update?oldname=n2&name=n2&mtu=9000", success("Network 'n2' updated.")},
    });
    // The update named just the MTU, so the type, the external interface and the subnet must still
    // be those from the addition.
    info = get("/network/info?name=n2");
    EXPECT_EQ(info["mtu"], "9000");
    EXPECT_EQ(info["type"], "Shared");
    EXPECT_EQ(info["externalInterfaceId"], "eth9");
    EXPECT_EQ(info["subnet"], "10.0.2.0");

    // Renaming and retyping a network carries the machines' adapters along.
    const auto adapter = [this](const std::string& machine) {
        // The first adapter of the machine as the route lists it; at() throws when there is none,
        // which ends the test.
        return get("/vm/network/list?name=" + machine).at("networks").at(0);
    };
    // The name changes first and the type later, in a request of its own, so that the effect of
    // each on base's adapter can be seen apart. After the rename the adapter still has its "ssh"
    // entry.
    EXPECT_EQ(get("/network/update?oldname=edu&name=edu2"), success("Network 'edu2' updated."));
    auto baseAdapter = adapter("base");
    EXPECT_EQ(baseAdapter["type"], "edu2") << baseAdapter;
    EXPECT_NE(baseAdapter.dump().find("\"ssh\""), std::string::npos) << baseAdapter;
    // Kept before the type changes, to show that an adapter on another network stays exactly as it
    // was.
    const auto snappyAdapter = adapter("snappy");
    EXPECT_EQ(get("/network/update?oldname=edu2&name=edu2&type=Host"),
              success("Network 'edu2' updated."));
    baseAdapter = adapter("base");
    EXPECT_EQ(baseAdapter["type"], "edu2") << baseAdapter;
    // Turning the network into a Host one takes the "ssh" entry out of base's adapter, while the
    // adapter stays on edu2.
    EXPECT_EQ(baseAdapter.dump().find("\"ssh\""), std::string::npos) << baseAdapter;
    EXPECT_EQ(adapter("snappy"), snappyAdapter);
    EXPECT_NE(snappyAdapter.dump().find("\"web\""), std::string::npos) << snappyAdapter;

    expectRows({
        {"/network/delete?name=edu2",
         error("Network 'edu2' is in use by VM(s): base. Remove the network from those VMs "
               "first.")},
        {"/network/delete?name=quiet", success("Network 'quiet' deleted.")},
    });
    const auto listed = get("/network/list")["networks"];
    // The renamed network keeps the place edu had, quiet is gone, and the added ones follow in the
    // order of their creation.
    EXPECT_EQ(listed, nlohmann::json::array({"lab", "edu2", "n1", "n2", "n3"}));
    nlohmann::json records = nlohmann::json::array();
    for (const auto& name : listed) {
        // The full list must equal the single info answers, put together in the order of the
        // names.
        records.push_back(get("/network/info?name=" + name.get<std::string>()));
    }
    EXPECT_EQ(get("/network/all"), (nlohmann::json{{"networks", records}, {"result", "success"}}));

    // A networks.json replaced by a folder: the list no longer reads, so the addition is
    // refused naming the file and why, and nothing is kept.
    const auto file = fixture->bundles() / "networks.json";
    // The content is kept in memory, since the file has to be back before the list is asked for at
    // the end.
    const auto saved = test::fileText(file).value_or("");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const auto refused = get("/network/add?name=n9");
    // remove deletes a folder just when it is empty and throws otherwise, so this also notices
    // anything written into it. The answer is checked afterwards, once the file is in place again.
    std::filesystem::remove(file);
    { std::ofstream(file, std::ios::binary) << saved; }
    EXPECT_EQ(refused, error("Failed to add network: Cannot read \"" + file.string() +
                             "\": Is a directory"));
    EXPECT_EQ(get("/network/list")["networks"], listed);
}

// Builds a chain of checkpoints A, B and C on base, forks a linked clone from B, and checks which
// restores and deletions the clone blocks. Once the clone is deleted, the same operations go
// through.
TEST_F(StateRoutesProcessTest, F_G_CheckpointsAndLinkedClones) {
    const std::string locked =
        "VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.";
    expectRows({
        {"/vm/checkpoint/create?name=base", error("Missing checkpoint name")},
        {"/vm/checkpoint/create?name=outside&checkpoint=A",
         error("VM 'outside' has no eligible dynamic disks for checkpointing")},
        {"/vm/checkpoint/create?name=beta&checkpoint=A", error(locked)},
        {"/vm/checkpoint/list?name=base",
         {{"checkpoints", nlohmann::json::array()}, {"result", "success"}}},
    });
    // gamma has no disk, so its refusal comes first; base with a saved state stands in for a
    // suspended machine that could take checkpoints and linked clones.
    const auto saved = suspendStatePath(fixture->bundle("base"));
    { std::ofstream(saved) << "saved state"; }
    expectRows({
        {"/vm/checkpoint/create?name=base&checkpoint=A",
         error("VM must not be suspended before creating a checkpoint")},
        {"/vm/linkedclone/create?name=base&clone=x",
         error("VM must not be suspended before creating a linked clone")},
    });
    // The saved state has to go before the checkpoints are taken, or each of them would be refused
    // as for a suspended machine.
    std::filesystem::remove(saved);
    std::vector<std::string> taken;
    for (const std::string name : {"A", "B", "C"}) {
        EXPECT_EQ(get("/vm/checkpoint/create?name=base&checkpoint=" + name),
                  success("Creating checkpoint '" + name + "' for 'base'"));
        taken.push_back(name);
        // Waits for each checkpoint before taking the next, and compares the whole list each time,
        // so that the chain on disk has a known order.
        ASSERT_TRUE(checkpointsBecome("base", taken)) << get("/vm/checkpoint/list?name=base");
    }
    // Each checkpoint froze what was then the top: the active overlay sits on two layers over
    // the disk image, which A froze.
    const std::string disk = "33333333-3333-4333-8333-333333333333";
    const auto chain = backingChain(checkpointsFolder(fixture->bundle("base")) /
                                    ("active-" + std::string(disk) + ".asif"));
    ASSERT_TRUE(chain.is_array()) << chain;
    // Three checkpoints give four files: the active overlay, the two overlays that C and B froze,
    // and the disk image that A froze.
    EXPECT_EQ(chain.size(), 4u) << chain;
    // The last element is the bottom of the chain. The path is normalised first, since the same
    // file can be written with "." or ".." in it.
    EXPECT_EQ(std::filesystem::path(chain.back().value("filename", "")).lexically_normal(),
              diskImagePath(fixture->bundle("base"), *common::UUID::parse(disk)))
        << chain;
    for (const auto& record : get("/vm/checkpoint/list?name=base")["checkpoints"]) {
        EXPECT_EQ(record["favorite"], "No") << record;
        EXPECT_EQ(record["notes"], "") << record;
        EXPECT_EQ(record.value("date", "").size(), 20u) << record;
        // The four keys are the name, the date, the notes and the favorite mark; the size check
        // makes any other one fail.
        EXPECT_EQ(record.size(), 4u) << record;
    }
    expectRows({
        {"/vm/checkpoint/create?name=base&checkpoint=B", error("Checkpoint 'B' already exists")},
        {"/vm/checkpoint/update?name=base&checkpoint=B&notes=pinned",
         success("Checkpoint updated successfully")},
        {"/vm/checkpoint/info?name=base&checkpoint=X",
         error("Checkpoint 'X' does not exist for VM 'base'")},
        {"/vm/checkpoint/info?name=beta&checkpoint=X", error(locked)},
    });
    // The update gave notes without a new name, so B keeps its name. The date is copied from the
    // answer because it differs from run to run.
    const auto pinned = get("/vm/checkpoint/info?name=base&checkpoint=B");
    EXPECT_EQ(pinned, (nlohmann::json{{"date", pinned.value("date", "")},
                                      {"favorite", "No"},
                                      {"name", "B"},
                                      {"notes", "pinned"},
                                      {"result", "success"}}));

    // Linked clones of base, then the checkpoint guards they set.
    expectRows({
        {"/vm/linkedclone/create?name=base", error("Missing clone name")},
        {"/vm/linkedclone/create?name=base&clone=snappy",
         error("A virtual machine named 'snappy' already exists.")},
        {"/vm/linkedclone/create?name=base&clone=..%2Fevil",
         error("Invalid Virtual Machine name \"../evil\".")},
        {"/vm/linkedclone/create?name=base&clone=x&forkCheckpointName=Z",
         error("Checkpoint 'Z' not found on 'base'")},
    });
    // The name "../evil" was refused, so nothing of it may be in the home, with or without the
    // bundle's ending.
    EXPECT_FALSE(std::filesystem::exists(fixture->home() / "evil.zelk"));
    EXPECT_FALSE(std::filesystem::exists(fixture->home() / "evil"));
    // The refused clones must not have left a checkpoint on base: the list is still A, B and C.
    EXPECT_EQ(checkpointNames(get("/vm/checkpoint/list?name=base")), taken);

    EXPECT_EQ(get("/vm/linkedclone/create?name=base&clone=web1&forkCheckpointName=B"),
              success("Creating linked clone 'web1' from 'base'"));
    ASSERT_TRUE(listHolds("/vm/list", "vms", "web1"));
    const auto clones = get("/vm/linkedclone/list?name=base");
    // The creation date is taken from the list and expected again in the info answer, both as a
    // field and inside its message, so the two routes have to agree.
    const std::string created = clones["clones"].at(0).value("createdDate", "");
    EXPECT_EQ(clones, (nlohmann::json{
                          {"clones",
                           {{{"createdDate", created},
                             {"diskIds", {"33333333-3333-4333-8333-333333333333"}},
                             {"name", "web1"}}}},
                          {"result", "success"}}));
    EXPECT_EQ(get("/vm/linkedclone/info?name=web1"),
              (nlohmann::json{{"createdDate", created},
                              {"forkCheckpointName", "B"},
                              {"isLinkedClone", true},
                              {"message", "'web1' is a linked clone of 'base', created " + created},
                              {"parentName", "base"},
                              {"result", "success"}}));
    const std::string dependent =
        "Cannot restore: this would discard disk state that linked clone(s) depend on: web1. "
        "Delete them first, or choose a more recent checkpoint.";
    // web1 forked from B, so going back to A or to B is refused for its sake, and so is deleting
    // C. C is also the newest state, which leaves nothing to restore to, and A cannot be deleted
    // because it is not the newest.
    expectRows({
        {"/vm/linkedclone/info?name=base", error("'base' is not a linked clone")},
        {"/vm/checkpoint/restore?name=base&checkpoint=A", error(dependent)},
        {"/vm/checkpoint/restore?name=base&checkpoint=B", error(dependent)},
        {"/vm/checkpoint/restore?name=base&checkpoint=C",
         error("'C' is the current state \u2014 nothing to restore to")},
        {"/vm/checkpoint/delete?name=base&checkpoint=C",
         error("Cannot delete: linked clone(s) depend on a layer this would destroy: web1. "
               "Delete them first.")},
        {"/vm/checkpoint/delete?name=base&checkpoint=A",
         error("Only the most recent checkpoint can be deleted")},
        {"/vm/checkpoint/delete?name=base&checkpoint=X", error("Checkpoint 'X' does not exist")},
    });

    EXPECT_EQ(get("/vm/delete?name=web1")["result"], "success");
    // Waits until the clone is no longer listed; the deletion of C that was refused on its account
    // is then asked for again.
    ASSERT_TRUE(pollUntil("/vm/list", [](const nlohmann::json& answer) {
        const auto& names = answer["vms"];
        return answer.contains("vms") && std::find(names.begin(), names.end(), "web1") == names.end();
    }));
    EXPECT_EQ(get("/vm/checkpoint/delete?name=base&checkpoint=C"),
              success("Deleting checkpoint 'C' for 'base'"));
    EXPECT_TRUE(checkpointsBecome("base", {"A", "B"})) << get("/vm/checkpoint/list?name=base");
    // The deletion may still hold the machine after its list is written: the restore is asked
    // again while it is refused as busy, as a client would.
    nlohmann::json restored;
    // Each poll is itself a restore request. The first answer that is not "busy" ends the polling,
    // so the restore is not started a second time, and the answer is kept to be checked below.
    ASSERT_TRUE(pollUntil("/vm/checkpoint/restore?name=base&checkpoint=A",
                          [&](const nlohmann::json& answer) {
                              restored = answer;
                              // An answer without a message also ends the polling; the comparison
                              // that follows then shows what came instead.
                              return answer.value("message", "").find(" is busy: ") ==
                                     std::string::npos;
                          }));
    EXPECT_EQ(restored, success("Restoring checkpoint 'A' for 'base'"));
    // Going back to A discards the later checkpoint: B is no longer listed.
    EXPECT_TRUE(checkpointsBecome("base", {"A"})) << get("/vm/checkpoint/list?name=base");
}

// Checks what tokens of limited scope may do: an operator of snappy, an admin for all machines and
// an operator of alpha. Requests without a token argument use the fixture's own access and serve
// as the measure.
TEST_F(StateRoutesProcessTest, H_TokenScope) {
    const std::string snappyOperator = tokenSecret("label=op&scope=operator&vmNames=snappy");
    const std::string admin = tokenSecret("label=admin&scope=admin&vmNames=*");
    const std::string alphaOperator = tokenSecret("label=opa&scope=operator&vmNames=alpha");

    auto reply = fixture->request("/vm/snapshot/list?name=snappy", snappyOperator);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json["result"], "success") << reply.body;
    // The operator must see the same list as the fixture's own access does, not a shortened one.
    EXPECT_EQ(reply.json["snapshots"], get("/vm/snapshot/list?name=snappy")["snapshots"]);

    // snappy is the operator's own machine, yet taking a checkpoint counts as editing its
    // configuration and is refused with 403.
    reply = fixture->request("/vm/checkpoint/create?name=snappy&checkpoint=x", snappyOperator);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.json, nlohmann::json::parse(
                              R"({"result":"error","error":"token_scope",)"
                              R"("message":"Operator tokens cannot edit VM configuration."})"));

    // This home has no snapshot s1, but the answer is about the token: the scope is checked before
    // the request is looked at any closer.
    for (const std::string target :
         {"/vm/snapshot/createtemplate?name=snappy&snapshot=s1&template=x", "/network/add?name=z"}) {
        reply = fixture->request(target, admin);
        EXPECT_EQ(reply.status, 403u) << target;
        EXPECT_EQ(reply.json["message"], "This endpoint requires the master token.") << reply.body;
    }
    // The refused addition must not have created the network. The quotes are part of the search,
    // so a name that merely contains a z does not match.
    EXPECT_EQ(get("/network/list")["networks"].dump().find("\"z\""), std::string::npos);

    // The list of networks belongs to no single machine, so an operator limited to alpha may read
    // it too.
    reply = fixture->request("/network/list", alphaOperator);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json["result"], "success") << reply.body;
}

}  // namespace
}  // namespace brennix::test

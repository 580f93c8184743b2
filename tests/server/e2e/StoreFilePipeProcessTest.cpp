// A named pipe in place of a store file, met by the real application over loopback: nobody
// writes into the pipe, so a reader that opened it would wait forever. The request that reads
// it is refused with the file named, and the server goes on answering others meanwhile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "core/BundleLayout.h"
#include "support/BadFileForms.h"
#include "support/BoundedWait.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

nlohmann::json errorAnswer(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

// Lets whatever waits in an open of the pipe at `path` go on (a reader then reads nothing, a
// writer finds nobody reading), for a second: after a failure, so that the application can
// still be stopped.
void releasePipeWaiters(const fs::path& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        for (const int mode : {O_WRONLY, O_RDONLY}) {
            const int other = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (other >= 0) ::close(other);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(StoreFilePipeProcessTest, ARequestThatReadsAPipeIsRefusedAndOthersAreAnsweredMeanwhile) {
    MachineRoutesFixture fixture;
    const fs::path snapshots = fixture.bundles() / "snapshots" / "delta" / "snapshot.json";
    const fs::path checkpoints = checkpointListPath(fixture.bundle("delta"));
    const fs::path ledger = linkedClonesPath(fixture.bundle("delta"));
    const fs::path templates = templateListPath(fixture.bundles());
    const fs::path config = configFilePath(fixture.bundle("epsilon"));
    auto unreadable = [](const std::string& what, const fs::path& file) {
        return errorAnswer("Failed to list " + what + ": Cannot read \"" + file.string() +
                           "\": not a regular file");
    };
    struct Case {
        fs::path file;
        // A configuration is read once and then kept while its file is not replaced by another
        // file: its pipe is in place before the application starts.
        bool atLaunch;
        std::string target;
        nlohmann::json answer;
    };
    const std::vector<Case> cases{
        {snapshots, false, "/vm/snapshot/list?name=delta", unreadable("snapshots", snapshots)},
        {checkpoints, false, "/vm/checkpoint/list?name=delta",
         unreadable("checkpoints", checkpoints)},
        {ledger, false, "/vm/linkedclone/list?name=delta",
         errorAnswer("Failed to list linked clones: 'delta': its linked-clone list \"" +
                     ledger.string() +
                     "\" does not read (not a regular file), so the clones that rest on its disks "
                     "cannot be told.")},
        {templates, false, "/vm/template/list", unreadable("templates", templates)},
        {config, true, "/vm/info?name=epsilon",
         errorAnswer(
             "Failed to load config for 'epsilon': Cannot read \"" + config.string() +
             "\": not a regular file")},
    };
    // What each file held, put back after its row.
    std::vector<std::optional<std::string>> kept;
    for (const Case& c : cases) {
        kept.push_back(fs::exists(c.file) ? std::optional(readText(c.file)) : std::nullopt);
        if (c.atLaunch) placeBadFileForm(c.file, BadFileForm::namedPipe);
    }
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const auto machines = fixture.request("/vm/list");
    ASSERT_EQ(machines.json.value("result", ""), "success") << machines.body;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target);
        if (!c.atLaunch) placeBadFileForm(c.file, BadFileForm::namedPipe);

        auto piped = std::async(std::launch::async, [&] { return fixture.request(c.target); });
        // Meanwhile, another machine's status and the list of machines.
        EXPECT_EQ(fixture.request("/vm/status?name=alpha").json,
                  (nlohmann::json{{"result", "success"}, {"state", "stopped"}}));
        EXPECT_EQ(fixture.request("/vm/list").json, machines.json);

        // The request's own limit (kEventLimit) ends its wait; the bound here only keeps a
        // broken exchange from holding the test.
        ASSERT_TRUE(arrives(piped, "the answer to " + c.target, 2 * kEventLimit));
        const auto reply = piped.get();
        EXPECT_EQ(reply.status, 200u) << "not answered: a reader waits in the pipe";
        EXPECT_EQ(reply.json, c.answer) << reply.body;
        if (reply.status == 0) releasePipeWaiters(c.file);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(c.file))) << "the pipe was not left in place";

        fs::remove(c.file);
        if (kept[i]) writeText(c.file, *kept[i]);
    }
}

// The image of a stopped machine's disk replaced by a named pipe, then the disk resized: the
// resize writes to the image, and an open for writing waits for a reader that never comes.
TEST(StoreFilePipeProcessTest, AResizeOfADiskWhoseImageIsAPipeIsRefusedAndOthersAreAnswered) {
    MachineRoutesFixture fixture;
    std::optional<fs::path> image;
    for (const auto& entry : fs::directory_iterator(fixture.bundle("delta"))) {
        if (entry.path().extension() == ".img") image = entry.path();
    }
    ASSERT_TRUE(image) << "delta has no disk image";
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const auto machines = fixture.request("/vm/list");
    ASSERT_EQ(machines.json.value("result", ""), "success") << machines.body;
    const auto disks = fixture.request("/vm/disk/list?name=delta");
    placeBadFileForm(*image, BadFileForm::namedPipe);

    auto piped = std::async(std::launch::async, [&] {
        return fixture.request("/vm/disk/resize?name=delta&disk=Disk%201&size=2");
    });
    EXPECT_EQ(fixture.request("/vm/status?name=alpha").json,
              (nlohmann::json{{"result", "success"}, {"state", "stopped"}}))
        << "another machine's status was not answered while the resize ran";
    EXPECT_EQ(fixture.request("/vm/list").json, machines.json);
    // A request the main thread answers.
    const auto epsilonDisks = fixture.request("/vm/disk/list?name=epsilon");
    EXPECT_EQ(epsilonDisks.status, 200u) << "another machine's disks were not listed while the "
                                            "resize ran";
    EXPECT_NE(epsilonDisks.body.find("\"success\""), std::string::npos) << epsilonDisks.body;
    const auto answered = arrives(piped, "the answer to the resize", kEventLimit);
    if (!answered) releasePipeWaiters(*image);
    ASSERT_TRUE(answered);
    const auto reply = piped.get();
    EXPECT_EQ(reply.status, 200u) << "not answered: the resize waits in the pipe";
    EXPECT_EQ(reply.json, errorAnswer("Failed to resize dynamic disk image " + image->string() +
                                      ": not a regular file"))
        << reply.body;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(*image))) << "the pipe was not left in place";
    EXPECT_EQ(fixture.request("/vm/disk/list?name=delta").json, disks.json)
        << "the disk's size was recorded as changed";
    // Still ends on SIGTERM.
    EXPECT_EQ(fixture.stop(), std::optional<int>(0)) << fixture.applicationErrors();
}

}  // namespace
}  // namespace brennix::test

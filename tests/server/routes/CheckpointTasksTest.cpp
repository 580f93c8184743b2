/*
 * Calls the checkpoint task functions directly, without going through a route, and checks how each
 * one reports its end. A success posts one refreshCheckpoints event and a failure writes one error
 * record for the machine. Tests start a task and then call `waitForTail`, which returns once
 * either sign appears. Both `events` and the log grow through a test, so the expected counts are
 * running totals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "server/routes/CheckpointTaskRoutes.h"
#include "stores/CheckpointManager.h"
#include "support/LibrarySetup.h"

namespace brennix::test {
namespace {

// Holds one manager for "vm" that is handed to the tasks and also asked for the resulting list.
class CheckpointTasksTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "vm";
        config.disks.clear();
        addDiskWithImage(config, "vm", 1);
        writeMachine("vm", [&](VirtualMachineConfig& c) { c = config; });
        writeMachine("empty");
        checkpoints = std::make_shared<CheckpointManager>(library->openedTarget("vm"), *library);
    }

    // Runs the main queue until the task's tail has posted an event or written an error
    // record; the events are collected in `events`. The store's work runs qemu-img, which a
    // loaded machine may run slowly: the limit only bounds a hang.
    void waitForTail() {
        // Both counts are taken after the task is started and before the loop, so signs of earlier
        // tasks do not end the wait. With one event already seen, it takes a second event or a new
        // record to return.
        const auto records = errorRecords().size();
        const auto seen = events.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // postedEvents() hands over the events and forgets them, so they are added to `events`
            // here or they would be lost to later assertions.
            for (const auto event : postedEvents()) events.push_back(event);
            if (events.size() > seen || errorRecords().size() > records) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the task did not finish";
    }

    // Keeps errors logged for "vm" alone, in log order. Nothing clears them, so a second failure
    // gives a list of two.
    std::vector<std::string> errorRecords() {
        std::vector<std::string> messages;
        for (const auto& entry : logEntries()) {
            if (entry.type == LogType::error && entry.vmName == "vm") {
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    void create(const std::string& name) {
        checkpointCreateTask(checkpoints, name, "notes", "vm");
        waitForTail();
    }

    std::shared_ptr<CheckpointManager> checkpoints;
    std::vector<AppEventKind> events;
};

TEST_F(CheckpointTasksTest, CreateAndDeleteRefreshTheListOrLogTheirFailure) {
    create("first");
    EXPECT_EQ(checkpoints->checkpoints().value().size(), 1u);
    EXPECT_TRUE(errorRecords().empty());
    EXPECT_EQ(events, std::vector<AppEventKind>{AppEventKind::refreshCheckpoints});

    // The repeated name is refused by the store inside the task, so it shows up as a record while
    // the event count stays at one.
    create("first");
    EXPECT_EQ(errorRecords(),
              std::vector<std::string>{"A checkpoint with this name already exists."});
    EXPECT_EQ(events.size(), 1u);

    // No checkpoint name is passed. The first call removes the single checkpoint and posts the
    // second event; the next finds an empty list and adds the second record instead.
    checkpointDeleteTask(checkpoints, "vm");
    waitForTail();
    EXPECT_TRUE(checkpoints->checkpoints().value().empty());
    EXPECT_EQ(events.size(), 2u);
    checkpointDeleteTask(checkpoints, "vm");
    waitForTail();
    EXPECT_EQ(errorRecords().size(), 2u);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(CheckpointTasksTest, TailsPostOneRefreshOrWriteOneRecord) {
    // The last argument tells whether the task failed. With false the message is not written as an
    // error; with true it becomes the record, word for word, and no event is posted.
    checkpointTaskFinish("vm", "Checkpoint created successfully!", false);
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshCheckpoints});
    EXPECT_TRUE(errorRecords().empty());
    checkpointTaskFinish("vm", "No eligible dynamic disks found for checkpointing.", true);
    EXPECT_TRUE(postedEvents().empty());
    EXPECT_EQ(errorRecords(),
              std::vector<std::string>{"No eligible dynamic disks found for checkpointing."});
}

TEST_F(CheckpointTasksTest, ASuccessfulRestoreReadsTheConfigurationAgain) {
    // A cached configuration that no longer matches the file.
    ASSERT_TRUE(library->configRead("vm", true));
    VirtualMachineConfig onDisk = readConfig("vm");
    onDisk.general.descr = "restored";
    // Written straight to the file, past the library, so the configuration cached above is now out
    // of date.
    writeText(bundle("vm") / "config.json", onDisk.toJSONText());
    // A machine folder the listed items do not know yet.
    writeMachineConfig(bundle("late"), "late", {});
    ASSERT_FALSE(library->containsItem("late"));

    // After a failure the item list is not read again, so "late" stays unknown and no event is
    // posted. The success below does both.
    checkpointRestoreTaskFinish(*library, "vm", "failed", true);
    // A file changed on disk is read again by any later load.
    EXPECT_EQ(library->configRead("vm", true)->general.descr, "restored");
    EXPECT_FALSE(library->containsItem("late"));
    EXPECT_TRUE(postedEvents().empty());

    checkpointRestoreTaskFinish(*library, "vm", "done", false);
    EXPECT_EQ(library->configRead("vm", true)->general.descr, "restored");
    EXPECT_TRUE(library->containsItem("late"));
    EXPECT_EQ(postedEvents(), std::vector<AppEventKind>{AppEventKind::refreshCheckpoints});
}

TEST_F(CheckpointTasksTest, RestoreRunsTheStoresOperationOffTheMainThread) {
    create("one");
    create("two");
    const auto list = checkpoints->checkpoints().value();
    ASSERT_EQ(list.size(), 2u);
    // list[0] is "one", the older checkpoint, so restoring it drops "two" and leaves one entry.
    // Two creations and this restore make three events.
    checkpointRestoreTask("vm", checkpoints, list[0]);
    waitForTail();
    EXPECT_EQ(checkpoints->checkpoints().value().size(), 1u);
    EXPECT_TRUE(errorRecords().empty());
    EXPECT_EQ(events.size(), 3u);
    // The newest checkpoint cannot be restored: the failure is a record.
    checkpointRestoreTask("vm", checkpoints, checkpoints->checkpoints().value()[0]);
    // "one" is now the newest, so this restore fails: the first error record appears and the
    // events stay at three.
    waitForTail();
    EXPECT_EQ(errorRecords().size(), 1u);
    EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace brennix::test

/*
 * Tests attaching and detaching shared folders on a running machine. Each row of a table prepares
 * the fixture, performs one operation and states everything that may follow: events, the remaining
 * folder list, log records, alerts and machine calls. Counts taken between the two steps keep the
 * preparation out of the comparison. The rows are built before any test has a temporary folder, so
 * their messages carry placeholders that are filled in when the test runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/UserDefaultManager.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// The helpers are public because the rows of the table are free functions that get the fixture by
// reference and could not reach the protected members of its base.
class ManagerSharedFoldersTest : public ManagerTest {
public:
    FakeMachine& fake() { return *machine; }
    VirtualMachineManager& vm() { return *manager; }
    std::filesystem::path docs() const { return files / "docs"; }
    std::filesystem::path file() const { return files / "file.txt"; }

    // Records its call as an event such as "completion true main", which gives the result and the
    // queue it arrived on. Rows can thus check that a completion came, and where it stands among
    // the other events.
    VirtualMachineManager::UsbCompletion completion() { return outcomeRecorder(); }

    // Preparation for the detach rows. The queues are drained before the events are cleared, since
    // the attach reports its events only as the queued work runs. The empty completion records
    // nothing.
    void attachDocs() {
        manager->attachSharedFolder("docs", docs(), false, std::nullopt, {});
        drain();
        events.clear();
    }

protected:
    void SetUp() override {
        ManagerTest::SetUp();
        std::filesystem::create_directory(docs());
        // The unnamed stream closes at the end of the statement and leaves an empty regular file,
        // used to show that only a directory can be shared.
        std::ofstream(file()) << "";
        manager = makeManager();
        machine->forceState(MachineState::running);
    }

    TemporaryDirectory files;
    // Declared after the temporary directory and so destroyed before it: the fixture gives up its
    // manager while the shared folder still exists.
    std::shared_ptr<VirtualMachineManager> manager;
};

struct ShareCase {
    const char* name;
    // May be left empty when the fixture's running machine is already enough; `act` must be set in
    // every row.
    std::function<void(ManagerSharedFoldersTest&)> arrange;
    std::function<void(ManagerSharedFoldersTest&)> act;
    EventLog events;
    std::vector<std::string> names;  // the list afterwards
    std::vector<LogRecord> log;
    std::vector<Alert> alerts;
    std::vector<Op> operations;
};

// A failing row is named in the report by its name.
void PrintTo(const ShareCase& row, std::ostream* out) { *out << row.name; }

class ManagerSharedFoldersTableTest : public ManagerSharedFoldersTest,
                                      public ::testing::WithParamInterface<ShareCase> {
protected:
    // The message with "<docs>" and "<file>" standing for the test's folder and file.
    std::string resolved(std::string text) const {
        // Fills in the paths that differ from run to run. Only the first occurrence of each token
        // is replaced, so a message may name each path once.
        for (const auto& [token, path] : {std::pair{std::string("<docs>"), docs()},
                                          std::pair{std::string("<file>"), file()}}) {
            if (const auto at = text.find(token); at != std::string::npos) {
                text.replace(at, token.size(), path.string());
            }
        }
        return text;
    }
};

TEST_P(ManagerSharedFoldersTableTest, RunsTheOperation) {
    const auto& c = GetParam();
    // Calling an empty `std::function` would throw, hence the test before the call.
    if (c.arrange) c.arrange(*this);
    // Counted after the preparation, so its log lines, alerts and machine calls are left out. The
    // events have no such count, which is why the fixture's `attachDocs` clears them itself.
    const auto logBefore = logRecords().size();
    const auto alertsBefore = alerts.alerts().size();
    const auto operationsBefore = machine->operations().size();
    c.act(*this);
    drain();
    EXPECT_EQ(events, c.events);
    std::vector<std::string> names;
    for (const auto& folder : manager->runtimeSharedFolders()) names.push_back(folder.name);
    EXPECT_EQ(names, c.names);
    auto log = c.log;
    // Works on a copy, because the row belongs to the shared table and is constant.
    for (auto& record : log) record.message = resolved(record.message);
    auto shown = c.alerts;
    for (auto& alert : shown) alert.message = resolved(alert.message);
    EXPECT_EQ(logRecordsAfter(logBefore), log);
    EXPECT_EQ(alerts.alertsSince(alertsBefore), shown);
    const auto operations = machine->operations();
    // Only the operations added by `act`. In the "detach" row the preparation has already made one
    // call, `bindShare`, so the slice starts at index 1 and holds just `unbindShare`.
    EXPECT_EQ(std::vector<Op>(operations.begin() + static_cast<std::ptrdiff_t>(operationsBefore),
                              operations.end()),
              c.operations);
}

using T = ManagerSharedFoldersTest;

// A refused attach: the message by the error rule, false on the main queue, no machine call.
ShareCase refusal(const char* name, std::function<void(T&)> arrange, std::function<void(T&)> act,
                  const std::string& message, std::vector<Op> operations = {}) {
    // One message serves as both the log line and the alert, so the two cannot drift apart. The
    // folder list is expected to be empty, so this suits only rows that attach nothing beforehand.
    return {name,
            std::move(arrange),
            std::move(act),
            {"completion false main"},
            {},
            {{ManagerTest::kName, LogType::error, message}},
            {{"Error", message, true}},
            std::move(operations)};
}

// The operation under test, unlike the fixture's helper of the same name: it passes a recording
// completion and leaves draining to the test body.
void attachDocs(T& t) { t.vm().attachSharedFolder("docs", t.docs(), true, std::nullopt, t.completion()); }

const ShareCase kCases[] = {
    {"attach",
     {},
     attachDocs,
     {"refreshRunningState", "completion true main"},
     {"docs"},
     {{ManagerTest::kName, LogType::info, "Attached shared folder: docs"}},
     {},
     {Op::bindShare}},
    {"attachUnderTheSettingsTag",
     [](T& t) {
         UserDefaultManager::shared().set("virtIoMount", std::string("share"));
         // The tag in the settings and the tag on the machine must agree. The next row changes
         // only the setting, finds no device and is refused.
         t.fake().setShareTag("share");
     },
     attachDocs,
     {"refreshRunningState", "completion true main"},
     {"docs"},
     {{ManagerTest::kName, LogType::info, "Attached shared folder: docs"}},
     {},
     {Op::bindShare}},
    refusal(
        "attachWithADifferentTag",
        [](T&) { UserDefaultManager::shared().set("virtIoMount", std::string("share")); },
        attachDocs, "Cannot attach shared folder: no VirtioFS device found."),
    refusal(
        "attachWithoutNamespaces", [](T& t) { t.fake().setSharesBindable(false); }, attachDocs,
        "Cannot attach shared folder: this host does not allow user namespaces"),
    refusal(
        "attachUnderAPathName", {},
        [](T& t) { t.vm().attachSharedFolder("../x", t.docs(), false, std::nullopt, t.completion()); },
        "Cannot attach shared folder: invalid share name '../x'"),
    refusal(
        "attachARelativePath", {},
        [](T& t) { t.vm().attachSharedFolder("docs", "docs", false, std::nullopt, t.completion()); },
        "Cannot attach shared folder: docs: not an absolute path"),
    refusal(
        "attachAFile", {},
        [](T& t) { t.vm().attachSharedFolder("f", t.file(), false, std::nullopt, t.completion()); },
        "Cannot attach shared folder: <file>: Not a directory"),
    {"attachRefusedByTheMachine",
     [](T& t) { t.fake().script(Op::bindShare, FakeMachineOutcome::failure("Operation not permitted")); },
     attachDocs,
     {"completion false main"},
     {},
     {{ManagerTest::kName, LogType::error, "Cannot attach shared folder: <docs>: Operation not permitted"}},
     {{"Error", "Cannot attach shared folder: <docs>: Operation not permitted", true}},
     {Op::bindShare}},
    {"detach",
     [](T& t) { t.attachDocs(); },
     [](T& t) { t.vm().detachSharedFolder(t.vm().runtimeSharedFolders().at(0).id, t.completion()); },
     {"refreshRunningState", "completion true main"},
     {},
     {{ManagerTest::kName, LogType::info, "Detached shared folder: docs"}},
     {},
     {Op::unbindShare}},
    {"detachAnUnknownId",
     [](T& t) { t.attachDocs(); },
     [](T& t) { t.vm().detachSharedFolder(common::UUID::random(), t.completion()); },
     {"completion false main"},
     {"docs"},
     {},
     {},
     {}},
    {"detachWithTheShareGone",
     [](T& t) {
         t.attachDocs();
         // Taken away only after the attach, which needs the tag. The detach then has no share to
         // unbind, so it makes no machine call but still removes the folder and completes with
         // true.
         t.fake().setShareTag(std::nullopt);
     },
     [](T& t) { t.vm().detachSharedFolder(t.vm().runtimeSharedFolders().at(0).id, t.completion()); },
     {"refreshRunningState", "completion true main"},
     {},
     {{ManagerTest::kName, LogType::info, "Detached shared folder: docs"}},
     {},
     {}},
    {"detachRefusedByTheMachine",
     [](T& t) {
         t.attachDocs();
         // The machine's refusal is logged as an error without an alert, and does not stop the
         // detach: the folder leaves the list and the completion reports true.
         t.fake().script(Op::unbindShare, FakeMachineOutcome::failure("boom"));
     },
     [](T& t) { t.vm().detachSharedFolder(t.vm().runtimeSharedFolders().at(0).id, t.completion()); },
     {"refreshRunningState", "completion true main"},
     {},
     {{ManagerTest::kName, LogType::error, "Cannot detach shared folder: docs: boom"},
      {ManagerTest::kName, LogType::info, "Detached shared folder: docs"}},
     {},
     {Op::unbindShare}},
};

// The row names become part of the test names, so they must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Shares, ManagerSharedFoldersTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brennix::test

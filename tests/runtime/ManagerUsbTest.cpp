/*
 * Attaches and detaches USB disks and host passthrough devices on a fake machine and checks what
 * the manager lists, logs, alerts and asks of that machine. The table rows share one test body:
 * arrange, note how long the logs already are, act, drain both queues, then compare what was
 * added. The event log is the exception, as it is compared whole, so helpers that attach something
 * during arranging must empty it again. The separate tests at the end cover where failures go when
 * no local user is there to see an alert, and how list positions move after a detach.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// The members that the rows' functions call are public, because those functions are lambdas at
// namespace scope and have no access to protected members of the fixture.
class ManagerUsbTest : public ManagerTest {
public:
    // The fixture as the tables' functions use it.
    FakeMachine& fake() { return *machine; }
    VirtualMachineManager& vm() { return *manager; }
    const TemporaryDirectory& folder() const { return files; }

protected:
    // The base set-up runs first, since it provides the library that makeManager works with. The
    // device root is chosen and filled before the manager is made, so that the manager looks there
    // and not in the system's device folder.
    void SetUp() override {
        ManagerTest::SetUp();
        std::ofstream(files / "a.img") << "image";
        std::filesystem::create_directory(files / "dir");
        usbDeviceRoot = files / "dev";
        std::filesystem::create_directories(usbDeviceRoot / "001");
        // An empty file stands for the device node of bus 1, address 4, which keyboard() refers
        // to. There is no 005 beside it, and attachWithoutAccess depends on that.
        std::ofstream(usbDeviceRoot / "001" / "004") << "";
        manager = makeManager();
        // Forces the state instead of going through the manager's start, so the tests begin with a
        // running machine without a start sequence of their own.
        machine->forceState(MachineState::running);
    }

public:
    // Gives the rows access to the fixture's protected recorder. It notes the queue as well as the
    // result, so the rows also fix where the answer arrives: main for disks, vm for passthrough.
    VirtualMachineManager::UsbCompletion completion() { return outcomeRecorder(); }

protected:
    static std::vector<std::string> paths(const std::vector<UsbDevice>& list);

public:
    // The address must match the node made in SetUp, and the registry ID is derived from the same
    // two numbers, 1 and 4.
    HostUsbDevice keyboard() const {
        HostUsbDevice device;
        device.busNumber = 1;
        device.deviceAddress = 4;
        device.registryID = usbRegistryID(1, 4);
        return device;
    }

    // Attaches a.img (or the keyboard) and forgets what that logged and recorded.
    void attachDisk() {
        // An empty completion is passed, so nothing is recorded for it. The drain has to come
        // before the clear: the attach does its work on the queues, and its refreshRunningState
        // would otherwise turn up in the events of the step under test.
        manager->attachUSBDisk(files / "a.img", false, {});
        drain();
        events.clear();
    }
    void attachKeyboard() {
        manager->attachUSBPassthrough(keyboard(), "Test Keyboard", {});
        drain();
        events.clear();
    }

protected:
    // Declared before the manager pointer, so this pointer is released before the folder is
    // deleted.
    TemporaryDirectory files;
    std::shared_ptr<VirtualMachineManager> manager;
};

// Joins path and device id, as in "a.img usbdisk0". The id is needed to tell apart two entries
// made from the same file; for passthrough entries the path holds the display name.
std::vector<std::string> ManagerUsbTest::paths(const std::vector<UsbDevice>& list) {
    std::vector<std::string> result;
    for (const auto& entry : list) result.push_back(entry.path + " " + entry.device.deviceId);
    return result;
}

// Filled by position in the tables. The first two fields are both lists of strings, so swapping
// them would still compile and silently compare the wrong things. The events and the list describe
// the whole state afterwards, the other three what the act added.
struct Expected {
    EventLog events;
    std::vector<std::string> list;  // "<path> <device id>"
    std::vector<LogRecord> log;
    std::vector<Alert> alerts;
    std::vector<Op> operations;
};

// The name becomes part of the test's name, so it must be unique within its table and consist of
// characters GoogleTest accepts there. An empty arrange means that the row starts from the plain
// fixture.
struct UsbCase {
    const char* name;
    std::function<void(ManagerUsbTest&)> arrange;
    std::function<void(ManagerUsbTest&)> act;
    Expected expected;
    // The list that the expectation is about: the sticks or the passthrough devices.
    bool passthrough = false;
};

// A failing row is named in the report by its name.
void PrintTo(const UsbCase& row, std::ostream* out) { *out << row.name; }

class ManagerUsbTableTest : public ManagerUsbTest, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(ManagerUsbTableTest, RunsTheOperation) {
    const auto& c = GetParam();
    // Rows without preparation hold an empty function, and calling that would throw.
    if (c.arrange) c.arrange(*this);
    // The three counts are taken after arranging, so the success line and the attach operation of
    // attachDisk or attachKeyboard don't count towards the row's result.
    const auto logBefore = logRecords().size();
    const auto alertsBefore = alerts.alerts().size();
    const auto operationsBefore = machine->operations().size();
    c.act(*this);
    drain();
    EXPECT_EQ(events, c.expected.events);
    EXPECT_EQ(paths(c.passthrough ? manager->usbPassthroughDevices() : manager->usbDevices()),
              c.expected.list);
    EXPECT_EQ(logRecordsAfter(logBefore), c.expected.log);
    EXPECT_EQ(alerts.alertsSince(alertsBefore), c.expected.alerts);
    // One local copy supplies both iterators, so they belong to the same vector. Skipping the
    // first operationsBefore entries leaves what the act asked of the machine.
    const auto operations = machine->operations();
    EXPECT_EQ(std::vector<Op>(operations.begin() + static_cast<std::ptrdiff_t>(operationsBefore),
                              operations.end()),
              c.expected.operations);
}

using T = ManagerUsbTest;

Alert error(const std::string& message) { return {"Error", message, true}; }
// The source is the machine's name. Failures that belong to a remote caller carry "Server"
// instead, as the tests further down expect.
LogRecord errorLine(const std::string& message) {
    return {ManagerTest::kName, LogType::error, message};
}
LogRecord infoLine(const std::string& message) {
    return {ManagerTest::kName, LogType::info, message};
}

// A disk operation that succeeds refreshes first and then completes on the main queue. A missing
// file, a folder or an absent controller is turned down before the machine is asked, hence the
// empty operations, while a refusal by the machine leaves its operation in the list. An absent
// controller and an index out of range give just a false completion, with no log line or alert.
const UsbCase kDiskCases[] = {
    {"attach",
     {},
     [](T& t) { t.vm().attachUSBDisk(t.folder() / "a.img", true, t.completion()); },
     {{"refreshRunningState", "completion true main"},
      {"a.img usbdisk0"},
      {infoLine("Successfully attached: a.img")},
      {},
      {Op::attachUsbStorage}}},
    {"attachMissingFile",
     {},
     [](T& t) { t.vm().attachUSBDisk(t.folder() / "nope.img", true, t.completion()); },
     {{"completion false main"},
      {},
      {errorLine("Failed to attach: nope.img No such file or directory")},
      {error("Failed to attach: nope.img No such file or directory")},
      {}}},
    {"attachFolder",
     {},
     [](T& t) { t.vm().attachUSBDisk(t.folder() / "dir", true, t.completion()); },
     {{"completion false main"},
      {},
      {errorLine("Failed to attach: dir not a regular file")},
      {error("Failed to attach: dir not a regular file")},
      {}}},
    {"attachRefused",
     [](T& t) { t.fake().script(Op::attachUsbStorage, FakeMachineOutcome::failure("desc")); },
     [](T& t) { t.vm().attachUSBDisk(t.folder() / "a.img", false, t.completion()); },
     {{"completion false main"},
      {},
      {errorLine("Failed to attach: a.img desc")},
      {error("Failed to attach: a.img desc")},
      {Op::attachUsbStorage}}},
    {"attachWithoutController",
     [](T& t) { t.fake().setUsbController(UsbControllerKind::none); },
     [](T& t) { t.vm().attachUSBDisk(t.folder() / "a.img", false, t.completion()); },
     {{"completion false main"}, {}, {}, {}, {}}},
    {"detachOutOfRange",
     [](T& t) { t.attachDisk(); },
     [](T& t) { t.vm().detachUSBDisk(5, t.completion()); },
     {{"completion false main"}, {"a.img usbdisk0"}, {}, {}, {}}},
    {"detachRefused",
     [](T& t) {
         t.attachDisk();
         t.fake().script(Op::detachUsbDevice, FakeMachineOutcome::failure("desc"));
     },
     [](T& t) { t.vm().detachUSBDisk(0, t.completion()); },
     {{"completion false main"},
      {"a.img usbdisk0"},
      {errorLine("Failed to Detach: a.img. desc")},
      {error("Failed to Detach: a.img. desc")},
      {Op::detachUsbDevice}}},
    {"detachSecondOfTwoWithOneName",
     [](T& t) {
         // The same file twice gives usbdisk0 and usbdisk1 under one name. Detaching index 1 must
         // leave usbdisk0, which shows that the entry is picked by position and not by file name.
         t.attachDisk();
         t.attachDisk();
     },
     [](T& t) { t.vm().detachUSBDisk(1, t.completion()); },
     {{"refreshRunningState", "completion true main"},
      {"a.img usbdisk0"},
      {infoLine("Successfully detached: a.img")},
      {},
      {Op::detachUsbDevice}}},
};

// Both tables have rows such as "attach"; the suite prefix keeps their test names apart.
INSTANTIATE_TEST_SUITE_P(Disks, ManagerUsbTableTest, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing true makes the row compare the passthrough list. Here the completion comes first, on
// the machine queue, and the refresh follows, the reverse of the disk order. An absent controller
// is logged and shown as an alert, unlike for disks.
const UsbCase kPassthroughCases[] = {
    {"attach",
     {},
     [](T& t) { t.vm().attachUSBPassthrough(t.keyboard(), "Test Keyboard", t.completion()); },
     {{"completion true vm", "refreshRunningState"},
      {"Test Keyboard usbhost0"},
      {infoLine("USB passthrough attached: Test Keyboard")},
      {},
      {Op::attachUsbHost}},
     true},
    {"attachWithoutAccess",
     {},
     [](T& t) {
         // Changing the address alone points the device at 001/005, which does not exist, so the
         // attach fails before any machine operation.
         auto device = t.keyboard();
         device.deviceAddress = 5;
         t.vm().attachUSBPassthrough(device, "Test Keyboard", t.completion());
     },
     {{"completion false vm"},
      {},
      {errorLine("Failed to create USB passthrough device: No such file or directory")},
      {error("Failed to create USB passthrough device: No such file or directory")},
      {}},
     true},
    {"attachWithoutController",
     [](T& t) { t.fake().setUsbController(UsbControllerKind::none); },
     [](T& t) { t.vm().attachUSBPassthrough(t.keyboard(), "Test Keyboard", t.completion()); },
     {{"completion false vm"},
      {},
      {errorLine("No USB controller found in VM.")},
      {error("No USB controller found in VM.")},
      {}},
     true},
    {"attachRefusedDropsEveryEntryOfTheDevice",
     [](T& t) {
         // The first attach must succeed, so the failure is scripted after it. The expected list
         // is empty because the refusal of the second attach also removes the entry that the first
         // one made.
         t.attachKeyboard();
         t.fake().script(Op::attachUsbHost, FakeMachineOutcome::failure("desc"));
     },
     [](T& t) { t.vm().attachUSBPassthrough(t.keyboard(), "Test Keyboard", t.completion()); },
     {{"completion false vm"},
      {},
      {errorLine("Failed to attach USB device: desc")},
      {error("Failed to attach USB device: desc")},
      {Op::attachUsbHost}},
     true},
    {"detachOfAStoppedMachine",
     [](T& t) {
         // With the machine stopped there is nothing to detach from: the entry goes and the
         // completion is true, but no operation reaches the machine and no line is logged.
         t.attachKeyboard();
         t.fake().forceState(MachineState::stopped);
     },
     [](T& t) { t.vm().detachUSBPassthrough(0, t.completion(), false); },
     {{"completion true vm", "refreshRunningState"}, {}, {}, {}, {}},
     true},
    {"detachRefusedReclaimed",
     [](T& t) {
         // The last argument of the detach marks the device as reclaimed by the system. The
         // machine's refusal then doesn't matter: the entry is dropped, the completion is true and
         // an info line replaces the error.
         t.attachKeyboard();
         t.fake().script(Op::detachUsbDevice, FakeMachineOutcome::failure("desc"));
     },
     [](T& t) { t.vm().detachUSBPassthrough(0, t.completion(), true); },
     {{"completion true vm", "refreshRunningState"},
      {},
      {infoLine("USB passthrough device reclaimed by system: Test Keyboard")},
      {},
      {Op::detachUsbDevice}},
     true},
    {"detachRefused",
     [](T& t) {
         // The same refusal as in the row before, but without the reclaimed flag: the entry stays
         // listed and the failure is reported.
         t.attachKeyboard();
         t.fake().script(Op::detachUsbDevice, FakeMachineOutcome::failure("desc"));
     },
     [](T& t) { t.vm().detachUSBPassthrough(0, t.completion(), false); },
     {{"completion false vm"},
      {"Test Keyboard usbhost0"},
      {errorLine("Failed to detach USB device: desc")},
      {error("Failed to detach USB device: desc")},
      {Op::detachUsbDevice}},
     true},
    {"detach",
     [](T& t) { t.attachKeyboard(); },
     [](T& t) { t.vm().detachUSBPassthrough(0, t.completion(), false); },
     {{"completion true vm", "refreshRunningState"},
      {},
      {infoLine("USB passthrough detached: Test Keyboard")},
      {},
      {Op::detachUsbDevice}},
     true},
    {"detachOutOfRange",
     [](T& t) { t.attachKeyboard(); },
     [](T& t) { t.vm().detachUSBPassthrough(1, t.completion(), false); },
     {{"completion false vm"}, {"Test Keyboard usbhost0"}, {}, {}, {}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Passthrough, ManagerUsbTableTest, ::testing::ValuesIn(kPassthroughCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerUsbTest, FailuresGoToTheServerLogWhenNobodyIsAtTheScreen) {
    for (const bool serverMode : {false, true}) {
        SCOPED_TRACE(serverMode ? "server mode" : "remote request");
        UserDefaultManager::shared().setServerMode(serverMode);
        const auto logBefore = logRecords().size();
        const auto alertsBefore = alerts.alerts().size();
        {
            // The optional lets one loop body run both with and without a remote scope, so server
            // mode is tested on its own. The drain lies inside the block, so the scope is still
            // open while the disk attach is handled.
            std::optional<RemoteRequestScope> scope;
            if (!serverMode) scope.emplace();
            manager->attachUSBDisk(files / "nope.img", true, completion());
            drain();
        }
        EXPECT_EQ(logRecordsAfter(logBefore),
                  (std::vector<LogRecord>{
                      {"Server", LogType::error,
                       "Failed to attach: nope.img No such file or directory"}}));
        EXPECT_TRUE(alerts.alertsSince(alertsBefore).empty());
    }
}

// A passthrough attach or detach that a REST request started answers later, after the
// request's handler has returned: its failure still belongs to the remote caller.
TEST_F(ManagerUsbTest, PassthroughFailuresOfARemoteRequestReachTheServerLogLater) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The refused detach keeps the keyboard; the refused attach then removes it.
    const std::vector<Case> cases{
        {"detach", [&] { manager->detachUSBPassthrough(0, completion(), false); },
         "Failed to detach USB device: desc"},
        {"attach",
         [&] { manager->attachUSBPassthrough(keyboard(), "Test Keyboard", completion()); },
         "Failed to attach USB device: desc"},
    };
    // The keyboard is attached before the failures are scripted, because the detach case needs an
    // entry at index 0 to be refused.
    attachKeyboard();
    machine->script(Op::attachUsbHost, FakeMachineOutcome::failure("desc"));
    machine->script(Op::detachUsbDevice, FakeMachineOutcome::failure("desc"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto logBefore = logRecords().size();
        const auto alertsBefore = alerts.alerts().size();
        {
            // The scope ends before the queues are drained, so the failure arrives when no request
            // is open. The expected "Server" line therefore needs the manager to remember at the
            // call that it came from a remote request.
            RemoteRequestScope scope;
            c.call();
        }
        drain();
        EXPECT_EQ(logRecordsAfter(logBefore),
                  (std::vector<LogRecord>{{"Server", LogType::error, c.message}}));
        EXPECT_TRUE(alerts.alertsSince(alertsBefore).empty());
    }
}

TEST_F(ManagerUsbTest, ListsStartEmptyAndLaterIndicesShiftDown) {
    EXPECT_TRUE(manager->usbDevices().empty());
    EXPECT_TRUE(manager->usbPassthroughDevices().empty());
    attachDisk();
    attachDisk();
    attachDisk();
    manager->detachUSBDisk(0, completion());
    drain();
    // Device ids stay with their entries while positions move: once index 0 is removed, usbdisk1
    // stands at index 0 and usbdisk2 at index 1.
    EXPECT_EQ(paths(manager->usbDevices()),
              (std::vector<std::string>{"a.img usbdisk1", "a.img usbdisk2"}));
    // The last call to the machine must name the removed device, not the one that has since taken
    // its position.
    const auto calls = machine->calls();
    EXPECT_EQ(calls.back().deviceId, "usbdisk0");
}

}  // namespace
}  // namespace brennix::test

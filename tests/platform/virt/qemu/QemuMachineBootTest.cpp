/*
 * Boots real QEMU processes through QemuMachine and checks start, stop, save and restore, shared
 * folders, USB devices and failures. A test builds a spec, pairs it with a queue and a recording
 * delegate, and runs operations on that queue while the test thread waits for the outcome. What
 * the guest does is seen through the host end of its serial port; the host's view comes from
 * /proc, the run folder and QEMU's own monitor replies. guestSpec has to come before any use of
 * the serial reader, since it creates the reader.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/firmware/UEFIFirmware.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "platform/virt/RunFolder.h"
#include "support/CoreTestEnvironment.h"
#include "support/MachineOperation.h"
#include "support/RecordingMachineDelegate.h"
#include "support/TemporaryDirectory.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBootLimit = test::kTestGuestBootLimit;
using test::kTestGuestMarker;
using RecordingDelegate = test::RecordingMachineDelegate;

// The boots run under TCG, the same on every host, so no test waits for the KVM check (its own
// test below runs it).
const HostCapabilities& testHost() { return test::tcgHostCapabilities(); }

// Whether a process is gone: no such process, or only its exit status is left.
bool processIsGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The line reads like 42 (name) S 1, and the name may itself hold blanks or parentheses, so
    // the last closing one is searched for. The state letter stands two characters after it: Z is
    // an exited process not yet reaped, X a dead one. A line too short to hold the letter counts
    // as gone.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

[[nodiscard]] bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
    // Polls /proc instead of using waitpid, which works only for children of this process. The
    // process is looked at before the clock, so one that is already gone gives true even with a
    // limit of zero.
    const auto deadline = Clock::now() + limit;
    while (!processIsGone(pid)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The children of this process, over all its threads.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    // The kernel lists children by the thread that created them, and a machine's operations run on
    // its queue, not on the test's thread, so one thread's list would not be enough. A child that
    // has exited but was not reaped is still listed.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "children");
        for (pid_t pid; file >> pid;) children.push_back(pid);
    }
    return children;
}

// Reads the host end of a serial port until a line arrives.
class SerialReader {
public:
    explicit SerialReader(int fd) : fd_(fd) {}
    ~SerialReader() { ::close(fd_); }

    [[nodiscard]] bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
        // The search covers everything read since the last clear, so a line that arrived earlier
        // succeeds without waiting. Call clear first when a new occurrence is wanted, as before a
        // second boot.
        return waitUntil([&] { return hasLine(line); }, limit);
    }

    // Waits for a "tick N" line with N at least `number`; the shell's prompt can share the
    // line the counter starts on.
    [[nodiscard]] bool waitForTick(int number, std::chrono::milliseconds limit) {
        return waitUntil(
            [&] {
                const auto numbers = ticks();
                return !numbers.empty() && numbers.back() >= number;
            },
            limit);
    }

    // Tests the condition before reading, then appends one chunk at a time and tests again over
    // the whole text, so a line split between two reads is still found. The time left is worked
    // out anew for each poll, so steady output cannot stretch the limit. Returns false on timeout,
    // on an error and when the other end has closed.
    [[nodiscard]] bool waitUntil(const std::function<bool()>& arrived,
                                 std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!arrived()) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast cuts fractions, so 0.7 ms left counts as none. The test also keeps a
            // negative number from poll, which would take it as waiting without end.
            if (remaining <= 0ms) return false;
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(remaining.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            if (count <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // Types `text` into the guest's console.
    bool send(const std::string& text) {
        return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads whatever arrives within `limit`.
    void collect(std::chrono::milliseconds limit) {
        // Goes on reading after the first output until the time is up, the other end closes or an
        // error occurs, so nothing that arrives in that time is left in the socket.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd watch{fd_, POLLIN, 0};
            if (remaining <= 0ms || ::poll(&watch, 1, static_cast<int>(remaining.count())) <= 0) {
                return;
            }
            char buffer[4096];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            if (count <= 0) return;
            output_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // The numbers of the "tick N" lines read so far, in order.
    std::vector<int> ticks() const { return test::consoleTicks(output_); }

    const std::string& output() const { return output_; }
    void clear() { output_.clear(); }

private:
    bool hasLine(const std::string& line) const {
        std::istringstream lines(output_);
        for (std::string text; std::getline(lines, text);) {
            // The guest's terminal ends lines with a carriage return and a newline, and getline
            // removes just the newline.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (endsWithWord(text, line)) return true;
        }
        return false;
    }

    // The shell's prompt (with its cursor query) can land on the same console line just before
    // what the guest's background job prints, so a line counts when it ends with `word`.
    static bool endsWithWord(const std::string& text, const std::string& word) {
        if (!text.ends_with(word)) return false;
        // For the word MOUNTED, the text / # MOUNTED has start 4 and a blank before it, so it
        // counts; UNMOUNTED has start 2 and the letter N before it, so it does not. The cast
        // matters because isalnum is undefined for negative char values, which bytes above 127 can
        // be.
        const auto start = text.size() - word.size();
        return start == 0 || !std::isalnum(static_cast<unsigned char>(text[start - 1]));
    }

    int fd_;
    std::string output_;
};

// Holds what a boot test needs: a bundle folder with the guest's files, the reader of the latest
// guestSpec and the machines made so far. A test that left early through a failed ASSERT may still
// have a running machine, so TearDown drops the machines first, while the reader, the bundle and
// the base environment still exist.
class QemuMachineBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const auto guest = test::findTestGuest();
        if (!guest) return;
        // The machine's files live in its bundle.
        test::copyTestGuest(*guest, bundle.path());
    }

    void TearDown() override {
        machines.clear();
        test::CoreTestEnvironment::TearDown();
    }

    // The test guest with one console port, held at its shell after the marker.
    MachineSpec guestSpec() {
        MachineSpec spec = test::testGuestSpec(bundle.path());
        spec.entropy = true;
        // One end goes to the spec for the guest, the other to the reader, so each call replaces
        // serial and closes the reader of an earlier spec. SOCK_CLOEXEC keeps the host end from
        // slipping into QEMU when it is executed.
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        spec.serialPorts.push_back({SharedDescriptor::adopt(pair[0])});
        serial = std::make_unique<SerialReader>(pair[1]);
        return spec;
    }

    struct Running {
        // The machine is declared last and so is destroyed first, while its queue and the delegate
        // that records its events are still held here.
        std::shared_ptr<MachineQueue> queue;
        std::shared_ptr<RecordingDelegate> delegate;
        std::unique_ptr<QemuMachine> machine;
    };

    Running& makeMachine(MachineSpec spec, const std::string& name = "Test Guest") {
        Running running;
        running.queue = std::make_shared<MachineQueue>(name);
        running.delegate = std::make_shared<RecordingDelegate>();
        running.machine =
            std::make_unique<QemuMachine>(std::move(spec), running.queue, testHost(), name);
        running.queue->sync([&] { running.machine->setDelegate(running.delegate); });
        // The deque keeps references to its elements valid when another is added at the end, so
        // the returned reference lasts until machines is cleared.
        machines.push_back(std::move(running));
        return machines.back();
    }

    // Runs one operation on the machine's queue and waits for its completion.
    static Outcome perform(Running& running,
                           const std::function<void(QemuMachine&, MachineCompletion)>& operation,
                           std::chrono::milliseconds limit = kBootLimit) {
        return test::performOnQueue<QemuMachine>(*running.queue, *running.machine, operation,
                                                 limit);
    }

    static Outcome start(Running& running) {
        return perform(running, [](QemuMachine& machine, MachineCompletion done) {
            machine.start({}, std::move(done));
        });
    }

    static Outcome save(Running& running, const std::filesystem::path& path) {
        return perform(running, [path](QemuMachine& machine, MachineCompletion done) {
            machine.saveState(path, std::move(done));
        });
    }

    static Outcome restore(Running& running, const std::filesystem::path& path) {
        return perform(running, [path](QemuMachine& machine, MachineCompletion done) {
            machine.startFromSavedState(path, {}, std::move(done));
        });
    }

    static Outcome stop(Running& running) {
        return perform(running, [](QemuMachine& machine, MachineCompletion done) {
            machine.stop(std::move(done));
        });
    }

    // Reads something from the machine on its queue. sync blocks until the query has run, which
    // keeps the reference to the local result valid. T has to be named by the caller, as it cannot
    // be deduced from a lambda, and needs a default constructor.
    template <class T>
    static T onQueue(Running& running, const std::function<T(QemuMachine&)>& query) {
        T result{};
        running.queue->sync([&] { result = query(*running.machine); });
        return result;
    }

    static std::optional<pid_t> pidOf(Running& running) {
        return onQueue<std::optional<pid_t>>(
            running, [](QemuMachine& machine) { return machine.processId(); });
    }

    static std::optional<std::filesystem::path> runFolderOf(Running& running) {
        return onQueue<std::optional<std::filesystem::path>>(
            running, [](QemuMachine& machine) { return machine.runFolder(); });
    }

    static MachineCommandReply command(Running& running, const std::string& name,
                                       const nlohmann::json& arguments = nullptr) {
        // The callback shares ownership of the promise because it may come after the wait below
        // has given up; a promise on the stack would be gone by then.
        auto promise = std::make_shared<std::promise<MachineCommandReply>>();
        auto future = promise->get_future();
        // The name and the arguments are copied, as async returns without waiting for the call.
        // The machine is reached by reference and must stay in machines until the reply.
        running.queue->async([&running, name, arguments, promise] {
            running.machine->executeCommand(
                name, arguments,
                [promise](const MachineCommandReply& r) { promise->set_value(r); });
        });
        if (future.wait_for(30s) != std::future_status::ready) return {false, nullptr, "timeout"};
        return future.get();
    }

    test::TemporaryDirectory bundle;
    std::unique_ptr<SerialReader> serial;
    std::deque<Running> machines;
};

TEST_F(QemuMachineBootTest, BootsPausesResumesAndPowersOffOnTheButton) {
    auto& guest = makeMachine(guestSpec());
    const auto started = start(guest);
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(guest.machine->state(), MachineState::running);
    // A successful start means QEMU runs, not that the guest is up. The stop request later relies
    // on the guest reacting, so the marker is awaited first.
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    const auto folder = runFolderOf(guest);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::exists(qmpSocketPath(*folder)));
    const auto pid = pidOf(guest);
    ASSERT_TRUE(pid);

    const auto paused = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        machine.pause(std::move(done));
    });
    ASSERT_TRUE(paused.success) << paused.message;
    EXPECT_EQ(guest.machine->state(), MachineState::paused);
    // Asks QEMU itself, because state() reports just what the machine object holds.
    const auto status = command(guest, "query-status");
    ASSERT_TRUE(status.success) << status.error;
    EXPECT_EQ(status.value.value("status", ""), "paused");

    const auto resumed = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        machine.resume(std::move(done));
    });
    ASSERT_TRUE(resumed.success) << resumed.message;
    EXPECT_EQ(guest.machine->state(), MachineState::running);
    EXPECT_EQ(command(guest, "query-status").value.value("status", ""), "running");

    const auto requested = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        machine.requestStop(std::move(done));
    });
    // Success here means the request was delivered; the shutdown itself is announced later through
    // the delegate.
    ASSERT_TRUE(requested.success) << requested.message;
    EXPECT_EQ(guest.delegate->waitFor(1, kBootLimit), std::vector<std::string>{"guestDidStop"});
    // Asks for a second event that must not come: the wait runs out after 500 ms and returns the
    // one event seen.
    EXPECT_EQ(guest.delegate->waitFor(2, 500ms), std::vector<std::string>{"guestDidStop"});
    EXPECT_EQ(guest.machine->state(), MachineState::stopped);
    EXPECT_FALSE(std::filesystem::exists(*folder));
    EXPECT_TRUE(processIsGone(*pid));
}

TEST_F(QemuMachineBootTest, HardStopEndsTheProcessWithoutADelegateCall) {
    auto& guest = makeMachine(guestSpec());
    ASSERT_TRUE(start(guest).success);
    const auto pid = pidOf(guest);
    ASSERT_TRUE(pid);
    const auto folder = runFolderOf(guest);
    const auto stopped = stop(guest);
    ASSERT_TRUE(stopped.success) << stopped.message;
    EXPECT_EQ(guest.machine->state(), MachineState::stopped);
    EXPECT_TRUE(processIsGone(*pid));
    // Stricter than the check above, which also accepts an exited process that was not reaped.
    EXPECT_TRUE(childProcesses().empty());
    EXPECT_FALSE(std::filesystem::exists(*folder));
    EXPECT_TRUE(guest.delegate->waitFor(1, 500ms).empty());
}

TEST_F(QemuMachineBootTest, KilledQemuIsReportedOnceAndTheMachineStartsAgain) {
    auto& guest = makeMachine(guestSpec());
    ASSERT_TRUE(start(guest).success);
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    const auto pid = pidOf(guest);
    ASSERT_TRUE(pid);
    // SIGKILL cannot be caught, so QEMU has no chance to announce its end and the machine has to
    // notice it from outside.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_EQ(guest.delegate->waitFor(1, 30s),
              std::vector<std::string>{"didStopWithError QEMU exited unexpectedly (signal 9)"});
    EXPECT_EQ(guest.delegate->waitFor(2, 500ms).size(), 1u);
    // An unexpected end leaves the error state instead of stopped, and the start below shows that
    // a machine can leave it again.
    EXPECT_EQ(guest.machine->state(), MachineState::error);

    // Without this the marker of the first boot would satisfy the wait for the second, which
    // prints to the same socket.
    serial->clear();
    const auto again = start(guest);
    ASSERT_TRUE(again.success) << again.message;
    EXPECT_EQ(guest.machine->state(), MachineState::running);
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    EXPECT_TRUE(stop(guest).success);
}

// Three processes take part: the test forks a child, the child starts QEMU, and the test kills the
// child and watches QEMU.
TEST_F(QemuMachineBootTest, QemuDoesNotOutliveAKilledBrennix) {
    const auto spec = guestSpec();
    // What the child reports: QEMU's pid and the run folder, which nobody removes after it.
    struct Report {
        pid_t pid = 0;
        // A fixed array lets the struct cross the pipe as raw bytes, which a std::string with its
        // pointer could not. At most 255 characters are copied into the zeroed array, so a
        // terminator remains.
        char folder[256] = {};
    };
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // fork copies just the calling thread, so anything that relies on another thread would stand
    // still in the child. The queue and the machine are therefore built on the child's side.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child plays Brennix: it starts the machine, reports and waits to be killed.
        auto queue = std::make_shared<MachineQueue>("child");
        QemuMachine machine(spec, queue, testHost(), "Test Guest");
        std::promise<Outcome> started;
        queue->async([&] {
            machine.start({}, [&](const Outcome& outcome) { started.set_value(outcome); });
        });
        auto future = started.get_future();
        Report message;
        // If the start fails or takes too long, the message keeps pid 0, which the parent turns
        // into a failure.
        if (future.wait_for(kBootLimit) == std::future_status::ready && future.get().success) {
            queue->sync([&] {
                message.pid = machine.processId().value_or(0);
                const auto folder = machine.runFolder().value_or("").string();
                folder.copy(message.folder, sizeof message.folder - 1);
            });
        }
        ssize_t written = ::write(report[1], &message, sizeof message);
        (void)written;
        // The child must not leave this block: returning would run the machine's destructor and
        // then the rest of the tests in a second process. pause returns after a handled signal,
        // hence the loop.
        for (;;) ::pause();
    }
    ::close(report[1]);
    Report message;
    pollfd watch{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kBootLimit).count())),
              1);
    // The report is 260 bytes, 4 for the id and 256 for the folder, below the size up to which a
    // pipe write stays whole, so one read gets all of it.
    ASSERT_EQ(::read(report[0], &message, sizeof message), static_cast<ssize_t>(sizeof message));
    ::close(report[0]);
    const pid_t qemu = message.pid;
    ASSERT_GT(qemu, 0) << "the child could not start the machine";
    // Shows that QEMU was alive before the kill; otherwise its absence afterwards would prove
    // nothing.
    EXPECT_FALSE(processIsGone(qemu));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // QEMU is not a child of this process, and it may end some time after its parent, so its end
    // is polled for.
    EXPECT_TRUE(waitUntilGone(qemu, 30s)) << "QEMU " << qemu << " outlived its parent";
    if (!processIsGone(qemu)) ::kill(qemu, SIGKILL);
    removeRunFolder(message.folder);
}

TEST_F(QemuMachineBootTest, MissingDiskImageFailsTheStartWithTheSystemError) {
    auto spec = guestSpec();
    const auto image = bundle / "disk.img";
    // The image exists while the spec is put together and is removed before the start, so the
    // start is what meets the missing file. resize_file sets the length of 16 MiB without data
    // having to be written.
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 16 * 1024 * 1024);
    spec.storageDevices.push_back(
        {StorageDeviceKind::virtioBlock, DiskImageAttachment{image}, false, std::nullopt});
    std::filesystem::remove(image);
    auto& guest = makeMachine(spec);
    const auto started = start(guest);
    EXPECT_FALSE(started.success);
    EXPECT_NE(started.message.find("No such file or directory"), std::string::npos)
        << started.message;
    // rfind with position 0 can match at the beginning only, so this checks that the message does
    // not open with the emulator's program name.
    EXPECT_EQ(started.message.rfind("qemu-system-", 0), std::string::npos) << started.message;
    // A start that fails ends in stopped, not in error, and is told through the completion, not
    // the delegate.
    EXPECT_EQ(guest.machine->state(), MachineState::stopped);
    EXPECT_FALSE(pidOf(guest));
    EXPECT_TRUE(childProcesses().empty());
    EXPECT_TRUE(guest.delegate->waitFor(1, 300ms).empty());
}

TEST_F(QemuMachineBootTest, EfiMachineRunsAndStops) {
    const auto firmware = hostUEFIFirmware();
    if (!firmware || !std::filesystem::exists(firmware->code) ||
        !std::filesystem::exists(firmware->variableStoreTemplate)) {
        GTEST_SKIP() << "no UEFI firmware installed";
    }
    // The firmware writes to its store, so the machine gets a copy in its bundle and the installed
    // template stays as it is.
    std::filesystem::copy_file(firmware->variableStoreTemplate, bundle / "NVRAM");
    // The spec has no disk, kernel or serial port, so there is no console to watch. What the
    // firmware writes to its store is the sign that it ran.
    MachineSpec spec;
    spec.bootLoader = EfiBootLoader{bundle / "NVRAM"};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    auto& guest = makeMachine(spec, "EFI Guest");
    const auto fileText = [](const std::filesystem::path& file) {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    };
    // Taken before the start, as the firmware may write as soon as it runs.
    const std::string initialVariables = fileText(bundle / "NVRAM");
    const auto started = start(guest);
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(guest.machine->state(), MachineState::running);
    const auto status = command(guest, "query-status");
    EXPECT_EQ(status.value.value("status", ""), "running") << status.error;
    // The bundle's firmware ran: it wrote its variables (boot options, the monotonic counter)
    // into the bundle's store, which the emulator's own firmware would never touch.
    const auto deadline = Clock::now() + 120s;
    while (fileText(bundle / "NVRAM") == initialVariables && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    // Compared as a truth, not as values: each is a store of megabytes.
    EXPECT_TRUE(fileText(bundle / "NVRAM") != initialVariables)
        << "the variable store was never written";
    const auto stopped = stop(guest);
    EXPECT_TRUE(stopped.success) << stopped.message;
    EXPECT_EQ(guest.machine->state(), MachineState::stopped);
    EXPECT_TRUE(guest.delegate->waitFor(1, 300ms).empty());
}

TEST_F(QemuMachineBootTest, SharedFoldersAreMountedInQemusNamespace) {
    if (!testHost().sharesNamespace) {
        GTEST_SKIP() << "this host does not allow user namespaces";
    }
    test::TemporaryDirectory folders;
    std::filesystem::create_directories(folders / "work");
    std::filesystem::create_directories(folders / "docs");
    auto spec = guestSpec();
    // The flag beside each path means read-only: work is writable and docs is not, which the rw
    // and ro options below must mirror.
    spec.share = DirectoryShare{
        "macOS", {{"work", {folders / "work", false}}, {"docs", {folders / "docs", true}}}};
    auto& guest = makeMachine(spec);
    const auto started = start(guest);
    ASSERT_TRUE(started.success) << started.message;
    const auto pid = pidOf(guest);
    const auto folder = runFolderOf(guest);
    ASSERT_TRUE(pid && folder);

    // mountinfo: id parent major:minor root mount-point options ...
    std::map<std::string, std::string> options;
    // This file shows the mount namespace of the process it belongs to, so QEMU's id is used; our
    // own would not list the shares.
    std::ifstream mountinfo("/proc/" + std::to_string(*pid) + "/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, mountOptions;
        // In a line such as 36 35 98:0 / /x/work rw,relatime the fifth field is the mount point
        // and the sixth its options, whose first three characters are then rw and the comma.
        fields >> id >> parent >> device >> root >> point >> mountOptions;
        options[point] = mountOptions;
    }
    const auto share = shareFolderPath(*folder);
    // Checked with count because operator[] would add an empty entry, and a missing mount would
    // then look like one with wrong options.
    ASSERT_TRUE(options.count((share / "work").string())) << "work is not mounted";
    ASSERT_TRUE(options.count((share / "docs").string())) << "docs is not mounted";
    EXPECT_EQ(options[(share / "work").string()].substr(0, 3), "rw,");
    EXPECT_EQ(options[(share / "docs").string()].substr(0, 3), "ro,");
    // Nothing is mounted in our own namespace.
    EXPECT_TRUE(std::filesystem::is_empty(share / "work"));
    EXPECT_TRUE(stop(guest).success);
}

// The KVM check's decision holds: when it chooses KVM, the test guest boots under KVM.
TEST_F(QemuMachineBootTest, AcceleratorCheckChoosesAnAcceleratorThatBoots) {
    const auto& host = testHost();
    // The check's firmware itself passes under TCG.
    test::TemporaryDirectory scratch;
    const auto image = acceleratorProbeFirmware();
    std::ofstream(scratch / "probe.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // isa-debug-exit ends QEMU when the guest writes to its port, with status (value << 1) | 1, so
    // a guest writing 3 gives 7. The exit status thus carries the firmware's result. The first two
    // options keep default devices and the user's settings out of the run.
    const auto emulated = runProgram(
        {host.qemuBinary.string(), "-nodefaults", "-no-user-config", "-display", "none", "-machine",
         "q35", "-accel", "tcg", "-cpu", "max", "-m", "16M", "-bios",
         (scratch / "probe.bin").string(), "-device", "isa-debug-exit,iobase=0x501,iosize=1"},
        30s);
    ASSERT_TRUE(emulated.status);
    EXPECT_EQ(emulated.status->code, kAcceleratorProbePassStatus) << emulated.errorOutput;

    // Either answer is valid on some host, so the choice and its reason are recorded and printed
    // rather than checked.
    const auto choice =
        probeAccelerator(HostProbe::system(), HostArchitecture::x86_64, host.qemuBinary);
    RecordProperty("accelerator", std::string(toText(choice.accelerator)));
    RecordProperty("reason", choice.reason);
    std::cout << "accelerator: " << toText(choice.accelerator)
              << (choice.reason.empty() ? "" : " (" + choice.reason + ")") << "\n";
    if (choice.accelerator != Accelerator::kvm) {
        return;
    }
    // The shared capabilities are const and serve the other tests, so a copy carries the changed
    // accelerator. makeMachine uses the shared ones, which is why the machine is put together by
    // hand here.
    auto kvmHost = host;
    kvmHost.accelerator = Accelerator::kvm;
    auto queue = std::make_shared<MachineQueue>("KVM Guest");
    Running running{queue, std::make_shared<RecordingDelegate>(),
                    std::make_unique<QemuMachine>(guestSpec(), queue, kvmHost, "KVM Guest")};
    machines.push_back(std::move(running));
    ASSERT_TRUE(start(machines.back()).success);
    EXPECT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    EXPECT_TRUE(stop(machines.back()).success);
}

// Suspend and resume as the manager does them: the guest's shell counts on its console, the
// machine is saved to a file and restored from it twice, and the counting goes on each time.
TEST_F(QemuMachineBootTest, SavedStateRestoresTheGuestWhereItWas) {
    auto& guest = makeMachine(guestSpec());
    ASSERT_TRUE(start(guest).success);
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    ASSERT_TRUE(serial->send(test::kTickCounter));
    // Waiting for the second tick makes sure the counter is running before the state is saved.
    ASSERT_TRUE(serial->waitForTick(2, 30s)) << serial->output();
    const auto path = bundle / "vm-state.suspend";

    // The second cycle saves a machine that was itself restored, which the first cannot cover.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const auto pid = pidOf(guest);
        ASSERT_TRUE(pid);
        const auto saved = save(guest, path);
        ASSERT_TRUE(saved.success) << saved.message;
        EXPECT_EQ(guest.machine->state(), MachineState::stopped);
        EXPECT_GT(std::filesystem::file_size(path), 0u);
        EXPECT_FALSE(std::filesystem::exists(bundle / "vm-state.suspend.tmp"));
        EXPECT_TRUE(processIsGone(*pid));
        EXPECT_TRUE(childProcesses().empty());
        // Ticks printed just before the save may still lie unread in the socket. They are drained
        // so that last is the final number the guest printed.
        serial->collect(300ms);
        const auto before = serial->ticks();
        ASSERT_FALSE(before.empty()) << serial->output();
        const int last = before.back();

        serial->clear();
        const auto restored = restore(guest, path);
        ASSERT_TRUE(restored.success) << restored.message;
        EXPECT_EQ(guest.machine->state(), MachineState::running);
        // A successful restore uses up the file; the failed one further down leaves it in place.
        EXPECT_FALSE(std::filesystem::exists(path));
        ASSERT_TRUE(serial->waitForTick(last + 1, 30s)) << serial->output();
        // With 5 as the last tick before the save, the first one now has to be 6: a counter begun
        // again would show a low number, and a gap would mean that output was lost.
        EXPECT_EQ(serial->ticks().front(), last + 1) << serial->output();
        EXPECT_EQ(serial->output().find(kTestGuestMarker), std::string::npos)
            << "the guest booted again";
    }
    EXPECT_TRUE(guest.delegate->waitFor(1, 100ms).empty());

    // A state cut short is refused by QEMU itself, which exits; its last line is the reason,
    // whose errno text depends on where the stream ends (inside the first page here).
    ASSERT_TRUE(save(guest, path).success);
    // Cuts the saved file to its first 1024 bytes. The size check after the failure shows that it
    // was neither consumed nor changed.
    std::filesystem::resize_file(path, 1024);
    const auto failed = restore(guest, path);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.message.rfind("load of migration failed: ", 0), 0u) << failed.message;
    EXPECT_EQ(guest.machine->state(), MachineState::stopped);
    EXPECT_EQ(std::filesystem::file_size(path), 1024u);
    EXPECT_TRUE(childProcesses().empty());
    EXPECT_TRUE(guest.delegate->waitFor(1, 300ms).empty());
}

TEST_F(QemuMachineBootTest, BalloonInputAndDisplaySocketOnARunningGuest) {
    auto spec = guestSpec();
    spec.memoryBalloon = true;
    spec.usbTablet = true;
    spec.graphics = Graphics{1024, 768};
    auto& guest = makeMachine(spec);
    ASSERT_TRUE(start(guest).success);
    const auto socket = guest.machine->displaySocketPath();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(std::filesystem::is_socket(*socket));
    // The guest's init has loaded its balloon driver once it says it is ready.
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();

    const auto input = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        // Each press is paired with its release, so no key or button stays held. Success shows
        // that QEMU took the events, not what the guest made of them.
        machine.sendInput({InputEvent::key("a", true), InputEvent::key("a", false),
                           InputEvent::absolute(InputEvent::Axis::x, 16384),
                           InputEvent::absolute(InputEvent::Axis::y, 8192),
                           InputEvent::button("left", true), InputEvent::button("left", false)},
                          std::move(done));
    });
    EXPECT_TRUE(input.success) << input.message;

    const std::int64_t target = 128ll * 1024 * 1024;
    const auto set = perform(guest, [target](QemuMachine& machine, MachineCompletion done) {
        machine.setBalloonTarget(target, std::move(done));
    });
    ASSERT_TRUE(set.success) << set.message;
    // The guest gives its memory back in steps; TCG on a loaded machine can take a while.
    const auto deadline = Clock::now() + 30s;
    std::int64_t actual = 0;
    while (Clock::now() < deadline) {
        const auto reply = command(guest, "query-balloon");
        ASSERT_TRUE(reply.success) << reply.error;
        // The 64-bit default also sets the type that value returns; a plain 0 would read the byte
        // count as int. A missing field gives 0, which is not the target, so the loop goes on.
        actual = reply.value.value("actual", std::int64_t{0});
        if (actual == target) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(actual, target);
    EXPECT_TRUE(stop(guest).success);
    EXPECT_FALSE(guest.machine->displaySocketPath());
}

TEST_F(QemuMachineBootTest, UsbDevicesArePluggedInAndTakenBackWhileTheGuestRuns) {
    auto spec = guestSpec();
    spec.usbController = true;
    auto& guest = makeMachine(spec);
    ASSERT_TRUE(start(guest).success);
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    EXPECT_EQ(onQueue<UsbControllerKind>(
                  guest, [](QemuMachine& machine) { return machine.usbController(); }),
              UsbControllerKind::xhci);

    // The device is added by a raw QEMU command, not by a method of the machine, so the detach
    // below has just the id tablet9 to go by.
    const auto added = command(guest, "device_add",
                               {{"driver", "usb-tablet"}, {"bus", "xhci.0"}, {"id", "tablet9"}});
    ASSERT_TRUE(added.success) << added.error;
    // The quotes keep the echoed command from matching the line it waits for.
    ASSERT_TRUE(serial->send("while ! grep -q 'QEMU USB Tablet' /sys/bus/usb/devices/*/product; "
                             "do sleep 1; done 2>/dev/null; echo \"TABLET\"\"-IN\"\n"));
    EXPECT_TRUE(serial->waitForLine("TABLET-IN", 30s)) << serial->output();

    const auto detached = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        machine.detachUsbDevice("tablet9", std::move(done));
    });
    EXPECT_TRUE(detached.success) << detached.message;
    // The reverse loop ends once no device carries the name, so the guest has let go of it too,
    // not just QEMU.
    ASSERT_TRUE(serial->send("while grep -q 'QEMU USB Tablet' /sys/bus/usb/devices/*/product; "
                             "do sleep 1; done 2>/dev/null; echo \"TABLET\"\"-OUT\"\n"));
    EXPECT_TRUE(serial->waitForLine("TABLET-OUT", 30s)) << serial->output();
    const auto info = command(guest, "human-monitor-command", {{"command-line", "info usb"}});
    ASSERT_TRUE(info.success) << info.error;
    EXPECT_EQ(info.value.get<std::string>().find("tablet9"), std::string::npos);

    const auto host = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        // The attach callback has a second argument, which is dropped to fit the completion
        // perform expects. The failed attach must leave the guest running.
        machine.attachUsbHost(9, 99, [done](const Outcome& outcome, const std::string&) {
            done(outcome);
        });
    });
    EXPECT_EQ(host, Outcome::failure("failed to find host usb device 9:99"));
    EXPECT_TRUE(pidOf(guest));
    EXPECT_EQ(guest.machine->state(), MachineState::running);
    EXPECT_TRUE(stop(guest).success);
}


TEST_F(QemuMachineBootTest, FoldersJoinAndLeaveTheShareOfARunningGuest) {
    if (!testHost().sharesNamespace) {
        GTEST_SKIP() << "this host does not allow user namespaces";
    }
    test::TemporaryDirectory folders;
    // conf is shared from the start; f, g and h are brought in while the guest runs. Files with
    // different texts tell which folder the guest sees.
    for (const char* name : {"conf", "f", "g", "h"}) {
        std::filesystem::create_directories(folders / name);
    }
    std::ofstream(folders / "conf" / "conf.txt") << "configured\n";
    std::ofstream(folders / "f" / "hello.txt") << "hello from host\n";
    std::ofstream(folders / "h" / "other.txt") << "from h\n";
    auto spec = guestSpec();
    spec.share = DirectoryShare{"macOS", {{"conf", {folders / "conf", false}}}};
    auto& guest = makeMachine(spec);
    ASSERT_TRUE(start(guest).success);
    ASSERT_TRUE(serial->waitForLine(kTestGuestMarker, kBootLimit)) << serial->output();
    const auto pid = pidOf(guest);
    const auto share = shareFolderPath(*runFolderOf(guest));
    // macOS is the tag under which the spec offers the share. The guest mounts it once, and
    // folders bound later have to appear below that mount without another.
    ASSERT_TRUE(serial->send("mkdir -p /mnt/s && mount -t 9p -o trans=virtio,version=9p2000.L "
                             "macOS /mnt/s && echo \"MOUNT\"\"ED\"\n"));
    ASSERT_TRUE(serial->waitForLine("MOUNTED", 30s)) << serial->output();

    const auto bind = [&](const std::string& name, const std::filesystem::path& path,
                          bool readOnly) {
        return perform(guest, [&](QemuMachine& machine, MachineCompletion done) {
            machine.bindShare(name, path, readOnly, std::move(done));
        });
    };
    const auto mounted = [&](const std::filesystem::path& point) {
        std::ifstream mountinfo("/proc/" + std::to_string(*pid) + "/mountinfo");
        for (std::string line; std::getline(mountinfo, line);) {
            // The blanks around the path keep /share/rt from matching /share/rt2. The file is read
            // anew on each call, as mounts come and go.
            if (line.find(" " + point.string() + " ") != std::string::npos) return true;
        }
        return false;
    };

    EXPECT_TRUE(bind("rt", folders / "f", false).success);
    EXPECT_TRUE(mounted(share / "rt"));
    ASSERT_TRUE(serial->send("cat /mnt/s/rt/hello.txt\n"));
    EXPECT_TRUE(serial->waitForLine("hello from host", 30s)) << serial->output();

    EXPECT_TRUE(bind("ro", folders / "g", true).success);
    // The echoed command ends in a quote, so it does not pass for the awaited line; grep's output
    // does.
    ASSERT_TRUE(serial->send("touch /mnt/s/ro/x 2>&1 | grep -o 'Read-only file system'\n"));
    EXPECT_TRUE(serial->waitForLine("Read-only file system", 30s)) << serial->output();
    EXPECT_FALSE(std::filesystem::exists(folders / "g" / "x"));

    // A later folder of the same name replaces what the guest sees.
    EXPECT_TRUE(bind("rt", folders / "h", false).success);
    // other.txt exists in h but not in f, so reading it proves the folder was exchanged.
    ASSERT_TRUE(serial->send("cat /mnt/s/rt/other.txt\n"));
    EXPECT_TRUE(serial->waitForLine("from h", 30s)) << serial->output();

    const auto unbound = perform(guest, [](QemuMachine& machine, MachineCompletion done) {
        machine.unbindShare("rt", std::move(done));
    });
    EXPECT_TRUE(unbound.success) << unbound.message;
    // Unbinding takes away both the mount and the folder it was mounted on.
    EXPECT_FALSE(mounted(share / "rt"));
    EXPECT_FALSE(std::filesystem::exists(share / "rt"));
    // conf is read in the same command to show that unbinding one folder leaves the other usable.
    ASSERT_TRUE(serial->send("ls /mnt/s/rt >/dev/null 2>&1 || echo \"RT\"\"-GONE\"; "
                             "cat /mnt/s/conf/conf.txt\n"));
    EXPECT_TRUE(serial->waitForLine("RT-GONE", 30s)) << serial->output();
    EXPECT_TRUE(serial->waitForLine("configured", 30s)) << serial->output();
    // Nothing of it reached our own namespace.
    EXPECT_TRUE(std::filesystem::is_empty(share / "ro"));
    EXPECT_TRUE(stop(guest).success);
}


// Every combination of the choices a machine's configuration offers for its boot: the boot
// loader, which disk (if any) is the boot disk, the kind of each disk and how many console
// ports. The emulator must accept the command line of each; the machine is stopped as soon as
// it runs.
TEST_F(QemuMachineBootTest, EmulatorAcceptsEveryBootAndDiskCombination) {
    // The second Linux loader has no ramdisk and no arguments. Reaching a shell is not asked here,
    // only that the machine starts and stops.
    std::vector<BootLoader> loaders{
        LinuxBootLoader{bundle / test::kTestGuestKernel, bundle / test::kTestGuestRamdisk,
                        test::kTestGuestBootArguments},
        LinuxBootLoader{bundle / test::kTestGuestKernel, std::nullopt, ""}};
    const auto firmware = hostUEFIFirmware();
    // With the firmware there are 3 loaders, 3 boot disk choices and 3 by 3 disk kinds, which
    // makes 81 machines; without it there are 54.
    if (firmware && std::filesystem::exists(firmware->code) &&
        std::filesystem::exists(firmware->variableStoreTemplate)) {
        std::filesystem::copy_file(firmware->variableStoreTemplate, bundle / "NVRAM");
        loaders.push_back(EfiBootLoader{bundle / "NVRAM"});
    }
    const std::vector<StorageDeviceKind> kinds{StorageDeviceKind::virtioBlock,
                                               StorageDeviceKind::nvme,
                                               StorageDeviceKind::usbMassStorage};
    const auto kindName = [](StorageDeviceKind kind) {
        switch (kind) {
            case StorageDeviceKind::virtioBlock: return "virtio";
            case StorageDeviceKind::nvme: return "NVMe";
            case StorageDeviceKind::usbMassStorage: return "USB";
        }
        return "?";
    };
    const std::vector<std::filesystem::path> images{bundle / "first.img", bundle / "second.img"};
    // The images hold no data and are shared by the combinations, which works because one machine
    // at a time exists.
    for (const auto& image : images) {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 4 * 1024 * 1024);
    }
    std::size_t combination = 0;
    for (const auto& loader : loaders) {
        for (const std::optional<std::size_t> bootDisk :
             {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
              std::optional<std::size_t>{1}}) {
            for (const auto firstKind : kinds) {
                for (const auto secondKind : kinds) {
                    MachineSpec spec = test::testGuestSpec(bundle.path());
                    spec.bootLoader = loader;
                    const std::array<StorageDeviceKind, 2> diskKinds{firstKind, secondKind};
                    for (std::size_t disk = 0; disk < diskKinds.size(); ++disk) {
                        // An empty optional equals no number, so without a boot disk neither is
                        // marked; with bootDisk 1 the first disk gets false and the second true.
                        spec.storageDevices.push_back({diskKinds[disk],
                                                       DiskImageAttachment{images[disk]},
                                                       bootDisk == disk, std::nullopt});
                    }
                    std::vector<int> hostEnds;
                    // The port count goes round with the running number: combination 6 gets 0
                    // ports, 7 gets 1 and 8 gets 2.
                    for (std::size_t port = 0; port < combination % 3; ++port) {
                        int pair[2];
                        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                        spec.serialPorts.push_back({SharedDescriptor::adopt(pair[0])});
                        hostEnds.push_back(pair[1]);
                    }
                    const auto description = fmt::format(
                        "{} boot loader, boot disk {}, disks {} and {}, {} console ports",
                        std::holds_alternative<EfiBootLoader>(loader) ? "EFI" : "Linux",
                        bootDisk ? std::to_string(*bootDisk) : "none",
                        kindName(firstKind), kindName(secondKind),
                        spec.serialPorts.size());
                    auto& guest = makeMachine(spec, fmt::format("Combination {}", combination));
                    const auto started = start(guest);
                    EXPECT_TRUE(started.success) << description << ": " << started.message;
                    // A refused combination is reported and the loop goes on with the next.
                    if (started.success) {
                        const auto stopped = stop(guest);
                        EXPECT_TRUE(stopped.success) << description << ": " << stopped.message;
                    }
                    // Drops the machine before the next one uses the same images; guest must not
                    // be used after this. The host ends are closed last, so the ports keep their
                    // peer while the machine exists.
                    machines.clear();
                    for (const int end : hostEnds) ::close(end);
                    ++combination;
                }
            }
        }
    }
}


}  // namespace
}  // namespace brennix

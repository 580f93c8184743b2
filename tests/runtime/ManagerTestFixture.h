#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/FakeDisplayWindow.h"
#include "support/FakeMachine.h"
#include "support/ManualHostPowerEvents.h"
#include "support/ManualMachineQueue.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// One log record as (source, type, message).
struct LogRecord {
    std::string source;
    LogType type = LogType::info;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

void PrintTo(const LogRecord& record, std::ostream* out);

// Everything the fixture's doubles saw, in order, as short texts ("notify alpha: text",
// "webhook vm.started alpha", "event vmPause alpha", "refreshRunningState", "recordStart", ...).
using EventLog = std::vector<std::string>;

// Stores that record what the manager asks and keep the snapshot finishes for the test to run.
class RecordingStores : public RuntimeStores {
public:
    explicit RecordingStores(EventLog& events) : events_(events) {}

    std::shared_ptr<MachineStatistics> makeStatistics(BrennixManager& library,
                                                      const std::string& name) override;
    void takeStartSnapshot(BrennixManager& library, const std::string& name, AutoSnapshotType type,
                           const AutoSnapshots& settings, StartSnapshotFinish finish) override;
    void takeShutdownSnapshot(BrennixManager& library, const std::string& name,
                              const AutoSnapshots& settings,
                              ShutdownSnapshotFinish finish) override;

    // Runs the oldest kept finish as the real stores would (without a refresh event).
    void finishStartSnapshot();
    void finishShutdownSnapshot();
    std::size_t pendingStartCount() const { return startFinishes_.size(); }
    std::size_t pendingShutdownCount() const { return shutdownFinishes_.size(); }

    // What the statistics of the last manager answer.
    std::optional<std::chrono::system_clock::time_point> vmStartTime;

private:
    EventLog& events_;
    std::vector<StartSnapshotFinish> startFinishes_;
    std::vector<ShutdownSnapshotFinish> shutdownFinishes_;
};

// A background display that records its calls and answers captures with "own-png" or
// "own-jpeg <quality>" bytes.
class FakeBackgroundDisplay : public BackgroundDisplay {
public:
    explicit FakeBackgroundDisplay(BackgroundDisplayRequest request)
        : request(std::move(request)) {}

    void captureScreenshotJpeg(double quality, ImageDataCompletion completion) override;
    void captureScreenshotPng(ImageDataCompletion completion) override;
    void setDisplayResolution(int width, int height) override;
    void injectInput(const std::string& message) override;
    void close() override { ++closeCount; }

    BackgroundDisplayRequest request;
    std::vector<std::string> calls;
    int closeCount = 0;
};

// A screen stream with a scripted latest frame and encoders that answer "stream-png" or
// "stream-jpeg <quality>", or nothing when `encodes` is false.
class FakeScreenStream : public ScreenStream {
public:
    explicit FakeScreenStream(std::uint64_t windowNumber) : windowNumber_(windowNumber) {}

    std::uint64_t windowNumber() const override { return windowNumber_; }
    void stop() override { ++stopCount; }
    void updateCaptureSize(int width, int height) override;
    ScreenStreamFrame latestFrame() const override { return frame; }
    ScreenStreamBuffers buffers() const override { return streamBuffers; }
    void setH264Enabled(bool enabled) override {
        calls.push_back(enabled ? "h264 on" : "h264 off");
    }
    std::optional<std::vector<std::uint8_t>> encodeJpeg(const RasterImage& image,
                                                        double quality) const override;
    std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage& image) const override;

    ScreenStreamFrame frame;
    ScreenStreamBuffers streamBuffers;
    bool encodes = true;
    int stopCount = 0;
    std::vector<std::string> calls;

private:
    std::uint64_t windowNumber_;
};

// A headless runner that records its calls into the event log.
class FakeRunner : public HeadlessRunner {
public:
    explicit FakeRunner(EventLog& events) : events_(events) {}

    void start(OperationSource source) override;
    void stop(bool quiet) override;
    void pause(bool quiet) override;
    void suspend(bool quiet) override;
    std::shared_ptr<VirtualMachineManager> virtualMachineManager() const override {
        return manager;
    }
    void setVirtualMachineManager(std::shared_ptr<VirtualMachineManager> replacement) override {
        manager = std::move(replacement);
    }

    std::shared_ptr<VirtualMachineManager> manager;

private:
    EventLog& events_;
};

// A library with the bundles folder and the machine "alpha" (its configuration written),
// managers made on a ManualMachineQueue with a FakeMachine and recording doubles, logging on,
// and a clock that follows the main queue's virtual time.
class ManagerTest : public CoreTestEnvironment {
public:
    static constexpr const char* kName = "alpha";
    static constexpr const char* kWebhook = "http://hooks.example/alpha";
    // Time 0 of the main queue's virtual clock.
    static const std::chrono::system_clock::time_point kEpoch;

protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& bundles() const { return bundles_->path(); }
    std::filesystem::path bundle() const;
    std::filesystem::path savedStatePath() const;

    // Saves `config` as the machine's configuration and makes its manager through the
    // library, so that it is registered under the name.
    std::shared_ptr<VirtualMachineManager> makeManager();
    // Services whose doubles write into `events`.
    VirtualMachineManager::Services services();

    // Runs the machine queue and the main queue until neither has work that is due.
    void drain();
    // Records "<label>" into the event log when called.
    VirtualMachineManager::Hook recorder(const std::string& label);
    // Records "completion <true|false> <vm|main>" (the queue it ran on) into the event log.
    VirtualMachineManager::UsbCompletion outcomeRecorder();

    std::vector<LogRecord> logRecords();
    // Records written after the first `skip`.
    std::vector<LogRecord> logRecordsAfter(std::size_t skip);

    // The data of a screenshot completion as text.
    static std::string text(const std::optional<std::vector<std::uint8_t>>& data);

    VirtualMachineConfig config;
    MachineSpec spec;
    EventLog events;
    std::shared_ptr<ManualMachineQueue> machineQueue;
    std::shared_ptr<RecordingStores> stores;
    std::unique_ptr<BrennixManager> library;
    // The machine of the last manager made.
    FakeMachine* machine = nullptr;
    std::shared_ptr<ManualHostPowerEvents> powerEvents;
    // Displays and streams made, in order.
    std::vector<std::shared_ptr<FakeBackgroundDisplay>> displays;
    std::vector<std::shared_ptr<FakeScreenStream>> streams;
    // When set, makes the managers' screen streams instead of the fakes above.
    ScreenStreamFactory screenStreamFactory;
    bool makesDisplays = true;
    // Changes the services of managers made from then on.
    std::function<void(VirtualMachineManager::Services&)> adjustServices;
    // Where the managers look for host USB device nodes; empty: the system's.
    std::filesystem::path usbDeviceRoot;

private:
    std::optional<TemporaryDirectory> bundles_;
    boost::signals2::scoped_connection willChange_;
};

}  // namespace brennix::test

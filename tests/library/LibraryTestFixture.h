#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "core/MachineHandle.h"
#include "library/BrennixManager.h"
#include "library/HostNetworkAccess.h"
#include "platform/fs/FileOperations.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {

// Real file work, except the calls a test makes fail.
class TestFileOperations : public FileOperations {
public:
    // The 1-based number of the disk-image creation that fails.
    std::optional<int> failingDiskCall;
    // Each disk-image creation also makes a folder "config.json" beside the image.
    bool blockConfigFile = false;
    // Paths whose removal fails.
    std::set<std::filesystem::path> failingRemovals;
    int diskCalls = 0;

    // The reason a failing disk-image creation gives.
    static constexpr const char* kInjectedDiskFailure = "the test made it fail";

    Outcome createRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                               const std::string& vmName) override;
    Outcome createDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                                   const std::string& vmName) override;
    bool removeTree(const std::filesystem::path& path) override;

private:
    bool beforeDisk(const std::filesystem::path& url);
    static Outcome injectedDiskFailure(const std::filesystem::path& url);
};

// A run-time handle whose state the test sets; it counts dismissals.
class TestHandle : public MachineHandle {
public:
    explicit TestHandle(MachineState initial = MachineState::stopped);
    MachineState state() const override { return state_.load(); }
    void setState(MachineState state) { state_.store(state); }
    int dismissals() const { return dismissals_->load(); }

private:
    std::atomic<MachineState> state_;
    std::shared_ptr<std::atomic<int>> dismissals_;
};

// Custom host networks the test defines; records every call.
class TestHostNetworks : public HostNetworkAccess {
public:
    std::set<std::string> customNetworks;
    std::set<std::string> outdatedNetworks;
    std::vector<std::string> resets;
    std::vector<std::filesystem::path> folders;

    void setBundlesFolder(const std::filesystem::path& bundlesFolder) override {
        folders.push_back(bundlesFolder);
    }
    common::StoredRead<bool> hasCustomNetwork(const std::string& name) const override {
        return customNetworks.contains(name);
    }
    bool needsReconfiguration(const Network& adapter) const override {
        return outdatedNetworks.contains(adapter.type);
    }
    void resetNetworkNamed(const std::string& name) override { resets.push_back(name); }
};

// A core environment with a bundles folder stored in the settings, a variable-store template
// and logging on. The library is made by makeLibrary().
class LibraryTest : public CoreTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    BrennixManager& makeLibrary();
    BrennixManager& lib() { return *library_; }

    std::filesystem::path folder() const { return bundles_->path(); }
    std::filesystem::path bundle(const std::string& name) const;
    std::filesystem::path templatePath() const { return outside_->path() / "VARS.fd"; }
    std::filesystem::path outside() const { return outside_->path(); }

public:
    std::filesystem::path outsidePath() const { return outside(); }

protected:
    // A Linux machine of that name with its bundle and "config.json".
    VirtualMachineConfig writeMachine(
        const std::string& name, const std::function<void(VirtualMachineConfig&)>& change = {});
    void writeConfigFile(const std::string& name, const VirtualMachineConfig& config);
    VirtualMachineConfig readConfigFile(const std::string& name) const;

    TestFileOperations fileOperations;
    std::shared_ptr<TestHostNetworks> networks = std::make_shared<TestHostNetworks>();
    BrennixManager::Services services;

private:
    std::unique_ptr<TemporaryDirectory> bundles_;
    std::unique_ptr<TemporaryDirectory> outside_;
    std::unique_ptr<BrennixManager> library_;
};

}  // namespace brennix::test

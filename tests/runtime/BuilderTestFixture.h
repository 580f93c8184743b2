#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogEntry.h"
#include "core/OperationSource.h"
#include "model/VirtualMachineConfig.h"
#include "runtime/MachineBuilder.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// One log record as (source, type, message).
struct LogLine {
    std::string source;
    LogType type = LogType::info;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* out);

// A bundles folder with the machine "vm": its identifier 00 11 22 … ff and no other file.
// Logging is on; the context reaches the host sample and answers no bridges.
class BuilderTestFixture : public CoreTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    static constexpr std::string_view kName = "vm";

    const std::filesystem::path& bundles() const { return bundles_->path(); }
    std::filesystem::path bundle() const;
    // Writes `bytes` bytes into the bundle's file `name` (a raw image of that size).
    std::filesystem::path writeBundleFile(const std::string& name, std::size_t bytes = 512) const;
    // Writes the image of a disk in the bundle and answers the disk.
    Disk bundleDisk(const std::string& name, DiskInterface interface = DiskInterface::virtio) const;

    // A minimal EFI machine: 2 processors, 1024 MB, no devices, no sound, no display.
    static VirtualMachineConfig minimalConfig();

    std::optional<BuiltMachine> build(const VirtualMachineConfig& config,
                                      OperationSource source = OperationSource::ui);

    // Every record written so far.
    std::vector<LogLine> logLines();
    // The error records among those written after the first `skip` records.
    std::vector<LogLine> errorLines(std::size_t skip = 0);

    MachineBuildContext context;

private:
    std::optional<TemporaryDirectory> bundles_;
};

// The JSON values that follow each occurrence of `option` in `arguments`.
std::vector<nlohmann::json> optionValues(const std::vector<std::string>& arguments,
                                         std::string_view option);

// The text following the first occurrence of `option`, or none.
std::optional<std::string> optionText(const std::vector<std::string>& arguments,
                                      std::string_view option);

}  // namespace brennix::test

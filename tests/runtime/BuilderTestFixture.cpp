/*
 * Prepares a temporary bundles folder holding one machine bundle, and a build context that points
 * at it, so that tests can run the machine builder and read back what it logged. SetUp fills both,
 * helpers add disk images and configurations, and build runs buildMachineSpec and then the main
 * queue. Log readers drain that queue and flush the log before they parse its file, so records
 * still in flight are counted. Free functions pick option values out of an argument list.
 */
#include "BuilderTestFixture.h"

#include <fstream>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"

namespace brennix::test {

void BuilderTestFixture::SetUp() {
    CoreTestEnvironment::SetUp();
    UserDefaultManager::shared().set("logs", true);
    bundles_.emplace();
    std::filesystem::create_directories(bundle());
    std::ofstream identifier(bundle() / "MachineIdentifier", std::ios::binary);
    // Byte i is i * 17, so byte 1 is 0x11 and byte 15 is 0xFF. The stream closes when SetUp
    // returns.
    for (int i = 0; i < 16; ++i) identifier.put(static_cast<char>(i * 0x11));

    context.bundlesFolder = bundles();
    context.settings = &UserDefaultManager::shared();
    context.host = HostCapabilities::sample();
    context.bridges = [] { return std::vector<BridgedInterface>{}; };
}

void BuilderTestFixture::TearDown() {
    // Teardown mirrors SetUp: the log is flushed and the folder dropped before the base
    // environment goes.
    LogManager::shared().flush();
    bundles_.reset();
    CoreTestEnvironment::TearDown();
}

std::filesystem::path BuilderTestFixture::bundle() const {
    return bundles() / (std::string(kName) + ".zelk");
}

std::filesystem::path BuilderTestFixture::writeBundleFile(const std::string& name,
                                                          std::size_t bytes) const {
    const auto path = bundle() / name;
    std::ofstream file(path, std::ios::binary);
    file << std::string(bytes, '\0');
    // The local stream closes on return, so the file has its full size once the caller holds the
    // path.
    return path;
}

Disk BuilderTestFixture::bundleDisk(const std::string& name, DiskInterface interface) const {
    Disk disk;
    // The image file is named by this random id, so disks sharing a display name still get
    // separate files.
    disk.id = common::UUID::random();
    disk.name = name;
    disk.interface = interface;
    writeBundleFile(diskImageFileName(disk.id));
    return disk;
}

VirtualMachineConfig BuilderTestFixture::minimalConfig() {
    VirtualMachineConfig config;
    config.general.name = std::string(kName);
    config.cpuMemory = CpuMemory{2, 1024, false};
    config.sound = Sound{false, false};
    config.displayActive = false;
    config.security.clipboard = false;
    config.general.entropy = false;
    config.bootDisk = "";
    return config;
}

std::optional<BuiltMachine> BuilderTestFixture::build(const VirtualMachineConfig& config,
                                                      OperationSource source) {
    auto built = buildMachineSpec(context, std::string(kName), config, source);
    mainQueue.runPending();
    return built;
}

std::vector<LogLine> BuilderTestFixture::logLines() {
    mainQueue.runPending();
    auto& log = LogManager::shared();
    log.flush();
    std::vector<LogLine> lines;
    std::ifstream in(log.logFileURL());
    for (std::string text; std::getline(in, text);) {
        // Lines that do not decode are left out, so they do not count towards the `skip` of
        // errorLines.
        if (const auto entry = LogEntry::decodeLine(text)) {
            lines.push_back({entry->vmName, entry->type, entry->message});
        }
    }
    return lines;
}

std::vector<LogLine> BuilderTestFixture::errorLines(std::size_t skip) {
    std::vector<LogLine> errors;
    const auto lines = logLines();
    // `skip` counts records of all types: with 5 records and a skip of 3, indexes 3 and 4 are
    // examined.
    for (std::size_t i = skip; i < lines.size(); ++i) {
        if (lines[i].type == LogType::error) errors.push_back(lines[i]);
    }
    return errors;
}

void PrintTo(const LogLine& line, std::ostream* out) {
    *out << "{" << line.source << ", " << toText(line.type) << ", \"" << line.message << "\"}";
}

std::vector<nlohmann::json> optionValues(const std::vector<std::string>& arguments,
                                         std::string_view option) {
    std::vector<nlohmann::json> values;
    // Comparing i + 1 keeps an empty list from underflowing and ignores an option that ends the
    // list without a value.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) values.push_back(nlohmann::json::parse(arguments[i + 1]));
    }
    return values;
}

std::optional<std::string> optionText(const std::vector<std::string>& arguments,
                                      std::string_view option) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) return arguments[i + 1];
    }
    return std::nullopt;
}

}  // namespace brennix::test

/*
 * Copies a machine's bundle to a chosen folder and gathers a zip archive for diagnosing it. An
 * export passes a row of refusals (name, running operation, identity, stopped state, linked clone,
 * existing target) before the copy is built under the machine's lock. A diagnostics run fills a
 * private temporary folder with redacted and filtered copies, runs zip inside it, and removes the
 * folder whether or not the steps succeeded. Both answer with a message and a path, and the path
 * is set on success only. The asynchronous forms run the same functions in the background and hand
 * the result to a completion.
 */
#include <sys/utsname.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BrennixVersion.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/BundleLayers.h"
#include "model/JSON.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FileOperations.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

namespace {

constexpr std::string_view kDiagnosticsPrefix = "Brennix-Diagnostics-";
constexpr std::string_view kRedacted = "REDACTED";

// A failed step of the diagnostics collection, with the description to give.
struct DiagnosticsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Local time as "yyyy-MM-dd_HH-mm-ss".
std::string fileTimeStamp(std::chrono::system_clock::time_point time) {
    // localtime_r fills a struct owned by this call, so threads that format times at once share no
    // buffer. With a four-digit year the text has 19 characters and fits the 32 bytes with its
    // terminator. It holds no colon, blank or slash, so it can be part of a file name.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// PRETTY_NAME of the host's os-release file, without its quotes.
std::string hostSystemName() {
    // The file under /etc comes first. One that does not read, or that has no PRETTY_NAME line,
    // passes the search on to the next, and "Unknown" is the answer when neither gives a name.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = common::readStoredFile(file, common::kSystemFileReadLimit);
        if (!text) continue;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            std::string value = line.substr(std::string_view("PRETTY_NAME=").size());
            // Quotes go only as a matching pair: "Some Linux" in double quotes loses both, while a
            // value that is one lone quote character is shorter than 2 and stays as it is. Escapes
            // inside the value are not resolved.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return "Unknown";
}

// The copy of "config.json" meant for others: the lock hash and the encrypted credentials,
// when present and not empty, read "REDACTED". Text that is not a JSON object is kept as it is.
std::string redactedConfigText(const std::string& text) {
    // The false turns parse exceptions off, so malformed text comes back as a discarded value,
    // which the next line tests.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return text;
    bool redacted = false;
    const auto redact = [&](std::string_view section, std::string_view key) {
        const auto found = json.find(section);
        if (found == json.end() || !found->is_object()) return;
        const auto value = found->find(key);
        if (value == found->end() || value->is_null()) return;
        // An empty string is left in place, so a reader can still tell that nothing was set. A
        // value of another type, such as a number or an object, is replaced whole.
        if (value->is_string() && value->get_ref<const std::string&>().empty()) return;
        *value = std::string(kRedacted);
        redacted = true;
    };
    redact("security", "passwordHashed");
    redact("provisioning", "encryptedPassword");
    redact("ssh", "encryptedPassword");
    redact("ssh", "encryptedPrivateKey");
    // Without a replacement the text goes out byte for byte as it was read. Only a changed
    // configuration is encoded anew, so its layout can differ from the file's.
    return redacted ? JSON::makeEncoder().encode(json) : text;
}

// The log lines of the machine and of the application as a whole, in file order.
std::string machineLogLines(const std::string& logText, const std::string& name) {
    std::string kept;
    std::istringstream lines(logText);
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
        // Empty lines and lines that do not decode as a log entry are dropped, since they cannot
        // be assigned to a machine and might belong to another one.
        if (line.empty()) continue;
        const auto entry = LogEntry::decodeLine(line);
        if (!entry) continue;
        if (entry->vmName != name && entry->vmName != BrennixManager::kLogSourceName) continue;
        // The separator goes before each kept line but the first, so the result has no trailing
        // newline and is empty when no line matches.
        if (!first) kept += '\n';
        kept += line;
        first = false;
    }
    return kept;
}

// A private working folder: mkdtemp under $TMPDIR, else /tmp.
std::filesystem::path makeWorkingFolder() {
    // A TMPDIR that is set but empty counts as unset; otherwise the folder would be created
    // relative to the current directory.
    const char* variable = std::getenv("TMPDIR");
    const std::filesystem::path base =
        variable && *variable ? std::filesystem::path(variable) : std::filesystem::path("/tmp");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and after the call it holds the path of the new folder. The folder is created with access
    // for its owner alone.
    std::string pattern = (base / (std::string(kDiagnosticsPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw DiagnosticsError("Cannot create a temporary folder in \"" + base.string() +
                               "\": " + systemErrorText(errno));
    }
    return pattern;
}

// Turns a failed write into an exception, so that the single catch in collectDiagnostics handles
// this step like the others.
void writeWorkingFile(const std::filesystem::path& path, const std::string& text) {
    const Outcome written = common::writeFileAtomically(path, text);
    if (!written.success) throw DiagnosticsError(written.message);
}

// Runs `zip -r <archive> .` in `folder` and waits for it.
void zipFolder(const std::filesystem::path& program, const std::filesystem::path& folder,
               const std::filesystem::path& archive) {
    namespace bp = boost::process;
    // With an error code passed in, a program that cannot be started is reported through it
    // instead of by an exception of the library's own.
    std::error_code error;
    // The arguments reach zip as a list, without a shell, so blanks and quotes in the archive's
    // path need no escaping. Output goes to the null device: there is no pipe that could fill up
    // and block zip while this thread waits for it.
    bp::child zip(bp::exe = program.string(),
                  bp::args = std::vector<std::string>{"-r", archive.string(), "."},
                  bp::start_dir = folder.string(), bp::std_in.close(), bp::std_out > bp::null,
                  bp::std_err > bp::null, error);
    if (error) throw DiagnosticsError(error.message());
    zip.wait(error);
    if (error) throw DiagnosticsError(error.message());
    const int status = zip.exit_code();
    if (status != 0) {
        throw DiagnosticsError("zip failed with status " + std::to_string(status));
    }
}

}  // namespace

ArchiveResult BrennixManager::exportItem(const MachineTarget& machine,
                                         const std::filesystem::path& destination) {
    const std::string& name = machine.name();
    std::string failure;
    const auto source = checkedBundle(name, failure);
    if (!source) return {failure, std::nullopt};
    // Claimed before the identity and stopped checks and held until the function returns, so those
    // answers are taken while the machine is already marked as exporting.
    const MachineOperation busy(name, MachineLocks::kExporting);
    if (!busy) return {busy.refusal(), std::nullopt};
    if (auto refusal = targetRefusal(machine)) return {std::move(*refusal), std::nullopt};
    // Disks that an emulator writes meanwhile would be copied torn.
    if (auto refusal = notStoppedRefusal(name, kStopBeforeExporting)) {
        return {std::move(*refusal), std::nullopt};
    }
    const auto origin = linkedCloneOrigin(name);
    // Two levels are tested here: a failed read means that it cannot be told whether this is a
    // linked clone, and that refuses too. A read that succeeds with an empty value means an
    // ordinary machine.
    if (!origin) return {"Cannot export '" + name + "': " + origin.message(), std::nullopt};
    if (origin->has_value()) {
        return {"Cannot export '" + name +
                    "': it is a linked clone and depends on its parent's disk data, which would "
                    "not be included in the export.",
                std::nullopt};
    }

    // The copy keeps the bundle's own folder name. An entry of that name at the destination
    // refuses the export, so nothing there is merged with or overwritten.
    const std::filesystem::path target = destination / source->filename();
    if (itemExists(target)) {
        return {"A Virtual Machine with the name " + name + " already exists at the destination.",
                std::nullopt};
    }

    LogManager::shared().log(name, LogType::info,
                             "Exporting Virtual Machine " + name + " to " + destination.string());
    try {
        // One lock covers both the layer check and the copy, so that the layers found whole are
        // the ones that get copied. It is released at the end of the try block, before the result
        // is logged.
        const MachineLockGuard lock(MachineLocks::lockFor(name));
        // A copy of a layer that is not whole would not be whole itself.
        if (auto notWhole = bundleLayersNotWholeReason(*source)) {
            throw std::runtime_error(*notWhole);
        }
        // Whole or absent, with the list of its files.
        buildFolderWhole(target, [&](const std::filesystem::path& staging) {
            files().copyTree(*source, staging);
        });
    } catch (const std::exception& error) {
        LogManager::shared().log(name, LogType::error,
                                 std::string("Export error: ") + error.what());
        return {std::string("Export failed: ") + error.what(), std::nullopt};
    }
    LogManager::shared().log(
        name, LogType::info,
        "Exported Virtual Machine " + name + " to " + destination.string() + " successfully.");
    return {"Virtual Machine exported successfully!", target};
}

void BrennixManager::exportItemAsync(const MachineTarget& machine,
                                     const std::filesystem::path& destination,
                                     std::function<void(ArchiveResult)> completion) {
    // The exporting operation is acquired here, in the caller's thread, before the work is queued.
    // The target and destination are captured by value because the caller's references may be gone
    // when the work runs; the manager itself is captured by pointer and has to outlive it.
    runInBackground<ArchiveResult>(
        MachineLocks::acquire(machine.name(), MachineLocks::kExporting),
        [this, machine, destination] { return exportItem(machine, destination); },
        std::move(completion));
}

ArchiveResult BrennixManager::collectDiagnostics(const std::string& name,
                                                 const std::filesystem::path& destination) {
    std::string failure;
    const auto bundle = checkedBundle(name, failure);
    if (!bundle) return {failure, std::nullopt};

    const std::string archiveName =
        std::string(kDiagnosticsPrefix) + name + "-" + fileTimeStamp(now()) + ".zip";
    // zip runs in the working folder, so the archive's path must not depend on ours.
    std::error_code absoluteError;
    std::filesystem::path archive = std::filesystem::absolute(destination, absoluteError);
    // When the absolute path cannot be determined, the destination is used as given.
    archive = (absoluteError ? destination : archive) / archiveName;

    // Both live outside the try block because the cleanup and the result after it need them. An
    // empty workingFolder means that its creation failed, and there is nothing to remove.
    std::optional<std::filesystem::path> workingFolder;
    std::optional<std::string> error;
    try {
        workingFolder = makeWorkingFolder();

        // A missing configuration is simply left out of the archive, while one that exists but
        // does not read fails the collection. The second test tells the two apart.
        if (const auto config =
                common::readStoredFile(configFilePath(*bundle), kConfigFileSizeLimit)) {
            writeWorkingFile(*workingFolder / kConfigFileName, redactedConfigText(*config));
        } else if (itemExists(configFilePath(*bundle))) {
            throw DiagnosticsError("Cannot read \"" + configFilePath(*bundle).string() + "\"");
        }
        const auto snapshotList = snapshotListPath(snapshotDirectory(bundle->parent_path(), name));
        // These two are optional and are copied unchanged when they exist. The snapshot list's
        // path is derived from the folder that holds the bundle, not from the bundle itself.
        for (const auto& [from, fileName] : {std::pair{statsPath(*bundle), kStatsFileName},
                                             std::pair{snapshotList, kSnapshotListFileName}}) {
            if (itemExists(from)) files().copyFile(from, *workingFolder / fileName);
        }

        // Lines logged just before belong in the archive too.
        LogManager& log = LogManager::shared();
        log.flush();
        if (itemExists(log.logFileURL())) {
            const auto logText =
                common::readStoredFile(log.logFileURL(), common::kLogFileReadLimit);
            if (!logText) {
                throw DiagnosticsError("Cannot read \"" + log.logFileURL().string() + "\"");
            }
            // Only the filtered lines are written, so entries of other machines stay out of an
            // archive that is passed on.
            writeWorkingFile(*workingFolder / kMachineLogFileName, machineLogLines(*logText, name));
        }

        writeWorkingFile(*workingFolder / "diagnostics.txt", diagnosticsSummary(name, now()));
        zipFolder(services_.zipProgram, *workingFolder, archive);
    } catch (const std::exception& caught) {
        error = caught.what();
    }

    // Runs after success and failure alike, since the folder holds copies of the machine's data. A
    // failed removal is logged but does not change the outcome.
    if (workingFolder) {
        try {
            files().removeTree(*workingFolder);
        } catch (const std::exception& caught) {
            LogManager::shared().log(name, LogType::error,
                                     "Failed to clean up temp directory at " +
                                         workingFolder->string() + ": " + caught.what());
        }
    }
    if (error) {
        const std::string message = "Diagnostics collection failed: " + *error;
        LogManager::shared().log(name, LogType::error, message);
        return {message, std::nullopt};
    }
    LogManager::shared().log(name, LogType::info, "Diagnostics collected for VM " + name);
    return {"Diagnostics collected successfully!", archive};
}

void BrennixManager::collectDiagnosticsAsync(const std::string& name,
                                             const std::filesystem::path& destination,
                                             std::function<void(ArchiveResult)> completion) {
    // Unlike an export, this claims no machine operation and makes no stopped check.
    runInBackground<ArchiveResult>(
        [this, name, destination] { return collectDiagnostics(name, destination); },
        std::move(completion));
}

std::string BrennixManager::diagnosticsSummary(const std::string& name,
                                               std::chrono::system_clock::time_point generated) {
    // A configuration that does not read does not stop the summary: the system fields then say
    // "Unknown", processor count and memory say 0, and a line with the reason is added further
    // down.
    const auto config = configRead(name, true);
    struct utsname host {};
    const bool hasHost = ::uname(&host) == 0;
    const std::string release = hasHost ? host.release : "Unknown";
    const std::string machine = hasHost ? host.machine : "Unknown";

    // The state is written as the number of its enumerator, so reordering that enumeration changes
    // what the same number means in older archives.
    std::vector<std::string> lines = {
        "Brennix Diagnostics",
        "Generated  : " + fileTimeStamp(generated),
        "",
        "App Version : " +
            (kAppVersion.empty() ? std::string("Unknown") : std::string(kAppVersion)),
        "Host System : " + hostSystemName() + ", kernel " + release,
        "Architecture: " + machine,
        "",
        "VM Name     : " + name,
        "OS          : " + (config ? std::string(toText(config->general.os)) : "Unknown"),
        "Distro      : " + (config ? std::string(toText(config->general.distro)) : "Unknown"),
        "State       : " + std::to_string(static_cast<int>(machineState(name))),
        "CPU         : " + std::to_string(config ? config->cpuMemory.cpuCount : 0),
        "Memory      : " + std::to_string(config ? config->cpuMemory.memorySize : 0) + " MB",
    };
    if (!config) lines.push_back("Config      : " + config.message());
    if (config && !config->general.descr.empty()) {
        lines.push_back("Description : " + config->general.descr.str());
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace brennix

/*
 * Checks what the library writes outside its own folder: a bundle exported to a destination, and a
 * zip of diagnostics for one machine with its secrets replaced. The export fixture pins the clock,
 * TZ and TMPDIR, so names and time stamps can be compared exactly and leftover temporary files
 * show; TearDown puts the environment back. The diagnostics fixture builds on it with a running
 * machine and a log whose lines the test chooses. Archives are read back with the system's zip and
 * unzip through a pipe. The last test calls the asynchronous forms and must run the main queue
 * itself until both have answered.
 */
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ISODate.h"
#include "core/BrennixVersion.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Stats.h"
#include "platform/fs/FileSystemError.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 14:00:00 in the pinned zone (central European summer time).
const auto kNow = *common::parseISODate("2024-06-01T12:00:00Z");
// A POSIX rule instead of a zone name, so no time zone database is needed. Summer time runs from
// the last Sunday of March to the last Sunday of October at UTC+2, which turns noon UTC in June
// into 14:00.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
// Made of the machine's name and the pinned local time, so a change to the clock or the zone above
// changes this name too.
constexpr const char* kArchiveName = "Brennix-Diagnostics-vm-2024-06-01_14-00-00.zip";

// What a command printed on its standard output.
std::string commandOutput(const std::string& command) {
    // Stays empty if the pipe cannot be opened, so the caller's comparison fails instead of the
    // helper.
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // The count is passed on to append because the buffer has no terminator and an archive
        // entry may hold zero bytes.
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, count);
        }
        ::pclose(pipe);
    }
    return output;
}

// Single quotes keep the shell from splitting or expanding the path, which must not contain a
// single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The entries of a zip archive, as `zip -sf` lists them.
std::set<std::string> archiveEntries(const fs::path& archive) {
    // A set, so the order in which the archive lists its entries does not matter.
    std::set<std::string> entries;
    std::istringstream lines(commandOutput("/usr/bin/zip -sf " + quoted(archive)));
    for (std::string line; std::getline(lines, line);) {
        // Entries are indented by two spaces while the heading and the total are not: "  vm.log"
        // gives "vm.log" and the other lines are dropped.
        if (line.starts_with("  ")) entries.insert(line.substr(2));
    }
    return entries;
}

// With -p unzip prints the entry's bytes and nothing else. The entry goes to the shell unquoted,
// so it has to be a plain file name.
std::string archiveEntry(const fs::path& archive, const std::string& entry) {
    return commandOutput("/usr/bin/unzip -p " + quoted(archive) + " " + entry);
}

// A copy routine that fails as a full disk would.
class FailingCopyOperations : public TestFileOperations {
public:
    // Replaces tree copying alone; the other file operations work as in the base class, so the
    // failure falls in the export itself.
    void copyTree(const fs::path&, const fs::path&) override {
        throw FileSystemError("Cannot copy \"disk.img\": No space left on device");
    }
};

// Machines written out of the bundles folder, with the clock, the time zone and the temporary
// folder pinned.
class ExportTest : public LibraryTest {
protected:
    // The old values are saved before they are overwritten. The tzset call then makes the C
    // library take up the new zone.
    void SetUp() override {
        LibraryTest::SetUp();
        services.clock = [] { return kNow; };
        destination = std::make_unique<TemporaryDirectory>();
        temporary = std::make_unique<TemporaryDirectory>();
        saveVariable("TZ", savedZone);
        saveVariable("TMPDIR", savedTemporary);
        ::setenv("TZ", kZone, 1);
        ::tzset();
        ::setenv("TMPDIR", temporary->path().c_str(), 1);
    }

    // The tests share one process, so without this a later test would run in the pinned zone and
    // with a temporary folder that is gone.
    void TearDown() override {
        restoreVariable("TZ", savedZone);
        restoreVariable("TMPDIR", savedTemporary);
        ::tzset();
        LibraryTest::TearDown();
    }

    // Leaves the optional empty when the variable is not set, which keeps "not set" apart from
    // "set to nothing".
    static void saveVariable(const char* name, std::optional<std::string>& saved) {
        if (const char* value = std::getenv(name)) saved = value;
    }
    // A variable that was not set is removed again, because an empty TZ is not the same as none:
    // it selects UTC.
    static void restoreVariable(const char* name, const std::optional<std::string>& saved) {
        if (saved) {
            ::setenv(name, saved->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    fs::path to() const { return destination->path(); }
    // Tells whether an operation cleared away its working files, since TMPDIR points at this
    // folder.
    bool temporaryFolderEmpty() const { return fs::is_empty(temporary->path()); }

    // Writes a shell script that can be run in place of zip and answers its path, for use as
    // services.zipProgram.
    fs::path writeZip(const std::string& script) {
        const fs::path program = outside() / "zip";
        writeText(program, "#!/bin/sh\n" + script + "\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    std::unique_ptr<TemporaryDirectory> destination;
    std::unique_ptr<TemporaryDirectory> temporary;
    std::optional<std::string> savedZone;
    std::optional<std::string> savedTemporary;
};

TEST_F(ExportTest, ExportCopiesTheBundle) {
    writeMachine("vm");
    writeText(bundle("vm") / "NVRAM", "variables");
    makeLibrary();

    const ArchiveResult result = lib().exportItem(MachineTarget::resolvedNow("vm"), to());

    EXPECT_EQ(result, (ArchiveResult{"Virtual Machine exported successfully!", to() / "vm.zelk"}));
    EXPECT_EQ(readText(to() / "vm.zelk" / "NVRAM"), "variables");
    // An export carries the configuration over unchanged, unlike the diagnostics archive, where
    // secrets are replaced.
    EXPECT_EQ(readText(to() / "vm.zelk" / "config.json"), readText(bundle("vm") / "config.json"));
    EXPECT_TRUE(logged("vm", "Exporting Virtual Machine vm to " + to().string()));
    EXPECT_TRUE(logged("vm", "Exported Virtual Machine vm to " + to().string() + " successfully."));
}

TEST_F(ExportTest, ExportRefusals) {
    struct Case {
        std::string label;
        // Runs once a plain machine has been written, and adds the one condition that makes the
        // export fail.
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"linked clone",
         [this] {
             const LinkedCloneOrigin origin{common::UUID::random(), "parent",
                                            common::UUID::random(), kNow, std::nullopt};
             // This file in the bundle is what marks the machine as a linked clone.
             writeText(bundle("vm") / "origin.json", origin.toJSONText());
         },
         "Cannot export 'vm': it is a linked clone and depends on its parent's disk data, which "
         "would not be included in the export."},
        {"copy fails",
         [this] {
             // Static because services keeps a pointer to it that is used after this function has
             // returned.
             static FailingCopyOperations failing;
             services.files = &failing;
         },
         "Export failed: Cannot copy \"disk.img\": No space left on device"},
        // Last, so that the bundle at the destination is still there afterwards.
        {"bundle of that name at the destination",
         [this] {
             fs::create_directories(to() / "vm.zelk");
             writeText(to() / "vm.zelk" / "mine", "keep");
         },
         "A Virtual Machine with the name vm already exists at the destination."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts afresh: bundle and destination are removed and the normal file
        // operations are put back, so the failing copy does not reach the next row.
        fs::remove_all(bundle("vm"));
        fs::remove_all(to() / "vm.zelk");
        services.files = &fileOperations;
        writeMachine("vm");
        c.prepare();
        // Made anew for each row, after prepare, so that it works with the row's file operations.
        makeLibrary();

        EXPECT_EQ(lib().exportItem(MachineTarget::resolvedNow("vm"), to()),
                  (ArchiveResult{c.message, std::nullopt}));
        // A refused export must leave the machine itself in place.
        EXPECT_TRUE(fs::exists(bundle("vm") / "config.json"));
    }
    EXPECT_EQ(readText(to() / "vm.zelk" / "mine"), "keep");
    EXPECT_TRUE(logged("vm", "Export error: Cannot copy \"disk.img\": No space left on device"));
}

TEST_F(ExportTest, WithoutBundlesFolderNothingIsWritten) {
    // The setting has to go before the library is made, so that the library starts without a
    // folder.
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    makeLibrary();
    const std::string refusal(BrennixManager::kNoBundlesFolderMessage);

    EXPECT_EQ(lib().exportItem(MachineTarget::resolvedNow("vm"), to()),
              (ArchiveResult{refusal, std::nullopt}));
    // Diagnostics give the same refusal as an export, although they could be asked for a machine
    // by its name alone.
    EXPECT_EQ(lib().collectDiagnostics("vm", to()), (ArchiveResult{refusal, std::nullopt}));
    EXPECT_EQ(lib().cloneVirtualMachine(MachineTarget::resolvedNow("vm"), "copy", true),
              Outcome::failure(refusal));
    EXPECT_TRUE(fs::is_empty(to()));
}

// The summary text with the host's lines in place of the placeholders.
std::string expectedSummary(std::string text) {
    struct utsname host {};
    ::uname(&host);
    // Replaces the first occurrence. The placeholder must be in the text: otherwise find gives
    // npos and replace throws.
    const auto replace = [&](const std::string& placeholder, const std::string& value) {
        text.replace(text.find(placeholder), placeholder.size(), value);
    };
    // Two placeholders are left alone here: {system} matches what withoutSystemLine puts in, and
    // {config} is filled in by the test that uses it.
    replace("{version}", std::string(kAppVersion));
    replace("{architecture}", host.machine);
    return text;
}

// The summary with its operating-system line, checked for the kernel release, taken out.
std::string withoutSystemLine(const std::string& summary) {
    struct utsname host {};
    ::uname(&host);
    std::istringstream lines(summary);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Host System : ")) {
            EXPECT_TRUE(line.ends_with(std::string(", kernel ") + host.release)) << line;
            EXPECT_GT(line.size(), std::string("Host System : , kernel ").size()) << line;
            line = "Host System : {system}";
        }
        // Each line gets a newline, and the last one is taken off below because the expected texts
        // end without one. The summary must have at least one line, as pop_back needs a non-empty
        // string.
        result += line + '\n';
    }
    result.pop_back();
    return result;
}

// The machine's values are those set by writeFullMachine, and State is 1 because its handle
// reports a running machine. The two have to be changed together.
constexpr const char* kSummaryWithConfiguration = R"(Brennix Diagnostics
Generated  : 2024-06-01_14-00-00

App Version : {version}
Host System : {system}
Architecture: {architecture}

VM Name     : vm
OS          : Linux
Distro      : Ubuntu
State       : 1
CPU         : 4
Memory      : 4096 MB
Description : build box)";

// With no readable configuration the fields fall back to Unknown and 0, and a Config line giving
// the reason takes the place of the description.
constexpr const char* kSummaryWithoutConfiguration = R"(Brennix Diagnostics
Generated  : 2024-06-01_14-00-00

App Version : {version}
Host System : {system}
Architecture: {architecture}

VM Name     : vm
OS          : Unknown
Distro      : Unknown
State       : 0
CPU         : 0
Memory      : 0 MB
Config      : Cannot read "{config}": No such file or directory)";

class DiagnosticsTest : public ExportTest {
protected:
    // Skipping in SetUp keeps the test body from running, but TearDown still runs and restores the
    // environment the base class changed.
    void SetUp() override {
        ExportTest::SetUp();
        if (!fs::exists("/usr/bin/zip") || !fs::exists("/usr/bin/unzip")) {
            GTEST_SKIP() << "zip and unzip are needed";
        }
    }

    // A described Ubuntu machine with a lock, encrypted credentials, statistics and a
    // snapshot list, running.
    void writeFullMachine() {
        writeMachine("vm", [](VirtualMachineConfig& c) {
            c.general.distro = OperatingSystemDistro::ubuntu;
            c.general.descr = "build box";
            c.cpuMemory.cpuCount = 4;
            c.cpuMemory.memorySize = 4096;
            c.security.passwordHashed = "aGFzaA==";
            c.provisioning.encryptedPassword = R"({"iv":"a","data":"b"})";
            c.ssh.encryptedPassword = R"({"iv":"c","data":"d"})";
            // An empty secret is expected back empty, not as REDACTED, so the archive still tells
            // which secrets were set.
            c.ssh.encryptedPrivateKey = "";
            c.ssh.username = "admin";
        });
        writeText(bundle("vm") / "stats.json", Stats::fresh().toJSONText());
        // Snapshot lists lie beside the bundles, in a folder for each machine, so they are
        // collected from outside the bundle.
        fs::create_directories(folder() / "snapshots" / "vm");
        writeText(folder() / "snapshots" / "vm" / "snapshot.json", "[]");
        makeLibrary();
        // Must be set before the manager is made below, which then gets a handle that reports
        // running without an emulator being started.
        lib().setMachineBuilder(
            [](BrennixManager&, const std::string&, const VirtualMachineConfig&, OperationSource) {
                return std::make_shared<TestHandle>(MachineState::running);
            });
        ASSERT_TRUE(lib().makeVirtualMachineManager("vm", OperationSource::ui));
    }

    // Replaces the application log with these lines.
    static void writeLog(const std::vector<std::string>& lines) {
        // The flushes on both sides keep entries logged earlier from landing after the new lines,
        // and let the new lines reach the file before the test goes on.
        LogManager::shared().flush();
        LogManager::shared().rewriteLogFile(lines);
        LogManager::shared().flush();
    }

    // Used both to write the log and to state what is expected of it, so the tests do not depend
    // on how a record is encoded.
    static std::string line(const std::string& vmName, const std::string& message) {
        return LogEntry{kNow, vmName, LogType::info, message}.encodeLine();
    }
};

TEST_F(DiagnosticsTest, ArchiveOfAMachineWithEverything) {
    writeFullMachine();
    // Written after the machine is set up, so lines logged by the setup are gone. Of these seven
    // lines three belong in vm.log: two of "vm" and one of "Brennix". The name "vm-2" shows that
    // names are compared whole and not by their start.
    writeLog({line("vm", "started"), "not a record", line("other", "elsewhere"),
              line("Brennix", "server up"), "", line("vm-2", "similar name"),
              line("vm", "stopped")});

    const ArchiveResult result = lib().collectDiagnostics("vm", to());

    const fs::path archive = to() / kArchiveName;
    // The rest of the test reads this archive, so there is no point in going on without it.
    ASSERT_EQ(result, (ArchiveResult{"Diagnostics collected successfully!", archive}));
    // Equality also rules out extra entries, and the names show that files from different folders
    // lie side by side at the top level.
    EXPECT_EQ(archiveEntries(archive),
              (std::set<std::string>{"config.json", "stats.json", "snapshot.json", "vm.log",
                                     "diagnostics.txt"}));
    EXPECT_EQ(withoutSystemLine(archiveEntry(archive, "diagnostics.txt")),
              expectedSummary(kSummaryWithConfiguration));
    EXPECT_EQ(
        archiveEntry(archive, "vm.log"),
        line("vm", "started") + "\n" + line("Brennix", "server up") + "\n" + line("vm", "stopped"));
    EXPECT_EQ(archiveEntry(archive, "stats.json"), readText(bundle("vm") / "stats.json"));
    EXPECT_EQ(archiveEntry(archive, "snapshot.json"), "[]");

    // Parsed instead of compared as text, so key order and spacing do not matter.
    const auto config = nlohmann::json::parse(archiveEntry(archive, "config.json"));
    EXPECT_EQ(config["security"]["passwordHashed"], "REDACTED");
    EXPECT_EQ(config["provisioning"]["encryptedPassword"], "REDACTED");
    EXPECT_EQ(config["ssh"]["encryptedPassword"], "REDACTED");
    EXPECT_EQ(config["ssh"]["encryptedPrivateKey"], "");
    EXPECT_EQ(config["ssh"]["username"], "admin");
    EXPECT_EQ(config["general"]["name"], "vm");
    // The bundle's own file keeps its secrets.
    EXPECT_EQ(readConfigFile("vm").security.passwordHashed, "aGFzaA==");

    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_TRUE(logged("vm", "Diagnostics collected for VM vm"));
}

TEST_F(DiagnosticsTest, ArchiveOfABareMachine) {
    struct Case {
        std::string label;
        bool logFile;
        std::set<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"with a log file", true, {"vm.log", "diagnostics.txt"}},
        {"without a log file", false, {"diagnostics.txt"}},
    };
    // An empty folder is enough of a machine to collect for: it has no configuration, statistics
    // or snapshot list.
    fs::create_directories(bundle("vm"));
    makeLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With the clock pinned both rows produce the same archive name, so the first row's file
        // has to go before the second runs.
        fs::remove_all(to());
        fs::create_directories(to());
        writeLog({line("other", "elsewhere")});
        if (!c.logFile) {
            // Removed after writeLog has made it. With no log file vm.log must be missing, while a
            // log without matching lines gives an empty vm.log.
            LogManager::shared().runSync([] { fs::remove(LogManager::shared().logFileURL()); });
        }

        const ArchiveResult result = lib().collectDiagnostics("vm", to());

        const fs::path archive = to() / kArchiveName;
        ASSERT_EQ(result.file, archive) << result.message;
        EXPECT_EQ(archiveEntries(archive), c.entries);
        // Why the configuration is not shown is said.
        std::string summary = expectedSummary(kSummaryWithoutConfiguration);
        // 8 is the length of "{config}". The path lies in a temporary folder, so it cannot be part
        // of the constant.
        summary.replace(summary.find("{config}"), 8, (bundle("vm") / "config.json").string());
        EXPECT_EQ(withoutSystemLine(archiveEntry(archive, "diagnostics.txt")), summary);
        if (c.logFile) {
            EXPECT_EQ(archiveEntry(archive, "vm.log"), "");
        }
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(DiagnosticsTest, UnparsableConfigurationIsCopiedUnchanged) {
    fs::create_directories(bundle("vm"));
    // Both closing braces are left off, so the text is not valid JSON and has to come back byte
    // for byte.
    writeText(bundle("vm") / "config.json", R"({"security": {"passwordHashed": "x")");
    makeLibrary();

    const ArchiveResult result = lib().collectDiagnostics("vm", to());

    ASSERT_TRUE(result.file) << result.message;
    EXPECT_EQ(archiveEntry(*result.file, "config.json"), R"({"security": {"passwordHashed": "x")");
}

TEST_F(DiagnosticsTest, ZipFailures) {
    struct Case {
        std::string label;
        std::string script;  // none: a program that does not exist
        std::string messagePrefix;
    };
    const std::vector<Case> cases = {
        {"zip exits with 12", "exit 12",
         "Diagnostics collection failed: zip failed with status 12"},
        {"zip missing", "", "Diagnostics collection failed: "},
    };
    writeFullMachine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty script picks a path where nothing exists, so the program cannot be started at
        // all; otherwise it starts and ends with the script's status.
        services.zipProgram = c.script.empty() ? outside() / "missing-zip" : writeZip(c.script);
        makeLibrary();

        const ArchiveResult result = lib().collectDiagnostics("vm", to());

        EXPECT_TRUE(result.message.starts_with(c.messagePrefix)) << result.message;
        // A reason must follow the fixed words. In the row for the missing program the prefix
        // alone would not show that.
        EXPECT_GT(result.message.size(), std::string("Diagnostics collection failed: ").size());
        EXPECT_FALSE(result.file);
        // A failed run leaves nothing at the destination, not even part of an archive.
        EXPECT_TRUE(fs::is_empty(to()));
        EXPECT_TRUE(temporaryFolderEmpty());
        EXPECT_TRUE(logged("vm", result.message));
    }
}

TEST_F(DiagnosticsTest, AsynchronousFormsAnswerOnTheMainQueue) {
    writeFullMachine();
    std::vector<ArchiveResult> answers;
    // The callbacks write to a local vector without a lock: they run inside runPending below, on
    // this same thread.
    lib().collectDiagnosticsAsync("vm", to(), [&](ArchiveResult r) { answers.push_back(r); });
    lib().exportItemAsync(MachineTarget::resolvedNow("vm"), to(),
                          [&](ArchiveResult r) { answers.push_back(r); });

    // The limit turns a lost answer into a failed test instead of one that hangs. The steady clock
    // is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        mainQueue.runPending();
        std::this_thread::sleep_for(1ms);
    }

    ASSERT_EQ(answers.size(), 2u);
    // Either operation may finish first, so the messages are compared as a set.
    std::set<std::string> messages;
    for (const ArchiveResult& answer : answers) messages.insert(answer.message);
    // The machine runs: its disks are not copied while its emulator writes them.
    EXPECT_EQ(messages, (std::set<std::string>{"Diagnostics collected successfully!",
                                               "Please stop the virtual machine before "
                                               "exporting it."}));
}

}  // namespace
}  // namespace brennix::test

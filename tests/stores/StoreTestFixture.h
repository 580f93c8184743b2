#pragma once

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "core/MachineHandle.h"
#include "library/BrennixManager.h"
#include "model/Snapshot.h"
#include "model/Stats.h"
#include "model/VirtualMachineConfig.h"
#include "stores/StoreClock.h"
#include "support/CoreTestEnvironment.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {

// A core environment with a real library over a temporary bundles folder (logs and
// notifications on), en_US and UTC as ICU's defaults, and a store clock the test sets.
class StoreTest : public CoreTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    BrennixManager& lib() { return *library_; }
    // Makes the library again, as after a restart (the folder stays).
    void remakeLibrary();
    std::filesystem::path folder() const { return bundles_->path(); }
    std::filesystem::path bundle(const std::string& name) const;
    std::filesystem::path snapshotFolder(const std::string& name) const;
    std::filesystem::path snapshotBundle(const std::string& name, const Snapshot& record) const;
    std::filesystem::path templatesFolder() const { return folder() / "templates"; }

    // A Linux machine of that name: its bundle with "config.json", "NVRAM",
    // "MachineIdentifier" and a small "stats.json".
    VirtualMachineConfig writeMachine(
        const std::string& name, const std::function<void(VirtualMachineConfig&)>& change = {});
    // The run state the library reports for the machine.
    void setState(const std::string& name, MachineState state);

    // A snapshot record as the windows make one.
    Snapshot makeRecord(const std::string& name, bool automatic = false) const;

    // Serves the main queue until `done` answers true (fails after a minute).
    void serveUntil(const std::function<bool()>& done);

    // Delivers the notifications due (they come a second after their post).
    std::vector<std::string> notificationBodies();

    std::chrono::system_clock::time_point now;
    StoreClock clock = [this] { return now; };

private:
    std::unique_ptr<TemporaryDirectory> bundles_;
    std::unique_ptr<BrennixManager> library_;
    std::map<std::string, std::shared_ptr<StateHandle>> handles_;
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

std::chrono::system_clock::time_point date(const std::string& iso);

// Every entry under `root` by relative path: a file's bytes, "<folder>" for a folder.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root);
// `tree` as a snapshot or template copy of it holds it: with the copy's own list record, the
// list text `recordText` of that one record, and the list of its files (kListOfFiles).
std::map<std::string, std::string> asCopy(std::map<std::string, std::string> tree,
                                          const std::string& recordText);
// What treeOf and asCopy give for a copy's list of files (its content is checked on its own).
inline constexpr std::string_view kListOfFiles = "<the list of its files>";
// treeOf a copy, its list of files as kListOfFiles.
std::map<std::string, std::string> copyTreeOf(const std::filesystem::path& copy);
// Bytes the file takes on disk.
std::int64_t allocatedBytes(const std::filesystem::path& path);

}  // namespace brennix::test

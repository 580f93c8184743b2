#pragma once

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "model/NetworkConfig.h"
#include "stores/OwnerLifetime.h"

namespace brennix {

// The custom host networks: "networks.json" directly in the bundles folder, a compact JSON
// array with each definition's keys in field order, written atomically.
//
// Threads: `networks` is assigned on the main thread (setNetworks is called there; a load
// publishes through the MainQueue), and `changed` fires there after every assignment. Reads
// from any thread answer a copy taken under the store's mutex.
//
// A "networks.json" that exists but cannot be read is never overwritten: after a failed load
// every save into that folder is refused ("Failed to save networks: " + the load error) until a
// load succeeds or another folder is set.
//
// Once loaded, the list answers for the file only while the file is as it was read: a file
// removed, replaced or changed since is read again when the list is next asked for (no file is
// no definitions; one that does not read is answered as such), so that no writer starts from a
// list the file no longer holds.
class NetworkStore {
public:
    static constexpr std::string_view kLogSourceName = "Brennix";

    // The process's store; created on first use with an empty list and no folder.
    static NetworkStore& shared();

    NetworkStore() = default;
    NetworkStore(const NetworkStore&) = delete;
    NetworkStore& operator=(const NetworkStore&) = delete;

    // The definitions, or why the folder's file did not read at the last load (no file yet is
    // no definitions).
    common::StoredRead<std::vector<NetworkConfig>> networks() const;
    // Main thread. Replaces the list; callers then call saveNetworks.
    void setNetworks(std::vector<NetworkConfig> networks);
    // The first definition with exactly this name (none when there is none), or why the list
    // did not read.
    common::StoredRead<std::optional<NetworkConfig>> networkNamed(const std::string& name) const;
    boost::signals2::signal<void()> changed;

    // The bundles folder; none until the library or the settings set it. Setting it does not
    // load: its setters call loadNetworks next.
    std::optional<std::filesystem::path> baseURL() const;
    void setBaseURL(std::optional<std::filesystem::path> folder);

    // Writes the list. Nothing happens without a folder (a success); a failure is logged under
    // "Brennix" as "Failed to save networks: " + description, which is also the answer, and
    // the file stays as it was.
    Outcome saveNetworks();
    // Reads the folder's file on the calling thread and assigns the list later on the main
    // queue. Nothing happens without a folder; no file is no definitions; a failure is logged as
    // "Failed to load networks: " + description, and `networks` answers it until a load
    // succeeds.
    void loadNetworks();
private:
    // What stands at the file's path: nothing, or an entry of this identity, size and times.
    struct FileState {
        bool present = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::int64_t changed = 0;   // nanoseconds
        bool operator==(const FileState&) const = default;
    };
    static FileState fileState(const std::filesystem::path& file);

    void assign(std::vector<NetworkConfig> networks);
    // Reads the file again when it is no longer as the last load read it (see the class).
    void readAgainWhenChanged() const;

    mutable std::mutex mutex_;
    mutable std::vector<NetworkConfig> networks_;
    std::optional<std::filesystem::path> baseURL_;
    mutable std::optional<common::ReadFailure> loadError_;  // of the file under baseURL_
    // The file as the last load under baseURL_ found it; none before a load.
    mutable std::optional<FileState> loadedState_;
    // Last, so that it ends first: work posted for the store runs only while it exists.
    OwnerLifetime lifetime_;
};

}  // namespace brennix

#pragma once

#include <boost/signals2/signal.hpp>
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
    // queue. Nothing happens without a folder or a file; a failure is logged as "Failed to load
    // networks: " + description, and `networks` answers it until a load succeeds.
    void loadNetworks();
private:
    void assign(std::vector<NetworkConfig> networks);

    mutable std::mutex mutex_;
    std::vector<NetworkConfig> networks_;
    std::optional<std::filesystem::path> baseURL_;
    std::optional<common::ReadFailure> loadError_;  // of the file under baseURL_
    // Last, so that it ends first: work posted for the store runs only while it exists.
    OwnerLifetime lifetime_;
};

}  // namespace brennix

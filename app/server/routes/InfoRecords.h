#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/Network.h"
#include "model/NetworkConfig.h"
#include "model/Schedule.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {

class SnapshotManager;
class TemplateManager;

// The information records of snapshots and templates: flat objects whose values are all texts,
// written by the state routes with their keys sorted. Pure functions over a configuration, a
// bundle folder and the host networks, except snapshotInfoDictionary, which asks the store for
// the snapshot's configuration.

// "Disabled"; or the weekday names of the days 1-7 in ascending order ("—" when none), two
// spaces, the start time and, when both times are set, " → " and the shutdown time.
std::string scheduleText(const Schedule& schedule);
// "<name> (<type>)" and " - <address>" when the adapter's host number lies in 2-254 and the
// first host network named as its type gives the address.
std::string networkSummary(const Network& adapter, const std::vector<NetworkConfig>& networks);
// networkSummary of each adapter joined by "; ", "None" without adapters.
std::string networksText(const std::vector<Network>& adapters,
                         const std::vector<NetworkConfig>& networks);
// "<adapter>: <rule>, <rule>" for each adapter with rules, joined by "; ", "None" without any;
// a rule reads "[<name> ]<host>→<guest>/<TCP|UDP>".
std::string portForwardingText(const std::vector<Network>& adapters);
// A non-negative whole number of gigabytes as decimal bytes (10^9 each), exact at any size.
std::string decimalGigabytesInBytes(std::int64_t gigabytes);

// Adds the configuration's keys in this order: "distro", "cpu", "memory", "disks", with
// `diskBytes` "diskUsedBytes" and "diskConfiguredBytes", "checkpointBytes" (above zero only),
// "networks", "portForwarding", "headless", "displayActive", "autoStart", "schedule"; the disks
// are measured in `bundle`.
enum class DiskBytes { omitted, included };
void addConfigurationInfo(nlohmann::json& record, const VirtualMachineConfig& config,
                          const std::filesystem::path& bundle,
                          const std::vector<NetworkConfig>& networks,
                          DiskBytes diskBytes = DiskBytes::included);
void addConfigurationInfo(nlohmann::ordered_json& record, const VirtualMachineConfig& config,
                          const std::filesystem::path& bundle,
                          const std::vector<NetworkConfig>& networks,
                          DiskBytes diskBytes = DiskBytes::included);

// The key of a snapshot's or template's record that says why its configuration is not shown.
inline constexpr const char* kConfigErrorKey = "configError";

// The record of one snapshot: "name", "vm" (as requested), "notes", "createdAt" and "auto",
// and the configuration's keys when the snapshot's configuration loads, else "configError".
nlohmann::json snapshotInfoDictionary(const Snapshot& snapshot, const std::string& vmName,
                                      SnapshotManager& store,
                                      const std::vector<NetworkConfig>& networks);

// The record of one template in its fixed member order: "name", "source", "os", "notes", with
// `withMarks` "favorite" and "tagColor", "createdAt", and the configuration's keys (without the
// disk byte counts) when the template's configuration loads.
nlohmann::ordered_json templateInfoDictionary(const Template& record, TemplateManager& store,
                                              const std::vector<NetworkConfig>& networks,
                                              bool withMarks);

}  // namespace brennix

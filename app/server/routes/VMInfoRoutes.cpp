// Which machines exist and what they are: list, all, info, statistics and log entries.

#include "server/routes/VMInfoRoutes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "common/AtomicFile.h"
#include "common/ISODate.h"
#include "common/UTF8.h"
#include "core/AddressUtilities.h"
#include "core/BundleLayout.h"
#include "core/DiskUsage.h"
#include "core/DisplayFormats.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "model/EnumText.h"
#include "model/Stats.h"
#include "server/routes/LogSources.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "stores/HostForwarding.h"
#include "stores/StatsManager.h"

namespace brennix {

using namespace machineroutes;

namespace {

constexpr std::string_view kUndecodableLine =
    "The data couldn’t be read because it isn’t in the correct format.";

std::string stateText(MachineState state) {
    switch (state) {
        case MachineState::stopped:
            return "stopped";
        case MachineState::running:
            return "running";
        case MachineState::paused:
            return "paused";
        default:
            return "unknown";
    }
}

// Where a machine between two states goes, for the "unknown" of its state; none for the
// other states.
std::optional<std::string> transitionText(MachineState state) {
    switch (state) {
        case MachineState::starting:
            return "starting";
        case MachineState::stopping:
            return "stopping";
        case MachineState::pausing:
            return "pausing";
        case MachineState::resuming:
            return "resuming";
        case MachineState::saving:
            return "saving";
        case MachineState::restoring:
            return "restoring";
        default:
            return std::nullopt;
    }
}

// Leaves the machines a token may see, in their order.
void keepVisibleMachines(std::vector<std::string>& names, const ScopedTokenRef& token) {
    if (!token) return;
    const auto& allowed = token->vmNames;
    if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return;
    std::erase_if(names, [&](const std::string& name) {
        return std::find(allowed.begin(), allowed.end(), name) == allowed.end();
    });
}

// The machines a token may see, in the library's order.
std::vector<std::string> visibleMachines(const BrennixManager& library,
                                         const ScopedTokenRef& token) {
    std::vector<std::string> names = library.items();
    keepVisibleMachines(names, token);
    return names;
}

std::string machineListText(std::vector<std::string> names,
                            const ScopedTokenRef& token) {
    keepVisibleMachines(names, token);
    std::vector<nlohmann::json> items(names.begin(), names.end());
    return listResultJSON("success", "vms", items);
}

// The library's machine names as the main thread last listed them for /vm/list, with the
// listing generation they were read under and the master token's answer. The connection loops
// answer from it while the generation holds; the main thread replaces it on every list it makes.
struct PublishedMachineList {
    std::uint64_t generation = 0;
    std::vector<std::string> names;
    bool listed = true;  // false: the library could not be listed, and masterText says why
    std::string masterText;
};

std::atomic<std::shared_ptr<const PublishedMachineList>> publishedMachineList;

// Each rule with " (not set up: <reason>)" when the running machine's start refused it.
std::string portForwardingText(const std::vector<Network>& adapters,
                               const std::vector<RefusedHostForward>& refused) {
    std::string text;
    for (std::size_t position = 0; position < adapters.size(); ++position) {
        const Network& adapter = adapters[position];
        if (adapter.portForwardingRules.empty()) continue;
        std::string rules;
        for (const auto& rule : adapter.portForwardingRules) {
            if (!rules.empty()) rules += ", ";
            if (!rule.name.empty()) rules += rule.name.str() + " ";
            rules += std::to_string(rule.hostPort) + "→" + std::to_string(rule.guestPort) + "/" +
                     (rule.protocol == PortForwardingProtocol::udp ? "UDP" : "TCP");
            if (const auto reason = refusalReason(refused, position, rule)) {
                rules += " (not set up: " + *reason + ")";
            }
        }
        if (!text.empty()) text += "; ";
        text += adapter.name.str() + ": " + rules;
    }
    return text.empty() ? "None" : text;
}

std::string scheduleText(const Schedule& schedule) {
    if (!schedule.enabled) return "Disabled";
    std::vector<std::int64_t> days = schedule.days;
    std::sort(days.begin(), days.end());
    std::string text;
    for (const auto& day : weekdayAbbreviationsForDays(days)) {
        if (!text.empty()) text += ", ";
        text += day;
    }
    if (text.empty()) text = "—";
    text += "  ";
    const std::string start = schedule.startTime.str();
    const std::string stop = schedule.shutdownTime.str();
    if (!start.empty() && !stop.empty()) {
        text += start + " → " + stop;
    } else {
        text += start.empty() ? stop : start;
    }
    return text;
}

std::string serialPortsText(const std::vector<SerialPort>& ports) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        nlohmann::ordered_json port;
        port["index"] = i;
        port["name"] = ports[i].name.str();
        port["mode"] = ports[i].mode == SerialMode::file ? "File" : "Console";
        array.push_back(std::move(port));
    }
    return jsonText(array);
}

// "12h 5m" of whole seconds; a value no 64-bit integer holds reads as none.
std::string uptimeText(double seconds) {
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18) return "0h 0m";
    const auto whole = static_cast<std::int64_t>(seconds);
    return std::to_string(whole / 3600) + "h " + std::to_string((whole % 3600) / 60) + "m";
}

bool loggingOn() { return UserDefaultManager::shared().boolForKey("logs"); }

// Why the log routes cannot tell whether logging is on: the settings do not read. None while
// they do.
std::optional<std::string> loggingUnknown() {
    const auto error = UserDefaultManager::shared().fileError();
    if (!error) return std::nullopt;
    return error->readFailure().message();
}

std::string handleVMList(const ScopedTokenRef& token) {
    // Read first: a change that follows moves it, and the loops stop answering from this list.
    const std::uint64_t generation = DockMenu::listingGeneration();
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Unable to list VM");
    auto published = std::make_shared<PublishedMachineList>();
    published->generation = generation;
    const auto listing = library->listing();
    if (listing) published->names = *listing;
    published->listed = listing.ok();
    published->masterText =
        listing ? machineListText(published->names, nullptr) : errorReply(listing.message());
    std::string text =
        token && listing ? machineListText(published->names, token) : published->masterText;
    publishedMachineList.store(std::move(published));
    return text;
}

// /vm/list on the connection's loop, while the published list is current.
std::optional<RouteReply> answerVMListOnLoop(std::string_view,
                                             const ScopedTokenRef& token) {
    // Each loop keeps the list it last took while the generation holds, so that the loops
    // share no counter or lock between changes.
    thread_local std::shared_ptr<const PublishedMachineList> kept;
    const std::uint64_t generation = DockMenu::listingGeneration();
    if (!kept || kept->generation != generation) {
        kept = publishedMachineList.load();
        if (!kept || kept->generation != generation) return std::nullopt;
    }
    const auto& published = kept;
    // A token over every machine sees what the master token sees, and every one a library
    // that could not be listed.
    if (!token || token->covers("*") || !published->listed) {
        return RouteReply::json(published->masterText);
    }
    return RouteReply::json(machineListText(published->names, token));
}

// What a listed machine's run is doing, which needs none of its configuration: "running",
// "stopped", "paused", "installing" (with its progress), "suspended" or "unknown" (with the
// way it goes between two states).
struct RunStateText {
    std::string state;
    std::optional<std::string> transition;
    std::int64_t installProgress = -1;
};

RunStateText runStateText(BrennixManager& library, const std::string& listed) {
    RunStateText run;
    const MachineState machineState = library.machineState(listed);
    run.state = stateText(machineState);
    const auto handle = library.virtualMachine(listed);
    if (const auto progress = handle ? machineInstallProgress(*handle) : std::nullopt) {
        run.state = "installing";
        run.installProgress = *progress;
    } else if (library.hasSuspendState(listed)) {
        run.state = "suspended";
    }
    if (run.state == "unknown") run.transition = transitionText(machineState);
    return run;
}

std::string handleVMInfo(ServerContext& context, const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Failed to get VM info for " + *name);
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    const auto config = library->configRead(*listed, false);
    if (!config) return configReadFailureReply(*name, config.message());

    nlohmann::json info;
    const RunStateText run = runStateText(*library, *listed);
    const auto handle = library->virtualMachine(*listed);

    const std::filesystem::path bundle =
        library->appURL().value_or(std::filesystem::path()) / (*listed + ".zelk");
    const auto arp = handle ? context.arpTable() : std::map<std::string, std::string>();
    const auto custom = context.customNetworks();
    if (!custom) return errorReply("Failed to get VM info for " + *name + ": " + custom.message());
    nlohmann::json addresses = nlohmann::json::array();
    std::string networks;
    for (const auto& adapter : config->networks) {
        if (!networks.empty()) networks += "; ";
        networks += adapter.name.str() + " (" + adapter.type.str() + ")";
        if (const auto address = adapterAddress(adapter, arp, *custom)) {
            addresses.push_back(*address);
            networks += " - " + *address;
        }
    }

    info["name"] = config->general.name.str();
    info["os"] = config->general.os == OperatingSystem::linux ? "Linux" : "macOS";
    info["distro"] = std::string(toText(config->general.distro));
    info["cpu"] = std::to_string(config->cpuMemory.cpuCount);
    info["memory"] = std::to_string(config->cpuMemory.memorySize) + " MB";
    info["disks"] = disksSummary(config->disks, bundle);
    info["networks"] = networks.empty() ? "None" : networks;
    info["ipAddresses"] = std::move(addresses);
    const auto running = handle ? context.runningMachine(*listed) : std::nullopt;
    info["portForwarding"] = portForwardingText(
        config->networks, running ? running->refusedForwards : std::vector<RefusedHostForward>{});
    info["state"] = run.state;
    if (run.transition) info["transition"] = *run.transition;
    info["installProgress"] = run.installProgress;
    info["favorite"] = config->favorite ? "Yes" : "No";
    info["tagColor"] = config->tagColor ? config->tagColor->str() : std::string("None");
    info["headless"] = config->general.headless ? "Yes" : "No";
    info["displayActive"] = config->displayActive ? "Yes" : "No";
    info["autoStart"] = config->startupShutdown.autoStart ? "Yes" : "No";
    info["schedule"] = scheduleText(config->schedule);
    info["createdAt"] = config->date.isoText();
    info["description"] = config->general.descr.str();
    info["serialPorts"] = serialPortsText(config->serialPorts);
    info["isLocked"] = library->isLocked(*listed);
    const auto checkpointBytes = checkpointsAllocatedBytes(bundle);
    if (!checkpointBytes) {
        return errorReply("Failed to get VM info for " + *name + ": " + checkpointBytes.message());
    }
    if (*checkpointBytes > 0) {
        info["checkpointBytes"] = std::to_string(static_cast<std::int64_t>(*checkpointBytes));
    }
    // Linked clones are qcow2 overlays here, so these keys are always reported.
    const auto clones = library->linkedCloneRecords(*listed);
    if (!clones) return errorReply("Failed to get VM info for " + *name + ": " + clones.message());
    info["linkedCloneCount"] = clones->size();
    const auto origin = library->linkedCloneOrigin(*listed);
    if (!origin) return errorReply("Failed to get VM info for " + *name + ": " + origin.message());
    if (const auto& record = *origin) {
        info["isLinkedClone"] = true;
        info["linkedCloneParentName"] =
            library->nameForId(record->parentId, record->parentName).value_or(record->parentName);
    }
    return jsonText(info);
}

// `access`: "/vm/stats" records (it writes fresh statistics for a machine that has none);
// "/vm/all" only reads.
std::string handleVMStats(const OptionalText& name,
                          StatsManager::Access access = StatsManager::Access::recording) {
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Failed to get stats for " + *name);
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    // A recording store writes fresh statistics when the machine has none, and sets a file that
    // does not read aside (and says so); one it could not set aside, or a reading store's file
    // that does not read, is the answer.
    const StatsManager store(*listed, *library, {}, access);
    const auto read = store.statsRead();
    if (!read) return errorReply("Failed to get stats for " + *name + ": " + read.message());
    const Stats& stats = *read;
    const auto shown = [](const std::optional<std::chrono::system_clock::time_point>& date) {
        return date ? formatMediumDateShortTime(*date) : std::string("Never");
    };
    nlohmann::json answer;
    answer["name"] = *name;
    answer["totalUptime"] = uptimeText(stats.totalUptimeSeconds);
    answer["lastStarted"] = shown(stats.lastStartedAt);
    answer["lastStopped"] = shown(stats.lastStoppedAt);
    if (stats.lastStartedAt) {
        answer["lastStartedTimestamp"] = common::formatISODate(*stats.lastStartedAt);
    }
    answer["totalSessions"] = std::to_string(stats.sessionHistory.size());
    // Counted since a record that did not read was set aside: said, with where it lies.
    if (const auto note = store.setAsideNote()) answer["message"] = *note;
    return jsonText(answer);
}

std::string handleVMLogs(const OptionalText& name, std::int64_t limit) {
    if (!name) return errorReply("Missing name");
    if (const auto unknown = loggingUnknown()) return errorReply(*unknown);
    if (!loggingOn()) return errorReply("Logging is disabled");
    const auto listed = libraryListing();
    if (!listed) return errorReply(listed.message());
    const auto found = findLogSource(*listed, *name);
    if (const auto* missing = std::get_if<std::string>(&found)) return errorReply(*missing);
    const LogSource& source = std::get<LogSource>(found);
    const auto stored = LogManager::shared().readRecords();
    if (!stored) return errorReply(logReadFailureMessage(stored.failure()));
    std::vector<LogEntry> records;
    for (const auto& entry : stored->entries) {
        if (source.holds(entry)) records.push_back(entry);
    }
    const std::size_t keep =
        limit <= 0 ? 0 : std::min<std::size_t>(records.size(), static_cast<std::uint64_t>(limit));
    nlohmann::ordered_json logs = nlohmann::ordered_json::array();
    for (std::size_t i = records.size() - keep; i < records.size(); ++i) {
        nlohmann::ordered_json item;
        item["timestamp"] = records[i].timestamp.isoText();
        item["type"] = records[i].type == LogType::error ? "error" : "info";
        item["message"] = records[i].message;
        logs.push_back(std::move(item));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["logs"] = std::move(logs);
    // Lines of the log that did not decode were skipped: said, so that none goes unseen.
    if (stored->undecodable > 0) answer["undecodableLines"] = stored->undecodable;
    return jsonText(answer);
}

std::string handleVMLogsClear(const OptionalText& name) {
    if (!name) return errorReply("Missing name");
    if (const auto unknown = loggingUnknown()) return errorReply(*unknown);
    if (!loggingOn()) return errorReply("Logging is disabled");
    // Which machine the name stands for cannot be told from a library that was not listed.
    const auto listed = libraryListing();
    if (!listed) return errorReply(listed.message());
    const LogSource source = logSourceNamed(*listed, *name);
    LogManager& log = LogManager::shared();
    const std::filesystem::path file = log.logFileURL();
    // Nothing there is no log yet; a link to nothing is there, and says why it does not read.
    std::error_code missing;
    if (std::filesystem::symlink_status(file, missing).type() ==
        std::filesystem::file_type::not_found) {
        if (!source.listed) return errorReply(missingMachineMessage(*name));
        return successReply("No logs to clear for '" + *name + "'");
    }
    bool removed = false;
    // Read, filter and replace on the log's own worker, so that no record is appended in
    // between and the next one goes to the new file.
    std::optional<std::string> failure;
    log.runSync([&] {
        const auto lines = logLines(file);
        if (!lines) {
            failure = lines.message();
            return;
        }
        std::string kept;
        for (const auto& line : *lines) {
            const auto entry = LogEntry::decodeLine(line);
            if (!entry) {
                failure = std::string(kUndecodableLine);
                return;
            }
            if (source.holds(*entry)) {
                removed = true;
                continue;
            }
            kept += line;
            kept += '\n';
        }
        // Nothing of a name that is no source is there to clear: the file stays as it is.
        if (!removed && !source.listed) return;
        log.closeFileHandle();
        const Outcome written =
            common::writeFileAtomically(file, kept, 0600, std::string("temp_logs.ndjson"));
        if (!written.success) failure = written.message;
    });
    if (failure) return errorReply("Failed to clear logs: " + *failure);
    if (!removed && !source.listed) return errorReply(missingMachineMessage(*name));
    return successReply("Logs cleared for '" + *name + "'");
}

nlohmann::json vmAllEntry(ServerContext& context, BrennixManager& library,
                          const std::string& name) {
    nlohmann::json entry;
    entry["name"] = name;
    const auto info = nlohmann::json::parse(handleVMInfo(context, name), nullptr, false);
    if (info.is_object()) entry["info"] = info;
    // The run state beside the information, which may be an error (a configuration or store
    // that does not read): what the run does is known without them.
    const RunStateText run = runStateText(library, name);
    entry["state"] = run.state;
    if (run.transition) entry["transition"] = *run.transition;
    const auto stats =
        nlohmann::json::parse(handleVMStats(name, StatsManager::Access::reading), nullptr, false);
    if (stats.is_object()) entry["stats"] = stats;
    return entry;
}

std::string handleVMAll(ServerContext& context, const ScopedTokenRef& token) {
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Unable to get VM list");
    if (const auto listing = library->listing(); !listing) return errorReply(listing.message());
    nlohmann::json vms = nlohmann::json::array();
    for (const auto& name : visibleMachines(*library, token)) {
        vms.push_back(vmAllEntry(context, *library, name));
    }
    nlohmann::json answer;
    answer["result"] = "success";
    answer["vms"] = std::move(vms);
    return jsonText(answer);
}

}  // namespace

void registerVMInfoRoutes(RouteTable& table) {
    table.setRoute("/vm/list", [](const RouteRequest& request) {
        return RouteReply::json(handleVMList(request.activeScopedToken));
    });
    table.setLoopRoute("/vm/list", answerVMListOnLoop);
    table.setRoute("/vm/all", [](const RouteRequest& request) {
        return RouteReply::json(handleVMAll(*request.context, request.activeScopedToken));
    });
    table.setRoute("/vm/info", [](const RouteRequest& request) {
        return RouteReply::json(handleVMInfo(*request.context, request.text("name")));
    });
    table.setRoute("/vm/stats", [](const RouteRequest& request) {
        return RouteReply::json(handleVMStats(request.text("name")));
    });
    table.setRoute("/vm/logs/clear", [](const RouteRequest& request) {
        return RouteReply::json(handleVMLogsClear(request.text("name")));
    });
    table.setRoute("/vm/logs", [](const RouteRequest& request) {
        return RouteReply::json(handleVMLogs(request.text("name"), request.integer("limit", 500)));
    });
}

}  // namespace brennix

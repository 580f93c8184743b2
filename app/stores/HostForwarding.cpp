#include "stores/HostForwarding.h"

#include <memory>
#include <utility>

#include "core/LogManager.h"
#include "platform/virt/MachineSpec.h"
#include "stores/NetworkManager.h"

namespace brennix {

namespace {

void log(LogType type, const std::string& message) {
    LogManager::shared().log(std::string(NetworkManager::kLogSourceName), type, message);
}

// The emulator's answer without the line breaks that end it.
std::string withoutLineBreaks(const std::string& text) {
    auto end = text.find_last_not_of("\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

struct ForwardRun {
    Machine& machine;
    std::string netdevId;
    std::vector<HostForward> forwards;
    MachineCompletion done;
    std::shared_ptr<ActiveHostForwards> active;
    std::size_t next = 0;
};

void applyNext(const std::shared_ptr<ForwardRun>& run) {
    if (run->next == run->forwards.size()) {
        if (run->done) run->done(Outcome::ok());
        return;
    }
    const HostForward forward = run->forwards[run->next++];
    const std::string command = "hostfwd_add " + run->netdevId + " " + forward.rule();
    run->machine.executeCommand(
        "human-monitor-command", {{"command-line", command}},
        [run, forward](const MachineCommandReply& reply) {
            // The monitor answers "" when the rule is in place, else why not.
            const std::string answer =
                reply.success ? (reply.value.is_string() ? reply.value.get<std::string>()
                                                         : reply.value.dump())
                              : reply.error;
            if (reply.success && answer.empty()) {
                if (run->active) run->active->add(forward);
                log(LogType::info, "Port Forwarding set: host:" + std::to_string(forward.hostPort) +
                                       " -> VM(" + forward.guestAddress +
                                       "):" + std::to_string(forward.guestPort));
            } else {
                log(LogType::error, "Port Forwarding failed for " + forward.guestAddress + ": " +
                                        withoutLineBreaks(answer));
            }
            applyNext(run);
        });
}

}  // namespace

void ActiveHostForwards::add(const HostForward& forward) {
    std::lock_guard lock(mutex_);
    forwards_.push_back(forward);
}

void ActiveHostForwards::clear() {
    std::lock_guard lock(mutex_);
    forwards_.clear();
}

std::vector<HostForward> ActiveHostForwards::snapshot() const {
    std::lock_guard lock(mutex_);
    return forwards_;
}

std::vector<AdapterForwards> hostForwards(const VirtualMachineConfig& config,
                                          NetworkManager& networks) {
    std::vector<AdapterForwards> adapters;
    for (std::size_t position = 0; position < config.networks.size(); ++position) {
        const Network& adapter = config.networks[position];
        const auto network = networks.networkForAdapter(adapter);
        if (!network) {
            // Said under the machine, as the network's build says an adapter without a host
            // number.
            if (!adapter.portForwardingRules.empty() && !networks.hasNetworkNamed(adapter.type)) {
                LogManager::shared().log(config.general.name, LogType::error,
                                         "Port forwarding of adapter " + adapter.name.str() + " (" +
                                             adapter.macAddress.str() + ") is not set up: " +
                                             portForwardingProblem(adapter, false).value_or(""));
            }
            continue;
        }
        auto forwards = network->forwards(adapter.macAddress);
        if (forwards.empty()) continue;
        adapters.push_back({networkDeviceId(position), std::move(forwards)});
    }
    return adapters;
}

void applyHostForwards(Machine& machine, const std::string& netdevId,
                       const std::vector<HostForward>& forwards, MachineCompletion done,
                       std::shared_ptr<ActiveHostForwards> active) {
    applyNext(std::make_shared<ForwardRun>(
        ForwardRun{machine, netdevId, forwards, std::move(done), std::move(active)}));
}

namespace {

// Applies the forwards of `adapters` from `index` on, then calls `done`.
void applyAdapters(Machine& machine, std::shared_ptr<const std::vector<AdapterForwards>> adapters,
                   std::shared_ptr<ActiveHostForwards> active, std::size_t index,
                   MachineCompletion done) {
    if (index == adapters->size()) {
        if (done) done(Outcome::ok());
        return;
    }
    const AdapterForwards& adapter = (*adapters)[index];
    applyHostForwards(
        machine, adapter.netdevId, adapter.forwards,
        [&machine, adapters, active, index, done = std::move(done)](const Outcome&) mutable {
            applyAdapters(machine, adapters, active, index + 1, std::move(done));
        },
        active);
}

}  // namespace

MachineStartHook hostForwardsStartHook(std::vector<AdapterForwards> adapters,
                                       std::shared_ptr<ActiveHostForwards> active) {
    auto shared = std::make_shared<const std::vector<AdapterForwards>>(std::move(adapters));
    return [shared, active = std::move(active)](Machine& machine, MachineCompletion done) {
        applyAdapters(machine, shared, active, 0, std::move(done));
    };
}

MachineStartHook hostForwardsStartHook(const VirtualMachineConfig& config,
                                       std::shared_ptr<ActiveHostForwards> active) {
    return hostForwardsStartHook(hostForwards(config, NetworkManager::shared()), std::move(active));
}

}  // namespace brennix

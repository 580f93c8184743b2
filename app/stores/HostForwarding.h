#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/VirtualMachineConfig.h"
#include "platform/virt/Machine.h"
#include "stores/HostNetwork.h"

namespace brennix {

class NetworkManager;

// The forwards of one network adapter, by the netdev id the machine builder gave it.
struct AdapterForwards {
    std::string netdevId;  // "net0", "net1", … by the adapter's position
    std::vector<HostForward> forwards;

    bool operator==(const AdapterForwards&) const = default;
};

// The forwards the emulator accepted for one run of a machine, in the order they were set up,
// and those it refused with the reasons. Filled on the machine's queue, read on the main thread.
class ActiveHostForwards {
public:
    void add(const HostForward& forward);
    void refuse(RefusedHostForward refused);
    void clear();
    std::vector<HostForward> snapshot() const;
    std::vector<RefusedHostForward> refusals() const;

private:
    mutable std::mutex mutex_;
    std::vector<HostForward> forwards_;
    std::vector<RefusedHostForward> refusals_;
};

// Why the host refuses to bind `forward`, found by binding its address and port the same way:
// "host port 8080 is already in use", "host port 80 needs privileges", … None when the bind
// succeeds now.
std::optional<std::string> hostBindProblem(const HostForward& forward);

// Why the host refused the forward of `rule` on the adapter at `position` of the running
// configuration; none when it did not.
std::optional<std::string> refusalReason(const std::vector<RefusedHostForward>& refused,
                                         std::size_t position, const PortForwardingRule& rule);

// The forwards of every adapter of `config` that is on a live custom network of `networks`, in
// adapter order; adapters without forwards are left out. Ask it right after the machine was
// built, when the networks it was built with are live.
std::vector<AdapterForwards> hostForwards(const VirtualMachineConfig& config,
                                          NetworkManager& networks);

// Adds the forwards to the running emulator's netdev `netdevId`, one
// "hostfwd_add <netdevId> <rule>" monitor command after the other. Each forward set up is
// logged under "Brennix": "Port Forwarding set: host:8080 -> VM(10.0.1.20):80". A forward that
// fails (a port in use, say) is left out and the machine goes on; it is logged as an error
// under `machineName` ("Brennix" when empty) with the reason: "Port Forwarding failed for
// host:8080 -> VM(10.0.1.20):80 (TCP): host port 8080 is already in use" (the emulator's
// answer when the host can bind the port after all). Runs on the machine's queue, where `done`
// is called once, with success, after the last answer. Each forward the emulator accepted is
// added to `active`, each refused one with its reason, when there is one.
void applyHostForwards(Machine& machine, const std::string& netdevId,
                       const std::vector<HostForward>& forwards, MachineCompletion done,
                       std::shared_ptr<ActiveHostForwards> active = nullptr,
                       std::string machineName = {});

// The start hook that applies every adapter's forwards in turn (after the monitor is ready and
// before the processors run); the start goes on whatever the forwards answered. Outcomes go
// to `active` when there is one; refusals are logged under `machineName`.
MachineStartHook hostForwardsStartHook(std::vector<AdapterForwards> adapters,
                                       std::shared_ptr<ActiveHostForwards> active = nullptr,
                                       std::string machineName = {});

// The start hook of a machine just built from `config`: the forwards of its adapters on the
// live networks of NetworkManager::shared(). Main thread.
MachineStartHook hostForwardsStartHook(const VirtualMachineConfig& config,
                                       std::shared_ptr<ActiveHostForwards> active = nullptr);

}  // namespace brennix

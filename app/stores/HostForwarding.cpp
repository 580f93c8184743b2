/*
 * Sets up a machine's port forwards in the running emulator, one monitor command at a time.
 * hostForwards() collects them per adapter from the live networks, a start hook walks the
 * adapters, and for each adapter applyNext() sends a forward, waits for the answer and then sends
 * the next. A refused forward is recorded and logged with a reason but does not stop the chain.
 * Results gather in an ActiveHostForwards, whose mutex lets one thread read them while another
 * fills it.
 */
#include "stores/HostForwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    // For "in use\r\n" the last character kept is at index 5, so six remain; a text of line breaks
    // alone gives npos and becomes empty.
    auto end = text.find_last_not_of("\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The state of one adapter's run, shared by the callbacks that carry it on. The list, index and
// completion last as long as a callback holds them, but `machine` is a reference and must outlive
// the run.
struct ForwardRun {
    Machine& machine;
    std::string netdevId;
    std::vector<HostForward> forwards;
    MachineCompletion done;
    std::shared_ptr<ActiveHostForwards> active;
    std::string machineName;
    std::size_t next = 0;
};

void logRefusal(const ForwardRun& run, const HostForward& forward, const std::string& answer) {
    // The host is asked first, by trying the same bind, because that gives a precise cause. The
    // emulator's text is used only when the bind works now, for example when the port was released
    // in the meantime.
    const std::string reason = hostBindProblem(forward).value_or(answer);
    if (run.active) run.active->refuse({run.netdevId, forward, reason});
    const std::string protocol = forward.protocol == PortForwardingProtocol::udp ? "UDP" : "TCP";
    LogManager::shared().log(
        run.machineName.empty() ? std::string(NetworkManager::kLogSourceName) : run.machineName,
        LogType::error,
        "Port Forwarding failed for host:" + std::to_string(forward.hostPort) + " -> VM(" +
            forward.guestAddress + "):" + std::to_string(forward.guestPort) + " (" + protocol +
            "): " + reason);
}

// Sends the forward at `next` and calls itself from the reply, so one command is under way at a
// time. With two forwards `next` goes 0, 1, 2, and the third call finds it equal to the size and
// reports success; an empty list does so at once.
void applyNext(const std::shared_ptr<ForwardRun>& run) {
    if (run->next == run->forwards.size()) {
        if (run->done) run->done(Outcome::ok());
        return;
    }
    // Copied before the index moves on, because the reply handler needs this forward when `next`
    // already points past it.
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
            // A command can succeed and still carry the monitor's complaint as text, so both
            // conditions are needed. A value that is not a string was dumped as JSON, so a null
            // reads "null" and counts as a refusal.
            if (reply.success && answer.empty()) {
                if (run->active) run->active->add(forward);
                log(LogType::info, "Port Forwarding set: host:" + std::to_string(forward.hostPort) +
                                       " -> VM(" + forward.guestAddress +
                                       "):" + std::to_string(forward.guestPort));
            } else {
                logRefusal(*run, forward, withoutLineBreaks(answer));
            }
            applyNext(run);
        });
}

}  // namespace

void ActiveHostForwards::add(const HostForward& forward) {
    std::lock_guard lock(mutex_);
    forwards_.push_back(forward);
}

void ActiveHostForwards::refuse(RefusedHostForward refused) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(refused));
}

// add() and refuse() only append, so the results of an earlier run stay until this is called.
void ActiveHostForwards::clear() {
    std::lock_guard lock(mutex_);
    forwards_.clear();
    refusals_.clear();
}

// A copy, so the caller can go through it without the lock while later answers are added.
std::vector<HostForward> ActiveHostForwards::snapshot() const {
    std::lock_guard lock(mutex_);
    return forwards_;
}

std::vector<RefusedHostForward> ActiveHostForwards::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

// Really binds a socket and closes it again, so nothing stays reserved and the answer holds only
// for that moment.
std::optional<std::string> hostBindProblem(const HostForward& forward) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port goes in network byte order. The cast keeps the low 16 bits, so the caller has to
    // supply a port of at most 65535.
    address.sin_port = htons(static_cast<std::uint16_t>(forward.hostPort));
    if (::inet_pton(AF_INET, forward.bindAddress.c_str(), &address.sin_addr) != 1) {
        return "the host address " + forward.bindAddress + " is not an IPv4 address";
    }
    const bool udp = forward.protocol == PortForwardingProtocol::udp;
    const int descriptor = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return std::string(std::strerror(errno));
    // As the emulator binds: a port left in TIME_WAIT by an earlier run is free.
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int error = 0;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Kept now because close() may change errno before the switch needs it.
        error = errno;
    }
    ::close(descriptor);
    const std::string port = "host port " + std::to_string(forward.hostPort);
    switch (error) {
        case 0:
            return std::nullopt;
        case EADDRINUSE:
            return port + " is already in use";
        case EACCES:
            return port + " needs privileges to be bound";
        case EADDRNOTAVAIL:
            return "the host address " + forward.bindAddress + " is not available";
        default:
            return port + " cannot be bound: " + std::strerror(error);
    }
}

std::optional<std::string> refusalReason(const std::vector<RefusedHostForward>& refused,
                                         std::size_t position, const PortForwardingRule& rule) {
    // The refusals are stored under this id, such as "net1" for position 1, so two adapters with
    // the same rule stay apart. Protocol and both ports must match as well; addresses are not
    // compared, and the first match gives the reason.
    const std::string netdevId = networkDeviceId(position);
    for (const RefusedHostForward& item : refused) {
        if (item.netdevId == netdevId && item.forward.protocol == rule.protocol &&
            item.forward.hostPort == rule.hostPort && item.forward.guestPort == rule.guestPort) {
            return item.reason;
        }
    }
    return std::nullopt;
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
            // An adapter without rules, or one whose network name is known but which got no
            // network here, is passed over without a log line.
            continue;
        }
        auto forwards = network->forwards(adapter.macAddress);
        if (forwards.empty()) continue;
        // The id comes from the place in the configuration, not in the result: when adapter 0 is
        // left out, adapter 1 is still "net1", the netdev the emulator knows.
        adapters.push_back({networkDeviceId(position), std::move(forwards)});
    }
    return adapters;
}

void applyHostForwards(Machine& machine, const std::string& netdevId,
                       const std::vector<HostForward>& forwards, MachineCompletion done,
                       std::shared_ptr<ActiveHostForwards> active, std::string machineName) {
    // The run owns copies of the list and the names, so of the caller's references only `machine`
    // has to last beyond this call.
    applyNext(std::make_shared<ForwardRun>(ForwardRun{machine, netdevId, forwards, std::move(done),
                                                      std::move(active), std::move(machineName)}));
}

namespace {

// Applies the forwards of `adapters` from `index` on, then calls `done`.
void applyAdapters(Machine& machine, std::shared_ptr<const std::vector<AdapterForwards>> adapters,
                   std::shared_ptr<ActiveHostForwards> active, const std::string& machineName,
                   std::size_t index, MachineCompletion done) {
    // With no adapters this holds on the first call, so `done` still runs and the start is not
    // left waiting.
    if (index == adapters->size()) {
        if (done) done(Outcome::ok());
        return;
    }
    const AdapterForwards& adapter = (*adapters)[index];
    applyHostForwards(
        machine, adapter.netdevId, adapter.forwards,
        [&machine, adapters, active, machineName, index,
         done = std::move(done)](const Outcome&) mutable {
            // The outcome is not looked at because each refusal has already been logged. `done` is
            // moved from adapter to adapter, which is why the lambda is mutable, and is called
            // after the last one.
            applyAdapters(machine, adapters, active, machineName, index + 1, std::move(done));
        },
        active, machineName);
}

}  // namespace

MachineStartHook hostForwardsStartHook(std::vector<AdapterForwards> adapters,
                                       std::shared_ptr<ActiveHostForwards> active,
                                       std::string machineName) {
    // Shared and const, so copies of the hook and the callbacks of a run use one list that none of
    // them can change. Each run of the hook starts at adapter 0.
    auto shared = std::make_shared<const std::vector<AdapterForwards>>(std::move(adapters));
    return [shared, active = std::move(active), machineName = std::move(machineName)](
               Machine& machine, MachineCompletion done) {
        applyAdapters(machine, shared, active, machineName, 0, std::move(done));
    };
}

MachineStartHook hostForwardsStartHook(const VirtualMachineConfig& config,
                                       std::shared_ptr<ActiveHostForwards> active) {
    // hostForwards() runs here, while the hook is being made, not when the machine starts, so the
    // hook keeps the forwards as they are now.
    return hostForwardsStartHook(hostForwards(config, NetworkManager::shared()), std::move(active),
                                 config.general.name.str());
}

}  // namespace brennix

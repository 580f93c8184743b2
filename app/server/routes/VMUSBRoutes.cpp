// USB passthrough: listing host accessories, attaching them to running machines and detaching
// them. Attach and detach answer later, from the run-time manager's completion.

#include "server/routes/VMUSBRoutes.h"

#include <atomic>
#include <chrono>
#include <set>

#include "core/MainQueue.h"
#include "server/http/RequestHandler.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/USBPassthroughAccess.h"

namespace brennix {

using namespace machineroutes;

namespace {

constexpr std::string_view kJSON = "application/json";
// The setting gates passthrough; access to /dev/bus/usb is checked by the attach itself.
constexpr std::string_view kUnusable = "USB passthrough is turned off in Settings > Advanced";
// How long an attach or detach may take before it is answered as failed.
constexpr std::chrono::seconds kReplyTimeout{30};

std::string notRunningMessage(const std::string& name) {
    return "VM '" + name + "' is not running";
}

// Null means the machine is not in the list, which callers report as not running. A listed machine
// without devices gives a pointer to an empty list instead. The pointer refers into the argument,
// so that list must outlive it.
const std::vector<AttachedUSBDevice>* devicesOf(
    const std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>>& machines,
    const std::string& name) {
    for (const auto& [machine, devices] : machines) {
        if (machine == name) return &devices;
    }
    return nullptr;
}

// One pending attach or detach: the completion and the time-out race to answer it; the
// first writes the reply and the other does nothing.
class PendingUSBOperation {
public:
    explicit PendingUSBOperation(PendingReply reply) : reply_(std::move(reply)) {}

    void answer(const std::string& text) {
        // The exchange sets the flag and returns its former value in one atomic step, so only the
        // first caller sees false and continues, even if the completion and the time-out arrive on
        // different threads.
        if (answered_.exchange(true)) return;
        // A connection that has gone gets nothing.
        if (reply_.handler.expired()) return;
        RequestHandler::writeTextResponse(kJSON, reply_.connection, reply_.head, 200, text);
    }

private:
    PendingReply reply_;
    std::atomic<bool> answered_{false};
};

// For refusals made before a pending operation exists. It has no guard against a second reply, so
// a caller must return right after it and must not use it once startPending has run. Errors go out
// with status 200, like successes; the body tells them apart.
void sendAsyncError(std::string_view message, const PendingReply& reply) {
    if (reply.handler.expired()) return;
    RequestHandler::writeTextResponse(kJSON, reply.connection, reply.head, 200,
                                      errorReply(message));
}

// The common checks of attach and detach; answers the refusal itself.
struct USBRequest {
    std::string name;
    std::int64_t index = 0;
    // One snapshot of the machines and their devices, taken during the checks. The handlers go on
    // using it, so their later lookups agree with what was checked.
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> machines;
};

// An empty result means that the refusal has already been written, so the caller only has to
// return. The index is parsed here but not range-checked, because attach counts in the host's
// available devices and detach in the machine's own.
std::optional<USBRequest> checkUSBRequest(USBPassthroughAccess& usb, const OptionalText& name,
                                          const OptionalText& index, const PendingReply& reply) {
    if (!name || name->empty()) {
        sendAsyncError("Missing name parameter", reply);
        return std::nullopt;
    }
    const auto value = index ? parseRouteInteger(*index) : std::nullopt;
    if (!value) {
        sendAsyncError("Missing or invalid index parameter", reply);
        return std::nullopt;
    }
    if (!usb.usable()) {
        sendAsyncError(kUnusable, reply);
        return std::nullopt;
    }
    USBRequest request{*name, *value, usb.machines()};
    if (!mainView() || !devicesOf(request.machines, *name)) {
        sendAsyncError(notRunningMessage(*name), reply);
        return std::nullopt;
    }
    return request;
}

// The timer and the manager's completion share ownership of the returned object, so it lives until
// both have let go. The timer is not cancelled: if the completion answers after 5 seconds, the
// timer still runs at 30 and finds the reply already given.
std::shared_ptr<PendingUSBOperation> startPending(const PendingReply& reply, std::string failure) {
    auto pending = std::make_shared<PendingUSBOperation>(reply);
    MainQueue::shared().postAfter(
        std::chrono::duration_cast<std::chrono::milliseconds>(kReplyTimeout),
        [pending, failure = std::move(failure)] { pending->answer(errorReply(failure)); });
    return pending;
}

// Sorts devices into three groups: free on the host, attached to this machine, and in use by
// another. They are matched by registry ID, and the indexes returned are the ones that attach and
// detach take.
std::string handleVMUSBList(USBPassthroughAccess& usb, const OptionalText& name) {
    if (!name || name->empty()) return errorReply("Missing name parameter");
    if (!usb.usable()) return errorReply(kUnusable);
    const auto machines = usb.machines();
    const auto* own = devicesOf(machines, *name);
    if (!mainView() || !own) return errorReply(notRunningMessage(*name));

    const auto available = usb.availableDevices();
    std::set<std::uint64_t> attachedHere;
    for (const auto& device : *own) {
        // A device without an accessory has no registry ID to compare, so it cannot hide a host
        // device from the free list.
        if (device.accessory) attachedHere.insert(*device.accessory);
    }
    nlohmann::ordered_json inUse = nlohmann::ordered_json::array();
    std::set<std::uint64_t> usedElsewhere;
    for (const auto& [machine, devices] : machines) {
        if (machine == *name) continue;
        for (const auto& device : devices) {
            if (!device.accessory) continue;
            for (std::size_t i = 0; i < available.size(); ++i) {
                if (available[i].registryID != *device.accessory) continue;
                nlohmann::ordered_json entry;
                entry["index"] = i;
                entry["name"] = device.path;
                // The index is the position in the host's full list, while the name is the path
                // recorded by the machine that holds the device.
                entry["registryID"] = *device.accessory;
                entry["usedBy"] = machine;
                inUse.push_back(std::move(entry));
                usedElsewhere.insert(*device.accessory);
                // One entry per attached device is enough, so the search ends at the first match.
                break;
            }
        }
    }
    nlohmann::ordered_json free = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < available.size(); ++i) {
        const auto id = available[i].registryID;
        if (attachedHere.contains(id) || usedElsewhere.contains(id)) continue;
        nlohmann::ordered_json entry;
        // Positions are those in the full list, not in the filtered one, because attach looks them
        // up there. With three devices and the second in use elsewhere, the free entries carry 0
        // and 2.
        entry["index"] = i;
        entry["name"] = available[i].displayName;
        entry["registryID"] = id;
        free.push_back(std::move(entry));
    }
    nlohmann::ordered_json attached = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < own->size(); ++i) {
        nlohmann::ordered_json entry;
        // A separate numbering: the position among this machine's own devices, which is what
        // detach expects.
        entry["index"] = i;
        entry["name"] = (*own)[i].path;
        // A device without an accessory is still listed, so that it can be detached, with 0 in
        // place of its registry ID.
        entry["registryID"] = (*own)[i].accessory.value_or(0);
        attached.push_back(std::move(entry));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["available"] = std::move(free);
    answer["attached"] = std::move(attached);
    answer["inUse"] = std::move(inUse);
    return jsonText(answer);
}

}  // namespace

// Checks the request, picks the device from a fresh list of available ones, refuses one held by
// another machine, and then starts the operation. The reply comes from the completion or the
// time-out.
void handleVMUSBAttach(USBPassthroughAccess& usb, const OptionalText& name,
                       const OptionalText& index, const PendingReply& reply) {
    const auto request = checkUSBRequest(usb, name, index, reply);
    if (!request) return;
    const auto available = usb.availableDevices();
    // The sign is tested first, so the cast only sees values from 0 up; -1 would otherwise turn
    // into the largest unsigned number.
    if (request->index < 0 || static_cast<std::uint64_t>(request->index) >= available.size()) {
        sendAsyncError("Device index " + std::to_string(request->index) + " out of range", reply);
        return;
    }
    const USBAccessory& accessory = available[static_cast<std::size_t>(request->index)];
    for (const auto& [machine, devices] : request->machines) {
        if (machine == request->name) continue;
        for (const auto& device : devices) {
            // An empty optional never equals a value, so devices without an accessory are passed
            // over.
            if (device.accessory == accessory.registryID) {
                sendAsyncError("USB device '" + accessory.displayName +
                                   "' is already attached to VM '" + machine + "'",
                               reply);
                return;
            }
        }
    }
    const std::string failure = "Failed to attach USB device '" + accessory.displayName + "'";
    // Created before the manager is called, so the time-out is already in place and the completion
    // has something to answer through, however soon it runs.
    auto pending = startPending(reply, failure);
    const std::string success =
        "USB device '" + accessory.displayName + "' attached to '" + request->name + "'";
    // The completion holds its own copies of the texts, because the accessory and the request are
    // locals that end when this function returns.
    usb.attach(request->name, accessory, [pending, success, failure](bool attached) {
        pending->answer(attached ? successReply(success) : errorReply(failure));
    });
}

void handleVMUSBDetach(USBPassthroughAccess& usb, const OptionalText& name,
                       const OptionalText& index, const PendingReply& reply) {
    const auto request = checkUSBRequest(usb, name, index, reply);
    if (!request) return;
    // The pointer needs no null test: checkUSBRequest has already found this name in the same
    // unchanged snapshot.
    const auto& devices = *devicesOf(request->machines, request->name);
    if (request->index < 0 || static_cast<std::uint64_t>(request->index) >= devices.size()) {
        sendAsyncError("Device index " + std::to_string(request->index) + " out of range", reply);
        return;
    }
    const std::string displayName = devices[static_cast<std::size_t>(request->index)].path;
    const std::string failure = "Failed to detach USB device '" + displayName + "'";
    auto pending = startPending(reply, failure);
    const std::string success =
        "USB device '" + displayName + "' detached from '" + request->name + "'";
    // The position goes to the manager as it is, so it counts in the machine's device list and not
    // in the host's available devices.
    usb.detach(request->name, static_cast<std::size_t>(request->index),
               [pending, success, failure](bool detached) {
                   pending->answer(detached ? successReply(success) : errorReply(failure));
               });
}

void registerVMUSBRoutes(RouteTable& table, std::shared_ptr<USBPassthroughAccess> usb) {
    if (!usb) usb = std::make_shared<NoUSBPassthrough>();
    // Gathers from the request what is needed to write a reply after the route function has
    // returned.
    const auto pendingReply = [](const RouteRequest& request) {
        return PendingReply{request.connection, request.head, request.handler};
    };
    table.setRoute("/vm/usb/list", [usb](const RouteRequest& r) {
        return RouteReply::json(handleVMUSBList(*usb, r.text("name")));
    });
    table.setRoute("/vm/usb/attach", [usb, pendingReply](const RouteRequest& r) {
        handleVMUSBAttach(*usb, r.text("name"), r.text("index"), pendingReply(r));
        // The handler writes its reply itself, either at once for a refusal or later from the
        // completion or time-out, so no JSON is returned here.
        return RouteReply::own();
    });
    table.setRoute("/vm/usb/detach", [usb, pendingReply](const RouteRequest& r) {
        handleVMUSBDetach(*usb, r.text("name"), r.text("index"), pendingReply(r));
        return RouteReply::own();
    });
}

}  // namespace brennix

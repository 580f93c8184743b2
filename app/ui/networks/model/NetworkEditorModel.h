#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/NetworkConfig.h"
#include "ui/networks/model/NetworkEnvironment.h"
#include "ui/networks/model/VMNetworkUpdate.h"

namespace brennix {

// The editor of one custom network of the store's list. Every edit writes through at once: the
// edited element (by id) is replaced in the store's list, which then announces the change.
// After each edit the editor's reactions run (duplicate names, the host-only type, IPv6, then
// validation). "Save" carries a rename, or a shared network turned host-only, into the machine
// adapters that use it (after the "Network Change" confirmation), then writes the list and
// releases the live network. Main thread.
class NetworkEditorModel {
public:
    // The masks the "Mask" picker offers, prefix lengths 8 to 30.
    static const std::vector<std::string>& validMasks();

    // `onSave` writes the whole list; its answer decides whether the save completed.
    NetworkEditorModel(NetworkEnvironment environment, std::function<Outcome()> onSave);

    // Shows the network with this id: the baseline becomes its current value and any error is
    // cleared.
    void show(const common::UUID& id);
    const std::optional<common::UUID>& shownID() const { return id_; }
    // The shown network as the store holds it; none when it left the list.
    std::optional<NetworkConfig> network() const;
    const std::optional<NetworkConfig>& originalNetwork() const { return originalNetwork_; }
    const std::optional<std::string>& validationError() const { return validationError_; }

    // The error, else "You have unsaved changes." while the network differs from its baseline.
    std::optional<std::string> statusMessage() const;
    bool canSave() const;
    // Whether a running machine uses the network by its name. Asks the library (which may
    // close windows of stopped machines), so callers evaluate it on their triggers only.
    bool isInUse() const;

    // The rules in order; the first failure's message becomes the error.
    bool validate();
    // Replaces a name another network already has with "Shared N".
    void resolveDuplicateName();

    // Edits, each followed by its reactions.
    void setEnable(bool enable);
    void setName(const std::string& name);
    void setType(NetworkType type);
    void setExternalInterface(const std::string& externalInterface);
    void setSubnet(const std::string& subnet);
    void setMask(const std::string& mask);
    void setMtu(std::int64_t mtu);
    void setIPv6Enabled(bool enabled);
    void setIPv6Prefix(const std::string& prefix);

    // The adapters a save rewrites: those on the baseline name, when the name changed or a
    // shared network became host-only. A machine whose configuration does not read may hold
    // one: the answer is then that failure, and no save goes ahead.
    common::StoredRead<std::vector<VMNetworkUpdate>> machineUpdates() const;
    static std::string summaryLine(const VMNetworkUpdate& update);
    // Writes the list; when that worked, releases the live network after a change of its
    // settings and makes the network the new baseline. A failed write is reported as an error
    // and leaves the form unsaved. Answers whether the list was written.
    bool finishSave();
    // "Save" after validation: the confirmation, the machines (every one read before any is
    // written; all of them or none), then finishSave.
    void save();

    // Called after every change of the editor's state (edits, reactions, saves).
    std::function<void()> changed;

private:
    void edit(const std::function<void(NetworkConfig&)>& change);
    void notify();

    NetworkEnvironment environment_;
    std::function<Outcome()> onSave_;
    std::optional<common::UUID> id_;
    std::optional<NetworkConfig> originalNetwork_;
    std::optional<std::string> validationError_;
};

// The validation rules over one network: the first failing rule's message, none when all pass.
std::optional<std::string> networkValidationError(const NetworkConfig& network);

}  // namespace brennix

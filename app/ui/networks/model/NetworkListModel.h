#pragma once

#include <optional>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/NetworkConfig.h"
#include "ui/networks/model/NetworkEnvironment.h"

namespace brennix {

// The state and operations of the custom network list: its selection, adding a network with
// the next free "Shared N" name and removing the selected one after a confirmation. Both write
// the whole list to "networks.json" at once; a failed write is reported and the change stays in
// memory. Main thread.
class NetworkListModel {
public:
    explicit NetworkListModel(NetworkEnvironment environment);

    // The networks, or why "networks.json" does not read.
    common::StoredRead<std::vector<NetworkConfig>> networks() const;
    const std::optional<common::UUID>& selectedID() const { return selectedID_; }
    void select(std::optional<common::UUID> id) { selectedID_ = std::move(id); }
    // The first network with the selected id; none when nothing or a vanished id is selected,
    // or while the list does not read.
    std::optional<NetworkConfig> selectedNetwork() const;

    // Reads "networks.json" again (the list changes on a later main-queue turn).
    void load();
    // Appends "Shared N" with a random private subnet, selects it and saves the list; while the
    // list does not read, reports why and changes nothing.
    void addNetwork();
    // Asks "Remove Network"; on OK removes the selected network, saves, releases its live
    // network and clears the selection.
    void removeSelectedNetwork();
    // Whether any machine, running or not, has an adapter on the selected network's name;
    // false without a main window.
    bool isSelectedNetworkInUse() const;
    bool canRemove() const { return selectedID_.has_value() && !isSelectedNetworkInUse(); }

private:
    void saveAndReport();

    NetworkEnvironment environment_;
    std::optional<common::UUID> selectedID_;
};

// The network "Shared N" that the add button makes, N following the trailing numbers of
// `names`.
NetworkConfig newSharedNetwork(const std::vector<std::string>& names);

}  // namespace brennix

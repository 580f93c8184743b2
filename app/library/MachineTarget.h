#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/UUID.h"

namespace brennix {

// The machine a state-changing operation acts on. A request that resolved the name just now
// names it (resolvedNow); a window, sheet, menu or job names the machine it was opened on, with
// the identifier it read then (openedOn; none when the configuration did not read then). The
// library asks, under the machine's lease, whether that machine still bears the name before it
// changes anything (BrennixManager::targetRefusal), whoever calls it.
class MachineTarget {
public:
    static MachineTarget resolvedNow(std::string name) {
        return MachineTarget(std::move(name), false, std::nullopt);
    }
    static MachineTarget openedOn(std::string name, std::optional<common::UUID> id) {
        return MachineTarget(std::move(name), true, std::move(id));
    }

    const std::string& name() const { return name_; }
    // Whether the target was taken before the operation began (a window, sheet or job).
    bool opened() const { return opened_; }
    // The identifier read when it was opened; none for resolvedNow, or when it did not read.
    const std::optional<common::UUID>& openedId() const { return id_; }

    bool operator==(const MachineTarget&) const = default;

private:
    MachineTarget(std::string name, bool opened, std::optional<common::UUID> id)
        : name_(std::move(name)), opened_(opened), id_(std::move(id)) {}

    std::string name_;
    bool opened_ = false;
    std::optional<common::UUID> id_;
};

}  // namespace brennix

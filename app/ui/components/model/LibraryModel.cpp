#include "ui/components/model/LibraryModel.h"

#include <QPointer>
#include <set>

#include "library/BrennixManager.h"

namespace brennix {

LibraryModel::LibraryModel(BrennixManager& manager, QObject* parent)
    : QObject(parent), manager_(manager) {
    QPointer<LibraryModel> self(this);
    items_ = manager_.itemsChanged.connect([self] {
        if (self) emit self->itemsChanged();
    });
    machines_ = manager_.virtualMachinesChanged.connect([self] {
        if (!self) return;
        self->compareRunStates();
        emit self->virtualMachinesChanged();
    });
    willChange_ = manager_.willChange.connect([self] {
        if (self) self->compareRunStates();
    });
    for (const auto& [name, handle] : manager_.virtualMachines()) {
        seen_[name] = {manager_.machineState(name), manager_.hasSuspendState(name)};
    }
}

void LibraryModel::compareRunStates() {
    // Machines seen before and those with a run-time manager now; one without reads stopped.
    std::set<std::string> names;
    for (const auto& [name, state] : seen_) names.insert(name);
    const auto managed = manager_.virtualMachines();
    for (const auto& [name, handle] : managed) names.insert(name);
    std::vector<std::string> changed;
    for (const auto& name : names) {
        const RunState now{manager_.machineState(name), manager_.hasSuspendState(name)};
        const auto found = seen_.find(name);
        const RunState before = found != seen_.end() ? found->second : RunState{};
        if (now != before) changed.push_back(name);
        // A machine without a manager that reads stopped is what an unseen one reads: it is
        // not kept, so the names of deleted and renamed machines go.
        if (now == RunState{} && !managed.contains(name)) {
            if (found != seen_.end()) seen_.erase(found);
        } else {
            seen_[name] = now;
        }
    }
    for (const auto& name : changed) emit runStateChanged(QString::fromStdString(name));
}

}  // namespace brennix

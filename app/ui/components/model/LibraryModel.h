#pragma once

#include <QObject>
#include <QString>
#include <boost/signals2/connection.hpp>
#include <map>
#include <string>

#include "model/MachineState.h"

namespace brennix {

class BrennixManager;

// The machine library as Qt signals. `runStateChanged` fires once per machine whose run state
// or saved-suspend flag differs from the last one seen, each time the library announces a
// change of running states or of its run-time managers. Main thread.
class LibraryModel : public QObject {
    Q_OBJECT
public:
    explicit LibraryModel(BrennixManager& manager, QObject* parent = nullptr);

    BrennixManager& manager() const { return manager_; }
    // How many machines' run states are kept for the comparison.
    std::size_t keptRunStates() const { return seen_.size(); }

signals:
    void itemsChanged();
    void virtualMachinesChanged();
    void runStateChanged(const QString& name);

private:
    struct RunState {
        MachineState state = MachineState::stopped;
        bool suspended = false;
        bool operator==(const RunState&) const = default;
    };

    void compareRunStates();

    BrennixManager& manager_;
    std::map<std::string, RunState> seen_;
    boost::signals2::scoped_connection items_;
    boost::signals2::scoped_connection machines_;
    boost::signals2::scoped_connection willChange_;
};

}  // namespace brennix

#pragma once

#include <boost/signals2/connection.hpp>

#include "server/http/ServerContext.h"

namespace brennix {

class BrennixManager;

// The server's view of the running application: the main window's registration, the machine
// library with its run-time managers, and the custom host networks. Main thread.
class ApplicationServerContext : public ServerContext {
public:
    // Follows the library's runs: each start and end of one closes the channels of the runs
    // that are over.
    explicit ApplicationServerContext(BrennixManager& library);

    bool hasMainWindow() const override;
    std::optional<RunningMachine> runningMachine(const std::string& name) const override;
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                        bool quiet) override;
    common::StoredRead<std::vector<CustomNetwork>> customNetworks() const override;
    std::shared_ptr<LiveMachine> liveMachine(const std::string& name) override;
    std::map<std::string, std::string> arpTable() const override;

    std::vector<std::string> items() const override;
    common::StoredRead<std::vector<std::string>> listing() const override;
    bool isLocked(const std::string& name) const override;
    std::optional<MachineState> machineState(const std::string& name) const override;
    bool hasSuspendState(const std::string& name) const override;
    std::optional<std::filesystem::path> bundlesFolder() const override;
    std::shared_ptr<TemplateStore> makeTemplateManager() override;

private:
    BrennixManager& library_;
    boost::signals2::scoped_connection runsChanged_;
    boost::signals2::scoped_connection machinesChanged_;
};

}  // namespace brennix

/*
 * Gives a bench its own home folders and main queue while the object lives, and builds a fake
 * server context around a running machine.
 */
#include "BenchEnvironment.h"

#include <cstdlib>

#include "core/MainQueue.h"
#include "core/SharedInstance.h"

namespace brennix::bench {

BenchEnvironment::BenchEnvironment() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // Comes after the variables are set, so whatever reads them from here on gets the temporary
    // folders.
    resetSharedInstances();
    MainQueue::install(&queue_);
}

BenchEnvironment::~BenchEnvironment() {
    // Members are destroyed after this body, so queue_ and home_ still exist here.
    resetSharedInstances();
    MainQueue::install(nullptr);
}

std::shared_ptr<test::FakeServerContext> runningMachineContext(
    std::shared_ptr<test::FakeLiveMachine> machine) {
    auto context = std::make_shared<test::FakeServerContext>();
    context->machines["vm"] = {"W", {}, 0, {}};
    context->live["vm"] = std::move(machine);
    context->library = {"vm"};
    context->states = {{"vm", MachineState::running}};
    return context;
}

}  // namespace brennix::bench

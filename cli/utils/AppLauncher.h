#pragma once

#include "cli/api/ConfigResolver.h"
#include "cli/api/Output.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// For a local target: refuses to go on while the group setting "cliServer" is off, and starts
// the application hidden when it is not running. Does nothing for a remote target. Its failures
// end the process (ExitNow 1) with a message on standard output.
void ensureAppRunning(const ResolvedConfig& cfg, const ResolutionContext& context,
                      Output& output = Output::standard());
void ensureAppRunning(const ResolvedConfig& cfg, Output& output = Output::standard());

// Whether an instance answers on the application's single-instance socket.
bool isBrennixRunning();

// Spawns the "brennix" executable beside this one with "--hidden", detached, and waits
// 3 seconds. A missing executable, a spawn error or an early failing exit ends the process.
void launchBrennix(Output& output = Output::standard());

}  // namespace zelk

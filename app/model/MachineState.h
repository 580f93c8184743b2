#pragma once

#include <cstdint>

namespace brennix {

// The run state of a machine as the virtualization layer reports it. The numbers are the
// states' stored and transmitted values.
enum class MachineState : std::uint8_t {
    stopped = 0,
    running = 1,
    paused = 2,
    error = 3,
    starting = 4,
    pausing = 5,
    resuming = 6,
    stopping = 7,
    saving = 8,
    restoring = 9,
};

}  // namespace brennix

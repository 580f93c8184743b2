#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace brennix {

// Processors and memory of a machine.
struct CpuMemory {
    std::int64_t cpuCount = 1;
    std::int64_t memorySize = 1024;  // in MB of 1,048,576 bytes
    bool memoryBalloon = true;

    static CpuMemory initDefault() { return CpuMemory{}; }

    bool operator==(const CpuMemory&) const = default;
};

void to_json(nlohmann::json& json, const CpuMemory& cpuMemory);

// "cpuCount" and "memorySize" are required; a missing "memoryBalloon" is on.
void from_json(const nlohmann::json& json, CpuMemory& cpuMemory);

}  // namespace brennix

/*
 * Converts processor and memory settings to and from JSON, insisting on the two sizes but not on
 * the balloon flag.
 */
#include "model/CpuMemory.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const CpuMemory& cpuMemory) {
    json = nlohmann::json::object();
    json["cpuCount"] = cpuMemory.cpuCount;
    json["memorySize"] = cpuMemory.memorySize;
    json["memoryBalloon"] = cpuMemory.memoryBalloon;
}

void from_json(const nlohmann::json& json, CpuMemory& cpuMemory) {
    const JSONObjectReader reader(json);
    // Filled completely before the final assignment, so a missing size never leaves the caller
    // with half-read settings.
    CpuMemory result;
    result.cpuCount = reader.required<std::int64_t>("cpuCount");
    result.memorySize = reader.required<std::int64_t>("memorySize");
    result.memoryBalloon = reader.value("memoryBalloon", true);
    cpuMemory = result;
}

}  // namespace brennix

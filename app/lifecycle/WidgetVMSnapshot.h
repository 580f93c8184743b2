#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// A machine's state as the desktop widget shows it.
enum class VMWidgetStatus { running, paused, stopped, suspended };

template <>
struct EnumTexts<VMWidgetStatus> {
    static constexpr std::string_view kName = "VMWidgetStatus";
    static constexpr std::array<EnumCase<VMWidgetStatus>, 4> kCases{{
        {VMWidgetStatus::running, "running"},
        {VMWidgetStatus::paused, "paused"},
        {VMWidgetStatus::stopped, "stopped"},
        {VMWidgetStatus::suspended, "suspended"},
    }};
};

// One machine in the widget data file.
struct WidgetVMSnapshot {
    std::string name;
    std::string os;
    std::string distro;
    VMWidgetStatus status = VMWidgetStatus::stopped;
    std::optional<std::string> tagColor;

    bool operator==(const WidgetVMSnapshot&) const = default;
};

// Keys in the order name, os, distro, status, tagColor; tagColor is left out when absent.
void to_json(nlohmann::ordered_json& json, const WidgetVMSnapshot& snapshot);
// "name", "os", "distro" and "status" are required; throws DecodingError.
void from_json(const nlohmann::json& json, WidgetVMSnapshot& snapshot);

}  // namespace brennix

/*
 * Prints one named section of a full configuration answer as aligned label and value rows. A fixed
 * table maps each section to the keys it shows; the printer accepts the answer, finds the section,
 * looks up each key with configValue and hands the finished rows to printDetailBlock. Since the
 * table drives everything, a new row or section needs only an entry there, provided its key is a
 * member of the answer or of an object directly inside it.
 */
#include "cli/api/ConfigSectionPrinter.h"

#include <algorithm>

#include "cli/api/DetailBlock.h"
#include "cli/utils/JSONCells.h"

namespace zelk {

const std::vector<ConfigSection>& configSections() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference. Names, keys and labels are views of string literals; text built at run time would
    // leave them dangling. Rows print in the order given here.
    static const std::vector<ConfigSection> kSections = {
        {"general",
         {{"name", "Name"},
          {"os", "OS"},
          {"distro", "Distro"},
          {"descr", "Description"},
          {"headless", "Headless"},
          {"fullScreen", "Fullscreen"},
          {"nestedVirt", "Nested Virt"},
          {"entropy", "Entropy Device"}}},
        {"cpu",
         {{"cpu", "CPU Cores"},
          {"memorySize", "Memory (MB)"},
          {"memoryBalloon", "Memory Balloon"}}},
        {"display",
         {{"displayActive", "Display Active"},
          {"displayHost", "Auto Resolution"},
          {"displayForce", "Force Resolution"},
          {"displayWidth", "Width"},
          {"displayHeight", "Height"},
          {"displayPpi", "PPI"}}},
        {"sound", {{"soundInput", "Sound Input"}, {"soundOutput", "Sound Output"}}},
        {"input", {{"inputDevice.keyboard", "Keyboard"}, {"inputDevice.mouse", "Mouse"}}},
        {"startup",
         {{"autoStart", "Auto Start"},
          {"startupDelay", "Startup Delay (s)"},
          {"sleepBehavior", "Sleep Behavior"},
          {"shutdownBehavior", "Shutdown Behavior"},
          {"windowCloseBehavior", "Window Close"},
          {"autoPauseEnabled", "Auto Pause"},
          {"autoPauseMinutes", "Auto Pause Minutes"},
          {"autoPauseAction", "Auto Pause Action"},
          {"autoPauseBatteryEnabled", "Battery Pause"},
          {"autoPauseBatteryLevel", "Battery Level (%)"},
          {"autoPauseBatteryAction", "Battery Pause Action"}}},
        {"security",
         {{"secClipboard", "Clipboard Sharing"},
          {"secScreenshot", "Screenshot"},
          {"secScreenRecord", "Screen Record"},
          {"secStats", "Stats Log"},
          {"hasPassword", "Password Set"}}},
        {"schedule",
         {{"scheduleEnabled", "Schedule Enabled"},
          {"scheduleDays", "Days"},
          {"scheduleStart", "Start Time"},
          {"scheduleStop", "Stop Time"}}},
        {"auto-snapshot",
         {{"autoSnapshotsEnable", "Enabled"},
          {"autoSnapshotsPrefix", "Prefix"},
          {"autoSnapshotsType", "Type"},
          {"autoSnapshotsMax", "Max Snapshots"}}},
        {"rosetta",
         {{"rosetta.enable", "Rosetta Enabled"},
          {"rosetta.name", "Mount Name"},
          {"rosetta.caching", "Caching"}}},
        {"boot-disk", {{"bootDisk", "Boot Disk"}}},
        {"restore-image", {{"ipswPath", "Restore Image"}}},
        {"ssh",
         {{"sshUsername", "Username"},
          {"sshPort", "Port"},
          {"sshAuthType", "Auth Type"},
          {"sshHasPassword", "Password Stored"},
          {"sshHasPrivateKey", "Private Key Stored"}}},
    };
    return kSections;
}

std::vector<std::string> configSectionNames() {
    std::vector<std::string> names;
    // Sorts copies, so the table keeps its own order: the list starts with "auto-snapshot",
    // "boot-disk" and "cpu", while the table starts with "general".
    for (const ConfigSection& section : configSections()) names.emplace_back(section.name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// A key with a dot reads the member of a nested object when the first part names an object;
// otherwise the whole key names a member of the answer.
const nlohmann::json* configValue(const nlohmann::json& answer, std::string_view key) {
    const auto dot = key.find('.');
    // Both parts around the dot must be non-empty; a key that starts or ends with a dot is looked
    // up whole.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < key.size()) {
        const nlohmann::json* outer = jsonMember(answer, key.substr(0, dot));
        if (outer != nullptr && outer->is_object()) {
            // For "inputDevice.keyboard" the dot is at 11, so "inputDevice" is the outer name and
            // "keyboard" the inner. Once the outer value is an object, its answer is final: a
            // missing inner member is not searched for again under the whole key. Only the first
            // dot splits.
            return jsonMember(*outer, key.substr(dot + 1));
        }
    }
    return jsonMember(answer, key);
}

}  // namespace

void printConfigSectionAnswer(const TransportResult& result, const std::string& section,
                              const std::string& format, Output& output) {
    // Transport errors, statuses outside 2xx, "json" output and bodies that are not objects all
    // end in this call. With "json" the section name is therefore never checked.
    const auto answer = acceptDetailAnswer(result, format, DetailAnswerKind::anyObject, output);
    if (!answer) return;
    // Tested here rather than with printErrorEnvelope, which lets an error without a message pass;
    // here it is reported as "Unknown error". An answer without "result" goes on.
    if (jsonText(*answer, "result") == "error") {
        output.failure("❌ " + jsonText(*answer, "message").value_or("Unknown error"));
        return;
    }
    const auto& sections = configSections();
    const auto found =
        std::find_if(sections.begin(), sections.end(),
                     [&](const ConfigSection& entry) { return entry.name == section; });
    // The comparison is exact, so "CPU" does not find "cpu". The failure lists the names in sorted
    // order, joined by commas.
    if (found == sections.end()) {
        std::string available;
        for (const std::string& name : configSectionNames()) {
            if (!available.empty()) available += ", ";
            available += name;
        }
        output.failure("❌ Unknown section '" + section + "'. Available: " + available);
        return;
    }
    std::vector<DetailRow> rows;
    for (const ConfigSectionRow& row : found->rows) {
        // Every key of the section gives a row, found or not: a null from configValue goes on to
        // detailValueText, so the block keeps the same labels for each answer.
        rows.push_back({std::string(row.label), detailValueText(configValue(*answer, row.key))});
    }
    printDetailBlock(rows, output);
}

void callConfigSectionInfo(const std::string& url, const std::string& token,
                           const std::string& section, const std::string& format, Output& output) {
    // The request is sent before the section is looked up, so an unknown name is reported only
    // after an answer has been accepted.
    printConfigSectionAnswer(getDetail(url, token), section, format, output);
}

}  // namespace zelk

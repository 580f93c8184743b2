#include <fmt/format.h>

#include <algorithm>

#include "cli/api/APIClient.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"
#include "common/Counted.h"

namespace zelk {

namespace {

std::string blanks(std::size_t count) { return std::string(count, ' '); }

}  // namespace

// ---- Machine table ---------------------------------------------------------------------------

std::string stateIndicator(std::string_view state) {
    if (state == "running") return "●";
    if (state == "stopped") return "○";
    if (state == "paused" || state == "suspended") return "◐";
    return "?";
}

namespace {

std::optional<WatchEntry> watchEntryFrom(const nlohmann::json& element) {
    const auto name = jsonText(element, "name");
    if (!name) return std::nullopt;
    WatchEntry entry{*name, "unknown", "-", "-", "-", ""};
    const nlohmann::json* info = jsonMember(element, "info");
    if (info == nullptr || !info->is_object()) return entry;
    entry.state = jsonText(*info, "state").value_or("unknown");
    entry.os = jsonText(*info, "os").value_or("-");
    entry.cpu = jsonText(*info, "cpu").value_or("-");
    entry.memory = jsonText(*info, "memory").value_or("-");
    const nlohmann::json* addresses = jsonMember(*info, "ipAddresses");
    if (addresses != nullptr && addresses->is_array()) {
        std::string joined;
        bool allText = true;
        for (const auto& address : *addresses) {
            if (!address.is_string()) {
                allText = false;
                break;
            }
            if (!joined.empty()) joined += ", ";
            joined += address.get<std::string>();
        }
        if (allText) entry.ip = joined;
    }
    return entry;
}

std::string stateCell(const WatchEntry& entry) {
    return stateIndicator(entry.state) + " " + entry.state;
}

// `text` right-aligned in `width` user-perceived characters; a longer text is written whole.
std::string rightAligned(std::string_view text, std::size_t width) {
    const std::size_t length = graphemeCount(text);
    return (length < width ? blanks(width - length) : std::string()) + std::string(text);
}

}  // namespace

std::optional<std::vector<WatchEntry>> watchEntriesFromBody(std::string_view body) {
    const nlohmann::json answer = parseJSONBody(body);
    const nlohmann::json* machines = jsonMember(answer, "vms");
    if (machines == nullptr || !machines->is_array()) return std::nullopt;
    for (const auto& element : *machines) {
        if (!element.is_object()) return std::nullopt;
    }
    std::vector<WatchEntry> entries;
    for (const auto& element : *machines) {
        if (auto entry = watchEntryFrom(element)) entries.push_back(std::move(*entry));
    }
    return entries;
}

MachineTableWidths machineTableWidths(const std::vector<WatchEntry>& entries) {
    std::size_t name = 4, state = 5, os = 2, memory = 6, ip = 10;
    bool anyIP = false;
    for (const WatchEntry& entry : entries) {
        name = std::max(name, graphemeCount(entry.name));
        state = std::max(state, graphemeCount(stateCell(entry)));
        os = std::max(os, graphemeCount(entry.os));
        memory = std::max(memory, graphemeCount(entry.memory));
        ip = std::max(ip, graphemeCount(entry.ip));
        anyIP = anyIP || !entry.ip.empty();
    }
    MachineTableWidths widths;
    widths.name = name + 2;
    widths.state = state + 2;
    widths.os = os + 2;
    widths.memory = memory + 2;
    widths.ip = anyIP ? ip + 2 : 0;
    return widths;
}

std::string machineTableHeader(const MachineTableWidths& widths, const MachineTableTitles& titles) {
    std::string header = " " + padGraphemes(titles.name, widths.name) +
                         padGraphemes(titles.state, widths.state) +
                         padGraphemes(titles.os, widths.os) + rightAligned(titles.cpu, widths.cpu) +
                         padGraphemes("  " + std::string(titles.memory), widths.memory);
    if (widths.hasIP()) header += padGraphemes("  " + std::string(titles.ip), widths.ip);
    return header;
}

std::string machineTableRow(const WatchEntry& entry, const MachineTableWidths& widths) {
    std::string row = " " + padGraphemes(entry.name, widths.name) +
                      padGraphemes(stateCell(entry), widths.state) +
                      padGraphemes(entry.os, widths.os) + rightAligned(entry.cpu, widths.cpu) +
                      padGraphemes("  " + entry.memory, widths.memory);
    if (widths.hasIP()) {
        row += padGraphemes("  " + (entry.ip.empty() ? std::string("-") : entry.ip), widths.ip);
    }
    return row;
}

std::string machineTableSeparator(const MachineTableWidths& widths) {
    std::string separator;
    for (std::size_t index = 0; index < widths.total(); ++index) separator += "─";
    return separator;
}

std::string machineCountText(std::size_t count) { return brennix::common::counted(count, "VM"); }

std::vector<std::string> machineTableLines(const std::vector<WatchEntry>& entries) {
    const MachineTableWidths widths = machineTableWidths(entries);
    const std::string separator = machineTableSeparator(widths);
    std::vector<std::string> lines{separator, machineTableHeader(widths, kListTitles), separator};
    for (const WatchEntry& entry : entries) lines.push_back(machineTableRow(entry, widths));
    lines.push_back(separator);
    lines.push_back(machineCountText(entries.size()));
    return lines;
}

void printVMTable(const std::optional<std::vector<WatchEntry>>& entries, Output& output) {
    if (!entries) {
        output.line("❌ Could not reach Brennix API");
        return;
    }
    if (entries->empty()) {
        output.line("(none)");
        return;
    }
    output.lines(machineTableLines(*entries));
}

namespace {

// The "/vm/all" request of the machine table and the monitor: 5-second time-out.
std::optional<TransportResult> requestMachines(const ResolvedConfig& cfg,
                                               const RequestSender& send) {
    const auto url = apiURL(cfg, "/vm/all");
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = *url;
    request.token = cfg.token;
    request.timeout = kShortRequestTimeout;
    return send(request);
}

}  // namespace

std::optional<std::vector<WatchEntry>> fetchWatchEntries(const ResolvedConfig& cfg,
                                                         const RequestSender& send) {
    const auto result = requestMachines(cfg, send);
    if (!result || !result->response) return std::nullopt;
    return watchEntriesFromBody(result->response->body);
}

void printVMList(const ResolvedConfig& cfg, const std::string& format, Output& output,
                 const RequestSender& send) {
    if (format == "json") {
        const auto result = requestMachines(cfg, send);
        if (result && result->response) output.line(bodyText(*result->response));
        return;
    }
    printVMTable(fetchWatchEntries(cfg, send), output);
}

}  // namespace zelk

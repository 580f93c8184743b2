/*
 * Turns the answer to a detail request into labelled lines on the given Output. Each `callAPI...`
 * passes the result of getDetail straight to its `print...` partner. That printer runs
 * acceptDetailAnswer and then printErrorEnvelope, and stops without a block when the first yields
 * nothing or the second returns true. Rows are gathered in display order and printed in one call,
 * except for the balloon answer, which writes its lines directly.
 */
#include "cli/api/MachinePrinters.h"

#include <vector>

#include "cli/api/DetailBlock.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/TextParsing.h"

namespace zelk {

namespace {

// The Checkpoints value: a whole number above 0, as a JSON number or as decimal text.
std::optional<std::string> checkpointsValue(const nlohmann::json& answer) {
    const nlohmann::json* value = jsonMember(answer, "checkpointBytes");
    if (value == nullptr) return std::nullopt;
    std::optional<std::int64_t> bytes;
    if (value->is_string()) {
        bytes = parseInteger(value->get_ref<const std::string&>());
    } else {
        bytes = jsonWholeNumber(*value);
    }
    // Text that does not parse and a number that is not whole both leave `bytes` empty, so neither
    // reaches the size formatting.
    return bytes ? checkpointSizeText(*bytes) : std::nullopt;
}

// The addresses joined with ", " when "ipAddresses" is a non-empty list of texts.
std::optional<std::string> addressesValue(const nlohmann::json& answer) {
    const nlohmann::json* value = jsonMember(answer, "ipAddresses");
    if (value == nullptr || !value->is_array() || value->empty()) return std::nullopt;
    std::string joined;
    for (const auto& address : *value) {
        if (!address.is_string()) return std::nullopt;
        if (!joined.empty()) joined += ", ";
        joined += address.get<std::string>();
    }
    return joined;
}

}  // namespace

void printInfoAnswer(const TransportResult& result, const std::string& format, Output& output) {
    const auto answer = acceptDetailAnswer(result, format, DetailAnswerKind::anyObject, output);
    if (!answer || printErrorEnvelope(*answer, output)) return;

    // jsonMember gives a null pointer for an absent key, and it is passed on untested, so
    // detailValueText decides what a missing value looks like.
    const auto row = [&](const char* label, const char* key) {
        return DetailRow{label, detailValueText(jsonMember(*answer, key))};
    };
    std::vector<DetailRow> rows = {
        row("Name", "name"),     row("OS", "os"),       row("Distro", "distro"), row("CPU", "cpu"),
        row("Memory", "memory"), row("State", "state"), row("Disks", "disks"),
    };
    // The rows are built in stages because the two optional ones have fixed places: Checkpoints
    // before Networks, IP Address after it. Without a value they are left out, while the other
    // keys always produce a row.
    if (const auto checkpoints = checkpointsValue(*answer)) {
        rows.push_back({"Checkpoints", *checkpoints});
    }
    rows.push_back(row("Networks", "networks"));
    if (const auto addresses = addressesValue(*answer)) rows.push_back({"IP Address", *addresses});
    // The first entry spells out std::pair so that the element type can be deduced; the bare
    // braces after it convert to that type.
    for (const auto& [label, key] : {std::pair{"Port Forwarding", "portForwarding"},
                                     {"Favorite", "favorite"},
                                     {"Tag Color", "tagColor"},
                                     {"Headless", "headless"},
                                     {"Auto Start", "autoStart"},
                                     {"Schedule", "schedule"},
                                     {"Description", "description"},
                                     {"Created At", "createdAt"}}) {
        rows.push_back(row(label, key));
    }
    printDetailBlock(rows, output);
}

void printStatsAnswer(const TransportResult& result, const std::string& format, Output& output) {
    const auto answer = acceptDetailAnswer(result, format, DetailAnswerKind::textObject, output);
    if (!answer || printErrorEnvelope(*answer, output)) return;

    std::vector<DetailRow> rows;
    for (const auto& [label, key] : {std::pair{"Name", "name"},
                                     {"Total Uptime", "totalUptime"},
                                     {"Last Started", "lastStarted"},
                                     {"Last Stopped", "lastStopped"},
                                     {"Total Sessions", "totalSessions"}}) {
        // A missing statistic keeps its row and shows "-", so the block has the same five rows for
        // every accepted answer; only the note below comes and goes.
        rows.push_back({label, jsonText(*answer, key).value_or("-")});
    }
    // The statistics counted since a record that did not read was set aside say so.
    if (const auto note = jsonText(*answer, "message")) rows.push_back({"Note", *note});
    printDetailBlock(rows, output);
}

void printBalloonAnswer(const TransportResult& result, const std::string& format, Output& output) {
    const auto answer = acceptDetailAnswer(result, format, DetailAnswerKind::anyObject, output);
    if (!answer || printErrorEnvelope(*answer, output)) return;

    // A flag that is missing counts as "no", which also leaves out both size lines.
    const bool hasBalloon = jsonFlag(*answer, "hasBalloon").value_or(false);
    output.line("");
    output.line(std::string("  Has Balloon    : ") + (hasBalloon ? "yes" : "no"));
    if (hasBalloon) {
        const auto megabytes = [&](const char* key) {
            // A size that is missing or not a whole number prints as "0 MB"; the line itself
            // stays.
            return std::to_string(jsonWholeNumber(*answer, key).value_or(0)) + " MB";
        };
        output.line("  Target Memory  : " + megabytes("targetMB"));
        output.line("  Configured Max : " + megabytes("configuredMB"));
    }
    output.line("");
}

void callAPIInfo(const std::string& url, const std::string& token, const std::string& format,
                 Output& output) {
    printInfoAnswer(getDetail(url, token), format, output);
}

void callAPIStats(const std::string& url, const std::string& token, const std::string& format,
                  Output& output) {
    printStatsAnswer(getDetail(url, token), format, output);
}

void callAPIBalloonInfo(const std::string& url, const std::string& token, const std::string& format,
                        Output& output) {
    printBalloonAnswer(getDetail(url, token), format, output);
}

}  // namespace zelk

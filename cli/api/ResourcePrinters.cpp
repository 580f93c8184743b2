/*
 * Prints the details of templates, networks, snapshots and checkpoints from answers whose values
 * are all text. Each printer passes its answer through acceptResourceAnswer, turns a fixed list of
 * label and key pairs into rows with textRows, and hands them to printDetailBlock. Snapshots and
 * checkpoints filter the rows through withoutEmptyRows in between, while templates and networks
 * keep a "-" row for each missing value. The order of the pairs is the order on screen.
 */
#include "cli/api/ResourcePrinters.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cli/api/DetailBlock.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/TextParsing.h"

namespace zelk {

namespace {

using LabelledKey = std::pair<const char*, const char*>;

// The value under each key as text, "-" when missing; the Checkpoints row goes in front of the
// key named `checkpointsBefore`, and only for a decimal size above 0.
std::vector<DetailRow> textRows(const nlohmann::json& answer,
                                std::initializer_list<LabelledKey> keys,
                                const char* checkpointsBefore = nullptr) {
    std::vector<DetailRow> rows;
    for (const auto& [label, key] : keys) {
        // The null test has to come first, because a string_view cannot be built from a null
        // pointer. Going through string_view compares the characters; comparing the two pointers
        // would depend on whether equal literals share storage.
        if (checkpointsBefore != nullptr && std::string_view(key) == checkpointsBefore) {
            const auto text = jsonText(answer, "checkpointBytes");
            const auto bytes = text ? parseInteger(*text) : std::nullopt;
            // A size that is missing or does not parse adds no row at all, unlike the listed keys,
            // which fall back to "-". This push comes before the one for the key itself, and that
            // order is what puts Checkpoints in front of it.
            if (const auto size = bytes ? checkpointSizeText(*bytes) : std::nullopt) {
                rows.push_back({"Checkpoints", *size});
            }
        }
        rows.push_back({label, jsonText(answer, key).value_or("-")});
    }
    return rows;
}

// Removes rows in place and keeps the order of the rest. "-" is what textRows writes for a missing
// key, so a missing value, an empty one and a literal "-" are all dropped; changing that
// placeholder in one function means changing it in the other.
std::vector<DetailRow> withoutEmptyRows(std::vector<DetailRow> rows) {
    std::erase_if(rows, [](const DetailRow& row) { return row.value.empty() || row.value == "-"; });
    return rows;
}

// Joins the two checks every printer here needs. An empty result means the caller must return
// without printing a block, either because the answer was not accepted or because
// printErrorEnvelope returned true for it.
std::optional<nlohmann::json> acceptResourceAnswer(const TransportResult& result,
                                                   const std::string& format, Output& output) {
    auto answer = acceptDetailAnswer(result, format, DetailAnswerKind::textObject, output);
    if (!answer || printErrorEnvelope(*answer, output)) return std::nullopt;
    return answer;
}

}  // namespace

// The last argument of textRows places Checkpoints between Disks and Networks. The rows are not
// filtered, so a template without notes still shows "Notes" with "-".
void printTemplateInfoAnswer(const TransportResult& result, const std::string& format,
                             Output& output) {
    const auto answer = acceptResourceAnswer(result, format, output);
    if (!answer) return;
    printDetailBlock(textRows(*answer,
                              {{"Name", "name"},
                               {"Source VM", "source"},
                               {"OS", "os"},
                               {"Distro", "distro"},
                               {"CPU", "cpu"},
                               {"Memory", "memory"},
                               {"Disks", "disks"},
                               {"Networks", "networks"},
                               {"Port Forwarding", "portForwarding"},
                               {"Headless", "headless"},
                               {"Auto Start", "autoStart"},
                               {"Schedule", "schedule"},
                               {"Favorite", "favorite"},
                               {"Tag Color", "tagColor"},
                               {"Notes", "notes"},
                               {"Created At", "createdAt"}},
                              "networks"),
                     output);
    // Called after the block, so anything it prints follows the rows.
    printConfigError(*answer, output);
}

// No key is named for the Checkpoints row, so it cannot appear here, and an accepted answer always
// gives the same nine rows.
void printNetworkInfoAnswer(const TransportResult& result, const std::string& format,
                            Output& output) {
    const auto answer = acceptResourceAnswer(result, format, output);
    if (!answer) return;
    printDetailBlock(textRows(*answer, {{"Name", "name"},
                                        {"Type", "type"},
                                        {"Enabled", "enabled"},
                                        {"Subnet", "subnet"},
                                        {"Mask", "mask"},
                                        {"MTU", "mtu"},
                                        {"IPv6", "ipv6"},
                                        {"IPv6 Prefix", "ipv6Prefix"},
                                        {"Ext. Interface", "externalInterface"}}),
                     output);
}

// The filter runs on the finished list, Checkpoints row included. An answer with "name" as "s1",
// "vm" as "web" and "notes" empty prints only the Name and VM rows.
void printSnapshotInfoAnswer(const TransportResult& result, const std::string& format,
                             Output& output) {
    const auto answer = acceptResourceAnswer(result, format, output);
    if (!answer) return;
    printDetailBlock(withoutEmptyRows(textRows(*answer,
                                               {{"Name", "name"},
                                                {"VM", "vm"},
                                                {"Auto", "auto"},
                                                {"Notes", "notes"},
                                                {"Created At", "createdAt"},
                                                {"OS Distro", "distro"},
                                                {"CPU", "cpu"},
                                                {"Memory", "memory"},
                                                {"Disks", "disks"},
                                                {"Networks", "networks"},
                                                {"Port Forwarding", "portForwarding"},
                                                {"Headless", "headless"},
                                                {"Auto Start", "autoStart"},
                                                {"Schedule", "schedule"}},
                                               "networks")),
                     output);
    // Takes the whole answer rather than the filtered rows, so dropping empty rows hides nothing
    // from it.
    printConfigError(*answer, output);
}

// At most four rows, and fewer when the favorite or notes value is empty or missing. Unlike
// templates and snapshots, no printConfigError call follows.
void printCheckpointInfoAnswer(const TransportResult& result, const std::string& format,
                               Output& output) {
    const auto answer = acceptResourceAnswer(result, format, output);
    if (!answer) return;
    printDetailBlock(
        withoutEmptyRows(textRows(
            *answer,
            {{"Name", "name"}, {"Date", "date"}, {"Favorite", "favorite"}, {"Notes", "notes"}})),
        output);
}

void callAPITemplateInfo(const std::string& url, const std::string& token,
                         const std::string& format, Output& output) {
    // The TransportResult is a temporary that lives until the printer returns, so the printer may
    // read it by reference but must not keep that reference.
    printTemplateInfoAnswer(getDetail(url, token), format, output);
}

void callAPINetworkInfo(const std::string& url, const std::string& token, const std::string& format,
                        Output& output) {
    printNetworkInfoAnswer(getDetail(url, token), format, output);
}

void callAPISnapshotInfo(const std::string& url, const std::string& token,
                         const std::string& format, Output& output) {
    printSnapshotInfoAnswer(getDetail(url, token), format, output);
}

void callAPICheckpointInfo(const std::string& url, const std::string& token,
                           const std::string& format, Output& output) {
    // `format` plays no part in the request; it matters only once the answer is there, when
    // acceptDetailAnswer receives it.
    printCheckpointInfoAnswer(getDetail(url, token), format, output);
}

}  // namespace zelk

#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk {

// One "label : value" line of a detail block.
struct DetailRow {
    std::string label;
    std::string value;

    bool operator==(const DetailRow&) const = default;
};

// An empty line, the rows with their labels padded to the widest one and " : " before each
// value, and an empty line.
void printDetailBlock(const std::vector<DetailRow>& rows, Output& output);

// Which answers a detail printer accepts: any object, or only objects whose values are all text.
enum class DetailAnswerKind { anyObject, textObject };

// The outcome tests shared by the detail printers, in order: a transport error ("❌ API error:
// ..."), a status outside 200-299 (the httpError line), "json" output (the body as it came), an
// answer that is not an object of the accepted kind (the body as it came). Answers the object
// when the printer goes on; everything else has been printed. A body printed as it came that
// says why the record's configuration is not in it fails the run.
std::optional<nlohmann::json> acceptDetailAnswer(const TransportResult& result,
                                                 const std::string& format, DetailAnswerKind kind,
                                                 Output& output);

// The key of a record (a template's, a snapshot's) answered without its configuration: why.
inline constexpr const char* kConfigErrorKey = "configError";

// "❌ The configuration could not be read: <why>" for a record with kConfigErrorKey, which
// fails the run; nothing for any other.
void printConfigError(const nlohmann::json& answer, Output& output);

// The error envelope: "result" "error" with a text "message" prints "❌ " and the message and
// answers true.
bool printErrorEnvelope(const nlohmann::json& answer, Output& output);

// "%.1f GB" of bytes / 10^9 for a whole number above 0; nothing otherwise.
std::optional<std::string> checkpointSizeText(std::int64_t bytes);

// A GET with the default 60-second time-out.
TransportResult getDetail(const std::string& url, const std::string& token);

}  // namespace zelk

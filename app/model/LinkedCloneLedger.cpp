/*
 * Converts a parent's clone ledger between text and records. Reading parses the text and hands
 * each array element to the record's own from_json; writing runs the same path backwards through
 * the shared encoder.
 */
#include "model/LinkedCloneLedger.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

LinkedCloneLedger LinkedCloneLedger::fromJSONText(std::string_view text) {
    return decodeJSONDocument<LinkedCloneLedger>(text);
}

std::string LinkedCloneLedger::toJSONText() const {
    return JSON::makeEncoder().encode(nlohmann::json(*this));
}

void to_json(nlohmann::json& json, const LinkedCloneLedger& ledger) {
    json = nlohmann::json::object();
    json["clones"] = ledger.clones;
}

void from_json(const nlohmann::json& json, LinkedCloneLedger& ledger) {
    const JSONObjectReader reader(json);
    LinkedCloneLedger result;
    // An empty array is a valid ledger, but an absent key fails. A bad id in the third record is
    // reported under clones, index 2, id.
    result.clones = reader.required<std::vector<LinkedCloneRecord>>("clones");
    ledger = std::move(result);
}

}  // namespace brennix

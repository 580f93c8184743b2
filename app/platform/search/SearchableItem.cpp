/*
 * Converts a search item to and from the JSON object kept on disk, through the hooks
 * nlohmann::json finds by argument type. Both functions must use the same keys and agree on which
 * ones may be absent, or stored entries stop being readable.
 */
#include "platform/search/SearchableItem.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const SearchableItem& item) {
    // Replaces whatever the value held, so no old key remains, such as a lastUsedDate this item
    // does not have.
    json = nlohmann::json::object();
    json["uniqueIdentifier"] = item.uniqueIdentifier;
    json["domainIdentifier"] = item.domainIdentifier;
    json["contentType"] = item.contentType;
    json["title"] = item.title;
    json["displayName"] = item.displayName;
    json["contentCreationDate"] = item.contentCreationDate.stored();
    json["kind"] = item.kind;
    json["contentDescription"] = item.contentDescription;
    // An absent date is left out rather than written as null; from_json() asks for this key, like
    // thumbnailIcon, as optional.
    if (item.lastUsedDate) {
        json["lastUsedDate"] = item.lastUsedDate->stored();
    }
    json["textContent"] = item.textContent;
    json["keywords"] = item.keywords;
    if (item.thumbnailIcon) {
        json["thumbnailIcon"] = *item.thumbnailIcon;
    }
}

void from_json(const nlohmann::json& json, SearchableItem& item) {
    const JSONObjectReader reader(json);
    // Filled apart from the caller's item, so a read that throws halfway leaves that item as it
    // was.
    SearchableItem result;
    result.uniqueIdentifier = reader.required<std::string>("uniqueIdentifier");
    result.domainIdentifier = reader.required<std::string>("domainIdentifier");
    result.contentType = reader.required<std::string>("contentType");
    result.title = reader.required<std::string>("title");
    result.displayName = reader.required<std::string>("displayName");
    result.contentCreationDate = reader.required<StoredDate>("contentCreationDate");
    result.kind = reader.required<std::string>("kind");
    result.contentDescription = reader.required<std::string>("contentDescription");
    result.lastUsedDate = reader.optional<StoredDate>("lastUsedDate");
    result.textContent = reader.required<std::string>("textContent");
    result.keywords = reader.required<std::vector<std::string>>("keywords");
    result.thumbnailIcon = reader.optional<std::string>("thumbnailIcon");
    item = std::move(result);
}

}  // namespace brennix

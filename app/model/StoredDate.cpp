/*
 * Keeps a date's instant together with its original stored value wherever rewriting the instant
 * would change that value, so that loading and saving a record leaves its dates alone.
 */
#include "model/StoredDate.h"

#include "common/ISODate.h"
#include "model/JSON.h"

namespace brennix {

StoredDate StoredDate::fromStored(const nlohmann::json& value) {
    StoredDate date;
    date.instant_ = decodeDate(value);
    // A value that writing the instant gives back need not be kept.
    if (!date.instant_ || encodeDate(*date.instant_) != value) date.kept_ = value;
    return date;
}

nlohmann::json StoredDate::stored() const {
    // The kept value wins even when an instant is known. Without either, the result is null.
    if (!kept_.is_null() || !instant_) return kept_;
    return encodeDate(*instant_);
}

std::string StoredDate::isoText() const {
    if (!instant_) return unreadableDateText(kept_);
    return common::formatISODate(*instant_);
}

std::string unreadableDateText(const nlohmann::json& stored) {
    // Invalid UTF-8 is replaced, since dump would otherwise throw while building a message.
    return "not readable (stored as " +
           stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

void to_json(nlohmann::json& json, const StoredDate& date) { json = date.stored(); }

void from_json(const nlohmann::json& json, StoredDate& date) {
    date = StoredDate::fromStored(json);
}

}  // namespace brennix

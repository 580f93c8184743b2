/*
 * Keeps a stored count of operations and answers true when it reaches the limit for a version not
 * yet prompted.
 */
#include "ui/vm/model/ReviewCounter.h"

#include "core/UserDefaultManager.h"

namespace brennix {

ReviewCounter::ReviewCounter(UserDefaultManager& settings, std::optional<std::string> version)
    : settings_(settings), version_(std::move(version)) {}

bool ReviewCounter::noteProcessComplete() {
    const std::int64_t count = settings_.integerForKey(kCountKey, 0) + 1;
    settings_.set(kCountKey, count);
    if (count < kPromptAfter) return false;
    // The count is kept here, so it stays past 30 and the first operation under a new version
    // prompts at once.
    if (version_ && settings_.stringForKey(kVersionKey) == *version_) return false;
    settings_.set(kCountKey, std::int64_t{0});
    settings_.set(kVersionKey, version_.value_or(""));
    return true;
}

}  // namespace brennix

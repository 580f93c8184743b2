#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brennix {

class UserDefaultManager;

// Counts the lifecycle operations completed in machine windows (all windows share the count in
// the settings) and decides when to ask for a review: at the thirtieth operation, once per
// application version. There is no store to ask on this system, so the request itself does
// nothing; the count and the version still follow the rule.
class ReviewCounter {
public:
    static constexpr std::string_view kCountKey = "processCompleteCount";
    static constexpr std::string_view kVersionKey = "lastVersionPromptedForReview";
    static constexpr int kPromptAfter = 30;

    // `version`: the running application's version; none when it has none.
    ReviewCounter(UserDefaultManager& settings, std::optional<std::string> version);

    // One completed operation; answers whether a review is asked for now (the count then
    // restarts and the version is remembered).
    bool noteProcessComplete();

private:
    UserDefaultManager& settings_;
    std::optional<std::string> version_;
};

}  // namespace brennix

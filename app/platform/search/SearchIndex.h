#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/search/SearchableItem.h"

namespace brennix {

// The desktop search index of the application's machines. Every operation reports once
// through its completion: no error text on success, the error's text otherwise. A completion
// may run on any thread, before or after the call returns.
class SearchIndex {
public:
    using Completion = std::function<void(const std::optional<std::string>& error)>;

    virtual ~SearchIndex() = default;

    // Adds the items, each replacing an entry with the same unique identifier.
    virtual void indexSearchableItems(const std::vector<SearchableItem>& items,
                                      Completion completion) = 0;
    // Removes the entries with these unique identifiers; an unknown one is no error.
    virtual void deleteSearchableItems(const std::vector<std::string>& identifiers,
                                       Completion completion) = 0;
    // Removes every entry of the application.
    virtual void deleteAllSearchableItems(Completion completion) = 0;
};

}  // namespace brennix

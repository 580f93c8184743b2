/*
 * Keeps a list window's tag colour, search text and selection, and calls the derived class's
 * recompute when a filter changes. The search may wait on a single-shot timer first; a selection
 * change only emits its signal and leaves the list alone.
 */
#include "ui/components/model/ListWindowModel.h"

namespace brennix {

ListWindowModel::ListWindowModel(std::optional<int> searchDelayMs, QObject* parent)
    : QObject(parent), delayedSearch_(searchDelayMs.has_value()) {
    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(searchDelayMs.value_or(0));
    connect(&searchTimer_, &QTimer::timeout, this, [this] { recompute(); });
}

void ListWindowModel::selectTagColorFilter(const std::optional<std::string>& color) {
    selectedTagColor_ = color;
    recompute();
}

void ListWindowModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    if (delayedSearch_) {
        // Starting a running timer begins its wait anew, so a burst of typing ends in one delayed
        // recompute.
        searchTimer_.start();
    } else {
        recompute();
    }
}

void ListWindowModel::setSelectedItem(const std::optional<std::string>& name) {
    if (name == selectedItem_) return;
    selectedItem_ = name;
    emit selectionUpdated();
}

bool ListWindowModel::isFilteringWith(FilterType filter) const {
    return !searchText_.isEmpty() || filter != FilterType::all || selectedTagColor_.has_value();
}

ListQueryOptions ListWindowModel::queryOptions(FilterType filter) const {
    // favoritesFirst, tagsFirst and grouped keep their defaults here; a caller can still change
    // them on the returned copy.
    ListQueryOptions options;
    options.filter = filter;
    options.tagColor = selectedTagColor_;
    options.search = searchText_.toStdString();
    return options;
}

}  // namespace brennix

#include "ui/templates/model/TemplatesModel.h"

#include <algorithm>

#include "core/UserDefaultManager.h"
#include "model/EnumText.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

TemplatesModel::TemplatesModel(std::shared_ptr<TemplateManager> store, SettingsKeys& settings,
                               QObject* parent)
    : ListWindowModel(kSearchDelayMs, parent),
      store_(std::move(store)),
      settings_(settings),
      sortOption_(fromText<SortOptionBasic>(settings.value(SettingsKeys::templateSortOption))
                      .value_or(SortOptionBasic::nameAscending)) {
    // The store notifies on the main thread; the connection ends with the model.
    storeChanged_ = store_->changed.connect([this] { recompute(); });
}

TemplatesModel::~TemplatesModel() = default;

FilterType TemplatesModel::filter() const { return settings_.filter(ListWindow::templates); }

bool TemplatesModel::isFiltering() const {
    return isFilteringWith(filter());
}

std::vector<Template> TemplatesModel::computeListItems() const {
    const FilterType current = filter();
    // A list that does not read shows no records; the window says why.
    const auto read = store_->templates();
    if (!read) return {};
    const auto& templates = read.value();
    TemplateListTraits traits(current == FilterType::recents ? settings_.store().recentTemplates()
                                                             : std::vector<std::string>{});
    ListQueryOptions options = queryOptions(current);
    options.favoritesFirst = settings_.value(SettingsKeys::favorites);
    options.tagsFirst = settings_.value(SettingsKeys::tagColors);
    // The engine answers names; the first record of each name stands for it.
    return recordsNamed(templates, queryList(templates, traits, options, sortOption_));
}

std::vector<ListSection> TemplatesModel::shownSections() const {
    if (settings_.value(SettingsKeys::groups)) return groupedItems_;
    return singleSection(listItems_);
}

void TemplatesModel::recompute() {
    listItems_ = computeListItems();
    if (selectedItem() && !hasRecordNamed(listItems_, *selectedItem())) setSelectedItem(std::nullopt);
    groupedItems_.clear();
    if (settings_.value(SettingsKeys::groups)) {
        // The shown list is already in display order: grouping it keeps that order per group.
        ListQueryOptions grouping;
        grouping.favoritesFirst = false;
        grouping.tagsFirst = false;
        grouping.grouped = true;
        struct ShownOrder : TemplateListTraits {
            using TemplateListTraits::BasicListTraits;
            bool less(SortOptionBasic, const Entry&, const Entry&) const { return false; }
        };
        if (!listItems_.empty()) {
            groupedItems_ = queryList(listItems_, ShownOrder(std::vector<std::string>{}), grouping,
                                      SortOptionBasic::nameAscending);
        }
    }
    emit listChanged();
}

void TemplatesModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (name == SettingsKeys::filterKey(ListWindow::templates) ||
        name == SettingsKeys::groups.name) {
        recompute();
    }
    // "favorites" and "tagColors" change the order at the next recomputation.
}

std::optional<Template> TemplatesModel::templateNamed(const std::string& name) const {
    const auto list = store_->templates();
    if (!list) return std::nullopt;
    return firstRecordNamed(*list, name);
}

void TemplatesModel::setSortOption(SortOptionBasic option) {
    if (option == sortOption_) return;
    sortOption_ = option;
    settings_.store().setTemplateSortOption(option);
    recompute();
}

}  // namespace brennix

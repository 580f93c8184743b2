#include "ui/templates/model/TemplatesModel.h"

#include <algorithm>

#include "core/UserDefaultManager.h"
#include "model/EnumText.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

TemplatesModel::TemplatesModel(std::shared_ptr<TemplateManager> store, SettingsKeys& settings,
                               QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      settings_(settings),
      sortOption_(fromText<SortOptionBasic>(settings.value(SettingsKeys::templateSortOption))
                      .value_or(SortOptionBasic::nameAscending)) {
    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(kSearchDelayMs);
    connect(&searchTimer_, &QTimer::timeout, this, [this] { recompute(); });
    // The store notifies on the main thread; the connection ends with the model.
    storeChanged_ = store_->changed.connect([this] { recompute(); });
}

TemplatesModel::~TemplatesModel() = default;

FilterType TemplatesModel::filter() const { return settings_.filter(ListWindow::templates); }

bool TemplatesModel::isFiltering() const {
    return !searchText_.isEmpty() || filter() != FilterType::all || selectedTagColor_.has_value();
}

std::vector<Template> TemplatesModel::computeListItems() const {
    const FilterType current = filter();
    const auto templates = store_->templates();
    TemplateListTraits traits(current == FilterType::recents ? settings_.store().recentTemplates()
                                                             : std::vector<std::string>{});
    ListQueryOptions options;
    options.filter = current;
    options.tagColor = selectedTagColor_;
    options.search = searchText_.toStdString();
    options.favoritesFirst = settings_.value(SettingsKeys::favorites);
    options.tagsFirst = settings_.value(SettingsKeys::tagColors);
    const auto sections = queryList(templates, traits, options, sortOption_);
    std::vector<Template> shown;
    if (sections.empty()) return shown;
    // The engine answers names; the first record of each name stands for it.
    for (const auto& name : sections.front().keys) {
        const auto found = std::find_if(templates.begin(), templates.end(),
                                        [&](const Template& t) { return t.name == name; });
        if (found != templates.end()) shown.push_back(*found);
    }
    return shown;
}

std::vector<ListSection> TemplatesModel::shownSections() const {
    if (settings_.value(SettingsKeys::groups)) return groupedItems_;
    std::vector<ListSection> sections;
    if (listItems_.empty()) return sections;
    ListSection all;
    for (const auto& record : listItems_) all.keys.push_back(record.name);
    sections.push_back(std::move(all));
    return sections;
}

void TemplatesModel::recompute() {
    listItems_ = computeListItems();
    if (selectedItem_ &&
        std::none_of(listItems_.begin(), listItems_.end(),
                     [this](const Template& t) { return t.name == *selectedItem_; })) {
        setSelectedItem(std::nullopt);
    }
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
    for (const auto& record : store_->templates()) {
        if (record.name == name) return record;
    }
    return std::nullopt;
}

void TemplatesModel::selectTagColorFilter(const std::optional<std::string>& color) {
    selectedTagColor_ = color;
    recompute();
}

void TemplatesModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    searchTimer_.start();
}

void TemplatesModel::setSortOption(SortOptionBasic option) {
    if (option == sortOption_) return;
    sortOption_ = option;
    settings_.store().setTemplateSortOption(option);
    recompute();
}

void TemplatesModel::setSelectedItem(const std::optional<std::string>& name) {
    if (name == selectedItem_) return;
    selectedItem_ = name;
    emit selectionUpdated();
}

}  // namespace brennix

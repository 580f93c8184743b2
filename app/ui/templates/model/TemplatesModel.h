#pragma once

#include <QLocale>
#include <QString>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/SortOptionBasic.h"
#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"
#include "ui/components/model/BasicListTraits.h"
#include "ui/components/model/ListWindowModel.h"
// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif

namespace brennix {

class SettingsKeys;
class TemplateManager;

// The template list for the shared list engine: known by name, ordered by name or date.
using TemplateListTraits = BasicListTraits<Template>;

// The templates window's state over its own template store: the shown list with its filter,
// tag colour, search (applied 0.3 s after the last change) and order, the group sections, and
// the selection (a template name), dropped when the list no longer shows it. The filter and
// presentation are the settings' ("templateFilter", "templateContentViewMode"); the order is
// read once from "templateSortOption" and written back on every change. The list follows the
// store's `changed`. Main thread.
class TemplatesModel : public ListWindowModel {
    Q_OBJECT
public:
    static constexpr int kSearchDelayMs = 300;

    TemplatesModel(std::shared_ptr<TemplateManager> store, SettingsKeys& settings,
                   QObject* parent = nullptr);
    ~TemplatesModel() override;

    TemplateManager& store() const { return *store_; }
    const std::shared_ptr<TemplateManager>& storePointer() const { return store_; }

    // --- What is shown.
    const std::vector<Template>& listItems() const { return listItems_; }
    // The group sections while groups are on (named groups in code-point order, "Default"
    // last, none empty); empty otherwise.
    const std::vector<ListSection>& groupedItems() const { return groupedItems_; }
    // What the list or grid draws: the group sections, or one section of every shown name.
    std::vector<ListSection> shownSections() const;
    // Whether a filter, tag colour or search narrows the list.
    bool isFiltering() const;
    std::vector<Template> computeListItems() const;
    // Recomputes the list and its sections, dropping a selection the list no longer shows.
    void recompute() override;
    // The window's reaction to a changed setting.
    void settingChanged(const QString& key);

    // The first template of the store with exactly this name.
    std::optional<Template> templateNamed(const std::string& name) const;

    // --- Filter and sort (the tag colour, search and selection are the base's).
    FilterType filter() const;
    SortOptionBasic sortOption() const { return sortOption_; }
    void setSortOption(SortOptionBasic option);

private:
    std::shared_ptr<TemplateManager> store_;
    SettingsKeys& settings_;
    boost::signals2::scoped_connection storeChanged_;
    std::vector<Template> listItems_;
    std::vector<ListSection> groupedItems_;
    SortOptionBasic sortOption_;
};

}  // namespace brennix

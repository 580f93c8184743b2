#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"

namespace brennix {

// What every record list window (snapshots, templates, checkpoints) keeps beside its list: the
// tag colour filter, the search text and the selection (an item's name), with the signals the
// window follows. A new tag colour or search shows the list again through `recompute`; the
// search does so `searchDelayMs` after its last change, or at once without a delay. Main
// thread.
class ListWindowModel : public QObject {
    Q_OBJECT
public:
    // Shows the list again from the store and the filters.
    virtual void recompute() = 0;

    const std::optional<std::string>& selectedTagColor() const { return selectedTagColor_; }
    void selectTagColorFilter(const std::optional<std::string>& color);
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QTimer& searchTimer() { return searchTimer_; }

    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    void setSelectedItem(const std::optional<std::string>& name);

signals:
    void listChanged();
    void selectionUpdated();

protected:
    ListWindowModel(std::optional<int> searchDelayMs, QObject* parent);

    // Whether `filter`, the tag colour or the search narrows the list.
    bool isFilteringWith(FilterType filter) const;
    // The options of a query with `filter` and this model's tag colour and search.
    ListQueryOptions queryOptions(FilterType filter) const;

private:
    std::optional<std::string> selectedTagColor_;
    QString searchText_;
    QTimer searchTimer_;
    bool delayedSearch_;
    std::optional<std::string> selectedItem_;
};

// The records `sections` name, in their order: the first record of each name in `records`.
template <typename Record>
std::vector<Record> recordsNamed(const std::vector<Record>& records,
                                 const std::vector<ListSection>& sections) {
    std::vector<Record> shown;
    if (sections.empty()) return shown;
    for (const auto& name : sections.front().keys) {
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const Record& record) { return record.name == name; });
        if (found != records.end()) shown.push_back(*found);
    }
    return shown;
}

// Whether `records` has one named `name`.
template <typename Record>
bool hasRecordNamed(const std::vector<Record>& records, const std::string& name) {
    return std::any_of(records.begin(), records.end(),
                       [&](const Record& record) { return record.name == name; });
}

// The first record of `records` named `name`.
template <typename Record>
std::optional<Record> firstRecordNamed(const std::vector<Record>& records,
                                       const std::string& name) {
    for (const auto& record : records) {
        if (record.name == name) return record;
    }
    return std::nullopt;
}

// One section of every name of `records`, in order; none for no records.
template <typename Record>
std::vector<ListSection> singleSection(const std::vector<Record>& records) {
    std::vector<ListSection> sections;
    if (records.empty()) return sections;
    ListSection all;
    for (const auto& record : records) all.keys.push_back(record.name);
    sections.push_back(std::move(all));
    return sections;
}

}  // namespace brennix

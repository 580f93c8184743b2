#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace brennix {

class EmptyStateView;

// The scrolling body of a list window: the rows (or, as a grid, the cards) of its entries by
// section, each section under an optional header the owner makes.
//
// Row widgets come from the owner and are kept by key: `setSections` with a key seen before
// hands the same widget to the update function instead of making a new one, so hover states
// and open popovers survive a change of state. Rows whose key is gone and headers of sections
// that are gone or renamed are hidden at once and deleted on the next turn of the event loop,
// so the change may come from one of their own controls or popovers.
//
// Clicks anywhere on a row report `clicked` on the first press, `doubleClicked` on a double
// click (after its `clicked`) and nothing on a third click within the double-click interval;
// the row's own controls still get every event (a button in a row runs and the row reports
// the click too). The signals are queued, so a slot may replace or remove the rows. Up and
// Down move the current entry and report it through `currentMoved`; the owner answers with
// `setSelection` as for a click. With no keys at all the view shows its empty state. Main
// thread.
class SectionedItemView : public QWidget {
    Q_OBJECT
public:
    // Makes the widget of a new key; the view owns it.
    using MakeRow = std::function<QWidget*(const std::string& key)>;
    // Brings a kept row up to date with its entry.
    using UpdateRow = std::function<void(QWidget& row, const std::string& key)>;
    // The header of a section, or null for none; made once per section id and name.
    using MakeHeader = std::function<QWidget*(const ListSection& section)>;

    SectionedItemView(MakeRow makeRow, UpdateRow updateRow, QWidget* parent = nullptr);

    void setHeaderFactory(MakeHeader makeHeader);
    // A list of full-width rows, or a grid of cards at least `cardWidth` wide with as many
    // columns as fit.
    void setPresentation(ViewType presentation, int cardWidth = 200);
    ViewType presentation() const { return presentation_; }
    // Replaces what is shown while there are no keys; the view takes the widget.
    void setEmptyState(EmptyStateView* emptyState);

    void setSections(std::vector<ListSection> sections);
    const std::vector<ListSection>& sections() const { return sections_; }
    // Draws `selected` as selected and `current` as the entry the keyboard moves from.
    void setSelection(std::optional<std::string> current, std::set<std::string> selected);
    const std::optional<std::string>& current() const { return current_; }

    // The owner's widget of a key; null for a key not shown.
    QWidget* rowWidget(const std::string& key) const;
    // The header shown over a section; null for none.
    QWidget* headerWidget(const std::string& sectionId) const;
    // Every shown key in display order.
    std::vector<std::string> keys() const;
    bool isShowingEmptyState() const;
    int columnCount() const { return columns_; }

signals:
    void clicked(const QString& key, Qt::KeyboardModifiers modifiers);
    void doubleClicked(const QString& key);
    void contextMenuRequested(const QString& key, const QPoint& globalPosition);
    void currentMoved(const QString& key, Qt::KeyboardModifiers modifiers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The chosen row comes into sight: the keyboard focus, from Tab or anywhere, shows on it.
    void focusInEvent(QFocusEvent* event) override;

private:
    class RowFrame;
    struct Header {
        std::string name;
        QPointer<QWidget> widget;
    };

    void watchTree(QObject* object);
    RowFrame* rowOf(QObject* object) const;
    void relayout();
    int fittingColumns() const;
    void moveCurrent(int step, Qt::KeyboardModifiers modifiers);

    MakeRow makeRow_;
    UpdateRow updateRow_;
    MakeHeader makeHeader_;
    ViewType presentation_ = ViewType::list;
    int cardWidth_ = 200;
    int columns_ = 1;

    QStackedLayout* stack_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QPointer<EmptyStateView> emptyState_;

    std::vector<ListSection> sections_;
    std::map<std::string, RowFrame*, std::less<>> rows_;
    std::map<std::string, Header, std::less<>> headers_;
    std::optional<std::string> current_;
    std::set<std::string> selected_;
};

}  // namespace brennix

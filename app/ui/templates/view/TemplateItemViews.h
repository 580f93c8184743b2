#pragma once

#include <QFrame>
#include <QPixmap>
#include <functional>
#include <optional>
#include <string>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif
#include "ui/main/model/VMExtras.h"

class QHBoxLayout;
class QLabel;

namespace brennix {

class IconButtonView;
class WarningBadgeView;

// What a template's row or card shows.
struct TemplateItemState {
    Template record;
    bool favorites = true;
    bool tagColors = true;
    bool showExtraDetails = false;
    // None while the extras are not known.
    std::optional<VMExtras> extras;
    // The bundle's own icon or the system's picture; on a card the preview when there is one.
    QPixmap icon;
    QPixmap preview;
    QString date;

    // " · "-joined processors, memory and disk, or none without extras.
    std::optional<QString> detailLine() const;
};

// What a row's or card's buttons do, by template name.
struct TemplateItemActions {
    std::function<void(const std::string&)> toggleFavorite;
    std::function<void(const std::string&)> createMachine;
};

// One template in the list: tag stripe, icon, star, name (notes as tooltip) with the extras
// line, the date, the warning badge and the create-machine button.
class TemplateRow : public QFrame {
    Q_OBJECT
public:
    explicit TemplateRow(TemplateItemActions actions, QWidget* parent = nullptr);
    void update(const TemplateItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    IconButtonView* createButton() const { return create_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* detailsLabel() const { return details_; }
    QLabel* dateLabel() const { return date_; }
    QFrame* tagStripe() const { return tag_; }
    WarningBadgeView* warningBadge() const { return warning_; }

protected:
    // A long name ends in "…" before the date.
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideName();

    TemplateItemActions actions_;
    std::string name_text_;
    QFrame* tag_;
    QLabel* icon_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* details_;
    QLabel* date_;
    WarningBadgeView* warning_ = nullptr;
    IconButtonView* create_;
    QHBoxLayout* layout_;
};

// One template in the grid: the preview (or the icon, fainter) under the create-machine
// button, the title row with star, name, warning badge and tag dot, and the disk text beside
// the date.
class TemplateCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 250;

    explicit TemplateCard(TemplateItemActions actions, QWidget* parent = nullptr);
    void update(const TemplateItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    IconButtonView* createButton() const { return create_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* diskLabel() const { return disk_; }
    QLabel* tagDot() const { return dot_; }
    QLabel* picture() const { return picture_; }
    WarningBadgeView* warningBadge() const { return warning_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TemplateItemActions actions_;
    std::string name_text_;
    bool selected_ = false;
    QLabel* picture_;
    IconButtonView* create_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* dot_;
    QHBoxLayout* titleRow_;
    WarningBadgeView* warning_ = nullptr;
    QLabel* disk_;
    QLabel* date_;
};

}  // namespace brennix

#pragma once

#include <QFrame>
#include <QPixmap>
#include <functional>
#include <optional>
#include <string>

#include "model/Snapshot.h"
#include "ui/main/model/VMExtras.h"

class QHBoxLayout;
class QLabel;

namespace brennix {

class IconButtonView;
class WarningBadgeView;

// What a snapshot's row or card shows.
struct SnapshotItemState {
    Snapshot snapshot;
    bool favorites = true;
    bool tagColors = true;
    bool showExtraDetails = false;
    // None while the extras are not known.
    std::optional<VMExtras> extras;
    // The machine's icon; on a card, the snapshot's preview when it has one.
    QPixmap icon;
    QPixmap preview;
    QString date;

    // " · "-joined processors, memory and disk, or none without extras.
    std::optional<QString> detailLine() const;
    bool showWarning() const {
        return extras && (extras->diskWarning || !extras->missingPaths.empty());
    }
};

// What a row's or card's buttons do, by snapshot name.
struct SnapshotItemActions {
    std::function<void(const std::string&)> toggleFavorite;
    std::function<void(const std::string&)> restore;
};

// One snapshot in the list: tag stripe, the machine's icon, star, name (notes as tooltip) with
// the extras line, the date, the warning badge and the restore button.
class SnapshotRow : public QFrame {
    Q_OBJECT
public:
    explicit SnapshotRow(SnapshotItemActions actions, QWidget* parent = nullptr);
    void update(const SnapshotItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    IconButtonView* restoreButton() const { return restore_; }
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

    SnapshotItemActions actions_;
    std::string name;
    QFrame* tag_;
    QLabel* icon_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* details_;
    QLabel* date_;
    WarningBadgeView* warning_ = nullptr;
    IconButtonView* restore_;
    QHBoxLayout* layout_;
};

// One snapshot in the grid: the preview (or the machine's icon, fainter), the title row with
// star, name, warning badge and tag dot, and the disk text beside the date.
class SnapshotCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 250;

    explicit SnapshotCard(SnapshotItemActions actions, QWidget* parent = nullptr);
    void update(const SnapshotItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* diskLabel() const { return disk_; }
    QLabel* tagDot() const { return dot_; }
    QLabel* picture() const { return picture_; }
    WarningBadgeView* warningBadge() const { return warning_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SnapshotItemActions actions_;
    std::string name;
    bool selected_ = false;
    QLabel* picture_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* dot_;
    QHBoxLayout* titleRow_;
    WarningBadgeView* warning_ = nullptr;
    QLabel* disk_;
    QLabel* date_;
};

}  // namespace brennix

#pragma once

#include <QFrame>
#include <QPixmap>
#include <functional>
#include <optional>
#include <string>

#include "model/Checkpoint.h"

class QHBoxLayout;
class QLabel;

namespace brennix {

class IconButtonView;

// What a checkpoint's row or card shows.
struct CheckpointItemState {
    Checkpoint checkpoint;
    bool favorites = true;
    bool tagColors = true;
    // The newest checkpoint: "Current", no restore.
    bool isLatest = false;
    // The overlay text while extra details show and the size is known.
    std::optional<QString> sizeLine;
    QPixmap icon;
    QString date;
};

// What a row's or card's buttons do, by checkpoint name.
struct CheckpointItemActions {
    std::function<void(const std::string&)> toggleFavorite;
    std::function<void(const std::string&)> restore;
};

// One checkpoint in the list: tag stripe, the machine's icon, star, name (notes as tooltip) with
// the overlay size, the date, "Current" on the newest and the restore button.
class CheckpointRow : public QFrame {
    Q_OBJECT
public:
    explicit CheckpointRow(CheckpointItemActions actions, QWidget* parent = nullptr);
    void update(const CheckpointItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    IconButtonView* restoreButton() const { return restore_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* sizeLabel() const { return size_; }
    QLabel* currentBadge() const { return current_; }
    QFrame* tagStripe() const { return tag_; }

private:
    CheckpointItemActions actions_;
    std::string name_text;
    QFrame* tag_;
    QLabel* icon_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* size_;
    QLabel* date_;
    QLabel* current_;
    IconButtonView* restore_;
};

// One checkpoint in the grid: the machine's picture with "Current" on the newest, the title row
// with star, name and tag dot, and the overlay size beside the date.
class CheckpointCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 250;

    explicit CheckpointCard(CheckpointItemActions actions, QWidget* parent = nullptr);
    void update(const CheckpointItemState& state, bool selected);

    IconButtonView* star() const { return star_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* sizeLabel() const { return size_; }
    QLabel* currentBadge() const { return current_; }
    QLabel* tagDot() const { return dot_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CheckpointItemActions actions_;
    std::string name_text;
    bool selected_ = false;
    QLabel* picture_;
    QLabel* current_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* dot_;
    QLabel* size_;
    QLabel* date_;
};

}  // namespace brennix

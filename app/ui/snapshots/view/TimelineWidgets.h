#pragma once

#include <QPixmap>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/snapshots/model/TimelineModel.h"

class QMenu;
class QToolButton;
class QVariantAnimation;

namespace brennix {

// The eight things a row reports: the window binds each to an action on the row's snapshot.
struct TimelineRowActions {
    std::function<void()> onSelect;
    std::function<void()> onRestore;
    std::function<void()> onEdit;
    std::function<void()> onDelete;
    std::function<void()> onCreateTemplate;
    std::function<void()> onCreateVM;
    std::function<void()> onShowInFinder;
    std::function<void()> onOpenConfig;
};

// One snapshot's card: the preview picture when there is one, the stripe, the name with the
// "Auto" badge or the favourite star, the date, up to two lines of notes and "Restore".
// Automatic snapshots are drawn quietly (lighter, grey stripe and border).
class TimelineCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPreviewHeight = 90;

    TimelineCard(std::function<void()> onRestore, QWidget* parent = nullptr);

    void setContent(const Snapshot& snapshot, std::optional<QPixmap> thumbnail, bool selected,
                    bool favorites, QString dateText);
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QToolButton* restoreButton() const { return restore_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int notesHeight(int width) const;
    int topOfBody() const { return thumbnail_ ? kPreviewHeight : 0; }

    Snapshot snapshot_;
    std::optional<QPixmap> thumbnail_;
    bool selected_ = false;
    bool favorites_ = true;
    QString date_;
    QToolButton* restore_;
};

// One row of the timeline: the node on the spine, the card on its side and between them the
// disk column (bar, size text, machine icon). A click on the card selects; its context menu
// selects and then acts. `appearProgress` fades the row in from 20 px away from the spine.
class TimelineRow : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal appearProgress READ appearProgress WRITE setAppearProgress)
public:
    static constexpr int kDiskColumnWidth = 64;
    static constexpr int kSpineColumnWidth = 52;
    static constexpr int kNodeSize = 16;
    static constexpr int kAutoNodeSize = 12;
    static constexpr int kDiskBarMaxHeight = 52;

    TimelineRow(TimelineRowActions actions, QWidget* parent = nullptr);

    void setFields(const TimelineRowFields& fields, std::optional<QPixmap> thumbnail,
                   QPixmap icon, bool favorites, QString dateText);
    const TimelineRowFields& fields() const { return fields_; }
    TimelineCard* card() const { return card_; }
    QRect cardGeometry() const;
    // The context menu's entries, in order, with separators as empty texts.
    QMenu* makeContextMenu(QWidget* parent);

    qreal appearProgress() const { return progress_; }
    void setAppearProgress(qreal progress);
    // The disk bar's drawn fill as a share of the track (the usage ratio capped at 1, 0 without
    // a measure). A new value eases out to it over 0.4 s; the first value is drawn at once.
    qreal shownBarShare() const { return barShare_; }
    QVariantAnimation* barAnimation() const { return barAnimation_; }

    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int sideWidth(int width) const { return (width - kSpineColumnWidth) / 2; }
    int offset() const;
    void placeCard();

    TimelineRowActions actions_;
    TimelineRowFields fields_;
    QPixmap icon_;
    TimelineCard* card_;
    qreal progress_ = 1;
    QVariantAnimation* barAnimation_;
    qreal barShare_ = 0;
    std::optional<qreal> barTarget_;
};

// The spine between two rows with the time that passed between them on a capsule.
class TimelineGapLabel : public QWidget {
    Q_OBJECT
public:
    explicit TimelineGapLabel(const TimelineGap& gap, QWidget* parent = nullptr);
    void setGap(const TimelineGap& gap);
    const TimelineGap& gap() const { return gap_; }
    QString text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TimelineGap gap_;
    QString text_;
};

}  // namespace brennix

#pragma once

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#endif

namespace brennix {

class IconButtonView;
class WarningBadgeView;

// The colours of the analyzer's rows and pages.
struct DiskAnalyzerColors {
    static QColor red() { return {0xFF, 0x3B, 0x30}; }
    static QColor accent();
    static QColor secondary();
    static QColor status(StatusBadge::Tone tone);
};

// A thin bar filled to a fraction (0...1) in a colour over a faint track.
class UsageBar : public QWidget {
    Q_OBJECT
public:
    explicit UsageBar(QWidget* parent = nullptr);
    void setValue(double fraction, const QColor& color);
    double value() const { return fraction_; }
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {80, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
    QColor color_;
};

// The header of a section ("Virtual Machines") or of one machine's snapshot group: its symbol
// or machine icon, the title, the usage text (red on warning) and the section's bar.
class DiskAnalyzerSectionHeader : public QWidget {
    Q_OBJECT
public:
    DiskAnalyzerSectionHeader(const QPixmap& icon, const QString& title, bool group,
                              QWidget* parent = nullptr);
    void setFigures(const UsageFigures& figures);
    QLabel* usageLabel() const { return usage_; }
    UsageBar* bar() const { return bar_; }
    QString title() const { return title_->text(); }

private:
    QLabel* title_;
    QLabel* usage_;
    UsageBar* bar_;
};

// What the rows ask of their window.
struct DiskAnalyzerRowActions {
    std::function<void(const std::string& key)> select;
    std::function<void(const DiskAnalyzerItem& item)> unlock;
    // Fills the action menu of an item as it opens.
    std::function<void(QMenu& menu, const DiskAnalyzerItem& item)> fillMenu;
    std::function<void(QWidget& anchor, const DiskAnalyzerItem& item)> showInfo;
    std::function<void(const DiskAnalyzerItem& item)> remove;
    std::function<void(const std::filesystem::path& path)> reveal;
    std::function<void(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk)> resize;
};

// A row that one click selects: its key is the window's selection string while it is
// highlighted; the highlight is a rounded rectangle in the selection colour with white texts.
class SelectableRow : public QFrame {
    Q_OBJECT
public:
    SelectableRow(std::string key, std::function<void(const std::string&)> select,
                  QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Recolours the row's own texts and buttons for the highlight.
    virtual void applySelection() {}
    QColor secondaryText() const;
    QColor buttonColor() const;

private:
    std::string key_;
    std::function<void(const std::string&)> select_;
    bool selected_ = false;
};

// What an item row shows beside the item itself, read from the library when it is built.
struct ItemRowLook {
    QPixmap icon;
    // Machines only: the run-state capsule and whether the machine is locked.
    std::optional<StatusBadge> status;
    bool locked = false;
};

// One machine, template or snapshot: icon, name over its bar, the warning badge, the usage
// text, the run state (machines), the lock button or the action menu, the info button and the
// delete button.
class DiskAnalyzerItemRow : public SelectableRow {
    Q_OBJECT
public:
    DiskAnalyzerItemRow(DiskAnalyzerItem item, ItemRowLook look,
                        const DiskAnalyzerRowActions& actions, QWidget* parent = nullptr);

    const DiskAnalyzerItem& item() const { return item_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* usageLabel() const { return usage_; }
    UsageBar* bar() const { return bar_; }
    WarningBadgeView* warningBadge() const { return warning_; }
    QLabel* statusLabel() const { return status_; }
    IconButtonView* lockButton() const { return lock_; }
    QToolButton* menuButton() const { return menuButton_; }
    QMenu* actionMenu() const { return menu_; }
    IconButtonView* infoButton() const { return info_; }
    IconButtonView* deleteButton() const { return delete_; }

protected:
    void applySelection() override;

private:
    DiskAnalyzerItem item_;
    ItemRowLook look_;
    UsageFigures figures_;
    QLabel* name_;
    UsageBar* bar_;
    WarningBadgeView* warning_ = nullptr;
    QLabel* usage_;
    QLabel* status_ = nullptr;
    IconButtonView* lock_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    IconButtonView* info_;
    IconButtonView* delete_;
};

// One disk of an expanded item: drive symbol, name over its bar, the warning badge, the size
// text, "Show in Folder" (not for an inherited disk) and Resize (own resizable disks of machines
// and templates), each missing button keeping its place.
class DiskAnalyzerDiskRow : public SelectableRow {
    Q_OBJECT
public:
    DiskAnalyzerDiskRow(const DiskAnalyzerItem& item, DiskAnalyzerDisk disk,
                        const DiskAnalyzerRowActions& actions, QWidget* parent = nullptr);

    QLabel* sizeLabel() const { return size_; }
    UsageBar* bar() const { return bar_; }
    WarningBadgeView* warningBadge() const { return warning_; }
    IconButtonView* revealButton() const { return reveal_; }
    IconButtonView* resizeButton() const { return resize_; }

protected:
    void applySelection() override;

private:
    DiskAnalyzerDisk disk_;
    bool warningState_ = false;
    QLabel* name_;
    UsageBar* bar_;
    WarningBadgeView* warning_ = nullptr;
    QLabel* size_;
    IconButtonView* reveal_ = nullptr;
    IconButtonView* resize_ = nullptr;
};

// One checkpoint of an expanded item: its name with the "Current" capsule, an empty bar, its
// overlay size and "Show in Folder".
class DiskAnalyzerCheckpointRow : public SelectableRow {
    Q_OBJECT
public:
    DiskAnalyzerCheckpointRow(const DiskAnalyzerItem& item, CheckpointOverlayItem checkpoint,
                              const DiskAnalyzerRowActions& actions, QWidget* parent = nullptr);

    QLabel* nameLabel() const { return name_; }
    QLabel* currentBadge() const { return current_; }
    QLabel* sizeLabel() const { return size_; }
    IconButtonView* revealButton() const { return reveal_; }

protected:
    void applySelection() override;

private:
    CheckpointOverlayItem checkpoint_;
    QLabel* name_;
    QLabel* current_ = nullptr;
    UsageBar* bar_;
    QLabel* size_;
    IconButtonView* reveal_;
};

// "Checkpoints" over an item's checkpoint rows, with their total.
QWidget* makeCheckpointsHeader(double totalBytes, QWidget* parent = nullptr);

}  // namespace brennix

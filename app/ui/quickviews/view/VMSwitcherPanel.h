#pragma once

#include <QImage>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "core/SwitcherPanelHook.h"
#include "ui/quickviews/model/SwitcherItems.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace brennix {

class BrennixManager;

// One machine of the switcher: its picture (or a placeholder) with the number badge, its name
// and a coloured dot with its state. A click anywhere on it reports `index`.
class VMSwitcherCard : public QWidget {
    Q_OBJECT
public:
    VMSwitcherCard(SwitcherItem item, QImage thumbnail, int index, QWidget* parent);

    const SwitcherItem& item() const { return item_; }
    int index() const { return index_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // Where the card shows its state's dot; the state's text follows it on its right.
    QRectF stateDot() const;

signals:
    void clicked(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    SwitcherItem item_;
    QImage thumbnail_;
    int index_;
    bool selected_ = false;
};

// The switcher's window: a frameless floating panel, 720 wide, with the header "VM Switcher",
// a strip of cards between two chevrons (or "No running VMs") and the key hints. It holds a
// snapshot of the list taken when it is made. While shown it watches every key press of the
// application and acts on the switcher's keys (switcherKeyEffect) whichever window is active.
class VMSwitcherWindow : public QWidget {
    Q_OBJECT
public:
    struct Entry {
        SwitcherItem item;
        QImage thumbnail;
        // Said below the name in the card's tooltip: that the machine's configuration cannot
        // be read, its file and why; empty when it reads.
        std::string note;
    };

    explicit VMSwitcherWindow(std::vector<Entry> entries, QWidget* parent = nullptr);
    ~VMSwitcherWindow() override;

    int selectedIndex() const { return selected_; }
    int itemCount() const { return int(cards_.size()); }
    const std::vector<VMSwitcherCard*>& cards() const { return cards_; }
    QToolButton* leftChevron() const { return left_; }
    QToolButton* rightChevron() const { return right_; }

    void moveSelection(int step);
    // Asks to open the card at `position`; a position outside the list does nothing.
    void openItem(int position);

signals:
    void openRequested(const std::string& name);
    void dismissRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateSelection();

    std::vector<VMSwitcherCard*> cards_;
    QScrollArea* strip_ = nullptr;
    QToolButton* left_ = nullptr;
    QToolButton* right_ = nullptr;
    int selected_ = 0;
    bool watchingKeys_ = false;
};

// The switcher the hotkey and the Help menu toggle. Each showing reads the library afresh: the
// machines with a run-time handle that are shown in a window and live (or hold a saved state).
// With none, nothing is shown. Choosing a card hands its name to `open` and closes the panel.
class VMSwitcherPanel : public QObject, public SwitcherPanelHook {
    Q_OBJECT
public:
    using Opener = std::function<void(const std::string& name)>;

    // `open` defaults to the installed machine actions' start with selection from the user
    // interface, which brings an open window forward.
    explicit VMSwitcherPanel(BrennixManager& library, Opener open = {});
    ~VMSwitcherPanel() override;

    bool isShown() const override;
    void show() override;
    void hide() override;
    void toggle();

    // The panel now shown, if any.
    VMSwitcherWindow* window() const { return window_; }
    // The entries a showing would list now.
    std::vector<VMSwitcherWindow::Entry> currentEntries() const;

private:
    BrennixManager& library_;
    Opener open_;
    QPointer<VMSwitcherWindow> window_;
};

// The switcher's colour for a state colour, in the current palette.
QColor switcherStateColor(SwitcherStateColor color, const QPalette& palette);

}  // namespace brennix

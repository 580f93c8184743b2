/*
 * Drives the control bar by sending real mouse events to its buttons and then to widgets inside
 * the popover that opens. Each popover step clicks the button first, then searches that button's
 * children for the popover by object name, so the lookup depends on the click having been fully
 * handled. The choosing and clearing methods build on the opening ones and stop quietly on null,
 * since the failure was already recorded there.
 */
#include "support/ui/ControlBarClicks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QToolButton>

#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"

namespace brennix::test {

namespace {

// The popover named `name` that `anchor` opened and that is on screen.
Popover* openPopoverOf(QWidget* anchor, const QString& name) {
    if (anchor == nullptr) return nullptr;
    // Several children can bear the same name, so hidden ones are passed over rather than taking
    // the first match.
    for (auto* popover : anchor->findChildren<Popover*>(name)) {
        if (popover->isVisible()) return popover;
    }
    return nullptr;
}

}  // namespace

void clickWidget(QWidget* widget) {
    EXPECT_NE(widget, nullptr);
    // EXPECT_NE records a failure but does not return, so this check keeps the lines below from
    // dereferencing null.
    if (widget == nullptr) return;
    EXPECT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    // Handles events still queued by the click before returning, because callers look for the
    // opened popover right away.
    QCoreApplication::processEvents();
}

TagColorPickerView* ControlBarClicks::openTagColorPopover() {
    clickWidget(bar_.tagColorButton());
    Popover* popover = openPopoverOf(bar_.tagColorButton(), "tagColorPopover");
    EXPECT_NE(popover, nullptr) << "the tag-colour popover did not open";
    return popover != nullptr ? popover->findChild<TagColorPickerView*>() : nullptr;
}

void ControlBarClicks::chooseTagColor(const QString& color) {
    TagColorPickerView* picker = openTagColorPopover();
    if (picker == nullptr) return;
    for (QToolButton* swatch : picker->swatches()) {
        // Swatches are told apart by their tooltip, which must equal the given text exactly, case
        // included.
        if (swatch->toolTip() == color) {
            clickWidget(swatch);
            return;
        }
    }
    ADD_FAILURE() << "no swatch " << color.toStdString();
}

void ControlBarClicks::clearTagColor() {
    TagColorPickerView* picker = openTagColorPopover();
    if (picker == nullptr) return;
    EXPECT_NE(picker->clearButton(), nullptr) << "no \"Clear Filter\" in the popover";
    if (picker->clearButton() != nullptr) clickWidget(picker->clearButton());
}

Popover* ControlBarClicks::openSortPopover() {
    clickWidget(bar_.sortButton());
    Popover* popover = openPopoverOf(bar_.sortButton(), "sortPopover");
    EXPECT_NE(popover, nullptr) << "the sort popover did not open";
    return popover;
}

void ControlBarClicks::chooseSort(const QString& raw) {
    Popover* popover = openSortPopover();
    if (popover == nullptr) return;
    // Rows are found by object name, at any depth inside the popover.
    auto* row = popover->findChild<PopoverMenuItemView*>(raw);
    EXPECT_NE(row, nullptr) << "no sort row " << raw.toStdString();
    if (row != nullptr) clickWidget(row);
}

void ControlBarClicks::clickSearch() { clickWidget(bar_.searchButton()); }

void ControlBarClicks::clickExtras() { clickWidget(bar_.extrasButton()); }

}  // namespace brennix::test

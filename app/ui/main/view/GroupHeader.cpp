/*
 * Builds two strips of icon buttons, one heading a group of machines and one acting on the
 * selected ones. Both wrap their callbacks in buttons made by `barButton`, and a click whose
 * callback is empty does nothing. The constructors create every button once; `setButtons` and
 * `update` afterwards only show or hide them, so the pointers given out stay the same. In both
 * strips a single stop flag governs the stop and the shutdown button.
 */
#include "ui/main/view/GroupHeader.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

IconButtonView* barButton(QWidget* parent, QHBoxLayout* layout, const QString& symbol,
                          const QString& help, std::function<void()> action) {
    auto* button = new IconButtonView(std::move(action), symbol, 0, 18, QColor(), parent);
    // The tint is given as a function of the palette rather than a fixed colour, so that it can be
    // worked out again for another palette.
    button->followTint([](const QPalette& palette) { return secondaryTextColor(palette); });
    button->setToolTip(help);
    layout->addWidget(button);
    return button;
}

}  // namespace

GroupHeader::GroupHeader(const ListSection& section, Actions actions, QWidget* parent)
    : QWidget(parent), section_(section), actions_(std::move(actions)) {
    setObjectName("groupHeader");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    auto* name = new QLabel(QString::fromStdString(section.name), this);
    name->setObjectName("groupName");
    QFont font = name->font();
    font.setBold(true);
    name->setFont(font);
    setSecondaryTextStyle(*name);
    row->addWidget(name);
    // The click handlers keep a copy, since `section` is the caller's reference and may be gone
    // when a button is pressed.
    const std::string id = section.id;
    rename_ = barButton(this, row, "pencil", "Rename group", [this] {
        // `rename_` is read at the click, long after the assignment around this lambda has
        // finished, and serves as the anchor for whatever the callback opens.
        if (actions_.rename) actions_.rename(*rename_, section_.name);
    });
    rename_->setObjectName("renameGroup");
    const QString groupName = QString::fromStdString(section.name);
    startAll_ = barButton(this, row, "play.fill", "Start all VMs in " + groupName, [this, id] {
        if (actions_.startAll) actions_.startAll(id);
    });
    stopAll_ = barButton(this, row, "power", "Stop all VMs in " + groupName, [this, id] {
        if (actions_.stopAll) actions_.stopAll(id);
    });
    shutdownAll_ = barButton(this, row, "stop.fill", "Shutdown all VMs in " + groupName,
                             [this, id] {
                                 if (actions_.shutdownAll) actions_.shutdownAll(id);
                             });
    // The stretch comes last and keeps the buttons next to the name; in `BatchBar` it follows the
    // count and pushes the buttons to the far end.
    row->addStretch();
    outer->addLayout(row);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet("color: rgba(128,128,128,0.3);");
    outer->addWidget(divider);
    // Starting state until the owner calls `setButtons`: the first flag is set only for a section
    // with an id, and the other two are off.
    setButtons({!section.id.empty(), false, false});
}

void GroupHeader::setButtons(const GroupHeaderButtons& buttons) {
    rename_->setVisible(buttons.rename);
    startAll_->setVisible(buttons.startAll);
    stopAll_->setVisible(buttons.stopAll);
    shutdownAll_->setVisible(buttons.stopAll);
}

BatchBar::BatchBar(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName("batchBar");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The line is added before the row, as the bar lies under the list; the group header adds its
    // line after the row.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet("color: rgba(128,128,128,0.3);");
    outer->addWidget(divider);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);
    // The label has no text until the first `update`.
    count_ = new QLabel(this);
    count_->setObjectName("batchCount");
    setSecondaryTextStyle(*count_);
    row->addWidget(count_);
    row->addStretch();
    start_ = barButton(this, row, "play.fill", "Start selected VMs", [this] {
        if (actions_.start) actions_.start();
    });
    stop_ = barButton(this, row, "power", "Stop selected VMs", [this] {
        if (actions_.stop) actions_.stop();
    });
    shutdown_ = barButton(this, row, "stop.fill", "Shutdown selected VMs", [this] {
        if (actions_.shutdown) actions_.shutdown();
    });
    group_ = barButton(this, row, "folder.badge.plus", "Assign group to selected VMs", [this] {
        if (actions_.assignGroup) actions_.assignGroup(*group_);
    });
    clear_ = barButton(this, row, "xmark.circle.fill", "Clear selection", [this] {
        if (actions_.clear) actions_.clear();
    });
    outer->addLayout(row);
}

// `clear_` is left alone here, so the selection can be dropped whatever the flags say. The count
// is shown as given, 3 becoming "3 selected", and hides nothing by itself.
void BatchBar::update(std::size_t count, const BatchBarButtons& buttons) {
    count_->setText(QString("%1 selected").arg(count));
    start_->setVisible(buttons.start);
    stop_->setVisible(buttons.stop);
    shutdown_->setVisible(buttons.stop);
    group_->setVisible(buttons.group);
}

}  // namespace brennix

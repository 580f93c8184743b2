/*
 * Builds the small forms that assign, remove or rename a group. `GroupAssignView` collects a
 * choice and hands it to callbacks; `GroupPickerView` ties those callbacks to the library for one
 * machine, and `GroupRenameView` reports an old and a new name in the same way. Typed text is
 * trimmed both to enable the button and again when it is handed on, so a blank name does not get
 * out. The Return key and the button share one method, which repeats the check.
 */
#include "ui/main/view/GroupViews.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/UTF8.h"
#include "library/BrennixManager.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

QLabel* headline(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text, parent);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    return title;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: rgba(128,128,128,0.3);");
    return line;
}

// A borderless button drawn as a row: the symbol, the text filling the width and, when `check`,
// a check mark in the accent colour at the end.
QToolButton* plainButton(const QString& symbol, const QString& text, QWidget* parent,
                         const QColor& color = QColor(), bool check = false) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The visible text sits in a child label and the button has none of its own, so assistive
    // tools need the name set here.
    button->setAccessibleName(text);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(6);
    // The pixmap is drawn in one fixed colour, so without a given colour the parent's text colour
    // is looked up to match the label.
    const QColor tint = color.isValid() ? color : parent->palette().color(QPalette::WindowText);
    auto* icon = new QLabel(button);
    icon->setPixmap(SymbolIcon::tinted(symbol, tint, 16).pixmap(16, 16));
    row->addWidget(icon);
    auto* label = new QLabel(text, button);
    label->setObjectName("buttonText");
    if (color.isValid()) label->setStyleSheet(QString("color: %1;").arg(color.name()));
    row->addWidget(label, 1);
    if (check) {
        auto* mark = new QLabel(button);
        mark->setObjectName("checkmark");
        mark->setPixmap(SymbolIcon::tinted("checkmark", parent->palette().color(QPalette::Highlight), 14)
                            .pixmap(14, 14));
        row->addWidget(mark);
    }
    // Lets the mouse reach the button through the labels that cover it.
    for (auto* child : button->findChildren<QLabel*>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A QToolButton works out its size from its own icon and text, both empty here, and ignores
    // the layout; without this the row could be cut off.
    button->setMinimumHeight(row->sizeHint().height());
    return button;
}

// Moves the keyboard focus to `field` once the popover holding it is on screen.
void focusSoon(QLineEdit* field) {
    // A zero delay runs on the next pass of the event loop. `field` is also the context object, so
    // the call is dropped if the field is destroyed first.
    QTimer::singleShot(0, field, [field] { field->setFocus(); });
}

}  // namespace

QString trimmedGroupText(const QString& text) {
    // Both conversions use UTF-8, so accented and other non-ASCII names come through unchanged.
    return QString::fromStdString(common::trimmedWhiteSpace(text.toStdString()));
}

GroupAssignView::GroupAssignView(Spec spec, std::function<void(const std::string&)> assign,
                                 std::function<void()> remove, QWidget* parent)
    : QWidget(parent),
      spec_(std::move(spec)),
      assign_(std::move(assign)),
      removeAction_(std::move(remove)) {
    setObjectName("groupAssign");
    setFixedWidth(220);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(spec_.spacing);
    column->addWidget(headline("Assign Group", this));
    for (const std::string& group : spec_.groups) {
        // An empty `current` equals no string, so a machine without a group gets no check mark.
        auto* button = plainButton("folder", QString::fromStdString(group), this, QColor(),
                                   spec_.current == group);
        connect(button, &QToolButton::clicked, this, [this, group] {
            if (assign_) assign_(group);
        });
        groupButtons_.push_back(button);
        column->addWidget(button);
    }
    if (!spec_.groups.empty()) column->addWidget(divider(this));

    auto* row = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName("newGroupName");
    field_->setPlaceholderText("New group name");
    add_ = new QPushButton("Add", this);
    // Set by hand because `textChanged` is not sent for a field that starts empty.
    add_->setEnabled(false);
    row->addWidget(field_, 1);
    row->addWidget(add_);
    column->addLayout(row);
    connect(field_, &QLineEdit::textChanged, this,
            [this](const QString& text) { add_->setEnabled(!trimmedGroupText(text).isEmpty()); });
    // Return is delivered even while "Add" is disabled, which is why `addTyped` tests the text
    // itself.
    connect(field_, &QLineEdit::returnPressed, this, [this] { addTyped(); });
    connect(add_, &QPushButton::clicked, this, [this] { addTyped(); });

    // Without `showRemove` the pointer `remove_` stays null, and `removeButton()` returns that.
    if (spec_.showRemove) {
        column->addWidget(divider(this));
        remove_ = plainButton("folder.badge.minus", "Remove from Group", this, QColor(Qt::red));
        connect(remove_, &QToolButton::clicked, this, [this] {
            if (removeAction_) removeAction_();
        });
        column->addWidget(remove_);
    }
    focusSoon(field_);
}

// Typing "  Lab " reports "Lab"; blanks alone report nothing. The name is copied out and the field
// cleared before the callback, which comes last because it may lead to this view being dismissed.
void GroupAssignView::addTyped() {
    const QString name = trimmedGroupText(field_->text());
    if (name.isEmpty()) return;
    field_->clear();
    if (assign_) assign_(name.toStdString());
}

namespace {

// A free function because the result is needed as a base class argument, before any member of the
// picker exists.
GroupAssignView::Spec pickerSpec(BrennixManager& library, const std::string& vmName) {
    GroupAssignView::Spec spec;
    spec.groups = library.allGroups();
    // A configuration that can't be read is treated like a machine without a group: the groups are
    // still offered, with no check mark and no remove button.
    if (const auto config = library.configRead(vmName, true); config && config->group) {
        spec.current = *config->group;
        spec.showRemove = true;
    }
    return spec;
}

}  // namespace

// The callbacks keep a reference to the library, which must outlive the view. `vmName` is copied
// into each rather than moved, since several arguments use it and their order of evaluation is not
// fixed.
GroupPickerView::GroupPickerView(std::string vmName, BrennixManager& configManager,
                                 std::function<void()> onDismiss, QWidget* parent)
    : GroupAssignView(
          pickerSpec(configManager, vmName),
          [&configManager, vmName, onDismiss](const std::string& group) {
              configManager.setGroup(vmName, group);
              if (onDismiss) onDismiss();
          },
          [&configManager, vmName, onDismiss] {
              // `std::nullopt` takes the machine out of its group, as opposed to naming another
              // one.
              configManager.setGroup(vmName, std::nullopt);
              if (onDismiss) onDismiss();
          },
          parent) {
    // Replaces the object name "groupAssign" set by the base constructor, so style rules and
    // lookups must use this one.
    setObjectName("groupPicker");
}

GroupRenameView::GroupRenameView(std::string groupName, BrennixManager& configManager,
                                 std::function<void()> onDismiss, QWidget* parent)
    : GroupRenameView(
          std::move(groupName),
          [&configManager](const std::string& oldName, const std::string& newName) {
              configManager.renameGroup(oldName, newName);
          },
          std::move(onDismiss), parent) {}

// `renameGroup` must be set, as it is called without a test; `onDismiss` may be empty.
GroupRenameView::GroupRenameView(std::string groupName, Rename renameGroup,
                                 std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent),
      groupName_(std::move(groupName)),
      renameGroup_(std::move(renameGroup)),
      onDismiss_(std::move(onDismiss)) {
    setObjectName("groupRename");
    setMinimumWidth(260);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(headline("Rename Group", this));
    auto* row = new QHBoxLayout;
    field_ = new QLineEdit(QString::fromStdString(groupName_), this);
    field_->setPlaceholderText("Group name");
    rename_ = new QPushButton("Rename", this);
    row->addWidget(field_, 1);
    row->addWidget(rename_);
    column->addLayout(row);
    // The field opens with the old name, so the button starts disabled. The text was set before
    // the signal was connected, hence the explicit call.
    rename_->setEnabled(canRename());
    connect(field_, &QLineEdit::textChanged, this, [this] { rename_->setEnabled(canRename()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { rename(); });
    connect(rename_, &QPushButton::clicked, this, [this] { rename(); });
    focusSoon(field_);
}

bool GroupRenameView::canRename() const {
    const QString name = trimmedGroupText(field_->text());
    // The comparison is exact and made after trimming: from "Lab", "Lab " is no change but "lab"
    // is.
    return !name.isEmpty() && name.toStdString() != groupName_;
}

void GroupRenameView::rename() {
    // Needed for the Return key, which gets here even when the button is disabled.
    if (!canRename()) return;
    renameGroup_(groupName_, trimmedGroupText(field_->text()).toStdString());
    if (onDismiss_) onDismiss_();
}

}  // namespace brennix

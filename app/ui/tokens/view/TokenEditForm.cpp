/*
 * Binds the edit widgets to the model's edit fields in both directions. User input is written to
 * the model by the handlers set up in the constructor, and syncFromModel() copies the model's
 * state back to the widgets, including which sections are visible and whether saving is allowed.
 * The form holds no draft of its own: the model owns the values, and the buttons only ask it to
 * save or cancel. Check boxes and scope buttons use clicked, which setChecked does not emit, so
 * syncing them does not write back.
 */
#include "ui/tokens/view/TokenEditForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/tokens/model/AccessTokensModel.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

namespace {

QLabel* sectionHeading(const QString& title, QWidget* parent) {
    return tokenstyle::text(title, tokenstyle::caption(QFont::DemiBold), tokenstyle::secondary(parent),
                            parent);
}

// The result is in local time, so a date taken from it is the user's calendar day. Anything finer
// than a millisecond is dropped.
QDateTime dateTimeOf(std::chrono::system_clock::time_point time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

}  // namespace

// Allows 28 per machine plus 20 for the list's top and bottom margins of 10 each, up to 200. Three
// machines give 104 and six give 188; seven would give 216, so they get 200 and the list scrolls.
int TokenEditForm::checklistHeight(int machineCount) {
    return std::min(28 * machineCount + 20, 200);
}

TokenEditForm::TokenEditForm(AccessTokensModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("tokenEditForm");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);
    // Wraps each group in a widget of its own, so that hiding that widget hides the group's
    // heading and content together.
    const auto section = [&](int spacing) {
        auto* widget = new QWidget(this);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(spacing);
        column->addWidget(widget);
        return layout;
    };

    column->addWidget(tokenstyle::text("Edit Token", tokenstyle::title2(), QColor(), this));

    auto* labelSection = section(6);
    labelSection->addWidget(sectionHeading("Label", this));
    // The text is set before the handler is connected. Otherwise the handler would run
    // syncFromModel() while most of the widgets it touches do not exist yet.
    label_ = new QLineEdit(model_.editLabel, this);
    label_->setObjectName("editLabel");
    label_->setPlaceholderText("Token label");
    connect(label_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.editLabel = text;
        syncFromModel();
    });
    labelSection->addWidget(label_);

    auto* machinesSection = section(8);
    machinesSection->addWidget(sectionHeading("Virtual Machines", this));
    allVMs_ = new QCheckBox("All VMs", this);
    allVMs_->setObjectName("editAllVMs");
    connect(allVMs_, &QCheckBox::clicked, this, [this](bool on) { model_.setEditAllVMs(on); });
    machinesSection->addWidget(allVMs_);
    checklist_ = new QScrollArea(this);
    checklist_->setObjectName("editChecklist");
    checklist_->setWidgetResizable(true);
    checklist_->setStyleSheet("QScrollArea#editChecklist { background: palette(base); border: 1px "
                              "solid palette(mid); border-radius: 6px; }");
    auto* checks = new QWidget(checklist_);
    auto* checksColumn = new QVBoxLayout(checks);
    checksColumn->setContentsMargins(10, 10, 10, 10);
    checksColumn->setSpacing(2);
    // The list is read once, so machines that appear later get no box until a new form is made.
    const auto names = model_.machineNames();
    for (const auto& name : names) {
        auto* check = new QCheckBox(QString::fromStdString(name), checks);
        check->setFont(tokenstyle::subheadline());
        connect(check, &QCheckBox::clicked, this,
                [this, name](bool on) { model_.setEditMachine(name, on); syncFromModel(); });
        // Kept by name, so that syncFromModel() and machineBox() can find the box again.
        machines_[name] = check;
        checksColumn->addWidget(check);
    }
    checksColumn->addStretch();
    checklist_->setWidget(checks);
    checklist_->setFixedHeight(checklistHeight(int(names.size())));
    machinesSection->addWidget(checklist_);

    auto* accessSection = section(8);
    accessSection->addWidget(sectionHeading("Access Level", this));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto* group = new QButtonGroup(this);
    // Exactly one scope is to be checked; syncFromModel() depends on this when it switches between
    // the two.
    group->setExclusive(true);
    operator_ = new QToolButton(this);
    operator_->setText("Operator");
    admin_ = new QToolButton(this);
    admin_->setText("Admin");
    for (auto* button : {operator_, admin_}) {
        button->setCheckable(true);
        button->setMinimumWidth(90);
        group->addButton(button);
        segments->addWidget(button);
    }
    operator_->setObjectName("editScopeOperator");
    admin_->setObjectName("editScopeAdmin");
    connect(operator_, &QToolButton::clicked, this,
            [this] { model_.setEditScope(ScopedToken::Scope::operator_); syncFromModel(); });
    connect(admin_, &QToolButton::clicked, this,
            [this] { model_.setEditScope(ScopedToken::Scope::admin); syncFromModel(); });
    segments->addStretch();
    accessSection->addLayout(segments);
    scopeDescription_ = tokenstyle::text(QString(), tokenstyle::caption(), tokenstyle::secondary(this), this);
    scopeDescription_->setWordWrap(true);
    accessSection->addWidget(scopeDescription_);

    auto* extendedLayout = section(8);
    // The section's widget, kept so that the whole group can be shown or hidden.
    extendedSection_ = extendedLayout->parentWidget();
    extendedLayout->addWidget(sectionHeading("Extended Permissions", this));
    extendedLayout->addWidget(tokenstyle::text("Grant access to additional management areas:",
                                               tokenstyle::caption(), tokenstyle::secondary(this), this));
    const auto boxes = tokenstyle::addExtendedPermissionRows(extendedLayout, this, "editExtended");
    // The positions are fixed: 0 is templates, 1 networks, 2 images. syncFromModel() reads them in
    // the same order, so both places must change together.
    for (int i = 0; i < 3; ++i) {
        extended_[i] = boxes[i];
        connect(extended_[i], &QCheckBox::clicked, this, [this, i](bool on) {
            (i == 0 ? model_.editExtTemplates : i == 1 ? model_.editExtNetworks : model_.editExtImages) = on;
        });
    }

    resetNote_ = tokenstyle::text("Extended permissions were reset", tokenstyle::caption(),
                                  tokenstyle::secondary(this), this);
    resetNote_->setObjectName("editResetNote");
    column->addWidget(resetNote_);

    auto* expirySection = section(8);
    expirySection->addWidget(sectionHeading("Expiry", this));
    neverExpires_ = new QCheckBox("Never expires", this);
    neverExpires_->setObjectName("editNeverExpires");
    connect(neverExpires_, &QCheckBox::clicked, this, [this](bool on) {
        model_.editNeverExpires = on;
        syncFromModel();
    });
    expirySection->addWidget(neverExpires_);
    date_ = new QDateEdit(this);
    date_->setObjectName("editExpiresOn");
    date_->setAccessibleName("Expires on");
    date_->setCalendarPopup(true);
    date_->setMinimumDate(dateTimeOf(model_.now()).date());
    connect(date_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
        // syncFromModel() sets the date too, which emits this signal. Such changes are skipped so
        // that they do not write to the stored moment.
        if (syncing_) return;
        // Only the day is replaced and the time of day stays. With 3 May 17:30 stored, picking 10
        // May gives 10 May 17:30 local time.
        QDateTime moment = dateTimeOf(model_.editExpiresAt);
        moment.setDate(date);
        model_.editExpiresAt =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
    });
    expirySection->addWidget(date_, 0, Qt::AlignLeft);

    column->addWidget(tokenstyle::divider(this));
    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("editCancel");
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelEditing(); });
    buttons->addWidget(cancel_);
    buttons->addStretch();
    save_ = new QPushButton("Save Changes", this);
    save_->setObjectName("editSave");
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] {
        // The ID is read at the moment of the click; without a selection nothing is saved.
        if (auto id = model_.selectedTokenId()) model_.saveEditedToken(*id);
    });
    buttons->addWidget(save_);
    column->addLayout(buttons);
    column->addStretch();

    // Connected after every widget has been made, because a sync touches nearly all of them. The
    // direct call then fills in the starting values.
    connect(&model_, &AccessTokensModel::editFieldsChanged, this, &TokenEditForm::syncFromModel);
    connect(&model_, &AccessTokensModel::resetNoteChanged, this, &TokenEditForm::syncFromModel);
    syncFromModel();
}

// Gives null for a name that was not in the machine list when the form was built.
QCheckBox* TokenEditForm::machineBox(const std::string& name) const {
    auto found = machines_.find(name);
    return found == machines_.end() ? nullptr : found->second;
}

void TokenEditForm::syncFromModel() {
    syncing_ = true;
    // Setting the text only when it differs keeps the cursor in place while typing, and stops the
    // text handler and this method from calling each other endlessly.
    if (label_->text() != model_.editLabel) label_->setText(model_.editLabel);
    const bool all = model_.editCoversAllMachines();
    allVMs_->setChecked(all);
    checklist_->setVisible(!all);
    for (auto& [name, check] : machines_) {
        // A name in the edit list without a box is not shown, but it stays in the model, since
        // this only reads the list.
        check->setChecked(std::find(model_.editVMNames.begin(), model_.editVMNames.end(), name) !=
                          model_.editVMNames.end());
    }
    const bool admin = model_.editScope == ScopedToken::Scope::admin;
    // An exclusive group refuses to uncheck its checked button directly. When changing to admin,
    // this line has no effect and checking the admin button releases the operator one.
    operator_->setChecked(!admin);
    admin_->setChecked(admin);
    scopeDescription_->setText(QString::fromStdString(tokentexts::scopeDescription(model_.editScope)));
    extendedSection_->setVisible(model_.editAllowsExtendedPermissions());
    extended_[0]->setChecked(model_.editExtTemplates);
    extended_[1]->setChecked(model_.editExtNetworks);
    extended_[2]->setChecked(model_.editExtImages);
    resetNote_->setVisible(model_.editExtPermsResetNote());
    neverExpires_->setChecked(model_.editNeverExpires);
    date_->setVisible(!model_.editNeverExpires);
    // An earlier stored expiry is shown as it is; the person can pick from today on.
    const QDate stored = dateTimeOf(model_.editExpiresAt).date();
    // The minimum is lowered before the date is set, as the widget would otherwise move an earlier
    // date up to the minimum. With today 10 June and 2 June stored, the minimum becomes 2 June;
    // with 20 June stored, it is 10 June.
    date_->setMinimumDate(std::min(dateTimeOf(model_.now()).date(), stored));
    date_->setDate(stored);
    save_->setEnabled(model_.editValidForSaving());
    syncing_ = false;
}

}  // namespace brennix

/*
 * Builds the common form for making a machine and runs the steps around the creation that a
 * subclass supplies. create() settles the name, refuses a listed one if the kind asks for it,
 * shows the busy sheet and calls startCreation; libraryCompletion gives the subclass a callback
 * that ends the run. The button's enabled state and create() both go by usableName, so they follow
 * one rule.
 */
#include "ui/sheets/view/NewMachineSheet.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

NewMachineSheet::NewMachineSheet(UiContext& context, Kind kind, const std::string& proposedName,
                                 QWidget* parent, std::function<std::string()> drawName)
    : CreationSheet(parent),
      context_(context),
      kind_(std::move(kind)),
      drawName_(std::move(drawName)),
      grid_(new QGridLayout),
      name_(new QLineEdit(QString::fromStdString(proposedName), this)),
      regenerate_(new IconButtonView({}, "arrow.clockwise", 0, 14, QColor(), this)),
      mac_(new QCheckBox(this)),
      create_(new QPushButton(kind_.confirmTitle, this)) {
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView(kind_.title, kind_.symbol, this));
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(16);
    auto* nameRow = new QWidget(this);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    name_->setObjectName("name");
    name_->setFixedWidth(200);
    nameLayout->addWidget(name_);
    regenerate_->setObjectName("regenerate");
    regenerate_->setToolTip("Regenerate a unique name");
    nameLayout->addWidget(regenerate_);
    nameLayout->addStretch();
    addLabeledGridRow(*grid_, "Name", nameRow);
    mac_->setObjectName("newMacAddress");
    mac_->setChecked(true);
    addLabeledGridRow(*grid_, "New MAC Address", mac_);
    column->addLayout(grid_);
    create_->setObjectName("create");
    addButtonRow(*column, create_, kind_.helpTopic);

    // Set once by hand, since the proposed name was filled in before textChanged was connected.
    // The connections come last for a reason: currentValue is pure virtual while this constructor
    // runs, so no edit signal may reach it yet.
    create_->setEnabled(usableName().has_value());
    connect(name_, &QLineEdit::textChanged, this, [this] {
        create_->setEnabled(usableName().has_value());
        emit valueChanged(currentValue());
    });
    connect(mac_, &QCheckBox::toggled, this, [this] { emit valueChanged(currentValue()); });
    connect(regenerate_, &QToolButton::clicked, this, [this] {
        // Changing the text emits textChanged, which updates the button and emits valueChanged, so
        // neither is done here.
        name_->setText(QString::fromStdString(freeMachineName(context_.manager, drawName_)));
    });
    connect(create_, &QPushButton::clicked, this, [this] { create(); });
}

NewMachineSheet::Kind NewMachineSheet::machineKind(const QString& symbol) {
    Kind kind;
    kind.symbol = symbol;
    return kind;
}

void NewMachineSheet::addRow(const QString& label, QWidget* content) {
    addLabeledGridRow(*grid_, label, content);
}

std::optional<std::string> NewMachineSheet::usableName() const {
    // A kind's own rule replaces the default one entirely, the test for empty text included.
    if (kind_.usableName) return kind_.usableName(name_->text());
    // Blanks count: only an empty name is unusable.
    if (name_->text().isEmpty()) return std::nullopt;
    return name_->text().toStdString();
}

std::function<void(const Outcome&)> NewMachineSheet::libraryCompletion(
    std::function<void()> succeeded) {
    // The callback may run after the sheet is gone, so it keeps a QPointer and pointers into the
    // context, which must outlive the operation. The value is read now, not when the operation
    // ends.
    QPointer<NewMachineSheet> self(this);
    BrennixManager* library = &context_.manager;
    Services* services = &context_.services;
    EventBus* bus = &context_.events.bus();
    const nlohmann::json finished = currentValue();
    return [self, library, services, bus, finished,
            succeeded = std::move(succeeded)](const Outcome& outcome) {
        if (self) self->hideBusy();
        if (outcome.success) {
            // Runs before the reload and even when the sheet no longer exists, so `succeeded` must
            // not count on the sheet.
            if (succeeded) succeeded();
            library->loadItems();
            bus->post(AppEvent::refreshExtraDetails());
        }
        services->report(outcome.message, !outcome.success);
        if (!self) return;
        if (outcome.success) emit self->saved(finished);
        self->accept();
    };
}

void NewMachineSheet::create() {
    const auto name = usableName();
    // create() is public and can be called while the button is disabled, so the name is tested
    // again; isBusy keeps a second call from starting another creation.
    if (!name || isBusy()) return;
    if (kind_.refuseListedName) {
        const auto items = context_.manager.items();
        if (std::find(items.begin(), items.end(), *name) != items.end()) {
            context_.services.report("Virtual Machine with this name already exists.", true);
            return;
        }
    }
    // Shown before startCreation, so a completion that runs at once finds it up. A subclass that
    // refuses must hide it, directly or through the completion.
    showBusy();
    startCreation(*name, mac_->isChecked());
}

}  // namespace brennix

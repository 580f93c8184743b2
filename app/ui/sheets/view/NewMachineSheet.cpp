#include "ui/sheets/view/NewMachineSheet.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "library/BrennixManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

NewMachineSheet::NewMachineSheet(UiContext& context, const QString& symbol,
                                 const std::string& proposedName, QWidget* parent,
                                 std::function<std::string()> drawName)
    : CreationSheet(parent),
      context_(context),
      drawName_(std::move(drawName)),
      name_(new QLineEdit(QString::fromStdString(proposedName), this)),
      regenerate_(new IconButtonView({}, "arrow.clockwise", 0, 14, QColor(), this)),
      mac_(new QCheckBox(this)),
      create_(new QPushButton("Create", this)) {
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView("Create Virtual Machine", symbol, this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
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
    addLabeledGridRow(*grid, "Name", nameRow);
    mac_->setObjectName("newMacAddress");
    mac_->setChecked(true);
    addLabeledGridRow(*grid, "New MAC Address", mac_);
    column->addLayout(grid);
    create_->setObjectName("create");
    addButtonRow(*column, create_, "createVirtualMachine");

    create_->setEnabled(!name_->text().isEmpty());
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Blanks count: only an empty name keeps "Create" disabled.
        create_->setEnabled(!text.isEmpty());
        emit valueChanged(currentValue());
    });
    connect(mac_, &QCheckBox::toggled, this, [this] { emit valueChanged(currentValue()); });
    connect(regenerate_, &QToolButton::clicked, this, [this] {
        name_->setText(QString::fromStdString(freeMachineName(context_.manager, drawName_)));
    });
    connect(create_, &QPushButton::clicked, this, [this] { create(); });
}

void NewMachineSheet::create() {
    const std::string name = name_->text().toStdString();
    if (name.empty() || isBusy()) return;
    const auto items = context_.manager.items();
    if (std::find(items.begin(), items.end(), name) != items.end()) {
        context_.services.report("Virtual Machine with this name already exists.", false);
        return;
    }
    showBusy();
    startCreation(name, mac_->isChecked());
}

}  // namespace brennix

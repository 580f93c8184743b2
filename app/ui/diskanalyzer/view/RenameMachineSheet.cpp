/*
 * Builds the form that asks for a machine's new name and hands the answer to its listeners. Each
 * edit goes through trimmedName(), which decides whether the confirming button works, and commit()
 * reads the same value again before it closes the sheet and emits the signal. No machine is
 * renamed here: that is left to the receiver of renameRequested.
 */
#include "ui/diskanalyzer/view/RenameMachineSheet.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/components/view/SmallViews.h"

namespace brennix {

RenameMachineSheet::RenameMachineSheet(const QString& currentName, QWidget* parent)
    : Sheet(parent),
      name_(new QLineEdit(currentName, this)),
      cancel_(new QPushButton("Cancel", this)),
      rename_(new QPushButton("Rename", this)) {
    setObjectName("renameMachineSheet");
    setWindowTitle("Rename Virtual Machine");
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView("Rename Virtual Machine", QString("pencil"), this));

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    name_->setObjectName("renameField");
    name_->setPlaceholderText(QString());
    name_->setFixedWidth(250);
    addLabeledGridRow(*grid, "Name", name_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    // rowCount() is the next free row, so the divider lands below the name and the buttons below
    // the divider.
    grid->addWidget(divider, grid->rowCount(), 0, 1, 2);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_->setObjectName("cancelButton");
    rename_->setObjectName("renameButton");
    rename_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(rename_);
    grid->addLayout(buttons, grid->rowCount(), 0, 1, 2);
    column->addLayout(grid);

    const auto updateEnabled = [this] { rename_->setEnabled(!trimmedName().isEmpty()); };
    connect(name_, &QLineEdit::textChanged, this, updateEnabled);
    // textChanged reports later changes only, so this first call disables the button for a sheet
    // opened with a blank name.
    updateEnabled();
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(rename_, &QPushButton::clicked, this, &RenameMachineSheet::commit);
}

void RenameMachineSheet::commit() {
    // Read before the sheet closes: "  web 1 " is passed on as "web 1".
    const QString newName = trimmedName();
    if (newName.isEmpty()) return;
    accept();
    emit renameRequested(newName);
}

}  // namespace brennix

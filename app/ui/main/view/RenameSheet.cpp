/*
 * Builds the small sheet that asks for a machine's new name and hands the accepted name to a
 * callback. Each edit of the field runs checkRename(), whose result enables the button and fills
 * the message. Button and Return key both lead to confirm(), which runs the same check again,
 * closes the sheet and then calls back.
 */
#include "ui/main/view/RenameSheet.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "ui/components/view/SmallViews.h"
#include "ui/main/model/RenameCheck.h"

namespace brennix {

// Members are initialised in the order the class declares them, and name_ reads current_, so
// current_ must stay declared before it. The parameter `current` has been moved from and must not
// be read here.
RenameSheet::RenameSheet(std::optional<std::string> current, QWidget* parent,
                         std::function<void(const std::string&)> rename)
    : CreationSheet(parent),
      current_(std::move(current)),
      renameAction_(std::move(rename)),
      name_(new QLineEdit(QString::fromStdString(current_.value_or("")), this)),
      message_(new QLabel(this)),
      rename_(new QPushButton("Rename", this)) {
    setObjectName("renameSheet");
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView("Rename Virtual Machine", QString("pencil"), this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    name_->setObjectName("name");
    name_->setFixedWidth(250);
    addLabeledGridRow(*grid, "Name", name_);
    column->addLayout(grid);
    message_->setObjectName("message");
    message_->setWordWrap(true);
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x49));
    message_->setPalette(palette);
    message_->hide();
    column->addWidget(message_);

    rename_->setObjectName("rename");
    connect(rename_, &QPushButton::clicked, this, [this] { confirm(); });
    addButtonRow(*column, rename_, {});

    connect(name_, &QLineEdit::textChanged, this, [this] { updateCheck(); });
    // Return in the name field renames, as the button does.
    connect(name_, &QLineEdit::returnPressed, this, [this] { confirm(); });
    // The field got its text before textChanged was connected, so the first check has to be run by
    // hand.
    updateCheck();
    name_->selectAll();
    name_->setFocus();
}

void RenameSheet::updateCheck() {
    const RenameCheck check = checkRename(current_, name_->text().toStdString());
    rename_->setEnabled(check.enabled);
    message_->setText(QString::fromStdString(check.message));
    message_->setVisible(!check.message.empty());
}

void RenameSheet::confirm() {
    const RenameCheck check = checkRename(current_, name_->text().toStdString());
    // Return in the field arrives here even while the button is disabled, so the check is
    // repeated. Without a current name there is nothing to rename.
    if (!check.enabled || !current_) return;
    // The sheet is gone before the rename runs and reports.
    accept();
    if (renameAction_) renameAction_(check.newName);
}

}  // namespace brennix

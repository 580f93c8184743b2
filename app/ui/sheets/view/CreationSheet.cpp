/*
 * Builds the shared parts of sheets that create or edit a record: button row, name-and-notes form,
 * field binding and busy cover. A derived sheet makes its own fields and confirm button, has them
 * laid out, then binds them to strings it owns. Only Cancel is connected here; the confirm click
 * is left to the derived class. The busy cover doubles as the state behind isBusy().
 */
#include "ui/sheets/view/CreationSheet.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

CreationSheet::CreationSheet(QWidget* parent) : Sheet(parent) {}

void CreationSheet::addButtonRow(QBoxLayout& column, QPushButton* confirm,
                                 const std::string& helpTopic) {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column.addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    buttons->addWidget(cancel);
    // Return in a field confirms nothing.
    confirm->setAutoDefault(false);
    confirm->setDefault(false);
    buttons->addWidget(confirm);
    if (helpTopic.empty()) {
        column.addLayout(buttons);
        return;
    }
    auto* help = makeHelpButton(helpTopic, this);
    help->setObjectName("help");
    buttons->addWidget(help);
    column.addLayout(buttons);
}

void CreationSheet::layOutNameAndNotes(int width, const QString& title, const QString& symbol,
                                       QLineEdit& name, QPlainTextEdit& notes,
                                       QPushButton& confirm, const std::string& helpTopic) {
    setFixedWidth(width);
    // This installs the layout on the sheet itself, and a widget takes only one, so call this once
    // per sheet.
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView(title, symbol, this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    name.setObjectName("name");
    addLabeledGridRow(*grid, "Name", &name);
    notes.setObjectName("notes");
    notes.setFixedHeight(100);
    addLabeledGridRow(*grid, "Notes", &notes);
    column->addLayout(grid);
    confirm.setObjectName("confirm");
    addButtonRow(*column, &confirm, helpTopic);
}

// Fields, button and target strings are captured by reference, so they must live as long as the
// connections do. The targets are not written until the first edit, so they should already match
// the fields.
void CreationSheet::bindNameAndNotes(QLineEdit& name, QPlainTextEdit& notes, QPushButton& confirm,
                                     std::string& nameTarget, std::string& notesTarget,
                                     std::function<nlohmann::json()> value) {
    // No textChanged arrives for text the field already holds, so the starting state is set by
    // hand.
    confirm.setEnabled(!name.text().isEmpty());
    connect(&name, &QLineEdit::textChanged, this,
            [this, &confirm, &nameTarget, value](const QString& text) {
                // The target is written before the signal because a callback such as
                // CheckpointSheet's value() reads it.
                nameTarget = text.toStdString();
                confirm.setEnabled(!text.isEmpty());
                emit valueChanged(value());
            });
    connect(&notes, &QPlainTextEdit::textChanged, this, [this, &notes, &notesTarget, value] {
        notesTarget = notes.toPlainText().toStdString();
        emit valueChanged(value());
    });
}

void CreationSheet::showBusy() {
    busy_ = new BusySheet("Please wait...", this);
    busy_->open();
}

void CreationSheet::hideBusy() {
    // Does nothing when no cover is up or it has already been destroyed, so callers need not check
    // first.
    if (!busy_) return;
    busy_->hide();
    busy_->deleteLater();
    // deleteLater frees the cover only on a later pass of the event loop; clearing the pointer now
    // makes isBusy() false at once.
    busy_ = nullptr;
}

}  // namespace brennix

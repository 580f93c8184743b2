#include "ui/sheets/view/SnapshotSheet.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "core/MainQueue.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreWorkers.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

SnapshotSheet::SnapshotSheet(UiContext& context, std::shared_ptr<SnapshotManager> store,
                             Snapshot record, bool edit, QWidget* parent)
    : CreationSheet(parent),
      context_(context),
      store_(std::move(store)),
      record_(std::move(record)),
      edit_(edit),
      name_(new QLineEdit(QString::fromStdString(record_.name), this)),
      notes_(new QPlainTextEdit(QString::fromStdString(record_.notes), this)),
      confirm_(new QPushButton(edit ? "Save" : "Snapshot", this)),
      cancel_(new QPushButton("Cancel", this)) {
    setObjectName("snapshotSheet");
    setFixedWidth(350);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new TitleView(edit ? "Edit Snapshot" : "Create Snapshot",
                                    QString("arrow.clockwise.circle"), this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    name_->setObjectName("name");
    addLabeledGridRow(*grid, "Name", name_);
    notes_->setObjectName("notes");
    notes_->setFixedHeight(100);
    addLabeledGridRow(*grid, "Notes", notes_);
    column->addLayout(grid);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    confirm_->setObjectName("confirm");
    confirm_->setDefault(false);
    confirm_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    buttons->addWidget(confirm_);
    auto* help = new IconButtonView(
        [] {
            if (MainWindowActions* main = DockMenu::shared().mainView()) {
                main->openHelp("takeSnapshot");
            }
        },
        "questionmark.circle", 2, 20, QColor(), this);
    help->setToolTip("Help");
    buttons->addWidget(help);
    column->addLayout(buttons);

    confirm_->setEnabled(!record_.name.empty());
    // Typed text is the opener's value at once; Return in the name confirms nothing.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        record_.name = text.toStdString();
        confirm_->setEnabled(!text.isEmpty());
        emit valueChanged(value());
    });
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        record_.notes = notes_->toPlainText().toStdString();
        emit valueChanged(value());
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
}

nlohmann::json SnapshotSheet::value() const {
    return {{"vm", store_->name()}, {"snapshot", record_}, {"edit", edit_}};
}

void SnapshotSheet::save() {
    if (record_.name.empty() || busy_) return;
    if (edit_) {
        for (const auto& other : store_->snapshots()) {
            if (other.name == record_.name && other.id != record_.id) {
                context_.services.report("A Snapshot with this name already exists.", false);
                return;
            }
        }
        store_->updateSnapshot(record_);
        emit saved(value());
        accept();
        return;
    }
    busy_ = new BusySheet("Please wait...", this);
    busy_->open();
    QPointer<SnapshotSheet> self(this);
    auto store = store_;
    const Snapshot record = record_;
    Services* services = &context_.services;
    boost::asio::post(storeWorkers(), [self, store, record, services] {
        const CommandResult result = store->createSnapshot(record);
        MainQueue::shared().post([self, store, record, services, result] {
            if (self) self->hideBusy();
            // Reported whether or not the sheet is still open.
            services->report(result.message, false);
            if (result.success) {
                // The list as it is on disk now, so that a snapshot another store added
                // meanwhile is kept; the store refuses to write over a list it cannot read.
                store->loadSnapshots();
                store->addSnapshot(record);
            }
            if (self) self->finishCreate(result.success);
        });
    });
}

void SnapshotSheet::hideBusy() {
    if (!busy_) return;
    busy_->hide();
    busy_->deleteLater();
    busy_ = nullptr;
}

void SnapshotSheet::finishCreate(bool success) {
    if (!success) return;
    emit saved(value());
    accept();
}

}  // namespace brennix

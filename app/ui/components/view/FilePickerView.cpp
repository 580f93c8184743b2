/*
 * Shows one path and turns the open panel, a drop and the clear button into the same posted
 * callback. A choice is not stored here: path_ changes only in the constructor and setPath, so the
 * display follows once the creator passes the path back. What is visible and how the drop zone is
 * coloured is derived in refresh from path_ and isDraggingOver_, which therefore has to run after
 * either changes.
 */
#include "ui/components/view/FilePickerView.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "common/HostWords.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MiddleElidedLabel.h"

namespace brennix {

FilePickerView::FilePickerView(bool isDirectory, const QString& path, const QString& selectText,
                               const QString& dragDropText, Action action, bool clearButton,
                               Services& services, QWidget* parent)
    : QWidget(parent),
      isDirectory_(isDirectory),
      path_(path),
      action_(std::move(action)),
      services_(services),
      dropZone_(new QLabel(dragDropText, this)),
      reveal_(new QPushButton(common::kShowInFolder, this)),
      pathRow_(new QWidget(this)),
      pathLabel_(new MiddleElidedLabel(pathRow_)) {
    setObjectName("filePicker");
    // Set on the whole widget, not on dropZone_, so a drag over the buttons or the path lights the
    // zone as well.
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);

    auto* buttons = new QHBoxLayout();
    auto* select = new QPushButton(selectText, this);
    select->setObjectName("select");
    connect(select, &QPushButton::clicked, this, &FilePickerView::choose);
    connect(reveal_, &QPushButton::clicked, this,
            [this] { services_.reveal(path_.toStdString()); });
    buttons->addWidget(select);
    buttons->addStretch();
    buttons->addWidget(reveal_);
    layout->addLayout(buttons);

    dropZone_->setObjectName("dropZone");
    dropZone_->setAlignment(Qt::AlignCenter);
    dropZone_->setWordWrap(true);
    dropZone_->setMinimumHeight(100);
    // Without this the label would not paint its Window colour, and the colour set in refresh
    // would not show.
    dropZone_->setAutoFillBackground(true);
    layout->addWidget(dropZone_);

    auto* pathLayout = new QHBoxLayout(pathRow_);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    QFont caption = pathLabel_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    pathLabel_->setFont(caption);
    pathLayout->addWidget(pathLabel_, 1);
    if (clearButton) {
        // Created without a parent; adding it to the layout of pathRow_ gives it one. It is thus
        // hidden with the row while there is no path to clear. Without a clear button clear_ stays
        // null, and so does what clearButton() returns.
        auto* clear = new IconButtonView([this] { report(std::nullopt, false); }, "clear", 0, 24);
        clear->setToolTip("Clear selected item");
        clear_ = clear;
        pathLayout->addWidget(clear);
    }
    layout->addWidget(pathRow_);
    refresh();
}

void FilePickerView::setPath(const QString& path) {
    path_ = path;
    refresh();
}

void FilePickerView::refresh() {
    reveal_->setVisible(!path_.isEmpty());
    pathRow_->setVisible(!path_.isEmpty());
    pathLabel_->setFullText("Selected Path: " + path_);
    pathLabel_->setToolTip(path_);
    QPalette zone = dropZone_->palette();
    QColor background = isDraggingOver_ ? QColor(0x35, 0x84, 0xE4) : QColor(Qt::gray);
    background.setAlphaF(isDraggingOver_ ? 0.3f : 0.2f);
    zone.setColor(QPalette::Window, background);
    dropZone_->setPalette(zone);
}

void FilePickerView::report(const std::optional<std::filesystem::path>& path, bool fromDrop) {
    // The posted task can outlive the widget. The guarded pointer is null by then and the choice
    // is dropped; path is captured by value, since the caller's reference may be gone when the
    // task runs.
    QPointer<FilePickerView> self(this);
    MainQueue::shared().post([self, path, fromDrop] {
        if (self && self->action_) self->action_(path, fromDrop);
    });
}

void FilePickerView::choose() {
    PanelOptions options;
    options.canCreateFolders = isDirectory_;
    const auto chosen =
        isDirectory_ ? services_.chooseFolder(options) : services_.chooseFile(options);
    // A panel closed without a choice reports nothing, which keeps it apart from clearing, where
    // the action is called without a path.
    if (chosen) report(*chosen, false);
}

void FilePickerView::dropURLs(const QList<QUrl>& urls) {
    if (urls.isEmpty()) return;
    // Only the first item counts; further ones dropped with it are ignored.
    const QUrl& first = urls.front();
    if (!first.isLocalFile()) {
        LogManager::shared().log("Brennix", LogType::error, "Failed to load dropped file.");
        return;
    }
    const std::filesystem::path path = first.toLocalFile().toStdString();
    // A file dropped on a folder picker ends in a message, and the action is not called.
    if (isDirectory_ && !isDirectoryURL(path)) {
        services_.report("You can not select a File", true);
        return;
    }
    report(path, true);
}

void FilePickerView::dragEnterEvent(QDragEnterEvent* event) {
    // A drag that is not accepted here brings no drop event, so the zone lights up only for drags
    // that carry URLs.
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    isDraggingOver_ = true;
    refresh();
}

void FilePickerView::dragLeaveEvent(QDragLeaveEvent* event) {
    QWidget::dragLeaveEvent(event);
    isDraggingOver_ = false;
    refresh();
}

void FilePickerView::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight is taken back here, ahead of the
    // early return that would otherwise leave it on.
    isDraggingOver_ = false;
    refresh();
    if (!event->mimeData()->hasUrls() || event->mimeData()->urls().isEmpty()) return;
    event->acceptProposedAction();
    dropURLs(event->mimeData()->urls());
}

}  // namespace brennix

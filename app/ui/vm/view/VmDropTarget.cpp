/*
 * Turns local files dragged onto a machine window into a copy into one of its writable shared
 * folders. VmDropTarget filters the window's events: entering shows the overlay, leaving or
 * dropping hides it, and a drop queues handleDrop, which reports that no folder is writable,
 * copies at once or opens the sheet that asks for one. Both copying paths end in copyInto, which
 * resolves the folder first, copies on the worker and posts the message back. While the sheet is
 * open the files wait in pending_; the sheet only hands back the chosen folder.
 */
#include "ui/vm/view/VmDropTarget.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "runtime/VirtualMachineManager.h"
#include "stores/StoreWorkers.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/vm/model/DropCopy.h"
#include "ui/vm/model/VmPopoverRows.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/VmWindow.h"

namespace brennix {
namespace {

constexpr const char* kNoWritableFolders =
    "No writable shared folders are configured for this virtual machine. Add one in the VM "
    "configuration.";

// The drop feedback over the whole window: a coloured frame and a card in the middle.
class DropOverlay : public QWidget {
public:
    // The overlay lies over the window's content, so mouse events are let through to the widgets
    // below.
    explicit DropOverlay(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    void setWritable(bool writable) {
        writable_ = writable;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = writable_ ? QColor(0x34, 0xC7, 0x59) : QColor(0xFF, 0x3B, 0x30);
        // Half of the 3 pixel pen falls outside the path it strokes, so the rectangle is drawn in
        // by 1.5 on each side: 800 by 600 becomes 797 by 597, and the whole line stays inside the
        // widget.
        const QRectF area = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        QColor fill = color;
        fill.setAlphaF(0.08f);
        painter.setBrush(fill);
        QColor line = color;
        line.setAlphaF(0.8f);
        painter.setPen(QPen(line, 3));
        painter.drawRoundedRect(area, 12, 12);

        const QString text = writable_ ? tr("Drop to copy into shared folder")
                                       : tr("No writable shared folders configured");
        QFont headline = font();
        headline.setBold(true);
        headline.setPointSizeF(headline.pointSizeF() * 1.15);
        const QFontMetrics metrics(headline);
        const int iconSize = 40;
        // Padding is 16 on each side, with 8 between icon and text. Text 200 wide and 20 high
        // gives a card of 232 by 100: the text starts at 16 + 40 + 8 = 64 and ends at 84, leaving
        // 16 below it.
        const QSize card(std::max(metrics.horizontalAdvance(text), iconSize) + 32,
                         iconSize + 8 + metrics.height() + 32);
        const QRect cardRect(rect().center() - QPoint(card.width() / 2, card.height() / 2), card);
        QColor cardFill = palette().color(QPalette::Window);
        cardFill.setAlphaF(0.85f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(cardFill);
        painter.drawRoundedRect(cardRect, 10, 10);
        const QIcon icon = SymbolIcon::tinted(
            writable_ ? "folder.badge.plus" : "folder.badge.questionmark", color, iconSize);
        icon.paint(&painter, QRect(cardRect.center().x() - iconSize / 2, cardRect.top() + 16,
                                   iconSize, iconSize));
        painter.setPen(color);
        painter.setFont(headline);
        painter.drawText(QRect(cardRect.left(), cardRect.top() + 16 + iconSize + 8,
                               cardRect.width(), metrics.height()),
                         Qt::AlignCenter, text);
    }

private:
    bool writable_ = true;
};

// Null data and data without URLs give an empty list, which eventFilter takes as a drag that is
// not its own.
std::vector<std::filesystem::path> localFiles(const QMimeData* data) {
    std::vector<std::filesystem::path> files;
    if (data == nullptr || !data->hasUrls()) return files;
    // Only files on this host; other addresses are left alone.
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    }
    return files;
}

}  // namespace

DropToSharedFolderSheet::DropToSharedFolderSheet(std::size_t itemCount,
                                                 const std::vector<SharedFolder>& folders,
                                                 std::function<void(const SharedFolder&)> onSelect,
                                                 QWidget* parent)
    : Sheet(parent) {
    setObjectName("dropToSharedFolderSheet");
    // The size is fixed from the number of folders; the scroll area gets what the title, subtitle
    // and button bar leave over.
    setFixedSize(kWidth, dropSheetHeight(folders.size()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = new QLabel(tr("Copy to Shared Folder"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setContentsMargins(16, 16, 16, 8);
    layout->addWidget(title);
    auto* subtitle = new QLabel(QString::fromStdString("Choose which shared folder to copy " +
                                                       dropFileCount(itemCount) + " into:"),
                                this);
    subtitle->setObjectName("subtitle");
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    subtitle->setContentsMargins(16, 0, 16, 12);
    layout->addWidget(subtitle);
    const auto divider = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    };
    layout->addWidget(divider());
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const SharedFolder& folder = folders[i];
        auto* row = new QToolButton(list);
        row->setObjectName(QString::fromStdString(sharedFolderTitle(folder)));
        row->setAutoRaise(true);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 10, 16, 10);
        line->setSpacing(12);
        auto* icon = new QLabel(row);
        icon->setPixmap(SymbolIcon::tinted("folder", palette().color(QPalette::Highlight), 24)
                            .pixmap(24, 24));
        icon->setFixedWidth(24);
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new QLabel(QString::fromStdString(sharedFolderTitle(folder)), row));
        auto* path = new MiddleElidedLabel(row);
        path->setFullText(QString::fromStdString(folder.path.str()));
        path->setForegroundRole(QPalette::PlaceholderText);
        QFont caption = path->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        path->setFont(caption);
        texts->addWidget(path);
        line->addLayout(texts, 1);
        auto* chevron = new QLabel(row);
        showTintedSymbol(*chevron, "chevron.right", QPalette::WindowText, 12);
        line->addWidget(chevron);
        // QToolButton works out its size from its own text and icon, not from a layout set on it.
        // Both are empty here, so without this minimum the row would be too low for its two lines
        // of text.
        row->setMinimumHeight(line->sizeHint().height());
        // The folder is copied into the handler because the constructor's reference need not live
        // as long as the sheet. The callback runs before accept closes the sheet.
        connect(row, &QToolButton::clicked, this, [this, onSelect, folder] {
            onSelect(folder);
            accept();
        });
        rows->addWidget(row);
        if (i + 1 < folders.size()) {
            auto* between = divider();
            // 52 is the left edge of the row texts: margin 16, icon 24 and spacing 12. Three
            // folders get two such lines, with none after the last.
            between->setContentsMargins(52, 0, 0, 0);
            rows->addWidget(between);
        }
    }
    rows->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    layout->addWidget(divider());
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 12, 16, 12);
    bar->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(cancel);
    layout->addLayout(bar);
}

VmDropTarget::VmDropTarget(UiContext& context, VmWindow& window, Worker worker)
    : QObject(&window),
      context_(context),
      window_(window),
      worker_(std::move(worker)),
      overlay_(new DropOverlay(&window)) {
    // An empty worker falls back to posting on storeWorkers(); a caller can pass its own to decide
    // where the copy runs.
    if (!worker_) {
        worker_ = [](std::function<void()> work) { boost::asio::post(storeWorkers(), std::move(work)); };
    }
    overlay_->setObjectName("dropOverlay");
    window_.setAcceptDrops(true);
    window_.installEventFilter(this);
}

// Read afresh on each call, so a folder added while the machine runs counts from the next drag or
// drop on. Without a manager there are none.
std::vector<SharedFolder> VmDropTarget::writableFolders() const {
    const auto manager = window_.model().manager();
    if (!manager) return {};
    return writableSharedFolders(manager->config().sharedFolders, manager->runtimeSharedFolders());
}

void VmDropTarget::showOverlay(bool shown) {
    if (shown) {
        // The cast holds because the constructor creates overlay_ as a DropOverlay. Colour and
        // geometry are renewed at each showing, since the folders and the window's size can change
        // between drags.
        static_cast<DropOverlay*>(overlay_)->setWritable(!writableFolders().empty());
        if (QWidget* central = window_.centralWidget()) overlay_->setGeometry(central->geometry());
        overlay_->raise();
    }
    overlay_->setVisible(shown);
}

// Returning true ends the event here; false lets the window handle it as usual.
bool VmDropTarget::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_) return false;
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            if (localFiles(drag->mimeData()).empty()) return false;
            drag->acceptProposedAction();
            showOverlay(true);
            return true;
        }
        case QEvent::DragMove: static_cast<QDragMoveEvent*>(event)->acceptProposedAction(); return true;
        case QEvent::DragLeave: showOverlay(false); return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // Hidden before the files are checked, so the overlay goes away whether or not the
            // drop is taken.
            showOverlay(false);
            const auto files = localFiles(drop->mimeData());
            if (files.empty()) return false;
            drop->acceptProposedAction();
            // The drop is answered first; the copy starts on the next turn of the loop.
            QMetaObject::invokeMethod(
                this, [this, files] { handleDrop(files); }, Qt::QueuedConnection);
            return true;
        }
        default: return false;
    }
}

void VmDropTarget::handleDrop(const std::vector<std::filesystem::path>& items) {
    const auto folders = writableFolders();
    if (folders.empty()) {
        context_.services.report(kNoWritableFolders, true);
        return;
    }
    switch (routeDrop(items.size(), folders.size())) {
        case DropRoute::nothing: return;
        case DropRoute::copyAtOnce: copyInto(items, folders.front()); return;
        case DropRoute::askForFolder: break;
    }
    // The sheet answers later, so the files are kept in pending_. A second drop in the meantime
    // replaces them and closes the earlier sheet.
    pending_ = items;
    if (sheet_) sheet_->close();
    auto* sheet = new DropToSharedFolderSheet(
        items.size(), folders,
        [this](const SharedFolder& folder) {
            // The files are taken out of pending_ before the copy starts, which leaves the member
            // empty for the next drop.
            const auto items = std::move(pending_);
            pending_.clear();
            copyInto(items, folder);
        },
        &window_);
    // The sheet is deleted once closed; sheet_ is a QPointer and then turns null by itself.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    // open() returns at once, so the answer arrives through the callback above.
    sheet->open();
}

void VmDropTarget::copyInto(const std::vector<std::filesystem::path>& items,
                            const SharedFolder& folder) {
    const auto& name = window_.model().name();
    if (!name) return;
    const auto location =
        SecurityBookmarks::resolve(*name, folder.path.str(), true, folder.bookmark);
    // Without a location the worker is not called, and the machine's log gets the reason.
    if (!location) {
        LogManager::shared().log(*name, LogType::error,
                                 "Drag & drop: could not resolve shared folder bookmark for " +
                                     folder.path.str());
        return;
    }
    // The window, and this object with it, may be destroyed during the copy. The job therefore
    // holds copies of what it needs and does not touch this.
    QPointer<VmDropTarget> guard(this);
    worker_([guard, items, folder, location = *location, vmName = *name] {
        DropCopyOutcome outcome = copyDroppedFiles(items, location);
        for (const auto& [isError, text] : outcome.log) {
            LogManager::shared().log(vmName, isError ? LogType::error : LogType::info, text);
        }
        const auto [text, isError] = dropResultText(outcome, folder);
        // qApp is the receiver because it lives on the main thread and does not depend on this
        // window; the guard is tested there, just before use. An error carries the machine's name,
        // a success does not.
        QMetaObject::invokeMethod(
            qApp, [guard, text, isError, vmName] {
                if (!guard) return;
                guard->context_.services.report(text, isError,
                                                isError ? std::optional(vmName) : std::nullopt);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace brennix

/*
 * Loads the release notes from the application's resources and shows their first section in a
 * dialog. Presentation goes ahead only when parsing yields an entry; the dialog then builds a
 * header, a scrolling list with one row per item and two buttons. Both buttons accept the dialog,
 * and one of them goes on to the changelog in the main view. The content is fixed at construction,
 * so the dialog never reads the notes again.
 */
#include "ui/whatsnew/view/WhatsNewView.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "library/DockMenu.h"
#include "library/MainWindowActions.h"

namespace brennix {

namespace {

constexpr int kIconSize = 64;

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* makePlainLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    // A QLabel otherwise guesses the format and could render markup-like text in the notes as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Lays out a bullet beside the title, with the detail below it only when there is one, so an item
// without detail leaves no gap.
QWidget* makeRow(const WhatsNewItem& item, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop);

    auto* bullet = new QLabel(QStringLiteral("\u25CF"), row);
    QFont bulletFont = bullet->font();
    bulletFont.setPointSize(7);
    bullet->setFont(bulletFont);
    bullet->setFixedWidth(16);
    bullet->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The top margin lowers the small dot towards the middle of the title's first line.
    bullet->setContentsMargins(0, 5, 0, 0);
    bullet->setForegroundRole(QPalette::Highlight);
    layout->addWidget(bullet, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = makePlainLabel(item.title, row);
    title->setObjectName(QStringLiteral("itemTitle"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    texts->addWidget(title);
    if (!item.detail.empty()) {
        auto* detail = makePlainLabel(item.detail, row);
        detail->setObjectName(QStringLiteral("itemDetail"));
        detail->setWordWrap(true);
        QFont detailFont = detail->font();
        // Relative to the default font, so 10 points become 8.5 and the detail follows the
        // system's text size.
        detailFont.setPointSizeF(detailFont.pointSizeF() * 0.85);
        detail->setFont(detailFont);
        detail->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(detail);
    }
    // The stretch gives the texts all the width the bullet leaves, which is the width the detail
    // wraps to.
    layout->addLayout(texts, 1);
    return row;
}

}  // namespace

std::optional<WhatsNewEntry> loadWhatsNewEntry() {
    QFile file(QStringLiteral(":/whatsnew.md"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The view points into bytes, which lives until parsing is done; the entry holds its own
    // strings.
    return parseWhatsNewEntry(std::string_view(bytes.constData(), size_t(bytes.size())));
}

WhatsNewView* presentWhatsNew(QWidget& window) {
    if (!loadWhatsNewEntry()) return nullptr;
    auto* sheet = new WhatsNewView(loadWhatsNewEntry(), &window);
    // open() returns at once, so the sheet must outlive this call and is freed on closing. The
    // returned pointer must not be used after that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

WhatsNewView::WhatsNewView(std::optional<WhatsNewEntry> entry, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("What's New"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 28, 0, 16);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setPixmap(QApplication::windowIcon().pixmap(kIconSize, kIconSize));
    icon->setFixedSize(kIconSize, kIconSize);
    // An icon can return a smaller pixmap than requested; scaling fills the fixed square anyway.
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new QLabel(tr("What's New in Brennix"), this);
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 0, Qt::AlignHCenter);
    if (entry) {
        auto* version = new QLabel(
            tr("Version %1 \u00B7 %2")
                .arg(QString::fromStdString(entry->version), QString::fromStdString(entry->date)),
            this);
        version->setObjectName(QStringLiteral("versionLine"));
        version->setTextFormat(Qt::PlainText);
        version->setForegroundRole(QPalette::PlaceholderText);
        header->addWidget(version, 0, Qt::AlignHCenter);
    }
    layout->addLayout(header);
    layout->addWidget(makeDivider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The rows follow the width of the viewport, so long details wrap instead of running past the
    // edge, where no horizontal scroll bar is offered.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget(scroll);
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setSpacing(16);
    rowsLayout->setContentsMargins(28, 20, 28, 20);
    if (entry) {
        for (const auto& item : entry->items) rowsLayout->addWidget(makeRow(item, rows));
    }
    // Takes up spare height, so that a short list stays at the top instead of spreading out.
    rowsLayout->addStretch(1);
    // Set once the layout is in place, since a scroll area does not show a widget properly if its
    // layout is added later. The scroll area takes ownership.
    scroll->setWidget(rows);
    layout->addWidget(scroll, 1);
    layout->addWidget(makeDivider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->setContentsMargins(0, 16, 0, 16);
    buttons->addStretch(1);
    changelogButton_ = new QPushButton(tr("See Full Changelog"), this);
    // Buttons in a dialog are auto-default and would take Enter when focused; switching this off
    // keeps Enter on the Continue button.
    changelogButton_->setAutoDefault(false);
    continueButton_ = new QPushButton(tr("Continue"), this);
    continueButton_->setDefault(true);
    buttons->addWidget(changelogButton_);
    buttons->addWidget(continueButton_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(continueButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(changelogButton_, &QPushButton::clicked, this, &WhatsNewView::showFullChangelog);
}

void WhatsNewView::showFullChangelog() {
    // Closing comes first, so the window-modal sheet no longer blocks the main window when the
    // changelog opens. The sheet deletes itself after closing when it came from presentWhatsNew(),
    // so nothing below uses its members.
    accept();
    if (auto* main = DockMenu::shared().mainView()) main->showChangelog();
}

}  // namespace brennix

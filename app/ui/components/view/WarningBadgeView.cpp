/*
 * Shows a row's warnings in two ways: as a tooltip on the badge and as a popover built on click.
 * Both are drawn from the same two stored values, which the constructor and setWarnings fill. The
 * tooltip is rewritten whenever these change, while the popover reads them only as it is built.
 * updateWarningBadge decides whether a row's badge is created, updated or retired.
 */
#include "ui/components/view/WarningBadgeView.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {


// The stretch at the end keeps the icon and text together at the left edge. The row belongs to
// `parent`, and its parts belong to the row.
QWidget* sectionLabel(const QString& symbol, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    showTintedSymbol(*icon, symbol, QPalette::PlaceholderText, 14);
    auto* label = new QLabel(text, row);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(icon);
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

}  // namespace

WarningBadgeView::WarningBadgeView(bool diskWarning, QStringList missingPaths, QWidget* parent)
    : QToolButton(parent), diskWarning_(diskWarning), missingPaths_(std::move(missingPaths)) {
    setObjectName("warningBadge");
    setAutoRaise(true);
    // The icon's side is the font height at construction. The callback captures it by value, so an
    // icon drawn for a later palette keeps that size.
    const int size = fontMetrics().height();
    setIconSize(QSize(size, size));
    followPalette(*this, "sign", [this, size](const QPalette& palette) {
        setIcon(SymbolIcon::tinted("exclamationmark.triangle.fill", warningColor(palette), size));
    });
    setToolTip(tooltipText(diskWarning_, missingPaths_));
    connect(this, &QToolButton::clicked, this, &WarningBadgeView::togglePopover);
}

void WarningBadgeView::setWarnings(bool diskWarning, QStringList missingPaths) {
    diskWarning_ = diskWarning;
    missingPaths_ = std::move(missingPaths);
    setToolTip(tooltipText(diskWarning_, missingPaths_));
}

WarningBadgeView* updateWarningBadge(WarningBadgeView* badge, bool diskWarning,
                                     const std::vector<std::string>& missingPaths,
                                     QWidget* parent) {
    // Returning null tells the caller that the row no longer has a badge, so it must drop its old
    // pointer. With a problem left, the existing badge is reused and the same pointer comes back.
    if (!diskWarning && missingPaths.empty()) {
        retireWidget(badge);
        return nullptr;
    }
    QStringList paths;
    for (const auto& path : missingPaths) paths << QString::fromStdString(path);
    if (badge == nullptr) return new WarningBadgeView(diskWarning, std::move(paths), parent);
    badge->setWarnings(diskWarning, std::move(paths));
    return badge;
}

// With the disk flag set and one path "/a", the lines are the disk sentence, "Missing paths:" and
// "• /a". With neither problem the text is empty.
QString WarningBadgeView::tooltipText(bool diskWarning, const QStringList& missingPaths) {
    QStringList lines;
    if (diskWarning) lines << "Disk space is running low";
    if (!missingPaths.isEmpty()) {
        lines << "Missing paths:";
        for (const QString& path : missingPaths) lines << QString::fromUtf8("\u2022 ") + path;
    }
    return lines.join('\n');
}

void WarningBadgeView::togglePopover() {
    // `popover_` is a QPointer, which turns null by itself once the popover is destroyed. While it
    // is set, a click closes that popover and builds no second one.
    if (popover_) {
        popover_->close();
        return;
    }
    popover_ = new Popover(this, Popover::Edge::above);
    popover_->setMinimumWidth(320);
    auto* layout = new QVBoxLayout(popover_);
    layout->setSpacing(16);

    auto* header = new QWidget(popover_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    auto* icon = new QLabel(header);
    icon->setPixmap(SymbolIcon::tinted("exclamationmark.triangle.fill",
                                       warningColor(QApplication::palette()), 18)
                        .pixmap(18, 18));
    auto* title = new QLabel("Warnings", header);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    headerRow->addWidget(icon);
    headerRow->addWidget(title);
    headerRow->addStretch();
    layout->addWidget(header);
    auto* divider = new QFrame(popover_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    if (diskWarning_) {
        // The section layout has no parent until addLayout hands it to the popover's layout. Its
        // labels are children of the popover from the start.
        auto* section = new QVBoxLayout();
        section->setSpacing(6);
        section->addWidget(sectionLabel("externaldrive.fill", "Disk Space", popover_));
        // The percentage is fixed text. The badge receives only a flag, so a different threshold
        // in the caller needs a change here too.
        section->addWidget(new QLabel("Disk space is running low (over 85% used)", popover_));
        layout->addLayout(section);
    }
    if (!missingPaths_.isEmpty()) {
        auto* section = new QVBoxLayout();
        section->setSpacing(6);
        section->addWidget(sectionLabel("folder.badge.questionmark", "Missing Paths", popover_));
        for (const QString& path : missingPaths_) {
            auto* line = new QLabel(QString::fromUtf8("\u2022 ") + path, popover_);
            line->setObjectName("missingPath");
            // Plain text keeps Qt from reading a path that contains markup characters as rich
            // text.
            line->setTextFormat(Qt::PlainText);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            section->addWidget(line);
        }
        layout->addLayout(section);
    }
    popover_->showAt();
}

}  // namespace brennix

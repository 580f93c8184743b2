/*
 * Draws one image of the catalog as a card and offers the actions that fit its state. setRow is
 * the way in: it stores the row in row_, fills the labels, shows either the status line or the
 * progress block, and lets rebuildActions choose the controls. Controls that change something call
 * model_, whose refresh emits rowsChanged; the result comes back through a later setRow. Two
 * animations move hoverLevel_ and selectLevel_ between 0 and 1, and paintEvent mixes the card's
 * colours from them.
 */
#include "ui/catalog/view/ImageCatalogRowView.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <functional>

#include "common/HostWords.h"
#include "ui/catalog/model/CatalogRowRules.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"
#include "ui/components/QtText.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WordElidedLabel.h"

namespace brennix {

namespace {

// Lightness runs from 0 to 255 and 128 splits it in half: a window colour of #202020 has 32 and
// counts as dark.
bool darkPalette() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

// A label of lesser weight, kept readable when the appearance switches.
QLabel* secondaryLabel(QLabel* label) {
    setSecondaryTextStyle(*label);
    return label;
}

// Writes a colour with its transparency for a style sheet: kOrange at alpha 0.15 becomes
// rgba(240,140,0,0.15). The alpha is kept to two decimals.
QString css(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 2));
}

// The size is relative to the application font, with a floor of 6: 9 points and a delta of -2 give
// 7, 7 points give 6. A font sized in pixels reports -1 points and so also ends near the floor.
// `Label` lets the same set-up make a WordElidedLabel, whose text setRow fills through
// setFullText.
template <typename Label = QLabel>
Label* label(const QString& text, double pointDelta, QFont::Weight weight, QWidget* parent,
             bool monospaced = false) {
    auto* result = new Label(parent);
    result->setText(text);
    QFont font = monospaced ? QFont("monospace") : QApplication::font();
    font.setPointSizeF(std::max(6.0, QApplication::font().pointSizeF() + pointDelta));
    font.setWeight(weight);
    result->setFont(font);
    return result;
}

// A small badge: `tone` (computed from the palette shown) for its text and `fill` behind it,
// kept current.
QLabel* badge(const QString& text, std::function<QColor(const QPalette&)> tone,
              std::function<QColor(const QPalette&)> fill, QWidget* parent) {
    auto* result = label(text, -2, QFont::DemiBold, parent);
    // Both functions are moved into the style callback, which is kept beyond this call and works
    // the colours out from the palette it is given.
    setPaletteStyleSheet(*result, [tone = std::move(tone), fill = std::move(fill)](
                                      const QPalette& palette) {
        return QStringLiteral("QLabel { color: %1; background: %2; padding: 2px 5px; "
                              "border-radius: 4px; }")
            .arg(css(tone(palette)), css(fill(palette)));
    });
    return result;
}

const QColor kGreen(0x2E, 0xA0, 0x43);
const QColor kOrange(0xF0, 0x8C, 0x00);

// A status's colour in the palette shown, readable as small text (and so as a dot).
QColor toneColor(catalogrows::StatusTone tone, const QPalette& palette) {
    switch (tone) {
        case catalogrows::StatusTone::green:
            return readableTone(kGreen, Qt::transparent, palette, kSmallTextContrast);
        case catalogrows::StatusTone::red: return errorColor(palette);
        // `secondary` and `faint` share a colour. The return below the switch covers a value
        // outside the enumerators.
        case catalogrows::StatusTone::secondary:
        case catalogrows::StatusTone::faint:
            return secondaryTextColor(palette);
    }
    return secondaryTextColor(palette);
}

// 14 by 14 pixels at a ratio of 2 make 7 by 7 logical units, so the dot stays sharp on dense
// screens and the painter's coordinates run to 7. The transparent fill is needed because a new
// pixmap starts with undefined content.
QPixmap dot(const QColor& color) {
    QPixmap pixmap(7 * 2, 7 * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 7, 7));
    return pixmap;
}

}  // namespace

ImageCatalogRowView::ImageCatalogRowView(ImageCatalogViewModel& model, Services& services,
                                         QWidget* parent)
    : QFrame(parent), model_(model), services_(services) {
    setObjectName("catalogRow");
    setAttribute(Qt::WA_Hover);
    hoverAnimation_ = new QVariantAnimation(this);
    selectAnimation_ = new QVariantAnimation(this);
    // Both animations share one handler; the captured pointer tells which level to write. Each
    // step asks for a repaint, as paintEvent reads the levels.
    for (auto* animation : {hoverAnimation_, selectAnimation_}) {
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, animation](const QVariant& value) {
            (animation == hoverAnimation_ ? hoverLevel_ : selectLevel_) = value.toDouble();
            update();
        });
    }

    auto* card = new QHBoxLayout(this);
    card->setContentsMargins(14, 10, 14, 10);
    card->setSpacing(14);
    icon_ = new QLabel(this);
    icon_->setObjectName("machineIcon");
    icon_->setFixedSize(28, 28);
    card->addWidget(icon_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    title_ = label(QString(), 1, QFont::DemiBold, this);
    title_->setObjectName("rowTitle");
    titleLine->addWidget(title_);
    typeBadge_ = badge(
        QString(), [](const QPalette& palette) { return secondaryTextColor(palette); },
        [](const QPalette& palette) {
            QColor background = palette.color(QPalette::WindowText);
            background.setAlphaF(0.08f);
            return background;
        },
        this);
    titleLine->addWidget(typeBadge_);
    // The fill is handed to readableTone too, because the badge's text sits on this tint and not
    // on the bare window colour.
    QColor orangeFill = kOrange;
    orangeFill.setAlphaF(0.15f);
    customBadge_ = badge(
        "Custom",
        [orangeFill](const QPalette& palette) {
            return readableTone(kOrange, orangeFill, palette, kSmallTextContrast);
        },
        [orangeFill](const QPalette&) { return orangeFill; }, this);
    titleLine->addWidget(customBadge_);
    titleLine->addStretch();
    // Stronger than the other secondary texts: its "—" is thinner than a pixel, and antialiasing
    // lightens it.
    size_ = label(QString(), 0, QFont::Normal, this);
    setSecondaryTextStyle(*size_, 0.8);
    size_->setObjectName("rowSize");
    titleLine->addWidget(size_);
    texts->addLayout(titleLine);

    // Long names are cut at a word with an ellipsis rather than widening the card.
    detail_ = label<WordElidedLabel>(QString(), -1, QFont::Normal, this);
    setSecondaryTextStyle(*detail_);
    detail_->setObjectName("rowDetail");
    texts->addWidget(detail_);

    statusLine_ = new QWidget(this);
    auto* statusRow = new QHBoxLayout(statusLine_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(5);
    statusDot_ = new QLabel(statusLine_);
    statusRow->addWidget(statusDot_);
    // A long error message is cut at a word; the whole text is its tooltip.
    status_ = label<WordElidedLabel>(QString(), -1, QFont::Normal, statusLine_);
    status_->setObjectName("rowStatus");
    statusRow->addWidget(status_, 1);
    texts->addWidget(statusLine_);

    // Takes the place of statusLine_ during a download: setRow shows one of the two.
    progressBlock_ = new QWidget(this);
    auto* progressColumn = new QVBoxLayout(progressBlock_);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(4);
    progress_ = new QProgressBar(progressBlock_);
    // The bar counts in whole numbers; 1000 steps make each one a tenth of a percent.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progressColumn->addWidget(progress_);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(6);
    progressText_ = secondaryLabel(label(QString(), -2, QFont::Normal, progressBlock_));
    progressText_->setObjectName("rowProgress");
    figures->addWidget(progressText_);
    figures->addStretch();
    speed_ = label(QString(), -2, QFont::Normal, progressBlock_);
    setPaletteStyleSheet(*speed_, [](const QPalette& palette) {
        return textColorStyle(readableTone(palette.color(QPalette::Highlight), Qt::transparent,
                                           palette, kSmallTextContrast));
    });
    speed_->setObjectName("rowSpeed");
    figures->addWidget(speed_);
    eta_ = secondaryLabel(label(QString(), -2, QFont::Normal, progressBlock_));
    eta_->setObjectName("rowEta");
    figures->addWidget(eta_);
    progressColumn->addLayout(figures);
    texts->addWidget(progressBlock_);
    card->addLayout(texts, 1);

    actions_ = new QWidget(this);
    // The fixed width keeps the texts and the size from shifting when the set of controls changes.
    actions_->setFixedWidth(120);
    actionsLayout_ = new QHBoxLayout(actions_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    actionsLayout_->setSpacing(6);
    card->addWidget(actions_);
}

void ImageCatalogRowView::setRow(const ImageCatalogRow& row, bool selected) {
    const bool wasSelected = selected_;
    // Stored before the rest because the icon callback and rebuildActions read row_, not the
    // argument.
    row_ = row;
    hasRow_ = true;
    selected_ = selected;
    // Rows are set again after refreshes, which the model's timer makes every second, so an
    // unchanged selection must not restart the animation.
    if (wasSelected != selected) animateTo(selectAnimation_, selected ? 1 : 0, 120);

    // The picture and the status dot are drawn for the appearance, and again when it switches.
    followPalette(*icon_, "picture", [this](const QPalette&) {
        const QString iconName = qt(catalogrows::iconName(row_, darkPalette()));
        icon_->setPixmap(SymbolIcon::machineIcon(iconName).pixmap(28, 28));
        icon_->setProperty("iconName", iconName);
    });
    title_->setText(qt(row.shortName));
    typeBadge_->setText(qt(row.type));
    customBadge_->setVisible(row.isCustom);
    size_->setText(row.fileSize ? qt(catalogrows::fileSizeText(*row.fileSize))
                                : QStringLiteral("—"));
    detail_->setFullText(qt(row.name) + "  ·  " + qt(row.fileName) + "  ·  alias: " + qt(row.alias));

    const bool downloading = row.status == "downloading";
    statusLine_->setVisible(!downloading);
    progressBlock_->setVisible(downloading);
    if (downloading) {
        // 0.257 becomes 257. QProgressBar ignores a value outside its range, so a progress above 1
        // leaves the bar where it was.
        progress_->setValue(int(row.progress * 1000));
        progressText_->setText(qt(catalogrows::progressText(row).value_or("")));
        speed_->setVisible(row.speedBytesPerSec > 0);
        speed_->setText(qt(catalogrows::speedText(row.speedBytesPerSec)));
        const auto remaining = catalogrows::remainingTimeText(row);
        eta_->setVisible(remaining.has_value());
        eta_->setText(remaining ? "ETA " + qt(*remaining) : QString());
    } else {
        const auto line = catalogrows::statusLine(row);
        const auto tone = line.tone;
        // The callback keeps `tone` by value, because `line` is gone by the time the palette
        // switches.
        followPalette(*statusDot_, "dot",
                      [this, tone](const QPalette& palette) {
                          statusDot_->setPixmap(dot(toneColor(tone, palette)));
                      });
        status_->setFullText(qt(line.text));
        setPaletteStyleSheet(
            *status_, [tone](const QPalette& palette) { return textColorStyle(toneColor(tone, palette)); });
    }
    rebuildActions();
    update();
}

void ImageCatalogRowView::rebuildActions() {
    // The same controls, enabled or not, make another set.
    const int area = int(catalogrows::actionArea(row_)) * 2 + (row_.notOfferedReason ? 1 : 0);
    // Doubling leaves the lowest bit for the reason: an area numbered 2 gives 4 without one and 5
    // with one. While the number is unchanged the buttons stay, so a press or the focus survives
    // the refresh each second. Their actions read row_ when they run and so act on the row set
    // last.
    if (area == actionArea_) return;
    actionArea_ = area;
    // takeAt hands the item over, so it is deleted here. The widget is separate: deleteLater lets
    // a handler of the button finish first, and hide takes it out of sight until then.
    while (QLayoutItem* item = actionsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The stretch comes first and pushes the controls to the right edge.
    actionsLayout_->addStretch();
    const auto button = [this](const QString& name, const QString& text, const QString& symbol,
                               bool destructive, std::function<void()> action) {
        auto* push = new QPushButton(SymbolIcon::icon(symbol), text, actions_);
        push->setObjectName(name);
        QFont font = QApplication::font();
        font.setPointSizeF(std::max(6.0, font.pointSizeF() - 1));
        font.setWeight(QFont::Medium);
        push->setFont(font);
        if (destructive) {
            setPaletteStyleSheet(*push, [](const QPalette& palette) {
                return textColorStyle(errorColor(palette));
            });
        }
        // After the click: the action may refresh and rebuild these controls.
        connect(push, &QPushButton::clicked, this,
                [this, action] { QMetaObject::invokeMethod(this, action, Qt::QueuedConnection); });
        actionsLayout_->addWidget(push);
        return push;
    };
    // Download stays in its place, disabled with the reason, where this computer offers none.
    const auto download = [this, &button] {
        auto* push = button("download", "Download", "arrow.down.circle", false,
                            [this] { model_.startDownload(row_); });
        if (row_.notOfferedReason) {
            push->setEnabled(false);
            push->setToolTip(qt(*row_.notOfferedReason));
        }
    };
    switch (catalogrows::actionArea(row_)) {
        case catalogrows::ActionArea::cancel:
            button("cancel", "Cancel", "xmark.circle", true,
                   [this] { model_.cancelDownload(row_.fileName); });
            break;
        // The braces give `reveal` its own scope; C++ does not allow a jump to a later case past
        // its initialisation.
        case catalogrows::ActionArea::revealAndDelete: {
            auto* reveal = new IconButtonView([this] { showInFinder(); }, "folder", 2, 14, QColor(), actions_);
            reveal->setObjectName("reveal");
            reveal->setToolTip(common::kShowInFolder);
            actionsLayout_->addWidget(reveal);
            button("delete", "Delete", "trash", true, [this] { confirmDelete(); });
            break;
        }
        case catalogrows::ActionArea::download:
            download();
            break;
        case catalogrows::ActionArea::reImportAndRemove:
            button("reImport", "Re-import", "arrow.up.circle", false, [this] { reImport(); });
            button("remove", QString(), "trash", true, [this] { confirmRemove(); });
            break;
        case catalogrows::ActionArea::downloadAndRemove:
            download();
            button("remove", QString(), "trash", true, [this] { confirmRemove(); });
            break;
    }
}

// Follows what is on screen, but the status is the whole text even where the label cuts it.
QString ImageCatalogRowView::statusText() const {
    return row_.status == "downloading" ? progressText_->text() : status_->fullText();
}

QString ImageCatalogRowView::sizeText() const { return size_->text(); }

QStringList ImageCatalogRowView::actionNames() const {
    QStringList names;
    // The leading stretch has no widget and is passed over. Controls waiting for deletion have
    // already left the layout, so they are not listed.
    for (int i = 0; i < actionsLayout_->count(); ++i) {
        if (QWidget* widget = actionsLayout_->itemAt(i)->widget()) names << widget->objectName();
    }
    return names;
}

// Null for a name the present set of controls does not have. The pointer should not be kept past
// the next setRow, which may replace the controls.
QWidget* ImageCatalogRowView::action(const QString& name) const {
    for (int i = 0; i < actionsLayout_->count(); ++i) {
        QWidget* widget = actionsLayout_->itemAt(i)->widget();
        if (widget && widget->objectName() == name) return widget;
    }
    return nullptr;
}

void ImageCatalogRowView::showInFinder() {
    // imageFile gives none without a folder or for an invalid name, and then nothing is revealed.
    if (auto file = model_.imageFile(row_.fileName)) services_.reveal(*file);
}

void ImageCatalogRowView::confirmDelete() {
    const auto question = catalogrows::deleteConfirmation(row_);
    if (!services_.confirm(question.title, question.message)) return;
    // deleteDownloadedFile refreshes the model, and a listener may call setRow on this view before
    // it returns. The copy keeps the custom entry's id together with the file name it belongs to.
    const ImageCatalogRow row = row_;
    model_.deleteDownloadedFile(row.fileName);
    if (row.isCustom && row.customEntryID) model_.removeCustomEntry(*row.customEntryID);
}

void ImageCatalogRowView::confirmRemove() {
    const auto question = catalogrows::removeConfirmation(row_);
    if (!services_.confirm(question.title, question.message)) return;
    // Takes away the catalog entry alone; the image's file is not touched.
    if (row_.customEntryID) model_.removeCustomEntry(*row_.customEntryID);
}

void ImageCatalogRowView::reImport() {
    const auto chosen = services_.chooseFile(PanelOptions{"Re-import", "", "Choose", false, {}});
    if (!chosen) return;
    // Opened before the model is asked: for a missing folder or an invalid name the callback runs
    // before reImportLocalFile returns, and it must find the sheet to close it.
    copying_ = new BusySheet("Copying file…", window());
    copying_->open();
    QPointer<ImageCatalogRowView> self(this);
    model_.reImportLocalFile(*chosen, row_.fileName, [self](bool) {
        if (self && self->copying_) {
            self->copying_->close();
            self->copying_->deleteLater();
        }
    });
}

void ImageCatalogRowView::animateTo(QVariantAnimation* animation, double target, int milliseconds) {
    animation->stop();
    animation->setDuration(milliseconds);
    // Starts from the level reached so far: a pointer that leaves at 0.4 fades from 0.4 to 0
    // instead of jumping to 1 first.
    animation->setStartValue(animation == hoverAnimation_ ? hoverLevel_ : selectLevel_);
    animation->setEndValue(target);
    animation->start();
}

void ImageCatalogRowView::enterEvent(QEnterEvent* event) {
    QFrame::enterEvent(event);
    hovered_ = true;
    animateTo(hoverAnimation_, 1, 150);
}

void ImageCatalogRowView::leaveEvent(QEvent* event) {
    QFrame::leaveEvent(event);
    hovered_ = false;
    animateTo(hoverAnimation_, 0, 150);
}

void ImageCatalogRowView::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // A release outside the card does not count, so a press can be taken back by dragging away.
    // The signal comes last, after QFrame has handled the event.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
}

void ImageCatalogRowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The lower edge gives up 2 units and the others 1, which leaves room for the shadow drawn one
    // unit down.
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -2);
    QPainterPath shape;
    shape.addRoundedRect(card, 10, 10);
    // Shadow: one point down, deeper while hovered.
    QColor shadow(0, 0, 0);
    shadow.setAlphaF(0.04 + 0.03 * hoverLevel_);
    painter.fillPath(shape.translated(0, 1), shadow);

    const QPalette palette = QApplication::palette();
    const QColor window = palette.color(QPalette::Window);
    QColor primary = palette.color(QPalette::WindowText);
    QColor accent = palette.color(QPalette::Highlight);
    QColor hoverFill = primary;
    hoverFill.setAlphaF(0.05);
    QColor fill = window;
    if (hoverLevel_ > 0) {
        // Mixes up to 5% of the text colour into the window colour, which keeps the fill as opaque
        // as those two instead of letting the shadow show through. A white window with black text
        // gives 0.95 per channel at full hover.
        fill = QColor::fromRgbF(window.redF() * (1 - hoverLevel_ * 0.05) + primary.redF() * hoverLevel_ * 0.05,
                                window.greenF() * (1 - hoverLevel_ * 0.05) + primary.greenF() * hoverLevel_ * 0.05,
                                window.blueF() * (1 - hoverLevel_ * 0.05) + primary.blueF() * hoverLevel_ * 0.05);
    }
    painter.fillPath(shape, fill);
    if (selectLevel_ > 0) {
        // Laid over the hover fill, so a selected card still answers to the pointer.
        QColor selection = accent;
        selection.setAlphaF(0.08 * selectLevel_);
        painter.fillPath(shape, selection);
    }
    QColor border = primary;
    border.setAlphaF(0.07);
    double width = 0.5;
    if (selectLevel_ > 0) {
        border = accent;
        // Half way, at 0.5, the alpha is 0.07 + 0.63 * 0.5 = 0.385 and the width 0.75. Near 0 both
        // formulas meet the plain border's 0.07 and 0.5, so the border does not jump when
        // selection begins.
        border.setAlphaF(0.07 + (0.7 - 0.07) * selectLevel_);
        width = 0.5 + 0.5 * selectLevel_;
    }
    painter.setPen(QPen(border, width));
    painter.drawPath(shape);
}

}  // namespace brennix

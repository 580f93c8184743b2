/*
 * Supplies the pieces from which list entries are put together: schedule mark, detail line,
 * warning badge, clone label, faded picture and group heading. The free functions keep no state;
 * they either fill widgets passed in by the caller or return a value, and missing data ends in a
 * hidden widget or an empty result. `ListGroupHeader` is a widget of its own, which copies its
 * section and passes a rename click to a callback.
 */
#include "ui/main/view/ListItemParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QToolButton>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"

namespace brennix {

void showNextScheduleEvent(QLabel& mark, QLabel& when,
                           const std::optional<NextScheduleEvent>& event, const QColor& color,
                           bool shown) {
    const bool visible = shown && event.has_value();
    mark.setVisible(visible);
    when.setVisible(visible);
    // The old picture and text stay in the hidden labels and are replaced the next time an event
    // is shown.
    if (!visible) return;
    // The mark follows the label's font: an ascent of 12 gives a mark of 12 by 12.
    const int size = QFontMetrics(when.font()).ascent();
    const QIcon icon = SymbolIcon::tinted(scheduleMarkSymbol(event->action), color, size);
    mark.setPixmap(icon.pixmap(QSize(size, size)));
    mark.setFixedSize(size, size);
    when.setText(QString::fromStdString(event->when));
}

QFont scaledFont(const QWidget& widget, qreal factor) {
    QFont font = widget.font();
    // Expects a font sized in points, 10 with a factor of 0.8 giving 8; for one sized in pixels
    // `pointSizeF` returns -1.
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

// A 400x200 source for a 100x100 result becomes 200x100 with `fill`, drawn at x = -50 so both
// sides are cut off; without it, it becomes 100x50, drawn at y = 25 between transparent bands.
QPixmap fadedPicture(const QPixmap& source, QSize size, qreal opacity, bool fill) {
    if (source.isNull()) return {};
    const QPixmap scaled =
        source.scaled(size, fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio,
                      Qt::SmoothTransformation);
    QPixmap result(size);
    // A new QPixmap holds undefined pixels, which would show at the rounded corners and in the
    // bands.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 10, 10);
    painter.setClipPath(clip);
    painter.setOpacity(opacity);
    painter.drawPixmap((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2,
                       scaled);
    return result;
}

// No value means that there is no line to show, while an empty string means extras are present but
// all their texts are empty. With "4 CPU", "" and "20 GB" the line holds the two filled texts and
// a single dot between them.
std::optional<QString> extrasDetailLine(bool shown, const std::optional<VMExtras>& extras) {
    if (!shown || !extras) return std::nullopt;
    QStringList parts;
    for (const auto* text : {&extras->cpu, &extras->ram, &extras->disk}) {
        if (!text->empty()) parts << QString::fromStdString(*text);
    }
    return parts.join(QString::fromUtf8(" \u00b7 "));
}

bool extrasWarn(const std::optional<VMExtras>& extras) {
    return extras && (extras->diskWarning || !extras->missingPaths.empty());
}

WarningBadgeView* updateWarningBadge(WarningBadgeView* badge, const std::optional<VMExtras>& extras,
                                     QWidget* parent) {
    // Absent extras also land here, so the line below can read `extras` without testing it. Both
    // calls go to the overload that takes the flag and the paths.
    if (!extrasWarn(extras)) return updateWarningBadge(badge, false, {}, parent);
    return updateWarningBadge(badge, extras->diskWarning, extras->missingPaths, parent);
}

// A record problem wins over a known parent: the button then shows the fixed text, with the
// details in the tooltip. Without a problem the tooltip is emptied, so a reused button does not
// keep an old message.
void showCloneParent(QToolButton& button, const MachineRowState& state) {
    button.setVisible(state.cloneParent || state.cloneRecordProblem);
    button.setText(QString::fromStdString(state.cloneRecordProblem
                                              ? std::string(kCloneRecordUnreadable)
                                              : state.cloneParent.value_or("")));
    button.setToolTip(QString::fromStdString(state.cloneRecordProblem.value_or("")));
}

ListGroupHeader::ListGroupHeader(const ListSection& section, bool renamable, Rename rename,
                                 QWidget* parent)
    : QWidget(parent), section_(section) {
    setObjectName("groupHeader");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    auto* title = new QLabel(QString::fromStdString(section.name), this);
    title->setObjectName("groupName");
    QFont headline = font();
    headline.setBold(true);
    title->setFont(headline);
    setSecondaryTextStyle(*title);
    layout->addWidget(title);
    if (renamable) {
        // Made with an empty action because the click handler needs the button itself as its
        // anchor, and that pointer exists only after construction.
        auto* button = new IconButtonView({}, "pencil", 0, 11, QColor(), this);
        button->followTint([](const QPalette& palette) { return secondaryTextColor(palette); });
        button->setObjectName("renameGroup");
        button->setToolTip("Rename group");
        connect(button, &QToolButton::clicked, this, [this, button, rename = std::move(rename)] {
            if (rename) rename(*button, section_.name);
        });
        layout->addWidget(button);
    }
    layout->addStretch();
}

}  // namespace brennix

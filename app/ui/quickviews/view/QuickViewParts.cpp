/*
 * Builds the small labels, lines and rows the quick views share, and takes their two colours from
 * a widget's palette. The colours are copied at the call, so a coloured label keeps its colour
 * when the palette changes later. Text is set as plain, so markup in a machine's name shows as
 * typed.
 */
#include "ui/quickviews/view/QuickViewParts.h"

#include <QHBoxLayout>

namespace brennix::quickparts {

QColor secondaryText(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

QColor accent(const QWidget& widget) { return widget.palette().color(QPalette::Highlight); }

QLabel* headlineLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* coloredLabel(const QString& text, const QColor& color, QWidget* parent, int pointSize) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    // A size of 0 or less keeps the font the label starts with.
    if (pointSize > 0) {
        QFont font = label->font();
        font.setPointSize(pointSize);
        label->setFont(font);
    }
    return label;
}

QFrame* dividerLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: rgba(128,128,128,0.3);");
    return line;
}

// `parent` must not be null, because the label's colour is read from its palette. The row becomes
// the parent of `value`, so a caller may create that widget without one.
QWidget* labeledRow(const QString& label, QWidget* value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* name = coloredLabel(label, secondaryText(*parent), row);
    name->setObjectName("rowLabel");
    name->setFixedWidth(100);
    name->setAlignment(Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(name, 0, Qt::AlignTop);
    value->setParent(row);
    // The value takes the rest of the line and wraps inside it.
    layout->addWidget(value, 1, Qt::AlignTop);
    return row;
}

}  // namespace brennix::quickparts

#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

// Small pieces the quick views share.
namespace brennix::quickparts {

QColor secondaryText(const QWidget& widget);
QColor accent(const QWidget& widget);
// Bold, one line.
QLabel* headlineLabel(const QString& text, QWidget* parent);
// A label in a colour, optionally at a point size.
QLabel* coloredLabel(const QString& text, const QColor& color, QWidget* parent,
                     int pointSize = 0);
QFrame* dividerLine(QWidget* parent);
// A row of a summary: the label right-aligned in a 100 px column, then the value.
QWidget* labeledRow(const QString& label, QWidget* value, QWidget* parent);

}  // namespace brennix::quickparts

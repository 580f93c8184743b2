#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <functional>

#include "ui/components/model/ColorContrast.h"

class QLabel;
class QWidget;

namespace brennix {

// Colours that come from the application's palette and follow it: when the appearance or the
// desktop's colour scheme switches while windows are open, whatever was computed from the old
// palette (style sheets, tinted symbols) is computed again. Main thread.

// Starts following the application's palette (before the first switch; followPalette starts
// it too). Widgets with a style sheet are polished again after a
// switch.
void watchApplicationPalette();

// The fill of a chosen row of a list of rows: the accent, faint.
QColor chosenRowTint(const QPalette& palette);

// Text of lesser weight (details, captions, group names): the window text at `alpha`, made
// stronger where needed so that it stays readable (`minimum`: a little over 4.5:1, or
// kSmallTextContrast for small text) on the window, on the base colour and on a chosen row.
QColor secondaryTextColor(const QPalette& palette, qreal alpha = 0.6,
                          double minimum = kTextContrast + 0.1);

// Text of lesser weight on the selection's colour (a chosen row's details): the highlighted text
// at `alpha`, made stronger where needed so that it stays readable there.
QColor selectedSecondaryTextColor(const QPalette& palette, qreal alpha = 0.6);

// The edge of a control (check box, field, panel): the window text blended into the window until
// it stands 3:1 apart from the window and from the base colour.
QColor controlEdgeColor(const QPalette& palette);

// A coloured text (a badge's, a chosen filter's) drawn over `background` (translucent over the
// palette's window): `tone` moved towards the palette's text colour until it stands 4.5:1 apart.
// `minimum` 3 suits a symbol.
QColor readableTone(const QColor& tone, const QColor& background, const QPalette& palette,
                    double minimum = 4.5);

// The palette's link colour, deepened (or lightened) where needed so that a small link reads on
// the window and on fields.
QColor linkColor(const QPalette& palette);

// The red of an error text as `palette` shows it: standing apart for small text from the window,
// from fields and from buttons.
QColor errorColor(const QPalette& palette);

// The orange of warning signs as `palette` shows it: deeper where needed, so that a sign stands
// 3:1 apart from the window, from fields and from a chosen row over either.
QColor warningColor(const QPalette& palette);

// "color: rgba(...);" for a style sheet.
QString textColorStyle(const QColor& color);

// Runs `apply` with the application's palette now and each time that palette changes, for as long
// as `widget` lives. A second call with the same key replaces the first.
void followPalette(QWidget& widget, const QString& key, std::function<void(const QPalette&)> apply);

// The widget's style sheet computed from the application's palette, kept current.
void setPaletteStyleSheet(QWidget& widget, std::function<QString(const QPalette&)> style);

// The widget's text in secondaryTextColor(palette, alpha), kept current.
void setSecondaryTextStyle(QWidget& widget, qreal alpha = 0.6,
                           double minimum = kTextContrast + 0.1);

// The widget's text in errorColor(palette), kept current; `more` is added to its style sheet.
void setErrorTextStyle(QWidget& widget, const QString& more = {});

// The label shows `symbol` at `size` pixels tinted with the palette's `role`, kept current.
void showTintedSymbol(QLabel& label, const QString& symbol, QPalette::ColorRole role, int size);

// The label shows `symbol` at `size` pixels tinted with the colour `tint` computes from the
// application's palette, kept current.
void showTintedSymbol(QLabel& label, const QString& symbol, int size,
                      std::function<QColor(const QPalette&)> tint);

// The label shows `symbol` at `size` pixels tinted with `tone` moved where needed to stand 3:1
// apart from the window and from fields, kept current.
void showTintedSymbol(QLabel& label, const QString& symbol, const QColor& tone, int size);

}  // namespace brennix

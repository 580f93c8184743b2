#pragma once

#include <QColor>
#include <array>
#include <functional>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include "core/ScopedToken.h"
#include "ui/tokens/model/TokenTexts.h"

class QBoxLayout;
class QCheckBox;
class QScrollArea;

namespace brennix::tokenstyle {

// The system colours of the token window, following the palette where it has one.
QColor red();
QColor green();
QColor orange();
QColor purple();
QColor blue();
QColor yellow();
// Texts of lesser weight: readable (4.5:1) on the window and on fields.
QColor secondary(const QWidget* widget = nullptr);
QColor secondary(const QPalette& palette);
QColor accent(const QWidget* widget = nullptr);
QColor accent(const QPalette& palette);
// How `color` (one of the above as `widget` sees it now, or any other) is computed again after a
// switch of the appearance.
std::function<QColor(const QPalette&)> following(const QColor& color, const QWidget* widget);
QColor toneColor(tokentexts::Tone tone, const QWidget* widget = nullptr);
QColor scopeColor(ScopedToken::Scope scope);

// Text style sizes relative to the application font.
QFont font(double pointDelta, QFont::Weight weight = QFont::Normal, bool monospaced = false);
QFont caption(QFont::Weight weight = QFont::Normal);
QFont caption2(QFont::Weight weight = QFont::Normal);
QFont subheadline(QFont::Weight weight = QFont::Normal);
QFont title2(QFont::Weight weight = QFont::DemiBold);

// A label drawn in `color` on `color` at `opacity`, with padding and rounded corners.
QLabel* badge(const QString& text, const QColor& color, double opacity, int horizontalPadding,
              int verticalPadding, int radius, const QFont& font, QWidget* parent = nullptr);
void styleBadge(QLabel* label, const QColor& color, double opacity, int horizontalPadding,
                int verticalPadding, int radius);
// A plain label in `font` and `color` (none: the palette's text); a colour from the palette
// (secondary, accent) follows it.
QLabel* text(const QString& text, const QFont& font, const QColor& color = QColor(),
             QWidget* parent = nullptr);

// "rgba(r,g,b,a)" of a colour at `opacity`, for style sheets.
QString rgba(const QColor& color, double opacity);

// A frameless vertical scroll area whose content follows its width.
QScrollArea* scrollArea(QWidget* parent);

// A two-line label for an extended permission: the name over its description.
QWidget* permissionToggleLabel(const QString& title, const QString& description, QWidget* parent);
// The three extended permissions ("Templates", "Networks", "Images"), each a checkbox beside
// its label, added to `layout`; the boxes are named `namePrefix` plus the permission's name.
std::array<QCheckBox*, 3> addExtendedPermissionRows(QBoxLayout* layout, QWidget* parent,
                                                     const QString& namePrefix);

// A label showing `symbol` at `size` pixels in `color`, following the palette as text() does.
QLabel* symbol(const QString& name, const QColor& color, int size, QWidget* parent);

// A filled circle of `diameter`.
class Dot : public QWidget {
    Q_OBJECT
public:
    Dot(const QColor& color, int diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    int diameter_;
};

// A horizontal or vertical one-pixel line in the palette's mid colour.
QWidget* divider(QWidget* parent = nullptr);

}  // namespace brennix::tokenstyle

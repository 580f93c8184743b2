#pragma once

#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace brennix {

// An entry of a context menu: its text (only when not empty) and the symbol, running `action`
// when chosen. The action belongs to `parent`.
QAction* makeContextMenuItem(std::function<void()> action, const QString& systemName,
                             const std::optional<QString>& text, QObject* parent);

// Adds one row to a grid: the label right-aligned in the first column, `content` in the second.
void addLabeledGridRow(QGridLayout& grid, const QString& label, QWidget* content);

// Takes `widget` (none: nothing) off the screen at once and deletes it, with its children, on
// the next turn of the event loop. For widgets an update replaces: the update may come from
// their own click or key handler, or from a popover anchored in them, still running.
void retireWidget(QWidget* widget);

// The placeholder of an empty list: a large symbol, a title, a subtitle and, only when both an
// action and its label are given, a button.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(const QString& icon, const QString& title, const QString& subtitle,
                   std::function<void()> action = {},
                   const std::optional<QString>& actionLabel = std::nullopt,
                   QWidget* parent = nullptr);

    // None when the view shows no button.
    QPushButton* button() const { return button_; }

private:
    QPushButton* button_ = nullptr;
};

// A full-width entry of a popover's menu: a 16-px symbol, then the text.
class PopoverMenuItemView : public QToolButton {
    Q_OBJECT
public:
    PopoverMenuItemView(std::function<void()> action, const QString& systemName,
                        const QString& text, QWidget* parent = nullptr);

    // Shows a check mark in the accent colour at the row's end (the row's current choice).
    void setMarked(bool marked);
    bool isMarked() const { return mark_ != nullptr && !mark_->isHidden(); }

private:
    QLabel* mark_ = nullptr;
};

// A 150-px radio entry: a filled ring in the accent colour when selected, a grey circle
// otherwise, then the label.
class RadioButtonView : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 150;

    RadioButtonView(bool isSelected, const QString& label, std::function<void()> action,
                    QWidget* parent = nullptr);

    bool isSelected() const { return isSelected_; }
    void setSelected(bool isSelected);

private:
    bool isSelected_ = false;
};

// A centred window title with an optional symbol before it.
class TitleView : public QWidget {
    Q_OBJECT
public:
    explicit TitleView(const QString& text, const std::optional<QString>& systemName = std::nullopt,
                       QWidget* parent = nullptr);

    QString text() const { return label_->text(); }
    bool hasSymbol() const { return hasSymbol_; }

private:
    QLabel* label_;
    bool hasSymbol_;
};

// The tag-colour palette every picker offers, in order.
const std::vector<QString>& tagColorPalette();

// One 20-px swatch per colour text, a ring on the current colour, grey for a text that is not a
// colour, and, while a colour is set, a clear button. A swatch reports its own text, or none when
// it is the current colour; the clear button reports none.
class TagColorPickerView : public QWidget {
    Q_OBJECT
public:
    using Callback = std::function<void(const std::optional<QString>&)>;

    TagColorPickerView(Callback callback, const std::optional<QString>& tagColor,
                       const std::vector<QString>& colors = tagColorPalette(),
                       QWidget* parent = nullptr, const QString& clearHelp = "Clear Tag Color");

    // The swatch buttons in palette order, and the clear button (none without a colour).
    const std::vector<QToolButton*>& swatches() const { return swatches_; }
    // Whether `swatch` is ringed as the current colour.
    static bool isCurrent(const QToolButton* swatch);
    QToolButton* clearButton() const { return clearButton_; }
    // The colour a swatch is drawn with: grey for a text that is not a colour.
    static QColor swatchColor(const QString& entry);

private:
    Callback callback_;
    std::vector<QToolButton*> swatches_;
    QToolButton* clearButton_ = nullptr;
};

}  // namespace brennix

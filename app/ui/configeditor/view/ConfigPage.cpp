/*
 * Lays out the two-column form that editor pages are built on and implements its whole-number
 * inputs. A page adds its rows from top to bottom, and setRowVisible() later finds a row again
 * through the widget that was placed in it. Typing in an IntegerField emits valueEdited, which
 * IntegerStepperField passes on, and the arrows reach the same signal through stepBy(). A page
 * therefore listens to one signal, while setValue() changes the shown number without emitting it.
 */
#include "ui/configeditor/view/ConfigPage.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/components/view/SmallViews.h"

namespace brennix {

ConfigPage::ConfigPage(ConfigEditorModel& model, QWidget* parent)
    : QWidget(parent), model_(model), grid_(new QGridLayout) {
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(16);
    grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(grid_);
    outer->addStretch(1);
}

void ConfigPage::addRow(const QString& label, QWidget* content) {
    addLabeledGridRow(*grid_, label, content);
}

QFrame* makePageDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* makeCaptionLabel(const QString& text, QWidget* parent, bool secondary) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(true);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

void ConfigPage::addNote(const QString& text, bool secondary) {
    constexpr int kNoteReadingWidth = 420;
    auto* note = makeCaptionLabel(text, this, secondary);
    // The grid gives a wrapping label one line's height where its columns are narrow (a page of
    // check boxes): a note takes its text's width, up to a reading width, and the height its
    // lines need there.
    const QFontMetrics metrics = note->fontMetrics();
    // A text 200 pixels wide with an average character of 7 gets a width of 207. One 900 pixels
    // wide is held to 420 and wraps, and heightForWidth(420) then gives the height for its lines.
    const int width =
        std::min(metrics.horizontalAdvance(text) + metrics.averageCharWidth(), kNoteReadingWidth);
    note->setMinimumSize(width, note->heightForWidth(width));
    grid_->addWidget(note, grid_->rowCount(), 0, 1, 2);
}

void ConfigPage::setRowVisible(QWidget* content, bool visible) {
    // Only a widget placed directly in the grid is found. A control nested in a container, as in
    // DiskPage's control rows, gives -1 and nothing changes; the container has to be passed
    // instead.
    const int index = grid_->indexOf(content);
    if (index < 0) return;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid_->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    for (int c = 0; c < grid_->columnCount(); ++c) {
        if (auto* item = grid_->itemAtPosition(row, c); item && item->widget()) {
            item->widget()->setVisible(visible);
        }
    }
}

QCheckBox* ConfigPage::makeSwitch(bool checked, std::function<void(bool)> write) {
    auto* box = new QCheckBox(this);
    // Set before connecting, so building the switch writes nothing. A later setChecked() that
    // changes the state does emit toggled and runs `write`.
    box->setChecked(checked);
    connect(box, &QCheckBox::toggled, this, [write = std::move(write)](bool on) { write(on); });
    return box;
}

IntegerField::IntegerField(std::int64_t value, QWidget* parent) : QLineEdit(parent), value_(value) {
    setAlignment(Qt::AlignCenter);
    // Digits with the locale's group separators and an optional sign.
    const QLocale locale;
    const QString group = QRegularExpression::escape(locale.groupSeparator());
    // The pattern also accepts an empty text and a lone sign, which occur while a number is being
    // typed; the handler below ignores them because they do not parse.
    setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[-+]?[0-9%1]*").arg(group)), this));
    showValue();
    // textEdited fires for typing but not for setText(), so showValue() does not re-enter this
    // handler. After the field is emptied, value_ still holds the last number read, and
    // editingFinished puts it back.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qint64 typed = QLocale().toLongLong(text, &ok);
        if (!ok) return;
        value_ = typed;
        emit valueEdited(value_);
    });
    connect(this, &QLineEdit::editingFinished, this, [this] { showValue(); });
}

void IntegerField::setValue(std::int64_t value) {
    if (value == value_ && hasFocus()) return;
    value_ = value;
    showValue();
}

void IntegerField::showValue() { setText(QLocale().toString(static_cast<qlonglong>(value_))); }

IntegerStepperField::IntegerStepperField(std::int64_t value, std::int64_t minimum,
                                         std::int64_t maximum, std::int64_t step, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      field_(new IntegerField(value, this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    field_->setFixedWidth(100);
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setToolTip(tr("Increase"));
    down_->setToolTip(tr("Decrease"));
    for (auto* button : {up_, down_}) button->setFixedSize(18, 12);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(0);
    steps->addWidget(up_);
    steps->addWidget(down_);
    row->addWidget(field_);
    row->addLayout(steps);
    row->addStretch(1);

    connect(up_, &QToolButton::clicked, this, [this] { stepBy(1); });
    connect(down_, &QToolButton::clicked, this, [this] { stepBy(-1); });
    connect(field_, &IntegerField::valueEdited, this, &IntegerStepperField::valueEdited);
}

void IntegerStepperField::stepBy(int steps) {
    const std::int64_t current = field_->value();
    // Typed values may lie outside the range. With a maximum of 65536 and a step of 256, stepping
    // up from 100000 does nothing, where the clamp alone would drop it to 65536; stepping down
    // gives 99744, which is clamped to 65536.
    if ((steps > 0 && current >= maximum_) || (steps < 0 && current <= minimum_)) return;
    const std::int64_t next = std::clamp<std::int64_t>(current + steps * step_, minimum_, maximum_);
    if (next == current) return;
    field_->setValue(next);
    // Setting the field emits nothing, so the step has to be announced here.
    emit valueEdited(next);
}

}  // namespace brennix

/*
 * Lays out the form for a disk's new size and keeps its widgets and a ResizeDiskModel in step.
 * Input flows from the field to the model in commitField(), and the model's size flows back to the
 * field in refresh(). The stepper runs the first, changes the model and then runs the second,
 * while typing runs the first alone. The model decides which buttons work, and the confirmed size
 * leaves through the onResize callback.
 */
#include "ui/diskanalyzer/view/ResizeDiskSheetView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

QFrame* resizeSheetDivider(QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    return divider;
}

}  // namespace

// The sheet keeps its own model, built from the disk alone; the item is needed only for the
// subtitle.
ResizeDiskSheetView::ResizeDiskSheetView(const DiskAnalyzerItem& item,
                                         const DiskAnalyzerDisk& disk, OnResize onResize,
                                         QWidget* parent)
    : Sheet(parent),
      model_(disk),
      onResize_(std::move(onResize)),
      field_(new QLineEdit(this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)),
      cancel_(new QPushButton("Cancel", this)),
      resize_(new QPushButton("Resize", this)) {
    setObjectName("resizeDiskSheet");
    setWindowTitle("Resize Disk");
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* title = new QLabel("Resize Disk", this);
    title->setObjectName("title");
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);

    auto* subtitle = new QLabel(QString::fromStdString(ResizeDiskModel::subtitle(item, disk)), this);
    subtitle->setObjectName("subtitle");
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(subtitle);
    column->addWidget(resizeSheetDivider(this));

    auto* sizeRow = new QHBoxLayout();
    auto* current = new QLabel(QString::fromStdString(model_.currentSizeText()), this);
    current->setObjectName("currentSize");
    sizeRow->addWidget(current);
    sizeRow->addStretch();
    sizeRow->addWidget(new QLabel("New size:", this));
    field_->setObjectName("newSizeField");
    field_->setFixedWidth(60);
    field_->setAlignment(Qt::AlignRight);
    // Whole numbers without grouping, as typed.
    field_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,6}"), field_));
    sizeRow->addWidget(field_);

    auto* stepper = new QVBoxLayout();
    stepper->setSpacing(0);
    up_->setObjectName("stepUp");
    down_->setObjectName("stepDown");
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    // Auto-repeat emits clicked again and again while the button is held, so each repeat is a full
    // step with its own check of the limits.
    for (QToolButton* button : {up_, down_}) {
        button->setFixedSize(18, 12);
        button->setAutoRepeat(true);
        stepper->addWidget(button);
    }
    sizeRow->addLayout(stepper);
    sizeRow->addWidget(new QLabel("GB", this));
    column->addLayout(sizeRow);

    // The note is asked for once, while the sheet is built, so later changes of the size do not
    // alter it. Without a note, note_ stays null.
    if (const auto note = model_.note()) {
        note_ = new QLabel(this);
        note_->setObjectName("note");
        // A warning in the orange of warning signs, made readable as small text; otherwise the
        // secondary text: both from the palette shown.
        const auto tone = [warning = note->warning](const QPalette& palette) {
            return warning ? readableTone(warningColor(palette), Qt::transparent, palette,
                                          kSmallTextContrast)
                           : composited(secondaryTextColor(palette, 0.6, kSmallTextContrast),
                                        palette.color(QPalette::Window));
        };
        QFont caption = note_->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        note_->setFont(caption);
        note_->setWordWrap(true);
        note_->setText(QString::fromStdString(note->text));
        // The tone is captured by copy, with the warning flag inside it, because this callback
        // outlives the constructor's local variables.
        followPalette(*note_, "note", [this, tone](const QPalette& palette) {
            // Starting from the label's present palette changes the text role and leaves the other
            // roles as they are.
            QPalette tinted = note_->palette();
            tinted.setColor(QPalette::WindowText, tone(palette));
            note_->setPalette(tinted);
        });
        auto* noteRow = new QHBoxLayout();
        auto* icon = new QLabel(this);
        showTintedSymbol(*icon, "info.circle", 14, tone);
        noteRow->addWidget(icon, 0, Qt::AlignTop);
        noteRow->addWidget(note_, 1);
        column->addLayout(noteRow);
    }

    column->addWidget(resizeSheetDivider(this));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_->setObjectName("cancelButton");
    resize_->setObjectName("resizeButton");
    resize_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(resize_);
    column->addLayout(buttons);

    // The field is read first so that the step starts from the number shown, even if code set the
    // text, which does not emit textEdited.
    connect(up_, &QToolButton::clicked, this, [this] {
        commitField();
        model_.stepUp();
        refresh();
    });
    connect(down_, &QToolButton::clicked, this, [this] {
        commitField();
        model_.stepDown();
        refresh();
    });
    // textEdited reports edits by the person, not setText(), so refresh() does not lead back here.
    // commitField() leaves the text alone, so nothing is rewritten while someone types.
    connect(field_, &QLineEdit::textEdited, this, [this] { commitField(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(resize_, &QPushButton::clicked, this, [this] {
        commitField();
        // Reading the field may just have changed the answer, so the model is asked again before
        // the size is passed on.
        if (!model_.resizeEnabled()) return;
        if (onResize_) onResize_(model_.newSize());
    });
    // Puts the model's starting size into the field, which is still empty. Calling commitField()
    // first would read that empty text and set the size to 0.
    refresh();
}

// Passes the typed number to the model and updates the buttons, without touching the text. "0064"
// is read as 64, and an empty text fails to parse and gives 0. The validator lets through six
// digits at most, so 999999 is the largest number typed and the conversion cannot overflow.
void ResizeDiskSheetView::commitField() {
    bool ok = false;
    const qlonglong typed = field_->text().toLongLong(&ok);
    // An empty field counts as nothing above the current size.
    model_.setNewSize(ok ? std::int64_t(typed) : 0);
    up_->setEnabled(model_.canStepUp());
    down_->setEnabled(model_.canStepDown());
    resize_->setEnabled(model_.resizeEnabled());
}

// Shows the model's size in the field and updates the buttons. An equal text is not set again,
// since setText() moves the cursor to the end and clears the selection and the undo history.
void ResizeDiskSheetView::refresh() {
    const QString text = QString::number(qlonglong(model_.newSize()));
    if (field_->text() != text) field_->setText(text);
    up_->setEnabled(model_.canStepUp());
    down_->setEnabled(model_.canStepDown());
    resize_->setEnabled(model_.resizeEnabled());
}

}  // namespace brennix

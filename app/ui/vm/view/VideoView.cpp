/*
 * Builds the dialog that asks for a recording's size and frame rate before it starts. The controls
 * write straight into the caller's settings, and a change of resolution type, size or rate then
 * runs refresh(), which derives from the settings what is selected and enabled. Record runs the
 * callback and accepts the dialog. Cancel rejects it but does not restore the settings, which keep
 * whatever was entered.
 */
#include "ui/vm/view/VideoView.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <climits>

#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

// `settings` is kept by reference and written on each edit, so it has to outlive the dialog.
VideoView::VideoView(VideoSettings& settings, bool showCursorRow, std::function<void()> onRecord,
                     QWidget* parent)
    : Sheet(parent), settings_(settings), onRecord_(std::move(onRecord)) {
    setObjectName("videoView");
    setFixedWidth(350);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(new TitleView("Record Video", QString("video"), this), 0, Qt::AlignLeft);

    auto* grid = new QGridLayout();
    auto* resolution = new QWidget(this);
    auto* resolutionRow = new QHBoxLayout(resolution);
    resolutionRow->setContentsMargins(0, 0, 0, 0);
    resolutionRow->setSpacing(4);
    auto_ = new RadioButtonView(false, "Auto", [this] { setResolutionType(ResolutionType::automatic); },
                                resolution);
    auto_->setFixedWidth(70);
    custom_ = new RadioButtonView(false, "Custom", [this] { setResolutionType(ResolutionType::custom); },
                                  resolution);
    custom_->setFixedWidth(80);
    resolutionRow->addWidget(auto_);
    resolutionRow->addWidget(custom_);
    resolutionRow->addStretch();
    addLabeledGridRow(*grid, "Resolution", resolution);
    width_ = integerField(settings_.width, 100, [this](int value) { settings_.width = value; });
    width_->setObjectName("widthField");
    addLabeledGridRow(*grid, "Width", width_);
    height_ = integerField(settings_.height, 100, [this](int value) { settings_.height = value; });
    height_->setObjectName("heightField");
    addLabeledGridRow(*grid, "Height", height_);
    fps_ = integerField(settings_.fps, 75, [this](int value) { settings_.fps = value; });
    fps_->setObjectName("fpsField");
    addLabeledGridRow(*grid, "Frames", fps_);
    // Without this row no checkbox is made, and settings_.showCursor stays as the caller set it.
    if (showCursorRow) {
        showCursor_ = new QCheckBox(this);
        showCursor_->setObjectName("showCursorToggle");
        showCursor_->setChecked(settings_.showCursor);
        connect(showCursor_, &QCheckBox::toggled, this, [this](bool on) { settings_.showCursor = on; });
        addLabeledGridRow(*grid, "Show Cursor", showCursor_);
    }
    layout->addLayout(grid);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancelButton");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    record_ = new QPushButton("Record", this);
    record_->setObjectName("recordButton");
    record_->setDefault(true);
    connect(record_, &QPushButton::clicked, this, [this] {
        // The settings are checked once more at the click. The callback runs before accept(), so
        // the dialog is still open while it works, and the settings already hold the entered
        // values.
        if (!canStartRecording(settings_)) return;
        if (onRecord_) onRecord_();
        accept();
    });
    buttons->addWidget(record_);
    auto* help = new IconButtonView(
        [] {
            if (MainWindowActions* main = DockMenu::shared().mainView()) {
                main->openHelp("recordvideo");
            }
        },
        "questionmark.circle", 2, 20, QColor(), this);
    help->setToolTip("Help");
    buttons->addWidget(help);
    layout->addLayout(buttons);

    // Runs last because it touches the radio buttons, the size fields and the Record button, which
    // all have to exist by then.
    refresh();
}

QLineEdit* VideoView::integerField(int value, int width, std::function<void(int)> store) {
    auto* field = new QLineEdit(QLocale().toString(value), this);
    field->setFixedWidth(width);
    field->setValidator(new QIntValidator(INT_MIN, INT_MAX, field));
    // Connected after the field has its first text, so filling it does not run refresh() before
    // record_ exists.
    connect(field, &QLineEdit::textChanged, this, [this, store = std::move(store)](const QString& text) {
        bool ok = false;
        // Text is read in the same locale it was written in: "1,920" gives 1920 where the comma
        // groups digits. Empty text or a lone minus sign does not parse and stores 0.
        const int parsed = QLocale().toInt(text, &ok);
        store(ok ? parsed : 0);
        refresh();
    });
    return field;
}

void VideoView::setResolutionType(ResolutionType type) {
    settings_.resolutionType = type;
    refresh();
}

void VideoView::refresh() {
    const bool custom = settings_.resolutionType == ResolutionType::custom;
    auto_->setSelected(!custom);
    custom_->setSelected(custom);
    // The automatic type only disables the fields; their numbers stay in settings_ for a switch
    // back to custom.
    width_->setEnabled(custom);
    height_->setEnabled(custom);
    record_->setEnabled(canStartRecording(settings_));
}

}  // namespace brennix

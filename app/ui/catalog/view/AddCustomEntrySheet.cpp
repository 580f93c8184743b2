/*
 * Builds the sheet's widgets once and from then on draws them from the model. Input goes one way
 * round: a field or mode button calls a setter of model_, and the changed signal brings
 * updateFromModel, which sets texts, visibility and enabled states. addEntry reads the trimmed
 * values back and hands them to onAdd_, which answers at once, or to onAddLocalFile_, which
 * answers through a completion. copying_ is true from the start of a file copy until that
 * completion; meanwhile Add and Cancel are disabled and reject does nothing.
 */
#include "ui/catalog/view/AddCustomEntrySheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/HostWords.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

using Mode = AddCustomEntryModel::EntryMode;

// One point smaller than the application font, with a floor of 6: 9 gives 8, 6.5 gives 6. An empty
// `color` sets no style sheet, which leaves the colour to errorCaption.
QLabel* caption(const QString& text, const QString& color, bool semibold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = QApplication::font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 1));
    if (semibold) font.setWeight(QFont::DemiBold);
    label->setFont(font);
    if (!color.isEmpty()) label->setStyleSheet("color: " + color + ";");
    return label;
}

// A palette role and not a fixed colour, so captions take their colour from the palette in use.
const QString kSecondary = QStringLiteral("palette(placeholder-text)");

// A caption in the error colour of the palette shown.
QLabel* errorCaption(const QString& text, QWidget* parent) {
    QLabel* label = caption(text, QString(), false, parent);
    setErrorTextStyle(*label);
    return label;
}

// Two exclusive segments.
std::pair<QToolButton*, QToolButton*> segments(const QString& first, const QString& second,
                                               QVBoxLayout* column, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    // The group unchecks one button when the other is checked. The constructor listens to clicked,
    // which setChecked does not emit, so updateFromModel can set the buttons without calling the
    // model again.
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);
    QToolButton* buttons[2];
    const QString texts[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        buttons[i] = new QToolButton(parent);
        buttons[i]->setText(texts[i]);
        buttons[i]->setCheckable(true);
        buttons[i]->setMinimumWidth(150);
        group->addButton(buttons[i]);
        row->addWidget(buttons[i]);
    }
    row->addStretch();
    column->addLayout(row);
    return {buttons[0], buttons[1]};
}

}  // namespace

AddCustomEntrySheet::AddCustomEntrySheet(Services& services, AddURL onAdd,
                                         AddLocalFile onAddLocalFile, QWidget* parent)
    : Sheet(parent),
      model_(new AddCustomEntryModel(this)),
      services_(services),
      onAdd_(std::move(onAdd)),
      onAddLocalFile_(std::move(onAddLocalFile)) {
    setObjectName("addCustomEntrySheet");
    setWindowTitle("Add Custom Entry");
    setMinimumWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);

    auto* title = new QLabel("Add Custom Entry", this);
    QFont titleFont = QApplication::font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 5);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);

    std::tie(urlMode_, fileMode_) = segments("Download URL", "Local File", column, this);
    urlMode_->setObjectName("modeURL");
    fileMode_->setObjectName("modeFile");
    connect(urlMode_, &QToolButton::clicked, this, [this] { model_->setEntryMode(Mode::downloadURL); });
    connect(fileMode_, &QToolButton::clicked, this, [this] { model_->setEntryMode(Mode::localFile); });

    // Gives each block its own widget, so updateFromModel can hide a caption and its fields
    // together through the layout's parentWidget(). An empty label adds no caption; the file name
    // block uses that to build a caption row with a note beside it.
    const auto group = [&](const QString& label) {
        auto* widget = new QWidget(this);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        if (!label.isEmpty()) layout->addWidget(caption(label, kSecondary, true, widget));
        column->addWidget(widget);
        return layout;
    };

    auto* nameGroup = group("Name");
    name_ = new QLineEdit(this);
    name_->setObjectName("entryName");
    name_->setPlaceholderText("e.g. Ubuntu Nightly");
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->setName(text); });
    nameGroup->addWidget(name_);

    auto* urlGroup = group("Download URL");
    urlGroup_ = urlGroup->parentWidget();
    url_ = new QLineEdit(this);
    url_->setObjectName("entryURL");
    // Data and size are passed together, so the text needs no terminating zero.
    const QString architecture = QString::fromUtf8(common::kImageArchitecture.data(),
                                                   int(common::kImageArchitecture.size()));
    url_->setPlaceholderText("https://example.com/releases/nightly-" + architecture + ".iso");
    connect(url_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->setURL(text); });
    urlGroup->addWidget(url_);
    urlHint_ = errorCaption("Please enter a valid URL", this);
    urlGroup->addWidget(urlHint_);

    auto* fileGroup = group("File");
    fileGroup_ = fileGroup->parentWidget();
    auto* chooseRow = new QHBoxLayout;
    choose_ = new QPushButton("Choose File…", this);
    choose_->setObjectName("chooseFile");
    // Without auto-default, Return still goes to the default button Add while this button has the
    // focus.
    choose_->setAutoDefault(false);
    connect(choose_, &QPushButton::clicked, this, &AddCustomEntrySheet::chooseFile);
    chooseRow->addWidget(choose_);
    chosen_ = new MiddleElidedLabel(this);
    chosen_->setObjectName("chosenFile");
    chooseRow->addWidget(chosen_, 1);
    fileGroup->addLayout(chooseRow);
    chooseHint_ = caption("Choose an ISO file to import", kSecondary, false, this);
    fileGroup->addWidget(chooseHint_);

    auto* fileNameGroup = group(QString());
    auto* fileNameRow = new QHBoxLayout;
    fileNameRow->addWidget(caption("File Name", kSecondary, true, this));
    autoNote_ = caption("· auto-detected from URL, editable", kSecondary, false, this);
    fileNameRow->addWidget(autoNote_);
    fileNameRow->addStretch();
    fileNameGroup->addLayout(fileNameRow);
    fileName_ = new QLineEdit(this);
    fileName_->setObjectName("entryFileName");
    fileName_->setPlaceholderText("e.g. ubuntu-nightly-" + architecture + ".iso");
    // textEdited comes from typing, not from setText. updateFromModel writes the model's file name
    // with setText, and textChanged would send that back as if the user had typed it.
    connect(fileName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setFileName(text); });
    fileNameGroup->addWidget(fileName_);
    fileNameHint_ = errorCaption("Please enter a valid file name", this);
    fileNameGroup->addWidget(fileNameHint_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("entryCancel");
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &AddCustomEntrySheet::reject);
    buttons->addWidget(cancel_);
    add_ = new QPushButton("Add", this);
    add_->setObjectName("entryAdd");
    add_->setDefault(true);
    connect(add_, &QPushButton::clicked, this, &AddCustomEntrySheet::addEntry);
    buttons->addWidget(add_);
    column->addLayout(buttons);

    // No change has been signalled yet, so the first state is drawn by the direct call that
    // follows.
    connect(model_, &AddCustomEntryModel::changed, this, &AddCustomEntrySheet::updateFromModel);
    updateFromModel();
}

QToolButton* AddCustomEntrySheet::modeButton(Mode mode) const {
    return mode == Mode::downloadURL ? urlMode_ : fileMode_;
}

void AddCustomEntrySheet::updateFromModel() {
    const bool urlMode = model_->entryMode() == Mode::downloadURL;
    urlMode_->setChecked(urlMode);
    fileMode_->setChecked(!urlMode);
    urlGroup_->setVisible(urlMode);
    fileGroup_->setVisible(!urlMode);
    // Writing the same text again would move the cursor to the end after each key typed in the
    // middle, so a field is written when it differs from the model. This also ends the round from
    // field to model and back.
    if (url_->text() != model_->url()) url_->setText(model_->url());
    urlHint_->setVisible(model_->showsURLHint());
    const auto& chosen = model_->selectedLocalFile();
    chosen_->setFullText(chosen ? QString::fromStdString(chosen->filename().string()) : QString());
    chooseHint_->setVisible(!chosen);
    autoNote_->setVisible(urlMode);
    if (fileName_->text() != model_->fileName()) fileName_->setText(model_->fileName());
    fileNameHint_->setVisible(model_->showsFileNameHint());
    add_->setEnabled(model_->canAdd() && !copying_);
    cancel_->setEnabled(!copying_);
}

void AddCustomEntrySheet::chooseFile() {
    const auto file = services_.chooseFile(PanelOptions{"Choose File", "", "Choose", false, {}});
    // Without an answer from the panel the earlier choice stays.
    if (file) model_->acceptChosenFile(*file);
}

void AddCustomEntrySheet::addEntry() {
    // Checked here as well because addEntry is public and can be called without the button.
    if (!model_->canAdd() || copying_) return;
    const std::string name = model_->trimmedName().toStdString();
    const std::string osType = model_->osType().toStdString();
    const std::string fileName = model_->trimmedFileName().toStdString();
    if (model_->entryMode() == Mode::downloadURL) {
        // A refusal has been reported; the sheet stays with what was typed.
        if (onAdd_ && !onAdd_(name, model_->trimmedURL().toStdString(), osType, fileName).success) {
            return;
        }
        accept();
        return;
    }
    const auto file = model_->selectedLocalFile();
    if (!file || !onAddLocalFile_) return;
    // Set before the callback, because that may answer before it returns, as
    // ImageCatalogViewModel::importLocalFile does for a catalog refusal. Set afterwards, copying_
    // would stay true and Cancel would stay disabled.
    copying_ = true;
    busy_ = new BusySheet("Copying file…", this);
    busy_->open();
    updateFromModel();
    QPointer<AddCustomEntrySheet> self(this);
    onAddLocalFile_(name, *file, osType, fileName, [self](const Outcome& imported) {
        // The sheet may be deleted while the copy runs. copying_ is cleared before
        // updateFromModel, which enables Add and Cancel from it, and the busy sheet closes before
        // an alert is shown.
        if (!self) return;
        self->copying_ = false;
        if (self->busy_) {
            self->busy_->close();
            self->busy_->deleteLater();
        }
        self->updateFromModel();
        if (imported.success) {
            self->accept();
        } else {
            self->services_.alert("Import Failed", imported.message, true);
        }
    });
}

void AddCustomEntrySheet::reject() {
    // Escape in a Qt dialog comes here too, so disabling the Cancel button alone would not keep
    // the sheet open.
    if (!copying_) Sheet::reject();
}

}  // namespace brennix

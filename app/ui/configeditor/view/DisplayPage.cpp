/*
 * Shows the display settings of the edited configuration and writes the user's changes back to it.
 * The constructor builds the rows and connects signals that Qt sends for user actions alone
 * (clicked, textEdited, activated), so refresh() can fill the widgets without starting an edit.
 * Handlers change the configuration through edit(), and refresh() reads it back through config().
 * The preset picker has no stored value of its own: its selection is derived by comparing the
 * stored width and height with the preset list.
 */
#include "ui/configeditor/view/DisplayPage.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

namespace brennix {

std::vector<Resolution> sortedDisplayResolutions(const std::unordered_set<Resolution>& sizes) {
    std::vector<Resolution> sorted(sizes.begin(), sizes.end());
    std::sort(sorted.begin(), sorted.end(), [](const Resolution& a, const Resolution& b) {
        // Height decides only between equal widths, so 1920 x 1080 comes before 1920 x 1200. The
        // set has no order of its own, so without the sort the picker's order would be arbitrary.
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return sorted;
}

DisplayPage::DisplayPage(ConfigEditorModel& model, std::vector<Resolution> presets,
                         QWidget* parent)
    : ConfigPage(model, parent), resolutions_(std::move(presets)) {
    auto* choices = new QWidget(this);
    auto* row = new QHBoxLayout(choices);
    row->setContentsMargins(0, 0, 0, 16);
    auto_ = new QRadioButton(tr("Auto Resolution"), choices);
    force_ = new QRadioButton(tr("Force Resolution"), choices);
    // Both flags are shown as stored, so a record may show both or neither.
    auto_->setAutoExclusive(false);
    force_->setAutoExclusive(false);
    connect(auto_, &QRadioButton::clicked, this, [this] {
        edit([](VirtualMachineConfig& c) {
            c.display.host = true;
            c.display.force = false;
        });
    });
    connect(force_, &QRadioButton::clicked, this, [this] {
        edit([](VirtualMachineConfig& c) {
            c.display.force = true;
            c.display.host = false;
        });
    });
    row->addWidget(auto_);
    row->addWidget(force_);
    row->addStretch(1);
    // Above the grid, so that the row's width leaves the label column alone.
    if (auto* column = qobject_cast<QVBoxLayout*>(layout())) column->insertWidget(0, choices);

    width_ = numberField(&Display::width, 100);
    addRow(tr("Width"), width_);
    height_ = numberField(&Display::height, 100);
    addRow(tr("Height"), height_);
    ppi_ = numberField(&Display::ppi, 75);
    ppi_->setEnabled(config().general.os != OperatingSystem::linux);
    addRow(tr("PPI"), ppi_);

    presets_ = new QComboBox(this);
    presets_->setFixedWidth(150);
    // "None" takes entry 0, so resolutions_[i] is entry i + 1; choosePreset() and
    // syncSelectedPreset() both rely on this shift.
    presets_->addItem(tr("None"));
    for (const auto& size : resolutions_) {
        presets_->addItem(QStringLiteral("%1 x %2").arg(size.width).arg(size.height));
    }
    connect(presets_, &QComboBox::activated, this, [this](int index) { choosePreset(index); });
    // Read before addRow(), this is the row the picker will land in; its label is then looked up
    // there for refresh() to retitle.
    const int presetRow = grid().rowCount();
    addRow(tr("Resolution"), presets_);
    if (auto* item = grid().itemAtPosition(presetRow, 0)) {
        presetLabel_ = qobject_cast<QLabel*>(item->widget());
    }
    refresh();
}

QLineEdit* DisplayPage::numberField(std::int64_t Display::*field, int width) {
    auto* line = new QLineEdit(this);
    line->setFixedWidth(width);
    connect(line, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        bool ok = false;
        // Reading through the locale accepts the digit grouping that refresh() writes, such as
        // 1,920 in an English locale.
        const qlonglong value = QLocale().toLongLong(text, &ok);
        // Text that is no whole number leaves the value as it is.
        if (!ok) return;
        edit([field, value](VirtualMachineConfig& c) { c.display.*field = value; });
    });
    return line;
}

void DisplayPage::choosePreset(int index) {
    // Entry 0 or an index outside the list selects "None" and leaves the stored size alone.
    if (index <= 0 || index > static_cast<int>(resolutions_.size())) {
        presets_->setCurrentIndex(0);
        return;
    }
    const auto size = resolutions_[static_cast<std::size_t>(index - 1)];
    presets_->setCurrentIndex(index);
    edit([size](VirtualMachineConfig& c) {
        c.display.width = size.width;
        c.display.height = size.height;
    });
}

void DisplayPage::syncSelectedPreset() {
    const auto& display = config().display;
    syncedWidth_ = display.width;
    syncedHeight_ = display.height;
    // With presets 1280 x 720 and 1920 x 1080, a stored 1920 x 1080 matches at i = 1 and selects
    // entry 2; a size without a preset stays at 0.
    int selected = 0;
    for (std::size_t i = 0; i < resolutions_.size(); ++i) {
        if (resolutions_[i].width == display.width && resolutions_[i].height == display.height) {
            selected = static_cast<int>(i) + 1;
            break;
        }
    }
    presets_->setCurrentIndex(selected);
}

void DisplayPage::refresh() {
    const auto& display = config().display;
    auto show = [](QLineEdit* line, std::int64_t value) {
        // The field being typed in keeps its text.
        if (line->hasFocus()) return;
        line->setText(QLocale().toString(static_cast<qlonglong>(value)));
    };
    show(width_, display.width);
    show(height_, display.height);
    show(ppi_, display.ppi);
    auto_->setChecked(display.host);
    force_->setChecked(display.force);
    if (presetLabel_) {
        presetLabel_->setText(display.host ? tr("Initial Resolution") : tr("Resolution"));
    }
    // "None" chosen by hand stays until the size changes.
    if (display.width != syncedWidth_ || display.height != syncedHeight_) syncSelectedPreset();
}

}  // namespace brennix

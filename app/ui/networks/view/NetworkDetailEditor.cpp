/*
 * Builds the form of one custom network and keeps its controls in step with the editor model.
 * Edits travel from a control's signal to a model setter, and refresh() carries the model's values
 * back into the controls. The signals used are ones Qt emits for the user's actions, not for
 * values set from code, so refresh() does not feed its own writes back to the model. The lock is
 * worked out separately by updateLock(), which asks the model whether the network is in use and
 * enables or disables the form as a whole.
 */
#include "ui/networks/view/NetworkDetailEditor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/AddressUtilities.h"
#include "core/NetworkSources.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/networks/model/NetworkEditorModel.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {


// QLineEdit::setText() moves the cursor to the end, so it is called only when the text differs.
// While someone types in the middle of a name, the field already equals the stored value and the
// cursor stays put.
void setTextKeepingCursor(QLineEdit& field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field.text() != value) field.setText(value);
}

// Fills a picker with (text, value) entries unless it already holds exactly those, then
// selects `value`.
void fillPicker(QComboBox& picker, const std::vector<std::pair<QString, QString>>& entries,
                const QString& value) {
    // The loop runs only when the counts match, which also keeps entries[index] within range.
    bool same = picker.count() == static_cast<int>(entries.size());
    for (int index = 0; same && index < picker.count(); ++index) {
        same = picker.itemText(index) == entries[index].first &&
               picker.itemData(index).toString() == entries[index].second;
    }
    if (!same) {
        picker.clear();
        for (const auto& [text, data] : entries) picker.addItem(text, data);
    }
    // findData() gives -1 for a value that is not among the entries, which leaves the picker
    // blank; callers therefore add an entry for an unlisted stored value first.
    picker.setCurrentIndex(picker.findData(value));
}

IconButtonView* regenerateButton(std::function<void()> action) {
    auto* button = new IconButtonView(std::move(action), "arrow.clockwise.circle", 2, 20);
    button->setToolTip("Regenerate");
    return button;
}

// The row has no parent yet; its layout takes over the given widgets, and the grid takes over the
// row. The stretch at the end keeps the controls at the left at their own width.
QWidget* rowOf(std::initializer_list<QWidget*> widgets, bool stretch = true) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    if (stretch) layout->addStretch();
    return row;
}

}  // namespace

NetworkDetailEditor::NetworkDetailEditor(const NetworkEnvironment& environment,
                                         std::function<Outcome()> onSave, LibraryModel* library,
                                         QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<NetworkEditorModel>(environment, std::move(onSave))) {
    // The widgets must exist before the callbacks are connected, because refresh() and
    // updateLock() use them without a null check. Without a library the lock is worked out only on
    // showNetwork(), on a name edit and after a save.
    build();
    model_->changed = [this] { refresh(); };
    if (library) {
        connect(library, &LibraryModel::itemsChanged, this, &NetworkDetailEditor::updateLock);
        connect(library, &LibraryModel::runStateChanged, this, &NetworkDetailEditor::updateLock);
    }
}

// The callback captures this, so it is cut before the members are destroyed; a late notification
// from the model would otherwise run refresh() on a half-destroyed editor.
NetworkDetailEditor::~NetworkDetailEditor() { model_->changed = nullptr; }

void NetworkDetailEditor::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    form_ = new QWidget(this);
    grid_ = new QGridLayout(form_);
    grid_->setContentsMargins(16, 16, 16, 16);
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(10);
    grid_->setColumnStretch(1, 1);
    outer->addWidget(form_);
    outer->addStretch();

    enable_ = new QCheckBox;
    // clicked, unlike toggled, is not emitted by the setChecked() call in refresh().
    connect(enable_, &QCheckBox::clicked, this, [this](bool on) { model_->setEnable(on); });
    save_ = new QPushButton("Save");
    save_->setDefault(true);
    // The save runs only after validation passes, and the lock is then worked out again. refresh()
    // runs on both paths, so the Save button and the warning icon follow the model's status after
    // a refusal too.
    connect(save_, &QPushButton::clicked, this, [this] {
        if (model_->validate()) {
            model_->save();
            updateLock();
        }
        refresh();
    });
    warning_ = new IconButtonView([this] { showWarning(); }, "exclamationmark.triangle.fill", 2,
                                  16);
    warning_->followTint(warningColor);
    // The row keeps its height when the icon comes and goes.
    QSizePolicy keep = warning_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    warning_->setSizePolicy(keep);
    auto* enableRow = new QWidget;
    auto* enableLayout = new QHBoxLayout(enableRow);
    enableLayout->setContentsMargins(0, 0, 5, 0);
    enableLayout->setSpacing(6);
    enableLayout->addWidget(enable_);
    enableLayout->addStretch();
    enableLayout->addWidget(save_);
    enableLayout->addWidget(warning_);
    addLabeledGridRow(*grid_, "Enable", enableRow);

    name_ = new QLineEdit;
    name_->setFixedWidth(150);
    // Of all the field edits, only this one also works out the lock again.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->setName(text.toStdString());
        updateLock();
    });
    addLabeledGridRow(*grid_, "Name", rowOf({name_}));

    // The item data holds the enum's number: the handler casts it back, and refresh() finds the
    // entry by it, so neither depends on the order of the entries.
    type_ = new QComboBox;
    type_->addItem("Shared", static_cast<int>(NetworkType::shared));
    type_->addItem("Host", static_cast<int>(NetworkType::hostOnly));
    type_->setMinimumWidth(80);
    connect(type_, &QComboBox::activated, this, [this](int index) {
        model_->setType(static_cast<NetworkType>(type_->itemData(index).toInt()));
    });
    addLabeledGridRow(*grid_, "Type", rowOf({type_}));

    // The entries come from refresh(). Their text is for display, while the item data holds the
    // identifier to store, empty for "Automatic".
    interface_ = new QComboBox;
    interface_->setFixedWidth(150);
    connect(interface_, &QComboBox::activated, this, [this](int index) {
        model_->setExternalInterface(interface_->itemData(index).toString().toStdString());
    });
    addLabeledGridRow(*grid_, "Interface", rowOf({interface_}));

    subnet_ = new QLineEdit;
    subnet_->setFixedWidth(150);
    connect(subnet_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setSubnet(text.toStdString()); });
    // The new subnet goes to the model and not into the field; refresh() is what brings it there.
    addLabeledGridRow(*grid_, "Subnet", rowOf({subnet_, regenerateButton([this] {
                                                    model_->setSubnet(randomPrivateSubnet());
                                                })}));

    mask_ = new QComboBox;
    mask_->setFixedWidth(130);
    connect(mask_, &QComboBox::activated, this, [this](int index) {
        model_->setMask(mask_->itemData(index).toString().toStdString());
    });
    addLabeledGridRow(*grid_, "Mask", rowOf({mask_}));

    mtu_ = new QLineEdit;
    mtu_->setFixedWidth(80);
    // Only text that parses in the person's locale reaches the model. Typing 1400 sends 1, 14, 140
    // and 1400 in turn, while an empty field or letters leave the last stored number alone.
    connect(mtu_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool parsed = false;
        const qlonglong value = QLocale().toLongLong(text, &parsed);
        if (parsed) model_->setMtu(value);
    });
    // On Return or loss of focus the field is rewritten from the model: with 1500 stored,
    // replacing the text by "abc" ends with the formatted 1500 again.
    connect(mtu_, &QLineEdit::editingFinished, this, [this] {
        if (const auto network = model_->network()) {
            mtu_->setText(QLocale().toString(static_cast<qlonglong>(network->mtu)));
        }
    });
    addLabeledGridRow(*grid_, "MTU", rowOf({mtu_}));

    ipv6_ = new QCheckBox;
    connect(ipv6_, &QCheckBox::clicked, this, [this](bool on) { model_->setIPv6Enabled(on); });
    addLabeledGridRow(*grid_, "IPv6", rowOf({ipv6_}));

    prefix_ = new QLineEdit;
    prefix_->setFixedWidth(130);
    connect(prefix_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setIPv6Prefix(text.toStdString()); });
    auto* suffix = new QLabel("/64");
    suffix->setForegroundRole(QPalette::PlaceholderText);
    addLabeledGridRow(*grid_, "Prefix",
                      rowOf({prefix_, suffix, regenerateButton([this] {
                                 model_->setIPv6Prefix(randomIPv6ULAPrefix());
                             })}));
}

// The model must switch first, since everything after it reads the model. The MTU text is set here
// because refresh() skips that field while it has the focus, which would leave the previous
// network's number standing.
void NetworkDetailEditor::showNetwork(const common::UUID& id) {
    model_->show(id);
    if (const auto network = model_->network()) {
        mtu_->setText(QLocale().toString(static_cast<qlonglong>(network->mtu)));
    }
    updateLock();
    refresh();
}

// Save and the warning icon sit inside form_, so they are disabled along with the fields.
void NetworkDetailEditor::updateLock() {
    locked_ = model_->isInUse();
    form_->setEnabled(!locked_);
}

// isHidden() reports the label's own state, so the answer also holds while the window is not on
// screen. A label that is not in the grid counts as not shown.
bool NetworkDetailEditor::isRowShown(const QString& label) const {
    for (int row = 0; row < grid_->rowCount(); ++row) {
        QLayoutItem* item = grid_->itemAtPosition(row, 0);
        auto* text = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (text && text->text() == label) return !text->isHidden();
    }
    return false;
}

// Rows are found by their label's text, so the strings passed by refresh() must match those on the
// labels; an unmatched one changes nothing. Label and content are hidden together, and the stored
// values stay as they are.
void NetworkDetailEditor::setRowShown(const QString& label, bool shown) {
    for (int row = 0; row < grid_->rowCount(); ++row) {
        QLayoutItem* item = grid_->itemAtPosition(row, 0);
        auto* text = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (!text || text->text() != label) continue;
        text->setHidden(!shown);
        if (QLayoutItem* content = grid_->itemAtPosition(row, 1)) {
            if (content->widget()) content->widget()->setHidden(!shown);
        }
    }
}

void NetworkDetailEditor::refresh() {
    // Stops a change notification raised during the update from starting a second one. The return
    // for a missing network has to stay ahead of setting the flag, or the flag would remain set
    // and block later refreshes; the controls then keep their last values.
    if (refreshing_) return;
    const std::optional<NetworkConfig> network = model_->network();
    if (!network) return;
    refreshing_ = true;
    enable_->setChecked(network->enable);
    setTextKeepingCursor(*name_, network->name);
    type_->setCurrentIndex(type_->findData(static_cast<int>(network->type)));

    std::vector<std::pair<QString, QString>> interfaces = {{"Automatic", ""}};
    bool knownInterface = network->externalInterface.empty();
    for (const BridgedInterface& bridge : bridgedInterfaces()) {
        const QString identifier = QString::fromStdString(bridge.identifier);
        interfaces.emplace_back(
            QString::fromStdString(bridge.displayName) + " (" + identifier + ")", identifier);
        knownInterface = knownInterface || bridge.identifier == network->externalInterface;
    }
    // A stored interface that the host no longer lists gets an entry of its own. With "eth9"
    // stored and only "eth0" present, the picker offers Automatic, eth0 and eth9, with eth9
    // selected.
    if (!knownInterface) {
        const QString stored = QString::fromStdString(network->externalInterface);
        interfaces.emplace_back(stored, stored);
    }
    fillPicker(*interface_, interfaces, QString::fromStdString(network->externalInterface));

    setTextKeepingCursor(*subnet_, network->subnet);

    std::vector<std::pair<QString, QString>> masks;
    const auto& valid = NetworkEditorModel::validMasks();
    if (std::find(valid.begin(), valid.end(), network->mask) == valid.end()) {
        // Shown as it is, so that showing it never changes it.
        const QString stored = QString::fromStdString(network->mask);
        masks.emplace_back(stored, stored);
    }
    for (const std::string& mask : valid) {
        masks.emplace_back(QString::fromStdString(mask), QString::fromStdString(mask));
    }
    fillPicker(*mask_, masks, QString::fromStdString(network->mask));

    // While the person types, the field keeps the text (also text that does not parse); text
    // that already reads as the value stays as typed.
    bool parsed = false;
    const qlonglong shown = QLocale().toLongLong(mtu_->text(), &parsed);
    // In an English locale 1400 is formatted as "1,400", but a typed "1400" parses to the same
    // number and is left alone here. Text that does not parse is replaced once the field has lost
    // the focus.
    if (!mtu_->hasFocus() && !(parsed && shown == network->mtu)) {
        setTextKeepingCursor(*mtu_,
                             QLocale().toString(static_cast<qlonglong>(network->mtu)).toStdString());
    }
    ipv6_->setChecked(network->ipv6Enabled);
    setTextKeepingCursor(*prefix_, network->ipv6Prefix);

    const bool shared = network->type == NetworkType::shared;
    setRowShown("Interface", shared);
    setRowShown("IPv6", shared);
    // The prefix needs both conditions: a host network hides it even when its stored IPv6 flag is
    // on.
    setRowShown("Prefix", shared && network->ipv6Enabled);

    const std::optional<std::string> status = model_->statusMessage();
    save_->setEnabled(model_->canSave());
    warning_->setVisible(status.has_value());
    // An open popover shows the message as it was when opened, so it is closed once there is
    // nothing left to report. popover_ is a QPointer and reads null after the popover is deleted.
    if (!status && popover_) popover_->close();
    refreshing_ = false;
}

void NetworkDetailEditor::showWarning() {
    const std::optional<std::string> status = model_->statusMessage();
    // The status is read again at the click, since it may have gone since the icon was last
    // updated.
    if (!status) return;
    auto* text = new QLabel(QString::fromStdString(*status));
    text->setMinimumWidth(200);
    text->setContentsMargins(12, 10, 12, 10);
    openContentPopover(popover_, *warning_, text);
}

}  // namespace brennix

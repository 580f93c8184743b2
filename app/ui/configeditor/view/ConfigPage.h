#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <memory>

#include "model/EnumText.h"
#include "ui/configeditor/model/ConfigEditorModel.h"

class QCheckBox;
class QFrame;
class QLabel;
class QGridLayout;
class QToolButton;

namespace brennix {

// One page of the configuration editor: a form bound to the editor's model. Its controls write
// into the model at once; the editor builds a new page whenever the selection opens another
// page, and calls refresh() when the model changed from elsewhere.
class ConfigPage : public QWidget {
    Q_OBJECT
public:
    explicit ConfigPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    // Brings the controls in line with the model (values changed by another control).
    virtual void refresh() {}

protected:
    ConfigEditorModel& model() const { return model_; }
    const VirtualMachineConfig& config() const { return model_.config(); }
    void edit(const std::function<void(VirtualMachineConfig&)>& change) { model_.edit(change); }

    QGridLayout& grid() const { return *grid_; }
    // A labelled row: the label right-aligned, `content` beside it.
    void addRow(const QString& label, QWidget* content);
    // A row spanning both columns without a label, in the footnote font.
    void addNote(const QString& text, bool secondary = false);
    // Shows or hides a labelled row with its label.
    void setRowVisible(QWidget* content, bool visible);
    // A switch (check box without text) writing through `write` when toggled by the person.
    QCheckBox* makeSwitch(bool checked, std::function<void(bool)> write);

private:
    ConfigEditorModel& model_;
    QGridLayout* grid_;
};

// A horizontal separator line.
QFrame* makePageDivider(QWidget* parent);
// A wrapped label in the footnote font, grey when `secondary`.
QLabel* makeCaptionLabel(const QString& text, QWidget* parent, bool secondary = true);

// A fixed-width picker of every case of `Enum` in declaration order, each showing its text and
// holding its value; `current` selected.
template <class Enum>
QComboBox* makeEnumPicker(Enum current, int width, QWidget* parent) {
    auto* picker = new QComboBox(parent);
    for (const auto& [value, text] : EnumTexts<Enum>::kCases) {
        picker->addItem(QString::fromUtf8(text.data(), qsizetype(text.size())),
                        static_cast<int>(value));
    }
    picker->setCurrentIndex(picker->findData(static_cast<int>(current)));
    picker->setFixedWidth(width);
    return picker;
}

template <class Enum>
void showEnumValue(QComboBox* picker, Enum value) {
    if (picker) picker->setCurrentIndex(picker->findData(static_cast<int>(value)));
}

template <class Enum>
Enum pickedEnumValue(const QComboBox* picker, int index) {
    return static_cast<Enum>(picker->itemData(index).toInt());
}

// A whole-number field in the locale's number format. It keeps any whole number typed, in or
// out of the range its page allows (the editor's checks name that range); text that does not
// read as a whole number leaves the value as it was. Leaving the field shows the value again.
class IntegerField : public QLineEdit {
    Q_OBJECT
public:
    explicit IntegerField(std::int64_t value, QWidget* parent = nullptr);

    std::int64_t value() const { return value_; }
    // Shows `value`; the text being typed stays while it already reads as `value`.
    void setValue(std::int64_t value);

signals:
    // The person typed a number.
    void valueEdited(qint64 value);

private:
    void showValue();

    std::int64_t value_;
};

// An IntegerField beside up and down step buttons, which move by `step` within
// `minimum`…`maximum`.
class IntegerStepperField : public QWidget {
    Q_OBJECT
public:
    IntegerStepperField(std::int64_t value, std::int64_t minimum, std::int64_t maximum,
                        std::int64_t step, QWidget* parent = nullptr);

    std::int64_t value() const { return field_->value(); }
    void setValue(std::int64_t value) { field_->setValue(value); }
    IntegerField* field() const { return field_; }
    void stepBy(int steps);

signals:
    // The person typed a number or stepped.
    void valueEdited(qint64 value);

private:
    std::int64_t minimum_;
    std::int64_t maximum_;
    std::int64_t step_;
    IntegerField* field_;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace brennix

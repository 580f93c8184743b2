#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/components/model/SettingsKeys.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;

namespace brennix {

// Ties one control to one setting both ways: the control shows the stored value when bound and
// whenever `SettingsKeys::changed` reports the key (a write here, by another window or by
// another writer of the settings file), and a change the user makes is written at once. A write
// that fails is reported by the store and the control goes back to the stored value. Control
// updates made by the binding are not written back.
//
// - A checkable button holds a bool key; its checked state is the value.
// - A line edit holds a text key, written when editing finishes.
// - A combo box holds a text or integer key: the value is the current item's data (its text
//   when the item has no data); a stored value no item carries selects the key's default item,
//   or none.
//
// The binding is a child of the control and ends with it; a settings object that goes away
// first leaves the control as it is. Main thread.
class SettingBinding : public QObject {
    Q_OBJECT
public:
    static SettingBinding* bind(SettingsKeys& settings, const SettingKey<bool>& key,
                                QAbstractButton* button);
    static SettingBinding* bind(SettingsKeys& settings, const SettingKey<std::string_view>& key,
                                QLineEdit* field);
    static SettingBinding* bind(SettingsKeys& settings, const SettingKey<std::string_view>& key,
                                QComboBox* box);
    static SettingBinding* bind(SettingsKeys& settings, const SettingKey<std::int64_t>& key,
                                QComboBox* box);

    const std::string& key() const { return name_; }
    // Shows the stored value in the control.
    void refresh();

private:
    enum class Kind { button, lineEdit, textCombo, integerCombo };

    SettingBinding(SettingsKeys& settings, std::string_view name, Kind kind, QWidget* control);
    void write();
    void selectComboValue(QComboBox& box, const QVariant& value, const QVariant& fallback);
    QVariant comboValue(const QComboBox& box) const;

    QPointer<SettingsKeys> settings_;
    std::string name_;
    Kind kind_;
    QWidget* control_;
    bool boolDefault_ = false;
    std::int64_t integerDefault_ = 0;
    std::string textDefault_;
};

}  // namespace brennix

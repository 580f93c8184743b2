/*
 * Keeps a control and a stored setting equal. Each `bind` fills in the default for its kind, shows
 * the stored value through `refresh`, and only then connects the control's signal to `write`. From
 * there a user's change goes through `write` to the store, and the store's `changed` signal leads
 * back to `refresh`. `refresh` blocks the control's signals, which keeps the two from calling each
 * other in a loop. `kind_` decides which default is used and which type `control_` is cast to, so
 * the two must always match.
 */
#include "ui/components/view/SettingBinding.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

namespace brennix {

// Does not call `refresh`, because the default of the key is set only after construction, by
// `bind`. The name is copied into `name_`, so the key passed in need not outlive the call.
SettingBinding::SettingBinding(SettingsKeys& settings, std::string_view name, Kind kind,
                               QWidget* control)
    : QObject(control), settings_(&settings), name_(name), kind_(kind), control_(control) {
    connect(&settings, &SettingsKeys::changed, this, [this](const QString& changedKey) {
        if (changedKey.toStdString() == name_) refresh();
    });
}

SettingBinding* SettingBinding::bind(SettingsKeys& settings, const SettingKey<bool>& key,
                                     QAbstractButton* button) {
    auto* binding = new SettingBinding(settings, key.name, Kind::button, button);
    binding->boolDefault_ = key.defaultValue;
    // Must precede `refresh`: Qt ignores `setChecked` on a button that is not checkable, and a
    // stored true would not show.
    button->setCheckable(true);
    binding->refresh();
    connect(button, &QAbstractButton::toggled, binding, &SettingBinding::write);
    return binding;
}

SettingBinding* SettingBinding::bind(SettingsKeys& settings,
                                     const SettingKey<std::string_view>& key, QLineEdit* field) {
    auto* binding = new SettingBinding(settings, key.name, Kind::lineEdit, field);
    // An owned copy, since the key holds only a view. The keys built in `refresh` and `write`
    // point into this string.
    binding->textDefault_ = std::string(key.defaultValue);
    binding->refresh();
    connect(field, &QLineEdit::editingFinished, binding, &SettingBinding::write);
    return binding;
}

SettingBinding* SettingBinding::bind(SettingsKeys& settings,
                                     const SettingKey<std::string_view>& key, QComboBox* box) {
    auto* binding = new SettingBinding(settings, key.name, Kind::textCombo, box);
    binding->textDefault_ = std::string(key.defaultValue);
    binding->refresh();
    // Fires for any change of the index, including one made by code such as adding the first item
    // to an empty box, and not just for a user's choice.
    connect(box, &QComboBox::currentIndexChanged, binding, &SettingBinding::write);
    return binding;
}

SettingBinding* SettingBinding::bind(SettingsKeys& settings, const SettingKey<std::int64_t>& key,
                                     QComboBox* box) {
    auto* binding = new SettingBinding(settings, key.name, Kind::integerCombo, box);
    binding->integerDefault_ = key.defaultValue;
    binding->refresh();
    connect(box, &QComboBox::currentIndexChanged, binding, &SettingBinding::write);
    return binding;
}

QVariant SettingBinding::comboValue(const QComboBox& box) const {
    const int index = box.currentIndex();
    // The invalid value tells `write` that nothing is chosen, which differs from an item with an
    // empty text.
    if (index < 0) return {};
    const QVariant data = box.itemData(index);
    if (data.isValid()) return data;
    return box.itemText(index);
}

// Looks for the stored value first and the default second. If neither is among the items the index
// becomes -1, which clears the choice. The setting itself is not changed.
void SettingBinding::selectComboValue(QComboBox& box, const QVariant& value,
                                      const QVariant& fallback) {
    const auto indexOf = [&box, this](const QVariant& wanted) {
        for (int i = 0; i < box.count(); ++i) {
            const QVariant data = box.itemData(i);
            const QVariant item = data.isValid() ? data : QVariant(box.itemText(i));
            // The number alone is not enough for integers: a text item "abc" converts to 0 and
            // would match a stored 0. Comparing the texts as well, "abc" with "0", rules it out.
            const bool same = kind_ == Kind::integerCombo
                                  ? item.canConvert<qlonglong>() &&
                                        item.toLongLong() == wanted.toLongLong() &&
                                        item.toString() == wanted.toString()
                                  : item.toString() == wanted.toString();
            if (same) return i;
        }
        return -1;
    };
    int index = indexOf(value);
    if (index < 0) index = indexOf(fallback);
    box.setCurrentIndex(index);
}

void SettingBinding::refresh() {
    if (settings_.isNull()) return;
    // Blocks `toggled` and `currentIndexChanged` until the method returns, so showing a value does
    // not start a `write`. Other listeners on the control do not hear of the change either.
    const QSignalBlocker blocker(control_);
    switch (kind_) {
        case Kind::button:
            static_cast<QAbstractButton*>(control_)->setChecked(
                settings_->value(SettingKey<bool>{name_, boolDefault_}));
            break;
        case Kind::lineEdit: {
            auto* field = static_cast<QLineEdit*>(control_);
            const QString text = QString::fromStdString(
                settings_->value(SettingKey<std::string_view>{name_, textDefault_}));
            // Keeps the cursor of a field whose text did not change.
            if (field->text() != text) field->setText(text);
            break;
        }
        case Kind::textCombo:
            selectComboValue(*static_cast<QComboBox*>(control_),
                             QString::fromStdString(settings_->value(
                                 SettingKey<std::string_view>{name_, textDefault_})),
                             QString::fromStdString(textDefault_));
            break;
        case Kind::integerCombo:
            selectComboValue(
                *static_cast<QComboBox*>(control_),
                QVariant(qlonglong(settings_->value(SettingKey<std::int64_t>{name_, integerDefault_}))),
                QVariant(qlonglong(integerDefault_)));
            break;
    }
}

// Reads the control and stores its value under the key. Once the settings object is gone,
// `settings_` is null and a change stays in the control alone.
void SettingBinding::write() {
    if (settings_.isNull()) return;
    common::Outcome outcome = common::Outcome::ok();
    switch (kind_) {
        case Kind::button:
            outcome = settings_->set(SettingKey<bool>{name_, boolDefault_},
                                     static_cast<QAbstractButton*>(control_)->isChecked());
            break;
        case Kind::lineEdit:
            outcome = settings_->set(SettingKey<std::string_view>{name_, textDefault_},
                                     static_cast<QLineEdit*>(control_)->text().toStdString());
            break;
        case Kind::textCombo:
        case Kind::integerCombo: {
            const QVariant value = comboValue(*static_cast<QComboBox*>(control_));
            // An empty box (or one with nothing chosen) leaves the setting as it is.
            if (!value.isValid()) return;
            if (kind_ == Kind::textCombo) {
                outcome = settings_->set(SettingKey<std::string_view>{name_, textDefault_},
                                         value.toString().toStdString());
            } else {
                bool number = false;
                const qlonglong integer = value.toLongLong(&number);
                // An item whose value is not a whole number, such as the text "abc", leaves the
                // setting untouched instead of storing 0.
                if (!number) return;
                outcome = settings_->set(SettingKey<std::int64_t>{name_, integerDefault_},
                                         std::int64_t(integer));
            }
            break;
        }
    }
    // The store has reported the failure; the control shows what is stored.
    if (!outcome.success) refresh();
}

}  // namespace brennix

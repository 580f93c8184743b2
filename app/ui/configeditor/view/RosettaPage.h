#pragma once

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

// "Rosetta" of a macOS guest: on or off, the share name and caching.
class RosettaPage : public ConfigPage {
    Q_OBJECT
public:
    explicit RosettaPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    QLineEdit* shareName() const { return name_; }
    QCheckBox* caching() const { return caching_; }

private:
    QLineEdit* name_;
    QCheckBox* caching_;
};

}  // namespace brennix

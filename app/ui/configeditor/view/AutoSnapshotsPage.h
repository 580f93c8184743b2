#pragma once

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

// "Auto Snapshots": on or off, the name prefix, when they are taken and how many are kept; the
// lower rows are disabled while automatic snapshots are off.
class AutoSnapshotsPage : public ConfigPage {
    Q_OBJECT
public:
    explicit AutoSnapshotsPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    IntegerStepperField* count() const { return count_; }

private:
    QWidget* prefix_;
    QWidget* types_;
    IntegerStepperField* count_;
};

}  // namespace brennix

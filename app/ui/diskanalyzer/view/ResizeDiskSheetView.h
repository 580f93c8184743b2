#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <cstdint>
#include <functional>

#include "ui/components/view/Sheets.h"
// The operating-system header uses a name the code generator's preprocessor treats as a macro.
#ifndef Q_MOC_RUN
#include "ui/diskanalyzer/model/ResizeDiskModel.h"
#endif

namespace brennix {

// "Resize Disk" for one disk of a machine or template: its current size, a field and a stepper
// for the new size, the model's note, "Cancel" and "Resize". "Resize" calls `onResize` with the
// size shown and leaves closing to the caller; "Cancel" closes the sheet and calls nothing.
// Changes nothing on disk itself.
class ResizeDiskSheetView : public Sheet {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    using OnResize = std::function<void(std::int64_t newSizeGB)>;

    ResizeDiskSheetView(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk,
                        OnResize onResize, QWidget* parent);

    const ResizeDiskModel& model() const { return model_; }
    QLineEdit* sizeField() const { return field_; }
    QToolButton* stepUpButton() const { return up_; }
    QToolButton* stepDownButton() const { return down_; }
    QPushButton* resizeButton() const { return resize_; }
    QPushButton* cancelButton() const { return cancel_; }
    // None when the disk gets no note.
    QLabel* noteLabel() const { return note_; }

private:
    void commitField();
    void refresh();

    ResizeDiskModel model_;
    OnResize onResize_;
    QLineEdit* field_;
    QToolButton* up_;
    QToolButton* down_;
    QPushButton* cancel_;
    QPushButton* resize_;
    QLabel* note_ = nullptr;
};

}  // namespace brennix

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/DiskType.h"
#include "model/OperatingSystem.h"

namespace brennix {

// The figures of the resize sheet for one disk, in whole GB: the size being edited starts at
// the configured size + 5 and is stepped by 5 within configured + 1 ... 500; a typed value is
// taken as it is (above 500 too). "Resize" is possible only above the configured size.
class ResizeDiskModel {
public:
    static constexpr std::int64_t kStep = 5;
    static constexpr std::int64_t kStepperMaximum = 500;

    struct Note {
        std::string text;
        // Drawn in the warning colour when true, else in the secondary colour.
        bool isWarning = false;
    };

    ResizeDiskModel(std::int64_t configuredGB, DiskType diskType, OperatingSystem os);

    std::int64_t configuredGB() const { return configuredGB_; }
    std::int64_t newSize() const { return newSize_; }
    std::int64_t stepperMinimum() const { return configuredGB_ + 1; }
    std::int64_t stepperMaximum() const { return kStepperMaximum; }

    // False for a disk of 500 GB or more, whose stepper range is empty.
    bool hasStepperRange() const { return stepperMinimum() <= stepperMaximum(); }
    bool canStepUp() const { return hasStepperRange() && newSize_ < stepperMaximum(); }
    bool canStepDown() const { return hasStepperRange() && newSize_ > stepperMinimum(); }
    // One step up or down, kept inside the stepper's range.
    void stepUp();
    void stepDown();
    // A value committed in the text field, taken without the stepper's bounds.
    void setTypedSize(std::int64_t size) { newSize_ = size; }

    bool canResize() const { return newSize_ > configuredGB_; }
    // The sheet's one note: a macOS guest's fixed disk is asked about its recovery partition
    // after the resize; growing a sparse (dynamic) image or a Linux guest's fixed one needs
    // nothing more.
    std::optional<Note> note() const;

private:
    std::int64_t configuredGB_;
    DiskType diskType_;
    OperatingSystem os_;
    std::int64_t newSize_;
};

}  // namespace brennix

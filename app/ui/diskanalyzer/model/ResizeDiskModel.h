#pragma once

// The resize sheet's figures for one disk.
//
// For the window: make one per presented sheet (a fresh one each time); show currentSizeText(),
// subtitle(), note(); bind the number field to newSize()/setNewSize (typed values pass
// unchanged), the stepper to stepUp()/stepDown() with canStepUp()/canStepDown() and
// stepperEnabled(); enable "Resize" by resizeEnabled() and hand newSize() to the resize.

#include <cstdint>
#include <optional>
#include <string>

#include "model/DiskType.h"
#include "model/OperatingSystem.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

class ResizeDiskModel {
public:
    static constexpr std::int64_t kStep = 5;
    static constexpr std::int64_t kStepperMaximum = 500;

    // A note under the size row; `warning` asks for the warning colour.
    struct Note {
        std::string text;
        bool warning = false;
        bool operator==(const Note&) const = default;
    };

    explicit ResizeDiskModel(const DiskAnalyzerDisk& disk);

    std::int64_t configuredGB() const { return configuredGB_; }
    // Starts at configured + 5.
    std::int64_t newSize() const { return newSize_; }
    // A typed value, taken as it is.
    void setNewSize(std::int64_t size) { newSize_ = size; }

    // The stepper's range: configured + 1 ... 500; empty (stepper disabled) from 500 GB on.
    std::int64_t stepperMinimum() const { return configuredGB_ + 1; }
    std::int64_t stepperMaximum() const { return kStepperMaximum; }
    bool stepperEnabled() const { return stepperMinimum() <= stepperMaximum(); }
    bool canStepUp() const;
    bool canStepDown() const;
    // By 5, held inside the stepper's range.
    void stepUp();
    void stepDown();

    // "Resize" while the new size is above the configured size.
    bool resizeEnabled() const { return newSize_ > configuredGB_; }

    // "Current size: 64 GB".
    std::string currentSizeText() const;
    // "<item> — <disk>".
    static std::string subtitle(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk);
    // The relocation note of a fixed macOS disk; none otherwise (growing a sparse image needs
    // nothing of the host).
    std::optional<Note> note() const;

private:
    std::int64_t configuredGB_ = 0;
    std::int64_t newSize_ = 0;
    DiskType diskType_ = DiskType::fixed;
    OperatingSystem os_ = OperatingSystem::linux;
};

}  // namespace brennix

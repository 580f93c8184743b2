/*
 * Holds the size chosen in the resize sheet and the rules for changing it: typed values are stored
 * unchecked, while steps of 5 GB stay between the configured size plus 1 and 500.
 */
#include "ui/diskanalyzer/model/ResizeDiskModel.h"

#include <algorithm>

namespace brennix {

ResizeDiskModel::ResizeDiskModel(const DiskAnalyzerDisk& disk)
    : configuredGB_(disk.configuredGB),
      newSize_(disk.configuredGB + kStep),
      diskType_(disk.diskType),
      os_(disk.os) {}

bool ResizeDiskModel::canStepUp() const {
    return stepperEnabled() && newSize_ < stepperMaximum();
}

bool ResizeDiskModel::canStepDown() const {
    return stepperEnabled() && newSize_ > stepperMinimum();
}

void ResizeDiskModel::stepUp() {
    if (!canStepUp()) return;
    // The guard above also keeps the clamp's bounds in order, since from 500 GB on the minimum
    // exceeds the maximum. A step is cut short at the end (498 becomes 500), and a typed 10 on a
    // 64 GB disk goes to 65.
    newSize_ = std::clamp(newSize_ + kStep, stepperMinimum(), stepperMaximum());
}

void ResizeDiskModel::stepDown() {
    if (!canStepDown()) return;
    newSize_ = std::clamp(newSize_ - kStep, stepperMinimum(), stepperMaximum());
}

std::string ResizeDiskModel::currentSizeText() const {
    return "Current size: " + std::to_string(configuredGB_) + " GB";
}

std::string ResizeDiskModel::subtitle(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk) {
    return item.name + " \u2014 " + disk.name;
}

std::optional<ResizeDiskModel::Note> ResizeDiskModel::note() const {
    if (diskType_ == DiskType::fixed && os_ == OperatingSystem::macOS) {
        return Note{"macOS fixed disk \u2014 you will be prompted to relocate the recovery "
                    "partition after resize.",
                    false};
    }
    return std::nullopt;
}

}  // namespace brennix

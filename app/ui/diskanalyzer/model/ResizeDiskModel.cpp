#include "ui/diskanalyzer/model/ResizeDiskModel.h"

#include <algorithm>

namespace brennix {

ResizeDiskModel::ResizeDiskModel(std::int64_t configuredGB, DiskType diskType,
                                 OperatingSystem os)
    : configuredGB_(configuredGB), diskType_(diskType), os_(os), newSize_(configuredGB + kStep) {}

void ResizeDiskModel::stepUp() {
    if (!canStepUp()) return;
    newSize_ = std::clamp(newSize_ + kStep, stepperMinimum(), stepperMaximum());
}

void ResizeDiskModel::stepDown() {
    if (!canStepDown()) return;
    newSize_ = std::clamp(newSize_ - kStep, stepperMinimum(), stepperMaximum());
}

std::optional<ResizeDiskModel::Note> ResizeDiskModel::note() const {
    if (diskType_ == DiskType::fixed && os_ == OperatingSystem::macOS) {
        return Note{"macOS fixed disk — you will be prompted to relocate the recovery partition "
                    "after resize.",
                    false};
    }
    return std::nullopt;
}

}  // namespace brennix

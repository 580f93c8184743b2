#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"

#include "stores/TemplateManager.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

DiskAnalyzerViewModel::DiskAnalyzerViewModel(UiContext& context, QObject* parent)
    : QObject(parent), context_(context), alive_(std::make_shared<bool>(true)) {}

DiskAnalyzerViewModel::~DiskAnalyzerViewModel() { *alive_ = false; }

double DiskAnalyzerViewModel::totalAllocatedBytes() const {
    double total = 0;
    const auto add = [&total](const std::vector<DiskAnalyzerItem>& items) {
        for (const auto& item : items) total += item.usage.allocatedBytes + item.checkpointBytes();
    };
    add(vmItems_);
    for (const auto& [name, items] : snapshotItems_) add(items);
    add(templateItems_);
    return total;
}

void DiskAnalyzerViewModel::setLoading(bool loading) {
    if (isLoading_ == loading) return;
    isLoading_ = loading;
    emit loadingChanged(loading);
}

void DiskAnalyzerViewModel::setResizing(bool resizing) {
    if (isResizing_ == resizing) return;
    isResizing_ = resizing;
    emit resizingChanged(resizing);
}

}  // namespace brennix

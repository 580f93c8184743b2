/*
 * Scans run one at a time on the main thread. requestLoad queues a template store and posts a zero
 * timer unless one is already waiting; runNextLoad takes the oldest entry, passes it to load and
 * posts another turn while entries remain. load replaces all three lists before it emits, so a
 * slot on listsChanged reads figures of one scan.
 */
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"

#include <QTimer>

#include "stores/TemplateManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/diskanalyzer/model/DiskAnalyzerScan.h"

namespace brennix {

DiskAnalyzerViewModel::DiskAnalyzerViewModel(UiContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

DiskAnalyzerViewModel::~DiskAnalyzerViewModel() = default;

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

void DiskAnalyzerViewModel::load(std::shared_ptr<TemplateManager> templates) {
    if (!templates) return;
    setLoading(true);
    storedTemplateManager_ = templates;
    auto result = scanDiskAnalyzer(context_.manager, *templates, context_.services.now());
    vmItems_ = std::move(result.vmItems);
    snapshotItems_ = std::move(result.snapshotItems);
    templateItems_ = std::move(result.templateItems);
    for (const auto& message : result.unreadableLists) context_.services.report(message, true);
    ++loadCount_;
    emit listsChanged();
    // With entries still queued the flag stays set, so the busy state does not flicker between
    // scans: of two queued requests, only the second clears it.
    if (pendingLoads_.empty()) setLoading(false);
    emit loadFinished();
}

void DiskAnalyzerViewModel::requestLoad(std::shared_ptr<TemplateManager> templates) {
    if (!templates) return;
    pendingLoads_.push_back(std::move(templates));
    setLoading(true);
    if (loadScheduled_) return;
    loadScheduled_ = true;
    QTimer::singleShot(0, this, &DiskAnalyzerViewModel::runNextLoad);
}

void DiskAnalyzerViewModel::runNextLoad() {
    loadScheduled_ = false;
    // The queue can be empty here: a request made by a slot during load posts its own timer, the
    // code below posts another, and the later turn finds nothing left.
    if (pendingLoads_.empty()) return;
    auto templates = std::move(pendingLoads_.front());
    pendingLoads_.erase(pendingLoads_.begin());
    load(std::move(templates));
    if (!pendingLoads_.empty()) {
        // The next request runs on a later turn, so the window can draw between scans.
        loadScheduled_ = true;
        QTimer::singleShot(0, this, &DiskAnalyzerViewModel::runNextLoad);
    }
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

/*
 * Derives a disk's label and an entry's checkpoint total from the stored fields on each call.
 */
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

std::string DiskAnalyzerDisk::sizeLabel() const {
    if (unreadableCloneRecord) return *unreadableCloneRecord;
    // An inherited disk without a parent name falls through to the plain size figures.
    if (isInherited && inheritedFromParentName) {
        return "Inherited from " + *inheritedFromParentName;
    }
    return diskUsageLabel(configuredGB, allocatedBytes);
}

double DiskAnalyzerItem::checkpointBytes() const {
    double total = 0;
    for (const auto& checkpoint : checkpoints) total += checkpoint.allocatedBytes;
    return total;
}

}  // namespace brennix

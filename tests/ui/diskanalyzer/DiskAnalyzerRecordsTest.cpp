/*
 * Checks what disk and item records work out from their own fields alone, without a scan or a
 * library: the size label of a disk, the sum of an item's overlays and the text of its id.
 */
#include <gtest/gtest.h>

#include "ui/diskanalyzer/model/DiskAnalyzerCSV.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#include "ui/diskanalyzer/model/DiskAnalyzerScan.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/model/ResizeDiskModel.h"

namespace brennix::test {
namespace {

TEST(DiskAnalyzerRecords, SizeLabelShowsInheritanceOnlyWithAParentName) {
    DiskAnalyzerDisk disk;
    disk.configuredGB = 64;
    disk.allocatedBytes = 12'345'678'901;
    // Gigabytes are decimal here: 12,345,678,901 bytes are 12.3 at 1e9 each, where 2^30 would give
    // 11.5.
    EXPECT_EQ(disk.sizeLabel(), "12.3 / 64 GB");
    disk.isInherited = true;
    EXPECT_EQ(disk.sizeLabel(), "12.3 / 64 GB");  // parent unknown: the figures
    disk.inheritedFromParentName = "web";
    EXPECT_EQ(disk.sizeLabel(), "Inherited from web");
}

TEST(DiskAnalyzerRecords, CheckpointBytesSumTheOverlays) {
    DiskAnalyzerItem item;
    EXPECT_EQ(item.checkpointBytes(), 0);
    item.checkpoints.resize(2);
    item.checkpoints[0].allocatedBytes = 1000;
    item.checkpoints[1].allocatedBytes = 24;
    EXPECT_EQ(item.checkpointBytes(), 1024);
    item.id = *common::UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // Parsed from lower case, printed in upper case.
    EXPECT_EQ(item.idText(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

}  // namespace
}  // namespace brennix::test

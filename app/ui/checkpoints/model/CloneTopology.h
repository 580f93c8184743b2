#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/UUID.h"
#include "model/Disk.h"
#include "model/OperatingSystem.h"

namespace brennix {

class BrennixManager;

// One machine of the linked-clone family tree.
struct TopologyCloneNode {
    common::UUID id;  // the configuration's id
    std::string name;
    OperatingSystem os = OperatingSystem::linux;
    bool isRunning = false;
    bool isClone = false;
    // 0 for a root, one more than the parent through which the machine was first reached.
    std::int64_t depth = 0;
    std::optional<std::string> forkCheckpointName;
    std::int64_t cpuCount = 0;
    std::int64_t memorySize = 0;  // MB
    std::string diskDetails;
    // The bundle whose own icon the card shows; none without one.
    std::optional<std::filesystem::path> customIconBundle;
    // The built-in icon shown without a custom one.
    std::string defaultIconName;

    bool operator==(const TopologyCloneNode&) const = default;
};

// One parent-to-clone link; its id is new on every build.
struct TopologyCloneEdge {
    common::UUID id;
    common::UUID parentId;
    common::UUID childId;
};

struct LinkedCloneTopologyData {
    std::vector<TopologyCloneNode> nodes;
    std::vector<TopologyCloneEdge> edges;
    // Why records the tree is drawn from do not read (a ledger, a clone's own record, a
    // machine's configuration, named with its machine): the tree lacks what they would tell.
    std::vector<std::string> unreadable;
};

// The family tree of the library's linked clones, read quietly (nothing it cannot read is
// reported or kept; the records that do not read are named in `unreadable`): roots
// first, then each generation breadth-first; a clone reached through two
// parents is one node with two edges and the depth of the first. Empty without linked clones or
// without a bundles folder. Main thread.
LinkedCloneTopologyData buildCloneTopology(BrennixManager& library);

// "Disk (12.3 / 40 GB)": the allocated size of a bundle disk whose image is measured, else the
// configured size alone.
std::string cloneDiskLabel(const Disk& disk, const std::map<common::UUID, std::int64_t>& allocated);
// The disks joined with "; ", or "No disks".
std::string cloneDiskDetails(const std::vector<Disk>& disks, const std::filesystem::path& bundle);

// Where the cards go: one column per generation, one row per leaf, parents centred on their
// clones. Points are card centres.
struct CloneTopologyLayout {
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Segment {
        Point start;
        Point end;
        TopologyCloneEdge edge;
    };
    std::vector<std::pair<TopologyCloneNode, Point>> positions;
    std::vector<Segment> segments;
    double width = 0;
    double height = 0;

    static constexpr double kColumnSpacing = 360;
    static constexpr double kFirstColumn = 165;
    static constexpr double kRowSpacing = 160;
    static constexpr double kFirstRow = 44;
    static constexpr double kCardWidth = 230;
};

CloneTopologyLayout layoutCloneTopology(const std::vector<TopologyCloneNode>& nodes,
                                        const std::vector<TopologyCloneEdge>& edges);

}  // namespace brennix

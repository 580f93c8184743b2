/*
 * Builds the family tree of linked clones from the library's records and works out where its cards
 * and lines go. buildCloneTopology reads the parents' clone records into a map from parent to
 * children, picks the roots, walks the map breadth-first for edges and depths, then fills a node
 * for each machine reached. layoutCloneTopology needs only that result and reads no files: depth
 * gives the column, the edges give the row. Configuration ids tie the passes together.
 * Configurations are read again in later passes, so a machine that no longer reads by then gets no
 * node.
 */
#include "ui/checkpoints/model/CloneTopology.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/BundleLayout.h"
#include "core/DiskUsage.h"
#include "library/BrennixManager.h"
#include "library/ConfigUnreadable.h"
#include "model/OperatingSystemDistro.h"

namespace brennix {

// With 12,340,000,000 allocated bytes and a size of 40, the brackets hold "12.3 / 40 GB". An
// external disk, or one without an entry in the map, shows "40 GB".
std::string cloneDiskLabel(const Disk& disk,
                           const std::map<common::UUID, std::int64_t>& allocated) {
    std::string size = std::to_string(disk.size) + " GB";
    if (!disk.isExternal()) {
        if (const auto found = allocated.find(disk.id); found != allocated.end()) {
            char used[64];
            std::snprintf(used, sizeof used, "%.1f", static_cast<double>(found->second) / 1e9);
            size = std::string(used) + " / " + std::to_string(disk.size) + " GB";
        }
    }
    return std::string(disk.name) + " (" + size + ")";
}

std::string cloneDiskDetails(const std::vector<Disk>& disks, const std::filesystem::path& bundle) {
    if (disks.empty()) return "No disks";
    const auto allocated = allocatedDiskSizes(disks, bundle);
    std::string line;
    for (const auto& disk : disks) {
        if (!line.empty()) line += "; ";
        line += cloneDiskLabel(disk, allocated);
    }
    return line;
}

LinkedCloneTopologyData buildCloneTopology(BrennixManager& library) {
    LinkedCloneTopologyData data;
    const auto folder = library.appURL();
    if (!folder) return data;
    const auto names = library.items();

    // Relations from the parents' ledgers.
    std::map<common::UUID, std::string> nameById;
    std::map<common::UUID, std::vector<common::UUID>> children;
    // Holds both ends of each relation found; a machine outside it is neither a root nor asked for
    // its origin.
    std::set<common::UUID> inTree;
    for (const auto& name : names) {
        const auto config = library.configRead(name, true);
        if (!config) {
            // Whether it is a clone or a parent cannot be told: said, with why.
            data.unreadable.push_back(name + ": " + configUnreadableLine(config.failure()));
            continue;
        }
        // Recorded before the clone records are read, so a machine whose own records fail can
        // still appear as a clone of another.
        nameById[config->general.id] = name;
        const auto records = library.linkedCloneRecords(name);
        if (!records) {
            data.unreadable.push_back(records.message());
            continue;
        }
        for (const auto& record : *records) {
            // A record is followed only to a machine the library can name and whose configuration
            // reads. The link then uses the id from that configuration, the same kind of id that
            // nameById and the roots use.
            const auto cloneName = library.nameForId(record.id, record.name);
            if (!cloneName) continue;
            const auto cloneConfig = library.configRead(*cloneName, true);
            if (!cloneConfig) continue;
            children[config->general.id].push_back(cloneConfig->general.id);
            inTree.insert(config->general.id);
            inTree.insert(cloneConfig->general.id);
        }
    }
    // Lines already gathered in unreadable are returned even when there is no tree to draw.
    if (inTree.empty()) return data;

    // Roots: machines in a relation that are no clone themselves.
    std::vector<common::UUID> queue;
    std::map<common::UUID, std::int64_t> depth;
    std::set<common::UUID> visited;
    for (const auto& name : names) {
        const auto config = library.configRead(name, true);
        if (!config || !inTree.contains(config->general.id)) continue;
        // A machine whose own record does not read is placed by its parent's ledger alone.
        const auto origin = library.linkedCloneOrigin(name);
        if (!origin) data.unreadable.push_back(origin.message());
        if (!origin || origin->has_value()) continue;
        queue.push_back(config->general.id);
        visited.insert(config->general.id);
        depth[config->general.id] = 0;
    }

    // Generations, breadth-first over every tree at once.
    for (std::size_t index = 0; index < queue.size(); ++index) {
        // A copy, and a loop by index, because push_back below can move the queue's storage and
        // would leave a reference or iterator dangling.
        const common::UUID entry = queue[index];
        const std::int64_t level = depth.contains(entry) ? depth[entry] : 0;
        const auto found = children.find(entry);
        if (found == children.end()) continue;
        for (const auto& child : found->second) {
            // The edge is added before the visited test, so a second parent still gets its link.
            // Only the first visit sets the depth and queues the child, which also ends a cycle.
            // Example: roots A and B both list C, so C has two edges, is queued once and has depth
            // 1.
            data.edges.push_back({common::UUID::random(), entry, child});
            if (visited.insert(child).second) {
                depth[child] = level + 1;
                queue.push_back(child);
            }
        }
    }

    for (const auto& id : queue) {
        const auto named = nameById.find(id);
        if (named == nameById.end()) continue;
        const std::string& name = named->second;
        const auto config = library.configRead(name, true);
        if (!config) continue;
        TopologyCloneNode node;
        node.id = id;
        node.name = name;
        const auto read = library.linkedCloneOrigin(name);
        // A failed read counts as a clone: roots entered the queue only with an origin that read
        // as empty, so a machine failing here was reached through a parent's records.
        node.isClone = !read || read->has_value();
        if (node.isClone) {
            // Points into read, which lives until the end of this loop pass. A clone whose own
            // record does not read has no origin here and so no fork name.
            if (const auto* origin = read && read->has_value() ? &**read : nullptr) {
                if (const auto parent = library.nameForId(origin->parentId, origin->parentName)) {
                    // Read quietly: a damaged list only leaves the name out.
                    const auto list = library.checkpoints(*parent);
                    // The conditional makes a temporary vector, which the range-for keeps alive
                    // for the whole loop; an unreadable list becomes an empty one.
                    for (const auto& checkpoint : list ? *list : std::vector<Checkpoint>{}) {
                        if (checkpoint.id == origin->forkCheckpointId) {
                            node.forkCheckpointName = checkpoint.name;
                            break;
                        }
                    }
                }
            }
        }
        node.os = config->general.os;
        // A paused machine is not running.
        node.isRunning = library.machineState(name) == MachineState::running;
        node.depth = depth.contains(id) ? depth[id] : 0;
        node.cpuCount = config->cpuMemory.cpuCount;
        node.memorySize = config->cpuMemory.memorySize;
        const auto bundle = bundlePath(*folder, name);
        node.diskDetails = cloneDiskDetails(config->disks, bundle);
        if (library.bundleIcon(bundle)) node.customIconBundle = bundle;
        node.defaultIconName = config->general.os == OperatingSystem::macOS
                                   ? std::string("mac")
                                   : std::string(linuxIconName(config->general.distro));
        data.nodes.push_back(std::move(node));
    }
    return data;
}

// Rows are handed out from the leaves up: each leaf takes the next free row and a parent takes the
// mean height of its clones. Example: a root with two leaf clones puts them at y 44 and 204 and
// itself at 124.
CloneTopologyLayout layoutCloneTopology(const std::vector<TopologyCloneNode>& nodes,
                                        const std::vector<TopologyCloneEdge>& edges) {
    using L = CloneTopologyLayout;
    L layout;
    if (nodes.empty()) {
        layout.width = 400;
        layout.height = 300;
        return layout;
    }
    std::map<common::UUID, std::vector<common::UUID>> children;
    for (const auto& edge : edges) children[edge.parentId].push_back(edge.childId);

    int row = 0;
    std::map<common::UUID, double> centre;
    std::set<common::UUID> visited;
    // A node still being placed up the same chain answers 0 (a cycle ends there).
    const auto place = [&](auto& self, const common::UUID& id) -> double {
        // A clone already placed through another parent answers its stored height, so it takes no
        // second row and counts in the centring of both parents.
        if (visited.contains(id)) {
            const auto found = centre.find(id);
            return found != centre.end() ? found->second : 0;
        }
        visited.insert(id);
        double y = 0;
        const auto found = children.find(id);
        if (found != children.end() && !found->second.empty()) {
            double sum = 0;
            for (const auto& child : found->second) sum += self(self, child);
            y = sum / static_cast<double>(found->second.size());
        } else {
            y = row * L::kRowSpacing + L::kFirstRow;
            ++row;
        }
        centre[id] = y;
        return y;
    };
    for (const auto& node : nodes) {
        // Only roots start a placement; deeper nodes are reached through their parents, which
        // keeps the leaves of one tree on neighbouring rows.
        if (node.depth == 0) place(place, node.id);
    }

    std::map<common::UUID, L::Point> points;
    std::int64_t deepest = 0;
    for (const auto& node : nodes) {
        // A node that no root leads to has no centre and goes to the first row.
        const auto found = centre.find(node.id);
        const L::Point point{static_cast<double>(node.depth) * L::kColumnSpacing + L::kFirstColumn,
                             found != centre.end() ? found->second : L::kFirstRow};
        points[node.id] = point;
        layout.positions.emplace_back(node, point);
        deepest = std::max(deepest, node.depth);
    }
    for (const auto& edge : edges) {
        const auto parent = points.find(edge.parentId);
        const auto child = points.find(edge.childId);
        // An edge can name a machine that got no node, so a line is drawn only when both ends have
        // a point.
        if (parent == points.end() || child == points.end()) continue;
        layout.segments.push_back({parent->second, child->second, edge});
    }
    // The last column's centre is at 360 times the deepest level plus 165, so another 165 remains
    // to its right. Example: a deepest level of 2 and two leaf rows give 1050 by 378. The row
    // count is taken as at least 1, which keeps the height at 218 or more.
    layout.width = 360.0 * static_cast<double>(deepest) + 330;
    layout.height = L::kRowSpacing * (std::max(row, 1) - 1) + 218;
    return layout;
}

}  // namespace brennix

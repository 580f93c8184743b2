/*
 * Checks the diagram of linked clones from its files to its drawing. Tests of the builder write
 * machines, ledgers and origins by hand, reload the library and compare the nodes and edges that
 * come out, so damaged or inconsistent files can be tried without the store that would normally
 * write them. The layout tests feed made-up nodes and edges to the placing code and check exact
 * coordinates. The remaining ones cover the disk texts and the zoom steps, neither of which needs
 * a library.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/checkpoints/model/CloneTopology.h"
#include "ui/components/model/TopologyZoom.h"
#include "support/BadFileForms.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// A library of plain machines whose clone ledgers and origins the test writes by hand.
class CloneTopologyTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The folder is stored before the manager is constructed, so that the manager starts out
        // on the test's folder.
        storeBundlesFolder(folder.path());
        library = std::make_unique<BrennixManager>();
    }

    void TearDown() override {
        // The manager is released while the environment it was created in still stands.
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    std::filesystem::path bundle(const std::string& name) const {
        return bundlePath(folder.path(), name);
    }

    // Writes a machine; answers its id.
    common::UUID machine(const std::string& name,
                         const std::function<void(VirtualMachineConfig&)>& change = {}) {
        const auto config = writeMachineConfig(bundle(name), name, [&](VirtualMachineConfig& c) {
            c.cpuMemory.cpuCount = 2;
            c.cpuMemory.memorySize = 4096;
            // The change runs after the defaults of 2 CPUs and 4096 of memory, so a test can
            // override them.
            if (change) change(c);
        });
        // Remembers the id under the name, which clones() needs to write records and edges() to
        // turn ids back into names.
        ids[name] = config.general.id;
        return config.general.id;
    }

    // Records `clones` in `parent`'s ledger and gives each an origin forked at `fork`.
    void clones(const std::string& parent, const Names& names,
                const common::UUID& fork = common::UUID::random()) {
        // Starts from an empty ledger, so a second call for the same parent replaces its clones
        // instead of adding to them. A clone listed by two parents keeps the origin written last.
        LinkedCloneLedger ledger;
        for (const auto& name : names) {
            LinkedCloneRecord record;
            // Throws if the name was not written with machine() first.
            record.id = ids.at(name);
            record.name = name;
            record.forkCheckpointId = fork;
            ledger.clones.push_back(record);
            LinkedCloneOrigin origin;
            origin.parentId = ids.at(parent);
            origin.parentName = parent;
            origin.forkCheckpointId = fork;
            // The temporary stream is closed at the end of the statement, so the text is in the
            // file before the library is loaded.
            std::ofstream(originPath(bundle(name))) << origin.toJSONText();
        }
        std::ofstream(linkedClonesPath(bundle(parent))) << ledger.toJSONText();
    }

    LinkedCloneTopologyData build() {
        // Loads anew on each call, so files written since the last build are taken into account.
        library->loadItems();
        return buildCloneTopology(*library);
    }

    std::vector<std::pair<std::string, std::int64_t>> nodes(const LinkedCloneTopologyData& data) {
        std::vector<std::pair<std::string, std::int64_t>> found;
        for (const auto& node : data.nodes) found.emplace_back(node.name, node.depth);
        return found;
    }

    // `names` in the library's order.
    Names listed(const Names& names) const {
        Names found;
        // Reads the order from the loaded library, so build() has to come first. This spares the
        // tests from assuming how the library sorts its items.
        for (const auto& name : library->items()) {
            if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(name);
        }
        return found;
    }

    Names edges(const LinkedCloneTopologyData& data) {
        std::map<common::UUID, std::string> names;
        for (const auto& [name, id] : ids) names[id] = name;
        Names found;
        for (const auto& edge : data.edges) {
            // An edge is written as "parent>child"; an id that machine() never gave out would show
            // as an empty name, as in ">A".
            found.push_back(names[edge.parentId] + ">" + names[edge.childId]);
        }
        return found;
    }

    TemporaryDirectory folder;
    std::unique_ptr<BrennixManager> library;
    std::map<std::string, common::UUID> ids;
};

TEST_F(CloneTopologyTest, NoLedgersOrUnknownClonesGiveAnEmptyDiagram) {
    machine("P");
    machine("Q");
    // Machines without a ledger get no node: the diagram is about clones, not the whole library.
    EXPECT_TRUE(build().nodes.empty());
    LinkedCloneLedger ledger;
    LinkedCloneRecord stranger;
    // The record's id belongs to no machine, so P has a ledger but no clone that can be shown, and
    // is left out as well.
    stranger.id = common::UUID::random();
    ledger.clones.push_back(stranger);
    std::ofstream(linkedClonesPath(bundle("P"))) << ledger.toJSONText();
    const auto data = build();
    EXPECT_TRUE(data.nodes.empty());
    EXPECT_TRUE(data.edges.empty());
}

// A machine whose configuration does not read may be a parent or a clone: the diagram says so,
// naming its file, and still shows the trees it can.
TEST_F(CloneTopologyTest, AMachineWhoseConfigurationDoesNotReadIsNoted) {
    machine("P");
    machine("C");
    machine("D");
    clones("P", {"C", "D"});
    for (const std::string unreadable : {"P", "C"}) {
        for (const BadFileForm form :
             {BadFileForm::garbage, BadFileForm::folder, BadFileForm::namedPipe}) {
            SCOPED_TRACE(unreadable + " " + std::to_string(static_cast<int>(form)));
            const auto file = bundle(unreadable) / "config.json";
            // Keeps the good text so that it can be put back after the round; six rounds run over
            // the same three machines.
            const std::string before = readText(file);
            placeBadFileForm(file, form);
            LinkedCloneTopologyData data;
            // Opening a named pipe for reading can block for as long as nobody writes to it, so
            // the build runs under a guard against hanging. The diagram leaves through `data`, as
            // the guarded function returns text.
            answersWithoutHanging(file, [&] {
                data = build();
                return std::string();
            });
            ASSERT_EQ(data.unreadable.size(), 1u) << "the machine left out is not noted";
            EXPECT_NE(data.unreadable.front().find(file.string()), std::string::npos)
                << data.unreadable.front();
            // With C unreadable, P and its other clone D must still be drawn. With P unreadable,
            // the note is what counts.
            if (unreadable == "C") {
                EXPECT_EQ(edges(data), Names{"P>D"});
            }
            // remove_all is needed because the bad form may be a folder; the good configuration
            // then takes its place again.
            std::filesystem::remove_all(file);
            writeText(file, before);
        }
    }
    // Once both files are restored, the notes must be gone too: they belong to one build and are
    // not carried over.
    EXPECT_TRUE(build().unreadable.empty());
}

TEST_F(CloneTopologyTest, GenerationsAreWalkedBreadthFirstOverEveryTree) {
    // Listed in name order: A, B, C, P, R1, R2, x1, x2.
    for (const char* name : {"P", "A", "B", "C", "R1", "R2", "x1", "x2"}) machine(name);
    clones("P", {"A", "B"});
    clones("A", {"C"});
    clones("R1", {"x1"});
    clones("R2", {"x2"});
    const auto data = build();
    // The roots come in the library's order, each generation in the order of its parents.
    const Names roots = listed({"P", "R1", "R2"});
    const std::map<std::string, Names> children = {{"P", {"A", "B"}}, {"R1", {"x1"}}, {"R2", {"x2"}}};
    std::vector<std::pair<std::string, std::int64_t>> expected;
    Names expectedEdges;
    // With the roots in the order P, R1, R2 the nodes must be P, R1, R2, A, B, x1, x2, C: a whole
    // generation is finished before the next begins. The edges are then P>A, P>B, R1>x1, R2>x2,
    // A>C.
    for (const auto& root : roots) expected.emplace_back(root, 0);
    for (const auto& root : roots) {
        for (const auto& child : children.at(root)) {
            expected.emplace_back(child, 1);
            expectedEdges.push_back(root + ">" + child);
        }
    }
    expected.emplace_back("C", 2);
    expectedEdges.push_back("A>C");
    EXPECT_EQ(nodes(data), expected);
    EXPECT_EQ(edges(data), expectedEdges);
    // Edge ids are new on every build.
    const auto again = build();
    ASSERT_EQ(again.edges.size(), data.edges.size());
    // An edge's id therefore cannot be used to recognise it in a later build; the ids at its two
    // ends can.
    EXPECT_NE(again.edges.front().id, data.edges.front().id);
    EXPECT_EQ(again.edges.front().parentId, data.edges.front().parentId);
}

TEST_F(CloneTopologyTest, OrphansAreLeftOutAndADoubleParentGivesTwoEdges) {
    for (const char* name : {"P", "Q", "A", "B", "C"}) machine(name);
    clones("P", {"A"});
    clones("Q", {"A"});
    // B is a clone whose parent is gone, with a clone of its own: neither is reached.
    machine("gone");
    // The folder must exist while the ledger is written and is removed afterwards. B keeps its
    // origin file, so although it has a clone itself, it is not taken for a root.
    clones("gone", {"B"});
    clones("B", {"C"});
    std::filesystem::remove_all(bundle("gone"));
    const auto data = build();
    const Names roots = listed({"P", "Q"});
    // A is listed by both P and Q, yet it appears once as a node, at depth 1; the double parentage
    // shows in the edges alone.
    EXPECT_EQ(nodes(data), (std::vector<std::pair<std::string, std::int64_t>>{
                               {roots[0], 0}, {roots[1], 0}, {"A", 1}}));
    EXPECT_EQ(edges(data), (Names{roots[0] + ">A", roots[1] + ">A"}));
}

TEST_F(CloneTopologyTest, NodesCarryStateForkIconAndDisks) {
    const auto dataDisk = [] {
        Disk disk = Disk::initDefault();
        disk.name = "Data";
        disk.size = 100;
        disk.path = std::string("/elsewhere/data.img");
        disk.bookmark = std::vector<std::uint8_t>{'b'};
        return disk;
    };
    machine("P", [](VirtualMachineConfig& config) {
        // The two settings disagree on purpose: the icon expected below is "mac", so the operating
        // system decides before the distribution does.
        config.general.os = OperatingSystem::macOS;
        config.general.distro = OperatingSystemDistro::ubuntu;
    });
    machine("zorin", [&](VirtualMachineConfig& config) {
        config.general.distro = OperatingSystemDistro::zorin;
        config.disks.push_back(dataDisk());
    });
    machine("deb", [](VirtualMachineConfig& config) {
        config.general.distro = OperatingSystemDistro::debian;
    });
    // P's checkpoint "Fork" exists; the second clone's fork checkpoint was deleted.
    Checkpoint fork;
    fork.id = common::UUID::random();
    fork.name = "Fork";
    std::filesystem::create_directories(bundle("P") / kCheckpointsFolderName);
    std::ofstream(bundle("P") / kCheckpointsFolderName / kCheckpointListFileName)
        << checkpointsToJSONText({fork});
    clones("P", {"zorin"}, fork.id);
    // The second record is added to the ledger that was just written, since another clones() call
    // would drop the first one.
    LinkedCloneLedger ledger = LinkedCloneLedger::fromJSONText(
        *test::fileText(linkedClonesPath(bundle("P"))));
    LinkedCloneRecord second;
    second.id = ids.at("deb");
    second.name = "deb";
    ledger.clones.push_back(second);
    std::ofstream(linkedClonesPath(bundle("P"))) << ledger.toJSONText();
    LinkedCloneOrigin origin;
    origin.parentId = ids.at("P");
    // No checkpoint of P has this random id, so the name of the fork cannot be found.
    origin.forkCheckpointId = common::UUID::random();
    std::ofstream(originPath(bundle("deb"))) << origin.toJSONText();

    library->loadItems();
    auto paused = std::make_shared<StateHandle>(MachineState::paused);
    // The builder hands out the test's own handle, so the state the library sees for the machine
    // can be changed from here.
    library->setMachineBuilder([paused](BrennixManager&, const std::string&,
                                        const VirtualMachineConfig&,
                                        OperationSource) -> std::shared_ptr<MachineHandle> {
        return paused;
    });
    ASSERT_EQ(library->makeVirtualMachineManager("zorin", OperationSource::ui), paused);
    const auto data = buildCloneTopology(*library);
    ASSERT_EQ(data.nodes.size(), 3u);
    const auto named = [&](const std::string& name) {
        return *std::find_if(data.nodes.begin(), data.nodes.end(),
                             [&](const TopologyCloneNode& node) { return node.name == name; });
    };
    // The parent comes first because roots precede their clones in the list.
    const auto parent = data.nodes[0];
    EXPECT_EQ(parent.name, "P");
    EXPECT_FALSE(parent.isClone);
    EXPECT_EQ(parent.defaultIconName, "mac");
    EXPECT_EQ(parent.diskDetails, "No disks");
    EXPECT_EQ(parent.forkCheckpointName, std::nullopt);
    EXPECT_EQ(parent.cpuCount, 2);
    EXPECT_EQ(parent.memorySize, 4096);
    const auto zorin = named("zorin");
    EXPECT_EQ(zorin.name, "zorin");
    EXPECT_TRUE(zorin.isClone);
    // A paused machine has a handle but does not count as running.
    EXPECT_FALSE(zorin.isRunning);
    // This distribution gets the general icon "linux", whereas debian below gets one of its own.
    EXPECT_EQ(zorin.defaultIconName, "linux");
    EXPECT_EQ(zorin.forkCheckpointName, "Fork");
    EXPECT_EQ(zorin.diskDetails, "Data (100 GB)");
    const auto deb = named("deb");
    EXPECT_EQ(deb.name, "deb");
    EXPECT_EQ(deb.defaultIconName, "debian");
    EXPECT_EQ(deb.forkCheckpointName, std::nullopt);
    // The handle changes without a reload of the library, so the next build has to ask it for its
    // current state.
    paused->setState(MachineState::running);
    for (const auto& node : buildCloneTopology(*library).nodes) {
        EXPECT_EQ(node.isRunning, node.name == "zorin") << node.name;
    }
}

TEST(CloneDiskTextTest, DisksReadAllocatedOverConfiguredSizes) {
    Disk bundleDisk = Disk::initDefault();
    bundleDisk.name = "Disk";
    bundleDisk.size = 40;
    Disk external = Disk::initDefault();
    external.name = "Data";
    external.size = 100;
    external.path = std::string("/elsewhere/data.img");
    external.bookmark = std::vector<std::uint8_t>{'b'};
    Disk unmeasured = Disk::initDefault();
    unmeasured.name = "New";
    unmeasured.size = 8;
    // The external disk is given a measured size on purpose: 5'000'000'000 must not show, because
    // a disk outside the bundle gets its configured size alone. For the bundle's disk,
    // 12'345'678'901 bytes become 12.3 in decimal units.
    const std::map<common::UUID, std::int64_t> allocated = {
        {bundleDisk.id, 12'345'678'901}, {external.id, 5'000'000'000}};
    EXPECT_EQ(cloneDiskLabel(bundleDisk, allocated), "Disk (12.3 / 40 GB)");
    EXPECT_EQ(cloneDiskLabel(external, allocated), "Data (100 GB)");
    EXPECT_EQ(cloneDiskLabel(unmeasured, allocated), "New (8 GB)");
    TemporaryDirectory bundle;
    // The folder holds no images, so nothing is measured and the disk in the bundle falls back to
    // its configured 40 GB.
    EXPECT_EQ(cloneDiskDetails({}, bundle.path()), "No disks");
    EXPECT_EQ(cloneDiskDetails({bundleDisk, external}, bundle.path()),
              "Disk (40 GB); Data (100 GB)");
}

TopologyCloneNode layoutNode(std::int64_t depth) {
    TopologyCloneNode node;
    // A random id keeps nodes of the same depth apart, as edges refer to them by id.
    node.id = common::UUID::random();
    node.depth = depth;
    return node;
}

TopologyCloneEdge link(const TopologyCloneNode& parent, const TopologyCloneNode& child) {
    return {common::UUID::random(), parent.id, child.id};
}

TEST(CloneTopologyLayoutTest, CardsGoOnTheGridWithParentsCentredOnTheirClones) {
    using P = CloneTopologyLayout::Point;
    // Drops the nodes and keeps the points in the order in which the layout lists them, which the
    // expectations below rely on.
    const auto points = [](const CloneTopologyLayout& layout) {
        std::vector<P> found;
        for (const auto& [node, point] : layout.positions) found.push_back(point);
        return found;
    };
    {
        SCOPED_TRACE("one parent with three clones");
        const auto parent = layoutNode(0);
        const auto a = layoutNode(1), b = layoutNode(1), c = layoutNode(1);
        const auto layout =
            layoutCloneTopology({parent, a, b, c}, {link(parent, a), link(parent, b), link(parent, c)});
        // Columns are 360 apart (165, 525) and rows 160 apart (44, 204, 364). The parent's height
        // is the mean of its clones': (44 + 204 + 364) / 3 = 204.
        EXPECT_EQ(points(layout),
                  (std::vector<P>{{165, 204}, {525, 44}, {525, 204}, {525, 364}}));
        // The width is the last column plus the left margin, 525 + 165 = 690; the height is the
        // last row plus 174, 364 + 174 = 538.
        EXPECT_EQ(layout.width, 690);
        EXPECT_EQ(layout.height, 538);
        ASSERT_EQ(layout.segments.size(), 3u);
        EXPECT_EQ(layout.segments[2].start, (P{165, 204}));
        EXPECT_EQ(layout.segments[2].end, (P{525, 364}));
    }
    {
        SCOPED_TRACE("a chain");
        const auto parent = layoutNode(0), clone = layoutNode(1), grand = layoutNode(2);
        const auto layout =
            layoutCloneTopology({parent, clone, grand}, {link(parent, clone), link(clone, grand)});
        // One clone per parent puts the whole chain on the first row, so the height stays at 44 +
        // 174 = 218 while the width grows to 885 + 165 = 1050.
        EXPECT_EQ(points(layout), (std::vector<P>{{165, 44}, {525, 44}, {885, 44}}));
        EXPECT_EQ(layout.width, 1050);
        EXPECT_EQ(layout.height, 218);
    }
    {
        SCOPED_TRACE("nothing");
        const auto layout = layoutCloneTopology({}, {});
        EXPECT_TRUE(layout.positions.empty());
        // An empty diagram still gets a size, so the drawing area never shrinks to nothing.
        EXPECT_EQ(layout.width, 400);
        EXPECT_EQ(layout.height, 300);
    }
    {
        SCOPED_TRACE("an unreachable node and an edge to no node");
        const auto root = layoutNode(0), clone = layoutNode(1), stray = layoutNode(2);
        const auto missing = layoutNode(1);
        const auto layout = layoutCloneTopology(
            {root, clone, stray}, {link(root, clone), link(root, missing)});
        // The edge to the absent node still takes up a row: the root sits at (44 + 204) / 2 = 124,
        // between its clone and the empty place. The stray node, which no edge reaches, is put in
        // the column of its depth.
        EXPECT_EQ(points(layout), (std::vector<P>{{165, 124}, {525, 44}, {885, 44}}));
        // A line is drawn only where both ends have a position.
        EXPECT_EQ(layout.segments.size(), 1u);
    }
}

TEST(TopologyZoomTest, StepsInDoubleArithmeticWithinTheLimits) {
    TopologyZoom zoom;
    std::vector<std::string> labels;
    for (int step = 0; step < 8; ++step) {
        zoom.zoomIn();
        labels.push_back(zoom.label());
    }
    // Each step adds 0.2 to the last value, and the label cuts the percentage off instead of
    // rounding it. The fourth step lands just below 1.8 and so reads 179%. The eighth would pass
    // the limit and stops at 2.5.
    EXPECT_EQ(labels, (std::vector<std::string>{"120%", "140%", "160%", "179%", "199%", "219%",
                                                "240%", "250%"}));
    EXPECT_EQ(zoom.zoomScale(), 2.5);
    EXPECT_EQ(zoom.lastZoom(), 2.5);

    zoom.reset();
    std::vector<double> out;
    for (int step = 0; step < 4; ++step) {
        zoom.zoomOut();
        out.push_back(zoom.zoomScale());
    }
    // The doubles are compared exactly, so the steps must be subtracted one after another: 1 - 0.2
    // - 0.2 gives 0.6000000000000001. The fourth step would fall below the limit and is set to
    // exactly 0.4.
    EXPECT_EQ(out, (std::vector<double>{0.8, 0.6000000000000001, 0.4000000000000001, 0.4}));
    EXPECT_EQ(zoom.label(), "40%");

    // A pinch starts from the last zoom and keeps it until it ends.
    zoom.reset();
    zoom.pinchChanged(3);
    // 1.0 * 3 = 3 is above the limit and is held at 2.5, while the value from which the pinch
    // started stays 1.0.
    EXPECT_EQ(zoom.zoomScale(), 2.5);
    EXPECT_EQ(zoom.lastZoom(), 1.0);
    zoom.pinchEnded();
    zoom.pinchChanged(0.5);
    // Ending the first pinch made 2.5 the new starting point, so a factor of 0.5 gives 1.25.
    EXPECT_EQ(zoom.zoomScale(), 1.25);
    zoom.pinchEnded();
    zoom.reset();
    EXPECT_EQ(zoom.zoomScale(), 1.0);
    // Reset has to restore the starting point as well, or the next pinch would begin from the old
    // zoom.
    EXPECT_EQ(zoom.lastZoom(), 1.0);
}

}  // namespace
}  // namespace brennix::test

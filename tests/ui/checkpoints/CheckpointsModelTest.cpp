/*
 * Checks what the checkpoints window shows: overlay sizes and their texts, the path to reveal, the
 * sort option names, and the model's list, selection and newest checkpoint. The first group calls
 * free functions with hand-made layers and disks, and file sizes come from a function passed in.
 * The second runs a CheckpointsModel over a real store holding A, B and C. Changes made through
 * the store reach the model once the main queue has been served, so those tests call runPending()
 * before they look.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "CheckpointsTestFixture.h"
#include "ui/checkpoints/model/CheckpointsModel.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// Keeps the order of the list, so one comparison checks both which checkpoints are shown and how
// they are sorted.
Names namesOf(const std::vector<Checkpoint>& checkpoints) {
    Names names;
    for (const auto& checkpoint : checkpoints) names.push_back(checkpoint.name);
    return names;
}

// The disk id is random because these tests depend only on the file name.
CheckpointDiskLayer layer(const std::string& file) {
    CheckpointDiskLayer made;
    made.diskId = common::UUID::random();
    made.overlayFilename = file;
    return made;
}

TEST(CheckpointOverlayTest, BytesAddTheLayersAndTheNewestCountsTheRunningOverlays) {
    // Never touched on disk; sizes come from the map below.
    const std::filesystem::path folder = "/bundles/base.zelk/checkpoints";
    Disk first = Disk::initDefault();
    Disk second = Disk::initDefault();
    const std::vector<Disk> disks = {first, second};
    std::map<std::filesystem::path, std::int64_t> sizes = {
        {folder / "one.asif", 1000},
        {folder / "two.asif", 20},
        {folder / activeOverlayFileName(first.id), 300},
        // The second disk's running overlay is missing and adds nothing.
    };
    std::vector<std::filesystem::path> asked;
    // Stands in for the file system: a path without an entry gives no value, as a missing file
    // would, and each request is noted in asked.
    const OverlaySizeFunction measure = [&](const std::filesystem::path& path)
        -> std::optional<std::int64_t> {
        asked.push_back(path);
        const auto found = sizes.find(path);
        if (found == sizes.end()) return std::nullopt;
        return found->second;
    };
    struct Case {
        const char* label;
        std::vector<CheckpointDiskLayer> layers;
        bool latest;
        std::int64_t bytes;
    };
    // Layers are added up, and the running overlays join in for the newest checkpoint or when
    // there are no layers: 20 + 300 = 320 for the newest with two.asif. In the last row only
    // one.asif counts; accepting the running overlay's name as a layer would give 1000 + 300 =
    // 1300.
    const std::vector<Case> cases = {
        {"one layer", {layer("one.asif")}, false, 1000},
        {"several layers", {layer("one.asif"), layer("two.asif")}, false, 1020},
        {"a missing layer file adds nothing", {layer("gone.asif"), layer("two.asif")}, false, 20},
        {"the newest without layers: running overlays", {}, true, 300},
        {"the newest with a layer: layer and running overlays", {layer("two.asif")}, true, 320},
        {"no layers on an older checkpoint: running overlays", {}, false, 300},
        {"names that are no layer file's are never measured",
         {layer("../../elsewhere.asif"), layer(".hidden.asif"), layer("notes.txt"),
          layer(activeOverlayFileName(first.id)), layer("one.asif")},
         false,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        asked.clear();
        Checkpoint checkpoint;
        checkpoint.layers = c.layers;
        EXPECT_EQ(checkpointOverlayBytes(checkpoint, c.latest, disks, folder, measure), c.bytes);
        // A name such as ../../elsewhere.asif would give a different parent, so this fails if a
        // measured path leads out of the folder.
        for (const auto& path : asked) EXPECT_EQ(path.parent_path(), folder) << path;
    }
}

TEST(CheckpointOverlayTest, SizeTextsUseDecimalUnits) {
    // MB has one decimal and GB has two. The unit is chosen from the exact byte count before
    // rounding: 999'960'000 is below 1'000'000'000, so it stays in MB and 999.96 is then rounded
    // up to 1000.0.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0.0 MB overlay"},
        {12'345'678, "12.3 MB overlay"},
        {999'960'000, "1000.0 MB overlay"},
        {1'000'000'000, "1.00 GB overlay"},
        {2'500'000'000, "2.50 GB overlay"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(overlaySizeLabel(bytes), text) << bytes;
}

TEST(CheckpointOverlayTest, RevealTargetsTheLayerTheFolderOrTheRunningOverlay) {
    TemporaryDirectory bundleFolder;
    const auto folder = bundleFolder.path() / "checkpoints";
    // A real folder is needed here, because the choice depends on whether the running overlay
    // exists.
    std::filesystem::create_directories(folder);
    Disk only = Disk::initDefault();
    Disk other = Disk::initDefault();
    Checkpoint one;
    one.layers = {layer("one.asif")};
    Checkpoint three;
    three.layers = {layer("a.asif"), layer("b.asif"), layer("c.asif")};
    const Checkpoint none;
    EXPECT_EQ(overlayRevealTarget(one, {only}, folder), folder / "one.asif");
    // Several layers have no single file to point at, so the folder itself is shown.
    EXPECT_EQ(overlayRevealTarget(three, {only}, folder), folder);
    // The running overlay is chosen only when it exists and there is one bundle disk.
    EXPECT_EQ(overlayRevealTarget(none, {only}, folder), folder);
    // From here on the same call gives a different answer, only because the file now exists.
    std::ofstream(folder / activeOverlayFileName(only.id)) << "x";
    EXPECT_EQ(overlayRevealTarget(none, {only}, folder), folder / activeOverlayFileName(only.id));
    // With two disks it is unclear which running overlay is meant, and with none there isn't one;
    // both fall back to the folder.
    EXPECT_EQ(overlayRevealTarget(none, {only, other}, folder), folder);
    EXPECT_EQ(overlayRevealTarget(none, {}, folder), folder);
    Checkpoint escaping;
    // A layer name that leads out of the folder is not followed, even though it is the only layer.
    escaping.layers = {layer("../../config.json")};
    EXPECT_EQ(overlayRevealTarget(escaping, {only}, folder), folder);
}

TEST(CheckpointOverlayTest, SortOptionsReadOnlyTheirRawValues) {
    EXPECT_EQ(checkpointSortOptionFromText("oldestFirst"), CheckpointSortOption::oldestFirst);
    EXPECT_EQ(checkpointSortOptionFromText("newestFirst"), CheckpointSortOption::newestFirst);
    // The comparison is case-sensitive, and unknown text gives no value instead of a default.
    EXPECT_EQ(checkpointSortOptionFromText("NewestFirst"), std::nullopt);
    EXPECT_EQ(toText(CheckpointSortOption::newestFirst), "newestFirst");
}

class CheckpointsModelTest : public CheckpointsTest {
protected:
    // The marks are written through the store before the model exists, and the queue is served in
    // between, so the model's first recompute already sees them.
    void SetUp() override {
        CheckpointsTest::SetUp();
        store = ui->stores.checkpointManager(library->openedTarget(kBase));
        // A is a favourite, B is red.
        auto list = store->checkpoints().value();
        list[0].favorite = true;
        list[1].tagColor = "#FF3B30";
        ASSERT_TRUE(store->updateCheckpoint(list[0]).success);
        ASSERT_TRUE(store->updateCheckpoint(list[1]).success);
        mainQueue.runPending();
        model = std::make_unique<CheckpointsModel>(store, ui->settings);
        model->recompute();
    }

    // The tests leave their last filter in the settings, so it is put back to all before the model
    // and the store are released.
    void TearDown() override {
        ui->settings.setFilter(ListWindow::checkpoints, FilterType::all);
        model.reset();
        store.reset();
        CheckpointsTest::TearDown();
    }

    std::shared_ptr<CheckpointManager> store;
    std::unique_ptr<CheckpointsModel> model;
};

TEST_F(CheckpointsModelTest, FilterTagAndSearchNarrowTheChainInEitherOrder) {
    struct Case {
        const char* label;
        FilterType filter;
        std::optional<std::string> tag;
        QString search;
        CheckpointSortOption order;
        Names shown;
        bool filtering;
    };
    using O = CheckpointSortOption;
    // The conditions combine, so a checkpoint must pass them all: A is the favourite and the
    // search asks for B, which leaves nothing. A recents filter hides nothing here yet still
    // counts as filtering, and so does a search for a single blank.
    const std::vector<Case> cases = {
        {"everything, chain order", FilterType::all, {}, "", O::oldestFirst, {"A", "B", "C"}, false},
        {"everything, newest first", FilterType::all, {}, "", O::newestFirst, {"C", "B", "A"}, false},
        {"favourites", FilterType::favorites, {}, "", O::oldestFirst, {"A"}, true},
        {"a stored recents filters nothing", FilterType::recents, {}, "", O::newestFirst,
         {"C", "B", "A"}, true},
        {"tag colour", FilterType::all, "#FF3B30", "", O::oldestFirst, {"B"}, true},
        {"tag colour is compared exactly", FilterType::all, "#ff3b30", "", O::oldestFirst, {}, true},
        {"search ignores case", FilterType::all, {}, "c", O::oldestFirst, {"C"}, true},
        {"blanks are searched too", FilterType::all, {}, " ", O::oldestFirst, {}, true},
        {"favourites and a search that misses", FilterType::favorites, {}, "B", O::newestFirst,
         {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ui->settings.setFilter(ListWindow::checkpoints, c.filter);
        // The filter was written straight to the settings, so the model has to be told which key
        // changed.
        model->settingChanged(QString::fromStdString(
            std::string(SettingsKeys::filterKey(ListWindow::checkpoints))));
        // Tag, search and order are set in each row, even to their neutral values, so nothing
        // carries over from the row before.
        model->selectTagColorFilter(c.tag);
        model->setSearchText(c.search);
        model->setSortOption(c.order);
        EXPECT_EQ(namesOf(model->listItems()), c.shown);
        EXPECT_EQ(model->isFiltering(), c.filtering);
        // The newest is always the last of the store's whole list.
        EXPECT_TRUE(model->isLatestCheckpoint("C"));
        EXPECT_FALSE(model->isLatestCheckpoint("B"));
    }
}

TEST_F(CheckpointsModelTest, TheSelectionFollowsTheStoresList) {
    model->setSelectedItem("B");
    // Narrowing the shown list keeps a stored checkpoint selected.
    model->setSearchText("A");
    EXPECT_EQ(model->selectedItem(), "B");
    auto renamed = *model->findCheckpoint("B");
    // The selection is held by name. The record keeps its id, but no stored checkpoint is called B
    // any more, so the selection is dropped and doesn't move on to B2.
    renamed.name = "B2";
    ASSERT_TRUE(store->updateCheckpoint(renamed).success);
    mainQueue.runPending();
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    EXPECT_EQ(model->findCheckpoint("B2")->id, renamed.id);
    EXPECT_EQ(model->findCheckpoint("B"), std::nullopt);
}

TEST_F(CheckpointsModelTest, AnEmptyStoreHasNoNewestCheckpoint) {
    auto empty = ui->stores.checkpointManager(library->openedTarget(UiLibraryFixture::kDebian));
    CheckpointsModel none(empty, ui->settings);
    none.recompute();
    EXPECT_TRUE(none.listItems().empty());
    EXPECT_TRUE(none.shownSections().empty());
    EXPECT_FALSE(none.isFiltering());
    // An empty name must not match the absent newest checkpoint.
    EXPECT_FALSE(none.isLatestCheckpoint(""));
    EXPECT_FALSE(none.isLatestCheckpoint("A"));
}

}  // namespace
}  // namespace brennix::test

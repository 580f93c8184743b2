#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreTestFixture.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/ImmutableEntry.h"

namespace brennix::test {
namespace {

class StoreReadsTest : public StoreTest {};

// A store that only reads writes nothing. The snapshot and template stores of a library that
// has none yet, made and read as every window and route that shows them makes and reads them,
// leave the bundles folder as it was: a missing list is none yet, made by the first change.
// Over a bundles folder that cannot be written, reading them says nothing either.
TEST_F(StoreReadsTest, AStoreThatOnlyReadsWritesNothing) {
    writeMachine("vm");
    // The paths under the bundles folder; a file's bytes with it.
    const auto entries = [&] {
        std::vector<std::string> listed;
        for (const auto& [path, content] : treeOf(folder())) {
            listed.push_back(path + (content == "<folder>" ? "/" : " " + std::to_string(content.size())));
        }
        return listed;
    };
    const auto before = entries();
    const auto readBoth = [&] {
        SnapshotManager snapshots(lib().openedTarget("vm"), lib(), clock);
        EXPECT_EQ(snapshots.snapshots().value(), std::vector<Snapshot>{});
        snapshots.loadSnapshots();
        TemplateManager templates(lib(), clock);
        EXPECT_EQ(templates.templates().value(), std::vector<Template>{});
        templates.loadTemplates();
        mainQueue.runPending();
    };
    {
        const ImmutableEntry locked(folder());
        if (locked.failure()) GTEST_SKIP() << *locked.failure();
        readBoth();
    }
    EXPECT_EQ(alertMessages(), std::vector<std::string>{});
    readBoth();
    EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace brennix::test

#include <gtest/gtest.h>

#include <algorithm>

#include "GatedRouteTest.h"
#include "TemplateRouteProbe.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "stores/TemplateManager.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A template "tpl" made of "vm", which has one disk with its image, through the routes over
// the application's own template store.
class TemplateBusyRoutesTest : public GatedRouteTest {
protected:
    void SetUp() override {
        GatedRouteTest::SetUp();
        libraryContext->storedTemplates = true;
        writeMachine("vm",
                     [this](VirtualMachineConfig& config) { addDiskWithImage(config, "vm", 1); });
        ASSERT_EQ(call("/vm/template/create?name=vm&template=tpl"),
                  success("Creating template tpl from vm"));
        serveUntil([&] { return listed("tpl") && !MachineLocks::busyOperation("vm"); });
    }

    std::optional<Template> listed(const std::string& name) {
        return TemplateManager(*library).namedTemplate(name).value();
    }
    fs::path templateBundle(const std::string& name) {
        return templatesFolder(folder()) / (listed(name)->id.toString() + ".zelk");
    }
    // Every disk the machine's configuration names has its image, of the size of the template
    // disk of the same identifier.
    void expectWholeDisks(const std::string& machine, const std::string& templateName) {
        const auto config = readConfig(machine);
        const auto source = templateBundle(templateName);
        ASSERT_FALSE(config.disks.empty());
        for (const Disk& disk : config.disks) {
            const auto image = diskImagePath(bundle(machine), disk.id);
            ASSERT_TRUE(fs::exists(image)) << disk.name.str() << " has no image in " << machine;
            EXPECT_EQ(fs::file_size(image), fs::file_size(diskImagePath(source, disk.id)))
                << disk.name.str();
        }
    }
};

// While a machine is made of a template, every route of the server's own table that names the
// template either is refused at once with the operation under way or changes nothing; the
// machine made has every disk its configuration names, and once it is made each change goes
// through again.
TEST_F(TemplateBusyRoutesTest, ATemplateBeingCopiedRefusesEveryChangeAtOnce) {
    const auto routes = templateRoutes(
        table->routedPrefixes(), [&](const std::string& uri) { return call(uri); }, folder());
    copies.close();
    const auto made = beginHeld("/vm/template/createvm?template=tpl&name=made");
    ASSERT_TRUE(copies.waitForCopy());
    EXPECT_EQ(MachineLocks::templateBusyOperation(listed("tpl")->id), "creating machine");

    const auto busy = error("Template 'tpl' is busy: creating machine");
    std::vector<std::string> refused;
    for (const auto& [route, values] : routes) {
        const auto before = treeContents(folder());
        const auto answer = call(templateTarget(route, "tpl", values));
        if (answer == busy) {
            refused.push_back(route);
        } else {
            EXPECT_EQ(treeDifferences(before, treeContents(folder())), std::vector<std::string>{})
                << route << " changed files: " << answer;
        }
    }
    // The changes named here before they were found are among those refused.
    for (const std::string change :
         {"/vm/template/createvm", "/vm/template/clone", "/vm/template/delete",
          "/vm/template/update", "/vm/patch", "/vm/disk/add", "/vm/disk/remove", "/vm/disk/update",
          "/vm/disk/resize", "/vm/cd/add"}) {
        EXPECT_NE(std::find(refused.begin(), refused.end(), change), refused.end())
            << change << " was not refused as busy; refused: " << ::testing::PrintToString(refused);
    }

    copies.open();
    EXPECT_EQ(answerOf(made), success("Creating VM 'made' from template 'tpl'"));
    serveUntil([&] { return !MachineLocks::templateBusyOperation(listed("tpl")->id); });
    expectWholeDisks("made", "tpl");
    EXPECT_EQ(call("/vm/disk/add?template=tpl&size=2"),
              success("Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)"));
    EXPECT_EQ(call("/vm/template/createvm?template=tpl&name=second"),
              success("Creating VM 'second' from template 'tpl'"));
    serveUntil([&] { return library->containsItem("second"); });
    expectWholeDisks("second", "tpl");
    EXPECT_EQ(readConfig("second").disks.size(), 2u);
}

// A template whose disks were removed, added or grown through the routes still makes machines
// of its whole files: the change keeps the template's list of its files true.
TEST_F(TemplateBusyRoutesTest, ATemplateChangedByTheDiskRoutesStillMakesMachines) {
    const auto disks = call("/vm/disk/list?template=tpl")["disks"];
    ASSERT_EQ(disks.size(), 1u);
    const std::string first = disks[0]["id"];
    EXPECT_EQ(call("/vm/disk/add?template=tpl&size=1")["result"], "success");
    EXPECT_EQ(call("/vm/disk/resize?template=tpl&disk=" + first + "&size=3"),
              success("Disk resized to 3 GB successfully"));
    EXPECT_EQ(call("/vm/template/createvm?template=tpl&name=grown"),
              success("Creating VM 'grown' from template 'tpl'"));
    serveUntil([&] { return library->containsItem("grown"); });
    expectWholeDisks("grown", "tpl");
    EXPECT_EQ(call("/vm/disk/remove?template=tpl&disk=" + first)["result"], "success");
    EXPECT_EQ(call("/vm/template/createvm?template=tpl&name=shrunk"),
              success("Creating VM 'shrunk' from template 'tpl'"));
    serveUntil([&] { return library->containsItem("shrunk"); });
    expectWholeDisks("shrunk", "tpl");
    EXPECT_EQ(readConfig("shrunk").disks.size(), 1u);
}

// A template renamed, or deleted and made again under its name, while a request to make a
// machine of it waits for nothing: the copy reaches the template it was aimed at, by its
// identifier, or none.
TEST_F(TemplateBusyRoutesTest, ACopyFindsItsTemplateByIdentifier) {
    const Template original = *listed("tpl");
    TemplateManager store(*library);
    Template renamed = original;
    renamed.name = "tpl-renamed";
    ASSERT_TRUE(store.updateTemplate(renamed).success);
    EXPECT_TRUE(store.createVMFromTemplate("follows", original, false).success);
    expectWholeDisks("follows", "tpl-renamed");

    ASSERT_TRUE(store.deleteTemplate(renamed).success);
    ASSERT_EQ(call("/vm/template/create?name=vm&template=tpl-renamed"),
              success("Creating template tpl-renamed from vm"));
    serveUntil([&] { return listed("tpl-renamed") && !MachineLocks::busyOperation("vm"); });
    const auto refused = store.createVMFromTemplate("stale", original, false);
    EXPECT_EQ(refused.message, "Virtual Machine Creation error: Template 'tpl' no longer exists");
    EXPECT_FALSE(fs::exists(bundle("stale")));
}

}  // namespace
}  // namespace brennix::test

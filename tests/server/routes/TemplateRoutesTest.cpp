#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "TemplateRouteProbe.h"
#include "core/BundleLayout.h"
#include "server/routes/MachineRouteSupport.h"
#include "stores/TemplateManager.h"
#include "support/BadFileForms.h"
#include "support/CurlQuery.h"
#include "support/LibrarySetup.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class TemplateRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine("vm", [](VirtualMachineConfig& c) {
            c.cpuMemory.cpuCount = 2;
            c.schedule.enabled = true;
            c.schedule.days = {7, 1};
        });
    }

    bool hasTemplate(const std::string& name) {
        for (const auto& item : TemplateManager(*library).templates().value()) {
            if (item.name == name) return true;
        }
        return false;
    }
};

// A request that names a template by `?template=` while the template list does not read is
// answered with why, naming the list, never as an unknown template, and nothing is written.
// The routes are those of the server's own table that, with the list readable, answer a template
// that does not exist as absent: a route added later is met without naming it here.
TEST_F(TemplateRoutesTest, TemplateTargetsSayWhyTheListDoesNotRead) {
    libraryContext->storedTemplates = true;
    ASSERT_EQ(call("/vm/template/create?name=vm&template=tpl"),
              success("Creating template tpl from vm"));
    serveUntil([&] { return hasTemplate("tpl"); });
    ASSERT_EQ(call("/vm/disk/list?template=tpl")["result"], "success");

    // A template route answers a template that does not exist as absent, and changes nothing.
    const auto routes = templateRoutes(
        table->routedPrefixes(), [&](const std::string& uri) { return call(uri); }, folder());
    // Among them at least those that were named here before they were found.
    for (const std::string known :
         {"/vm/template/full-config", "/vm/patch", "/vm/disk/list", "/vm/disk/add",
          "/vm/disk/remove", "/vm/disk/update", "/vm/disk/resize", "/vm/disk/relocate-recovery",
          "/vm/network/list", "/vm/cd/list", "/vm/cd/add", "/vm/serial/list", "/vm/nbd/list"}) {
        EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                                [&](const auto& found) { return found.first == known; }))
            << known
            << " was not found to name a template; found: " << ::testing::PrintToString(routes);
    }

    const fs::path list = templateListPath(folder());
    for (const BadFileForm form :
         {BadFileForm::garbage, BadFileForm::folder, BadFileForm::namedPipe}) {
        placeBadFileForm(list, form);
        const auto before = treeContents(folder());
        for (const auto& [route, values] : routes) {
            const std::string uri = templateTarget(route, "tpl", values);
            const auto said = answersWithoutHanging(list, [&] { return call(uri).dump(); });
            const auto answer = nlohmann::json::parse(said, nullptr, false);
            EXPECT_EQ(answer.value("result", ""), "error") << uri << ": " << said;
            EXPECT_NE(said.find("template.json"), std::string::npos) << uri << ": " << said;
            EXPECT_EQ(said.find("not found"), std::string::npos) << uri << ": " << said;
        }
        EXPECT_EQ(treeDifferences(before, treeContents(folder())), std::vector<std::string>{}) << static_cast<int>(form);
    }
}

TEST_F(TemplateRoutesTest, PreludesAndRefusals) {
    const std::vector<std::pair<std::string, std::string>> withoutWindow{
        {"/vm/template/createvm?template=t&name=n", "Failed to create VM from template"},
        {"/vm/template/clone?template=t&name=n", "Failed to clone template"},
        {"/vm/template/create?name=vm&template=t", "Failed to create template"},
        {"/vm/template/list", "Failed to list templates"},
        {"/vm/template/delete?template=t", "Failed to delete template"},
        {"/vm/template/update?template=t", "Failed to update template"},
        {"/vm/template/all", "Failed to get templates"},
        {"/vm/template/info?template=t", "Failed to get template info"},
        {"/vm/template/full-config?template=t", "App not available"},
    };
    const std::vector<std::pair<std::string, std::string>> missing{
        {"/vm/template/createvm?name=n", "Missing template name"},
        {"/vm/template/createvm?template=t", "Missing VM name"},
        {"/vm/template/createvm?template=t&name=..%2Fx", "Invalid Virtual Machine name \"../x\"."},
        {"/vm/template/clone?name=n", "Missing source template name"},
        {"/vm/template/clone?template=t", "Missing new template name"},
        {"/vm/template/create?template=t", "Missing VM name"},
        {"/vm/template/create?name=vm", "Missing template name"},
        {"/vm/template/delete", "Missing template name"},
        {"/vm/template/update", "Missing template name"},
        {"/vm/template/info", "Missing template name"},
        {"/vm/template/full-config", "Missing Template name"},
    };
    for (const auto& [uri, message] : missing) {
        EXPECT_EQ(call(uri), error(message)) << uri;
    }
    writeMachine("suspended");
    writeSuspendState("suspended");
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/vm/template/create?name=suspended&template=x",
         "VM must not be suspended before creating a template"},
        {"/vm/template/create?name=nope&template=x", "VM 'nope' does not exist"},
        {"/vm/template/clone?template=nope&name=x", "Template 'nope' not found"},
        {"/vm/template/createvm?template=nope&name=x", "Template 'nope' does not exist"},
        {"/vm/template/info?template=nope", "Template 'nope' does not exist"},
        {"/vm/template/delete?template=nope", "Template 'nope' does not exist"},
        {"/vm/template/update?template=nope", "Template 'nope' not found"},
        {"/vm/template/full-config?template=nope", "Failed to load config for template 'nope'"},
    };
    for (const auto& [uri, message] : refused) {
        EXPECT_EQ(call(uri), error(message)) << uri;
    }
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting}) {
        setState("vm", state);
        EXPECT_EQ(call("/vm/template/create?name=vm&template=x"),
                  error("VM must be stopped before creating a template"))
            << static_cast<int>(state);
    }
    unregisterMainView();
    for (const auto& [uri, message] : withoutWindow) {
        EXPECT_EQ(call(uri), error(message)) << uri;
    }
    forgetBundlesFolder();
    for (const auto& [uri, message] : withoutWindow) {
        EXPECT_EQ(call(uri), error("App directory not available")) << uri;
    }
}

// A template whose list cannot be written is not made. Each way of making one (of a machine, of
// a template, of a snapshot) answers the list's failure once its copy is done; the copy is not
// left in the templates folder, where the next start would list it, and no success is told.
TEST_F(TemplateRoutesTest, ATemplateWhoseListCannotBeWrittenIsAnsweredAsNotMade) {
    ASSERT_EQ(call("/vm/template/create?name=vm&template=base"),
              success("Creating template base from vm"));
    ASSERT_TRUE(hasTemplate("base"));
    ASSERT_EQ(call("/vm/snapshot/create?name=vm&snapshot=s"),
              success("Creating snapshot s for vm"));
    const fs::path list = templateListPath(folder());
    const auto before = treeContents(folder() / "templates");
    const auto toldBefore = notifications.notifications().size();
    const auto loggedBefore = logEntries().size();
    const ImmutableEntry locked(list);
    if (locked.failure()) GTEST_SKIP() << *locked.failure();
    for (const std::string uri : {"/vm/template/create?name=vm&template=made",
                                  "/vm/template/clone?template=base&name=made",
                                  "/vm/snapshot/createtemplate?name=vm&snapshot=s&template=made"}) {
        const auto answer = call(uri);
        EXPECT_EQ(answer.value("result", ""), "error") << uri << ": " << answer;
        const std::string message = messageOf(answer);
        EXPECT_TRUE(message.starts_with("Failed to save Templates ")) << uri << ": " << message;
        EXPECT_NE(message.find(list.string()), std::string::npos) << uri << ": " << message;
        EXPECT_EQ(treeDifferences(before, treeContents(folder() / "templates")),
                  std::vector<std::string>{})
            << uri;
        EXPECT_FALSE(hasTemplate("made")) << uri;
    }
    for (const auto& told : notifications.notifications()) {
        EXPECT_EQ(told.body.find("created successfully"), std::string::npos) << told.body;
    }
    EXPECT_EQ(notifications.notifications().size(), toldBefore);
    const auto entries = logEntries();
    for (std::size_t index = loggedBefore; index < entries.size(); ++index) {
        EXPECT_EQ(entries[index].message.find("created successfully"), std::string::npos)
            << entries[index].message;
    }
}

TEST_F(TemplateRoutesTest, TheLibrary) {
    EXPECT_EQ(call("/vm/template/all"),
              (nlohmann::json{{"result", "success"}, {"templates", nlohmann::json::array()}}));
    EXPECT_EQ(call("/vm/template/create?name=vm&template=T1&notes=gold"),
              success("Creating template T1 from vm"));
    serveUntil([&] { return hasTemplate("T1"); });
    EXPECT_EQ(call("/vm/template/create?name=vm&template=T1"),
              error("Template with name T1 already exists"));
    EXPECT_EQ(call("/vm/template/clone?template=T1&name=T1"),
              error("Template with name 'T1' already exists"));
    EXPECT_EQ(call("/vm/template/clone?template=T1&name=T2"),
              success("Cloning template 'T1' as 'T2'"));
    serveUntil([&] { return hasTemplate("T2"); });
    EXPECT_EQ(call("/vm/template/info?template=T2")["source"], "vm");
    EXPECT_EQ(call("/vm/template/info?template=T2")["notes"], "");

    EXPECT_EQ(call("/vm/template/createvm?template=T1&name=vm"),
              error("VM with name 'vm' already exists"));
    EXPECT_EQ(call("/vm/template/createvm?template=T1&name=fromtpl"),
              success("Creating VM 'fromtpl' from template 'T1'"));
    serveUntil([&] {
        const auto items = library->items();
        return std::find(items.begin(), items.end(), "fromtpl") != items.end();
    });

    EXPECT_EQ(call("/vm/template/update?template=T2&newname=T1&notes=x"),
              error("Template 'T1' already exists"));
    EXPECT_EQ(call("/vm/template/update?template=T2&newname=T3&notes="),
              success("Template updated successfully"));
    EXPECT_FALSE(hasTemplate("T2"));
    EXPECT_TRUE(hasTemplate("T3"));

    const auto info = call("/vm/template/info?template=T1");
    EXPECT_EQ(info["name"], "T1");
    EXPECT_EQ(info["os"], "Linux");
    EXPECT_EQ(info["notes"], "gold");
    EXPECT_EQ(info["favorite"], "No");
    EXPECT_EQ(info["tagColor"], "None");
    EXPECT_EQ(info["cpu"], "2");
    EXPECT_EQ(info["schedule"], "Mon, Sun  ");
    EXPECT_FALSE(info.contains("diskUsedBytes"));
    EXPECT_FALSE(info.contains("result"));
    EXPECT_EQ(call("/vm/template/info?template=t1"), error("Template 't1' does not exist"));

    // The list keeps the records' member order and leaves out the marks.
    const auto all = send("GET", "/vm/template/all", {{"X-Auth-Token", master}}, "");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].body.rfind(R"({"result":"success","templates":[{"name":"T1","source":"vm",)"
                                R"("os":"Linux","notes":"gold","createdAt":)",
                                0),
              0u)
        << all[0].body;
    const auto records = nlohmann::json::parse(all[0].body)["templates"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].contains("favorite"));
    EXPECT_EQ(records[1]["name"], "T3");

    const auto full = call("/vm/template/full-config?template=T1");
    EXPECT_EQ(full["templateName"], "T1");
    EXPECT_EQ(full["result"], "success");
    EXPECT_EQ(full["cpu"], 2);

    EXPECT_EQ(call("/vm/template/delete?template=T3"), success("Deleted template T3"));
    EXPECT_EQ(call("/vm/template/delete?template=T3"), error("Template 'T3' does not exist"));
    const auto record = TemplateManager(*library).templates().value().at(0);
    fs::remove_all(folder() / "templates" / bundleFolderName(record.id.toString()));
    postedEvents();
    EXPECT_EQ(call("/vm/template/delete?template=T1"), error("No Template found for T1."));
    EXPECT_TRUE(hasTemplate("T1"));
    EXPECT_TRUE(postedEvents().empty());
}

}  // namespace
}  // namespace brennix::test

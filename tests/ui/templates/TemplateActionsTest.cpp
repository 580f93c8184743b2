/*
 * Tests what the template window's actions do to the selected or named template: clone, edit,
 * delete, mark, annotate, open and reveal. SetUp builds a store over the fixture templates, a
 * model over the store and the actions over the model, with hooks that record sheet requests and
 * supply drawn names instead of showing anything. Results are checked in the recorded calls, in
 * the model and in the files, the list often through a fresh TemplateManager so that cached state
 * can't hide an unsaved change. The last test is a plain table for templateIconName.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "stores/TemplateManager.h"
#include "support/BadFileForms.h"
#include "support/FileSizeLimit.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/templates/model/TemplateActions.h"
#include "ui/templates/model/TemplatesModel.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// parse throws on a missing or broken file, so a damaged configuration fails the test instead of
// reading as empty.
nlohmann::json readJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

// The actions over the fixture's four templates of Ubuntu Desktop, with recorded services,
// sheets and name draws.
class TemplateActionsTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // The templates have to be written before the store is made and the model recomputed,
        // since the tests look them up by name straight away.
        F::writeTemplates(*library, F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        router.setFactory("template-config-view",
                          [this](const std::optional<nlohmann::json>& value) -> QWidget* {
                              // A request without a value is recorded as JSON null, so that it
                              // still counts as a window opened.
                              configWindows.push_back(value.value_or(nullptr));
                              return new QWidget;
                          });
        store = std::make_shared<TemplateManager>(*library);
        model = std::make_unique<TemplatesModel>(store, ui->settings);
        model->recompute();
        TemplateActions::Hooks hooks;
        // Both lists grow together, so sheets.back() and sources.back() describe the same request.
        // A source marks a clone; an edit passes none.
        hooks.templateSheet = [this](const Template& record, const std::optional<Template>& source) {
            sheets.push_back(record);
            sources.push_back(source);
        };
        hooks.machineSheet = [this](const Template& record) {
            machineSheets.push_back(record.name);
        };
        // Hands out the names queued in draws one by one. Once they are used up it repeats Web
        // server, a name the fixture has taken, so an empty queue acts as a generator that keeps
        // colliding.
        hooks.drawName = [this] {
            const std::string name = draws.empty() ? "Web server" : draws.front();
            if (!draws.empty()) draws.erase(draws.begin());
            return name;
        };
        actions = std::make_unique<TemplateActions>(ui->context, *model, hooks);
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        // The order matters: the actions were built on the model, the model on the store and the
        // store on the library, so the users go before what they use.
        actions.reset();
        model.reset();
        store.reset();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The outer value is the store's answer, the inner one the bundle found. Both must be there,
    // so this suits templates that exist while the list can be read.
    std::filesystem::path bundleOf(const std::string& name) const {
        return store->bundleURLForTemplate(name).value().value();
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<TemplateManager> store;
    std::unique_ptr<TemplatesModel> model;
    std::unique_ptr<TemplateActions> actions;
    std::vector<Template> sheets;
    std::vector<std::optional<Template>> sources;
    Names machineSheets;
    Names draws;
    std::vector<nlohmann::json> configWindows;
};

TEST_F(TemplateActionsTest, CloneProposesAFreeNameAndKeepsTheRest) {
    const Template original = *model->templateNamed("Web server");
    model->setSelectedItem("Web server");
    // The first two draws are names already taken and must be passed over; Fresh start is the
    // first free one.
    draws = {"database", "Desktop", "Fresh start"};
    actions->cloneSelectedTemplate();
    ASSERT_EQ(sheets.size(), 1u);
    const Template& proposal = sheets.back();
    EXPECT_EQ(proposal.name, "Fresh start");
    EXPECT_NE(proposal.id, original.id);
    EXPECT_EQ(proposal.date, ui->services.fixedNow);
    EXPECT_EQ(proposal.source, original.source);
    EXPECT_EQ(proposal.notes, original.notes);
    EXPECT_EQ(proposal.os, original.os);
    EXPECT_EQ(proposal.favorite, original.favorite);
    EXPECT_EQ(proposal.tagColor, original.tagColor);
    EXPECT_EQ(proposal.group, original.group);
    ASSERT_TRUE(sources.back().has_value());
    EXPECT_EQ(sources.back()->id, original.id);

    // Draws that only ever meet taken names still end, with a free name.
    draws.clear();
    actions->cloneSelectedTemplate();
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_FALSE(store->namedTemplate(sheets.back().name).value().has_value());
    // With no names queued each draw gives Web server, so the search ends by adding a number to
    // the taken name.
    EXPECT_EQ(sheets.back().name, "Web server 2");

    // Edit hands over the stored record itself; nothing without a selection.
    actions->editSelectedTemplate();
    EXPECT_EQ(sheets.back(), original);
    EXPECT_FALSE(sources.back().has_value());
    model->setSelectedItem(std::nullopt);
    actions->editSelectedTemplate();
    actions->cloneSelectedTemplate();
    actions->createMachineFromSelected();
    // Two clones and one edit make three: the calls without a selection added nothing.
    EXPECT_EQ(sheets.size(), 3u);
    EXPECT_TRUE(machineSheets.empty());
    model->setSelectedItem("Desktop");
    actions->createMachineFromSelected();
    EXPECT_EQ(machineSheets, (Names{"Desktop"}));
}

TEST_F(TemplateActionsTest, DeleteAsksAndOnlyOkRemovesBundleAndRecord) {
    model->setSelectedItem("database");
    // The path is kept because the lookup by name has nothing to find after the deletion.
    const auto bundle = bundleOf("database");
    // One answer for each of the next two calls: the first declines, the second agrees.
    ui->services.confirmAnswers = {false, true};
    actions->confirmAndDeleteTemplate("database");
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Are you sure you want to delete this template database?|This action "
              "can't be undone");
    EXPECT_TRUE(std::filesystem::exists(bundle));
    EXPECT_EQ(model->selectedItem(), "database");

    actions->confirmAndDeleteTemplate("database");
    EXPECT_FALSE(std::filesystem::exists(bundle));
    // A new manager has to read the list for itself, which shows that the record is gone from the
    // stored list and not just from this store's memory.
    EXPECT_FALSE(TemplateManager(*library).namedTemplate("database").value().has_value());
    EXPECT_EQ(model->selectedItem(), std::nullopt);

    // An unknown name asks nothing.
    const auto asked = ui->services.calls.size();
    actions->confirmAndDeleteTemplate("database");
    EXPECT_EQ(ui->services.calls.size(), asked);
}

TEST_F(TemplateActionsTest, FavouriteAndTagColourAreStoredInTheList) {
    actions->setTemplateFavorite("build box", true);
    actions->setTemplateTagColor("build box", "#FFD60A");
    // An empty value takes the colour away. The unknown name in the next call must neither fail
    // nor add a record, hence the count of 4 below.
    actions->setTemplateTagColor("Web server", std::nullopt);
    actions->setTemplateFavorite("no such template", true);
    TemplateManager second(*library);
    const auto stored = second.templates().value();
    const auto find = [&](const std::string& name) {
        return *std::find_if(stored.begin(), stored.end(),
                             [&](const Template& t) { return t.name == name; });
    };
    EXPECT_TRUE(find("build box").favorite);
    EXPECT_EQ(find("build box").tagColor, "#FFD60A");
    EXPECT_EQ(find("Web server").tagColor, std::nullopt);
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_TRUE(actions->isFavoriteTemplate("build box"));
    EXPECT_FALSE(actions->isFavoriteTemplate("no such template"));
}

TEST_F(TemplateActionsTest, ConfigurationAndFileManagerFindTheTemplateByName) {
    actions->openConfiguration("Desktop");
    // Names are compared with their case, so this finds nothing and opens no second window.
    actions->openConfiguration("desktop");
    ASSERT_EQ(configWindows.size(), 1u);
    EXPECT_EQ(configWindows[0], "Desktop");

    const Template record = *model->templateNamed("Desktop");
    // The bundle's folder is named by the record's identifier, not by the template's name.
    const auto expected =
        bundles.path() / "templates" / (record.id.toString() + ".zelk");
    actions->showTemplateInFinder("Desktop");
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + expected.string());
    // A bundle that is gone is not shown, and nothing is said.
    std::filesystem::remove_all(expected);
    const auto calls = ui->services.calls.size();
    actions->showTemplateInFinder("Desktop");
    EXPECT_EQ(ui->services.calls.size(), calls);
}

TEST_F(TemplateActionsTest, NotesGoToTheBundlesConfigurationAndAFailedWriteIsReported) {
    ASSERT_TRUE(actions->saveTemplateNotes("Desktop", "Typed notes"));
    EXPECT_EQ(readJson(bundleOf("Desktop") / "config.json")["general"]["descr"], "Typed notes");
    // The record's notes are the sheet's, and stay.
    EXPECT_EQ(model->templateNamed("Desktop")->notes, "Notes of Desktop");

    // The bundle cannot take the new file: the old one stays and the failure is told.
    const std::string before = readJson(bundleOf("Desktop") / "config.json").dump();
    {
        // A limit this small makes the write of the configuration fail. It lasts for the inner
        // block, so the reads and checks after it run without it.
        FileSizeLimit limit(16);
        EXPECT_FALSE(actions->saveTemplateNotes("Desktop", "Lost?"));
    }
    EXPECT_EQ(readJson(bundleOf("Desktop") / "config.json").dump(), before);
    const auto reports = ui->services.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().find("report|Failed to save config to"), std::string::npos)
        << reports.back();
    EXPECT_NE(reports.back().find("|true|"), std::string::npos) << reports.back();
}

TEST_F(TemplateActionsTest, NotesAreRefusedWithWhyWhileTheTemplateListDoesNotRead) {
    // Looked up before the list is damaged, because bundleOf needs a list that reads.
    const std::filesystem::path config = bundleOf("Desktop") / "config.json";
    const std::string before = readJson(config).dump();
    placeBadFileForm(templateListPath(*library->appURL()), BadFileForm::garbage);
    // Loading again makes the store meet the damaged list. The configuration file itself is
    // intact, so the refusal comes from the list alone.
    store->loadTemplates();
    const auto reportsBefore = ui->services.reports().size();
    EXPECT_FALSE(actions->saveTemplateNotes("Desktop", "Lost?"));
    EXPECT_EQ(readJson(config).dump(), before);
    const auto reports = ui->services.reports();
    ASSERT_GT(reports.size(), reportsBefore) << "the refusal was not told";
    EXPECT_NE(reports.back().find("template.json"), std::string::npos) << reports.back();
    EXPECT_NE(reports.back().find("|true|"), std::string::npos) << reports.back();
}

// Every action of the window on a template another operation holds is refused at once with
// what holds it and changes nothing; once the operation has ended each goes through.
TEST_F(TemplateActionsTest, ABusyTemplateRefusesTheWindowsActionsAtOnce) {
    const Template record = *model->templateNamed("Desktop");
    const std::string config = readJson(bundleOf("Desktop") / "config.json").dump();
    const std::string busy = "Template 'Desktop' is busy: creating machine";
    struct Action {
        std::string name;
        std::function<void()> act;
    };
    // The table runs twice, first under the lease and then without it. Delete must stay last,
    // since in the second pass it removes the template that the other entries work on.
    const std::vector<Action> table{
        {"favourite", [&] { actions->setTemplateFavorite("Desktop", true); }},
        {"tag colour", [&] { actions->setTemplateTagColor("Desktop", "#FFD60A"); }},
        {"notes", [&] { actions->saveTemplateNotes("Desktop", "Typed notes"); }},
        {"delete",
         [&] {
             // Set inside the action so that each pass has its own answer ready, whether or not
             // the earlier one was used.
             ui->services.confirmAnswers = {true};
             actions->confirmAndDeleteTemplate("Desktop");
         }},
    };
    {
        // The lease is held until the end of this block, whose closing brace is what frees the
        // template for the second pass.
        const MachineLease held =
            MachineLocks::acquireTemplate(record.id, "Desktop", MachineLocks::kCreatingMachine);
        ASSERT_TRUE(held);
        for (const auto& action : table) {
            // Told by the window, or by the store's own alert.
            const auto reportsBefore = ui->services.reports().size();
            const auto alertsBefore = alertMessages().size();
            action.act();
            const auto reports = ui->services.reports();
            const auto alerts = alertMessages();
            // Only messages added by this action count. A report may carry the text among other
            // words, while an alert must equal it exactly.
            const bool told = (reports.size() > reportsBefore &&
                               reports.back().find(busy) != std::string::npos) ||
                              std::find(alerts.begin() + static_cast<std::ptrdiff_t>(alertsBefore),
                                        alerts.end(), busy) != alerts.end();
            EXPECT_TRUE(told) << action.name << ": the refusal was not told";
            EXPECT_EQ(TemplateManager(*library).namedTemplate("Desktop").value(), record)
                << action.name;
            EXPECT_EQ(readJson(bundleOf("Desktop") / "config.json").dump(), config) << action.name;
        }
    }
    // The pass ends with the deletion, so the missing record shows that this last action was let
    // through.
    for (const auto& action : table) action.act();
    EXPECT_FALSE(TemplateManager(*library).namedTemplate("Desktop").value().has_value());
}

TEST(TemplateIconName, PicturesFollowSystemDistroAndAppearance) {
    struct Case {
        OperatingSystem os;
        std::optional<OperatingSystemDistro> distro;
        bool dark;
        std::string expected;
    };
    // For macOS the distro is ignored and a dark appearance adds -white. For Linux the dark cases
    // get no suffix and the distro picks the picture, with linux as the fallback for none, for
    // unknown and for zorin.
    const std::vector<Case> cases = {
        {OperatingSystem::macOS, std::nullopt, false, "mac"},
        {OperatingSystem::macOS, OperatingSystemDistro::ubuntu, true, "mac-white"},
        {OperatingSystem::linux, OperatingSystemDistro::ubuntu, true, "ubuntu"},
        {OperatingSystem::linux, OperatingSystemDistro::zorin, false, "linux"},
        {OperatingSystem::linux, OperatingSystemDistro::unknown, false, "linux"},
        {OperatingSystem::linux, std::nullopt, true, "linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(templateIconName(c.os, c.distro, c.dark), c.expected)
            << int(c.os) << " " << (c.distro ? int(*c.distro) : -1) << " " << c.dark;
    }
}

}  // namespace
}  // namespace brennix::test

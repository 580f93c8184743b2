/*
 * Tests the template sheet in two layers: a table test of the plain function that chooses its
 * texts and path, then a fixture that opens real sheets over a library on disk. A sheet test turns
 * a JSON value into a sheet, presses Save or calls save(), lets the background copy finish, and
 * serves the main queue so that the result is delivered. What happened is then read from the
 * recorded reports, the recorded events and the stored template list. The order of these steps
 * matters: between the end of the copy and the serving of the queue the new template is not listed
 * yet, and several tests act or look in just that gap.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <thread>

#include "SheetTestFixture.h"
#include "common/AtomicFile.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/BadFileForms.h"
#include "support/ImmutableEntry.h"
#include "support/MachineStateSetup.h"
#include "support/TestFiles.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/SheetOpening.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/sheets/model/TemplateSheetMode.h"
#include "ui/sheets/view/TemplateSheet.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// The snapshot and source names are passed as pointers, and null means that the sheet was opened
// without one. "alpha" stands for the machine and is the source text only when both are null.
TEST(TemplateSheetModeTest, TheOpenersChoiceGivesTitleSourceButtonAndHelp) {
    const std::string snapshot = "Clean state";
    const std::string source = "Golden";
    struct Case {
        const char* label;
        const std::string* snapshot;
        const std::string* source;
        bool edit;
        TemplateSheetMode expected;
    };
    // A clone has the same path value as a machine template, fromMachine, and differs from it in
    // title, source text, button and help topic. In the last case the two choices mix: the edit
    // flag gives the title "Edit Template", while the snapshot gives the source text and the path.
    const std::vector<Case> cases = {
        {"machine",
         nullptr,
         nullptr,
         false,
         {"Create Template", "alpha", "Save", "createtemplate", TemplateSheetPath::fromMachine}},
        {"snapshot",
         &snapshot,
         nullptr,
         false,
         {"Create Template", "Clean state", "Save", "createtemplate",
          TemplateSheetPath::fromSnapshot}},
        {"clone",
         nullptr,
         &source,
         false,
         {"Clone Template", "Golden", "Clone", "clonetemplate", TemplateSheetPath::fromMachine}},
        {"edit",
         nullptr,
         nullptr,
         true,
         {"Edit Template", "alpha", "Save", "createtemplate", TemplateSheetPath::edit}},
        // A snapshot copies the snapshot even when the opener asked for an edit.
        {"snapshot and edit",
         &snapshot,
         nullptr,
         true,
         {"Edit Template", "Clean state", "Save", "createtemplate",
          TemplateSheetPath::fromSnapshot}},
    };
    // The fields are compared one by one, so that a failure shows which one differs and, through
    // the trace, for which case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto mode = templateSheetMode("alpha", c.snapshot, c.source, c.edit);
        EXPECT_EQ(mode.title, c.expected.title);
        EXPECT_EQ(mode.sourceText, c.expected.sourceText);
        EXPECT_EQ(mode.button, c.expected.button);
        EXPECT_EQ(mode.helpTopic, c.expected.helpTopic);
        EXPECT_EQ(mode.path, c.expected.path);
    }
}

// The template sheet opened through the router over the fixture's library (Ubuntu with its
// snapshots, one stored template "Golden" made from Debian).
class TemplateSheetTest : public SheetTest {
protected:
    // Making the bundle and listing it are two separate store calls, and a template needs both:
    // the first copies the Debian machine, the second appends the record to the list. The sheet
    // has the same two steps, which is why later tests can break or interrupt it between them.
    void SetUp() override {
        SheetTest::SetUp();
        TemplateManager store(*library);
        golden = newRecord("Golden", F::kDebian);
        ASSERT_TRUE(
            store.createTemplateFromVM(MachineTarget::resolvedNow(golden.source), golden).success);
        ASSERT_TRUE(store.addTemplate(golden).success);
        // The new template is announced before the records are cleared, so that the setup's own
        // traces do not count and a test can expect an empty event list from its first line.
        EventBus::shared().post(AppEvent::refreshTemplates());
        clearRecords();
    }

    // Every call draws a new random id, so two records with the same name are still two different
    // templates, and only the name can make them clash. The date is the test's fixed time once ui
    // exists and the clock's epoch before that. The source may be left empty for a template of a
    // snapshot, where the sheet fills it in.
    Template newRecord(const std::string& name, const std::string& source) {
        Template record;
        record.id = common::UUID::random();
        record.name = name;
        record.source = source;
        record.date = ui ? ui->services.fixedNow : std::chrono::system_clock::time_point{};
        return record;
    }

    // Opened as the windows do: a template of a machine (or of its snapshot {vm, snapshot}) on
    // that machine as it stands now.
    TemplateSheet* openSheet(nlohmann::json value) {
        // A {vm, snapshot} pair is flattened: its vm moves to the top level and the inner snapshot
        // takes the pair's place. The vm has to be taken out first, because the second assignment
        // overwrites the pair that holds it. An edit or a clone passes through unchanged and gets
        // no vm.
        if (value.contains("snapshot") && value["snapshot"].contains("vm")) {
            value["vm"] = value["snapshot"]["vm"];
            value["snapshot"] = nlohmann::json(value["snapshot"]["snapshot"]);
        } else if (!value.value("edit", false) && !value.contains("sourceTemplate") &&
                   value.contains("template")) {
            // For a plain machine template the record's own source names the machine, so a record
            // made with F::kUbuntu is opened with vm set to F::kUbuntu.
            value["vm"] = value["template"]["source"];
        }
        // The result is null when no sheet was opened and also when the window is of another type,
        // so callers check it before using it.
        return dynamic_cast<TemplateSheet*>(
            openSheetNamed(router, *library, "template-sheet", value, opener));
    }

    // Reads the file itself and not a store, so a test sees what was really written. The names
    // keep the file's order, which lets a comparison also prove that a new template was appended
    // at the end. The file has to be present and hold valid JSON at the time of the call.
    Names listedOnDisk() {
        Names names;
        const auto text = test::fileText(bundles.path() / "templates" / "template.json");
        for (const auto& item : nlohmann::json::parse(*text)) names.push_back(item.at("name"));
        return names;
    }

    // The one template that is listed when a test starts. Its id is needed to lock it, and its
    // name serves as the taken one.
    Template golden;
};

TEST_F(TemplateSheetTest, EachModeShowsItsTextsAndTheValueFollowsTyping) {
    // The snapshot at index 3 is the one named "Clean state", as the source text expected below
    // confirms. The other tests that need a snapshot pick it the same way.
    const Snapshot clean =
        SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
    auto* fromSnapshot = openSheet({{"template", newRecord("Mine", "")},
                                    {"snapshot", {{"vm", F::kUbuntu}, {"snapshot", clean}}},
                                    {"edit", false}});
    ASSERT_NE(fromSnapshot, nullptr);
    EXPECT_EQ(fromSnapshot->sourceField()->text(), "Clean state");
    EXPECT_FALSE(fromSnapshot->sourceField()->isEnabled());
    // The record came in with an empty source, so this name can only have been filled in from the
    // machine the snapshot belongs to.
    EXPECT_EQ(fromSnapshot->record().source, F::kUbuntu);
    EXPECT_EQ(fromSnapshot->confirmButton()->text(), "Save");
    EXPECT_EQ(fromSnapshot->regenerateButton()->toolTip(), "Regenerate a unique name");

    auto* clone = openSheet({{"template", newRecord("Golden copy", F::kDebian)},
                             {"sourceTemplate", golden},
                             {"edit", false}});
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->mode().title, "Clone Template");
    EXPECT_EQ(clone->sourceField()->text(), "Golden");
    EXPECT_EQ(clone->confirmButton()->text(), "Clone");
    // A value that carries no template opens no sheet at all, even when it asks for an edit.
    EXPECT_EQ(openSheetNamed(router, *library, "template-sheet", {{"edit", true}}, opener),
              nullptr);

    // The spy is attached before the typing starts, so the last value it holds has to carry both
    // edits, the name and the notes, together with the source template that nobody touched.
    QSignalSpy values(clone, &CreationSheet::valueChanged);
    clone->nameField()->setText("");
    EXPECT_FALSE(clone->confirmButton()->isEnabled());
    // Blanks are a name.
    QTest::keyClick(clone->nameField(), Qt::Key_Space);
    EXPECT_TRUE(clone->confirmButton()->isEnabled());
    clone->notesField()->setPlainText("for the lab");
    const auto last = values.last().at(0).value<nlohmann::json>();
    EXPECT_EQ(last["template"]["name"], " ");
    EXPECT_EQ(last["template"]["notes"], "for the lab");
    EXPECT_EQ(last["sourceTemplate"]["name"], "Golden");

    // Regenerating replaces a free typed name with a draw no template has.
    std::vector<std::string> draws = {"Golden", "Golden", "Quiet Fox"};
    // Built directly and not through the router, because only the constructor takes the function
    // that draws names. The draws run "Golden", "Golden", "Quiet Fox": the first two are taken by
    // the stored template and the third is free. Drawing has to stop there, since the list is then
    // empty and has no front to return.
    auto* edited = new TemplateSheet(ui->context, ui->context.stores.templateManager(),
                                     newRecord("free", F::kDebian), std::nullopt, std::nullopt,
                                     std::nullopt, false, opener, [&draws] {
                                         auto next = draws.front();
                                         draws.erase(draws.begin());
                                         return next;
                                     });
    edited->regenerateName();
    EXPECT_EQ(edited->nameField()->text(), "Quiet Fox");
}

TEST_F(TemplateSheetTest, ATakenNameIsRefusedBeforeAnyCopy) {
    auto* sheet = openSheet({{"template", newRecord("Golden", F::kUbuntu)}, {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    // The refusal comes within save() itself, so the report can be checked without waiting for a
    // worker.
    sheet->save();
    EXPECT_EQ(reports(), (Names{"report|Template name already exists.|true|"}));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->isBusy());
    // Serving the queue after the refusal shows that nothing was left waiting in it that would
    // list a template or post an event later.
    mainQueue.runPending();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
}

// A template list that does not read tells no name free or taken: the sheet's regenerate button
// and its Save button say why, naming the list, and nothing is copied; the name stays as typed.
TEST_F(TemplateSheetTest, AListThatDoesNotReadNamesNoFreeNameAndSavesNothing) {
    const auto list = bundles.path() / "templates" / "template.json";
    // The good text is kept so that it can be put back after each bad form. Without that, a later
    // round would start from a list that is already broken.
    const std::string kept = readText(list);
    for (const auto& [form, label] : badFileForms()) {
        // The missing form is left out because this test is about a list that is there but does
        // not read.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(list, form);
        auto* sheet = openSheet({{"template", newRecord("Mine", F::kUbuntu)}, {"edit", false}});
        ASSERT_NE(sheet, nullptr);
        // The sheet was opened on a list that was already bad. Clearing here makes sure that the
        // single report expected below belongs to the click and not to the opening.
        clearRecords();

        QTest::mouseClick(sheet->regenerateButton(), Qt::LeftButton);
        ASSERT_EQ(reports().size(), 1u) << "the regenerate button said nothing";
        // Only the list's path is looked for, not the whole text, because the reason given can
        // differ from one bad form to the next.
        EXPECT_NE(reports()[0].find(list.string()), std::string::npos) << reports()[0];
        EXPECT_EQ(sheet->nameField()->text(), "Mine");
        clearRecords();

        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        ASSERT_EQ(reports().size(), 1u) << "the Save button said nothing";
        EXPECT_NE(reports()[0].find(list.string()), std::string::npos) << reports()[0];
        EXPECT_FALSE(sheet->isBusy());
        EXPECT_TRUE(sheet->isVisible());
        // symlink_status looks at the entry itself and does not follow a link, so a link that
        // leads nowhere still counts as present. The check is that Save did not remove the bad
        // list.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(list)));
        sheet->close();
        clearRecords();
        std::error_code ignored;
        // Permissions are widened first, so that a form that took them away does not hinder the
        // cleanup, and an error here does not matter. remove_all then clears the entry whether it
        // is a file, a link or a folder, and the good text is written in its place.
        std::filesystem::permissions(list, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(list);
        writeText(list, kept);
    }
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
}

// A template whose list cannot be written is not made: whichever copy the sheet makes (of a
// machine, of a template, of a snapshot), it says only the list's failure once the copy is done,
// stays open, and leaves no copy in the templates folder for the next start to list.
TEST_F(TemplateSheetTest, ATemplateWhoseListCannotBeWrittenIsSaidNotMade) {
    const Snapshot clean =
        SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
    const auto folder = bundles.path() / "templates";
    const auto list = folder / "template.json";
    // A directory is listed in no fixed order, so the names are sorted to make two listings
    // comparable.
    const auto entries = [&] {
        Names names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const Names before = entries();
    // Only the list is locked, not the folder around it, so the copy can still be made and the
    // failure comes at the listing step. The lock lasts until the end of the test. Where it cannot
    // be set the test is skipped, as the list would then be written normally.
    const ImmutableEntry locked(list);
    if (locked.failure()) GTEST_SKIP() << *locked.failure();
    struct Case {
        const char* label;
        nlohmann::json value;
    };
    // The three cases can share the name "Made" because none of them may end up listed. If one
    // did, the next would be refused for a taken name and its report would not match.
    const std::vector<Case> cases{
        {"machine", {{"template", newRecord("Made", F::kUbuntu)}, {"edit", false}}},
        {"clone",
         {{"template", newRecord("Made", F::kDebian)},
          {"sourceTemplate", golden},
          {"edit", false}}},
        {"snapshot",
         {{"template", newRecord("Made", "")},
          {"snapshot", {{"vm", F::kUbuntu}, {"snapshot", clean}}},
          {"edit", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A QPointer turns null when the sheet is deleted, so the test can ask after the copy
        // whether the sheet still exists without touching a dead object.
        QPointer<TemplateSheet> sheet = openSheet(c.value);
        ASSERT_NE(sheet, nullptr);
        clearRecords();
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntilIdle(sheet));
        mainQueue.runPending();
        const Names said = reports();
        // Exactly one report is allowed, which rules out a success message for the copy followed
        // by an error for the list. The checks after it fix the start, the path and the error
        // flag, and leave the system's own reason in between open.
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_TRUE(said[0].starts_with("report|Failed to save Templates ")) << said[0];
        EXPECT_NE(said[0].find(list.string()), std::string::npos) << said[0];
        EXPECT_TRUE(said[0].ends_with("|true|")) << said[0];
        ASSERT_FALSE(sheet.isNull());
        EXPECT_TRUE(sheet->isVisible());
        // The copy had its own entry in this folder, so equal listings mean that it was taken away
        // again after the list refused it.
        EXPECT_EQ(entries(), before);
        EXPECT_TRUE(events.empty());
        sheet->close();
    }
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
}

TEST_F(TemplateSheetTest, ATemplateOfASnapshotKeepsATemplateListedMeanwhile) {
    const Snapshot clean =
        SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
    const Template fresh = newRecord("From clean", "");
    // Opened with edit set although it is a snapshot's template. It still has to make a new one,
    // as the mode table at the top says for the same mix.
    QPointer<TemplateSheet> sheet =
        openSheet({{"template", fresh},
                   {"snapshot", {{"vm", F::kUbuntu}, {"snapshot", clean}}},
                   {"edit", true}});
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet.data(), &CreationSheet::saved);
    sheet->save();
    EXPECT_TRUE(sheet->isBusy());
    // Waits for the copy only and leaves the main queue unserved, so the append is still to come.
    // waitUntilIdle would not do here, because it waits until the sheet has finished altogether.
    ASSERT_TRUE(waitForWorker());
    // Another store lists a template between the copy and the append.
    TemplateManager other(*library);
    ASSERT_TRUE(other.addTemplate(newRecord("From elsewhere", F::kKali)).success);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    // All three names in this order show that the append starts from the list as it is on disk
    // now. An append to the list as it was at the press would have lost "From elsewhere".
    EXPECT_EQ(listedOnDisk(), (Names{"Golden", "From elsewhere", "From clean"}));
    EXPECT_EQ(reports(), (Names{"report|Templating successful!|false|"}));
    // The copy's folder is named after the record's id and not after its name.
    EXPECT_TRUE(std::filesystem::exists(bundles.path() / "templates" /
                                        (fresh.id.toString() + ".zelk") / "config.json"));
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshTemplates}));
    EXPECT_NE(router.find("templates-view", "templates"), nullptr);
    // The callback is not the snapshot path's.
    EXPECT_EQ(saved.count(), 0);
    // The sheet may be hidden first and deleted later, so either state counts as closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
}

// What a copy is made of (the template cloned, the machine or its snapshot) is busy from the
// press until the new template is listed: one busy at the press refuses at once, naming what
// holds it, and one free at the press stays busy until the template is listed.
TEST_F(TemplateSheetTest, TheSourceIsBusyFromThePressUntilTheTemplateIsListed) {
    const Snapshot clean =
        SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
    // hold takes the lock that some other operation would have, busyWith asks whether the source
    // is held at the moment, and refusal is the text that the first press has to report.
    struct Case {
        const char* label;
        nlohmann::json value;
        std::function<MachineLease()> hold;
        std::function<std::optional<std::string>()> busyWith;
        std::string refusal;
    };
    const auto holdMachine = [] { return MachineLocks::acquire(F::kUbuntu, "exporting"); };
    const auto machineBusy = [] { return MachineLocks::busyOperation(F::kUbuntu); };
    const std::string machineRefusal = MachineLocks::busyMessage(F::kUbuntu, "exporting");
    // The machine and the snapshot case lock the same machine, Ubuntu. The snapshot case can
    // therefore only pass if the machine case before it has let go of its lock.
    const std::vector<Case> cases = {
        {"clone",
         {{"template", newRecord("Golden copy", F::kDebian)},
          {"sourceTemplate", golden},
          {"edit", false}},
         [&] { return MachineLocks::acquireTemplate(golden.id, golden.name, "deleting"); },
         [&] { return MachineLocks::templateBusyOperation(golden.id); },
         "Template 'Golden' is busy: deleting"},
        {"machine",
         {{"template", newRecord("Live", F::kUbuntu)}, {"edit", false}},
         holdMachine,
         machineBusy,
         machineRefusal},
        {"snapshot",
         {{"template", newRecord("From clean", "")},
          {"snapshot", {{"vm", F::kUbuntu}, {"snapshot", clean}}},
          {"edit", true}},
         holdMachine,
         machineBusy,
         machineRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        clearRecords();
        QPointer<TemplateSheet> sheet = openSheet(c.value);
        ASSERT_NE(sheet, nullptr);
        {
            // The lease lives only inside these braces. It is released at the closing one, and
            // that is what allows the second press of the same button to go ahead.
            const MachineLease held = c.hold();
            ASSERT_TRUE(held);
            QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
            EXPECT_FALSE(sheet->isBusy()) << "the press was not refused at once";
            EXPECT_EQ(reports(), (Names{"report|" + c.refusal + "|true|"}));
        }
        ASSERT_TRUE(waitUntilIdle(sheet));
        clearRecords();
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        EXPECT_TRUE(sheet->isBusy());
        ASSERT_TRUE(waitForWorker());
        // The worker is done but the queue has not been served, so the copy exists and is not yet
        // listed. A source released together with the worker would fail here.
        EXPECT_TRUE(c.busyWith().has_value())
            << "the source was free before the template was listed";
        mainQueue.runPending();
        QCoreApplication::processEvents();
        EXPECT_FALSE(c.busyWith().has_value());
        EXPECT_EQ(reports().size(), 1u);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    }
}

TEST_F(TemplateSheetTest, ACloneIsListedAndCalledBackWithoutEventOrWindow) {
    QPointer<TemplateSheet> sheet = openSheet({{"template", newRecord("Golden copy", F::kDebian)},
                                               {"sourceTemplate", golden},
                                               {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    // A clone ends the other way round from a template of a snapshot: the saved signal fires once
    // with the new record, while no event is posted and no templates window is opened.
    QSignalSpy saved(sheet.data(), &CreationSheet::saved);
    sheet->save();
    ASSERT_TRUE(waitUntilIdle(sheet));
    EXPECT_EQ(listedOnDisk(), (Names{"Golden", "Golden copy"}));
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).value<nlohmann::json>()["template"]["name"], "Golden copy");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(router.find("templates-view", "templates"), nullptr);
}

TEST_F(TemplateSheetTest, AFailedCopyKeepsTheSheetOpenAndTheListAsItWas) {
    // A template of a machine that has no bundle.
    QPointer<TemplateSheet> sheet =
        openSheet({{"template", newRecord("Orphan", "no-such-machine")}, {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    // Typed before the save, so that the text can be looked for afterwards: a failed copy must not
    // cost the user what was entered.
    sheet->notesField()->setPlainText("kept");
    sheet->save();
    ASSERT_TRUE(waitUntilIdle(sheet));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("|true|"), std::string::npos);
    // The copy was asked for and refused: the machine is not there.
    EXPECT_EQ(reports()[0],
              "report|" + BrennixManager::noLongerExistsMessage("no-such-machine") + "|true|");
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->notesField()->toPlainText(), "kept");
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
    EXPECT_TRUE(events.empty());
}

TEST_F(TemplateSheetTest, EditingRefusesOnlyAnotherTemplatesExactName) {
    {
        // "Silver" is appended after "Golden", so index 0 remains the template being edited and
        // index 1 is the other one that it may clash with.
        TemplateManager store(*library);
        ASSERT_TRUE(store.addTemplate(newRecord("Silver", F::kKali)).success);
    }
    struct Case {
        std::string name;
        bool refused;
    };
    // The cases build on each other, because an accepted name stays stored. "Golden" is the
    // template's own name and no clash, "Silver" belongs to the other template, "silver" differs
    // from it in case and is accepted, and "Platinum" then renames the template that is called
    // "silver" by now.
    const std::vector<Case> cases = {
        {"Golden", false}, {"Silver", true}, {"silver", false}, {"Platinum", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui->services.calls.clear();
        // A new store is made for each look at the list, so that the check does not rest on what
        // an earlier store object may still hold.
        const Template stored = TemplateManager(*library).templates().value()[0];
        Template edited = stored;
        edited.name = c.name;
        edited.notes = "edited";
        QPointer<TemplateSheet> sheet = openSheet({{"template", edited}, {"edit", true}});
        ASSERT_NE(sheet, nullptr);
        QSignalSpy saved(sheet.data(), &CreationSheet::saved);
        sheet->save();
        QCoreApplication::processEvents();
        if (c.refused) {
            EXPECT_EQ(reports(), (Names{"report|A Template with this name already exists.|true|"}));
            EXPECT_EQ(saved.count(), 0);
            EXPECT_EQ(TemplateManager(*library).templates().value()[0].name, stored.name);
            sheet->close();
        } else {
            // An edit reports nothing, posts nothing and shows no busy sheet.
            EXPECT_TRUE(reports().empty());
            EXPECT_EQ(saved.count(), 1);
            EXPECT_TRUE(sheet.isNull() || !sheet->isBusy());
            mainQueue.runPending();
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(TemplateManager(*library).templates().value()[0].name, c.name);
            EXPECT_EQ(TemplateManager(*library).templates().value()[0].notes, "edited");
        }
    }
}

// Two templates made at once under one name (of two machines): the name is held from the check
// until the first is listed, so the second is refused at once and the name lists one template.
TEST_F(TemplateSheetTest, TwoTemplatesMadeAtOnceUnderOneNameListOne) {
    for (const std::string name : {F::kUbuntu, F::kRocky}) F::writeDiskImages(*library, name);
    QPointer<TemplateSheet> first =
        openSheet({{"template", newRecord("Twin", F::kUbuntu)}, {"edit", false}});
    QPointer<TemplateSheet> second =
        openSheet({{"template", newRecord("Twin", F::kRocky)}, {"edit", false}});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    clearRecords();
    // Both buttons are pressed before either copy is waited for, so the second press meets the
    // first while its template is not listed yet. A check against the list alone would let both
    // through.
    QTest::mouseClick(first->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(second->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(first)) << "the first copy was not answered";
    ASSERT_TRUE(waitUntilIdle(second)) << "the second copy was not answered";
    const Names listed = listedOnDisk();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Twin"), 1)
        << ::testing::PrintToString(listed);
    const Names said = reports();
    // The refusal is searched for among the reports and not compared with the whole list, because
    // the first copy adds its own report.
    EXPECT_NE(std::find(said.begin(), said.end(),
                        std::string("report|Template name 'Twin' is busy: making template|true|")),
              said.end())
        << ::testing::PrintToString(said);
}

// The machine starts (over REST, by its schedule) while the sheet is open: Create is refused
// when the copy would begin, and nothing is copied.
TEST_F(TemplateSheetTest, AMachineStartedWhileTheSheetIsOpenIsNotCopied) {
    QPointer<TemplateSheet> sheet =
        openSheet({{"template", newRecord("Live", F::kUbuntu)}, {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    // The state changes after the sheet was opened, so a check made only at opening would miss it.
    ASSERT_NE(installStateHandle(*library, F::kUbuntu, MachineState::running), nullptr);
    // The templates folder's entries: the copies and anything a copy would leave.
    const auto entries = [&] {
        Names names;
        for (const auto& entry :
             std::filesystem::directory_iterator(bundles.path() / "templates")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const Names copies = entries();
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(sheet));
    EXPECT_EQ(
        reports(),
        (Names{"report|Please stop the virtual machine before making a template of it.|true|"}));
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
    EXPECT_EQ(entries(), copies);
    EXPECT_TRUE(events.empty());
}

// Another machine comes to bear the name while the sheet is open: Save copies nothing, and
// both machines' files stay as they were.
TEST_F(TemplateSheetTest, ATemplateCopiesNothingOnceAnotherMachineBearsItsName) {
    for (const auto& swap : identitySwaps(F::kRocky, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(swap.what);
        for (const std::string& name : library->items()) F::writeDiskImages(*library, name);
        // Each swap gets its own template name, so a refusal can never come from a name used in an
        // earlier round.
        const std::string made = std::string("template after ") + swap.what;
        QPointer<TemplateSheet> sheet =
            openSheet({{"template", newRecord("opened", swap.opened)}, {"edit", false}});
        ASSERT_NE(sheet, nullptr);
        sheet->nameField()->setText(QString::fromStdString(made));
        // replace gives the opened machine's name to another machine and returns the name that the
        // opened one has now. Both names are needed below to compare the files of the two
        // machines.
        const std::string movedTo = swap.replace(*library);
        mainQueue.runPending();
        // Disk images are written a second time because the swap has changed which machines the
        // library lists. The file state is recorded only after that, so the comparison covers
        // nothing but what Save does.
        for (const std::string& name : library->items()) F::writeDiskImages(*library, name);
        const SwapFiles before = swapFiles(*library, swap.opened, movedTo);
        clearRecords();
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntilIdle(sheet)) << "the copy was not answered";
        EXPECT_EQ(
            reports(),
            (Names{"report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        EXPECT_EQ(listedOnDisk(), (Names{"Golden"})) << "another machine was copied";
        EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
        // A refused sheet stays open, so it is deleted here before the next swap changes the
        // machines again.
        delete sheet.data();
    }
}

// The same for a template of a snapshot: the machine whose snapshot it is went under another name.
TEST_F(TemplateSheetTest, ATemplateOfASnapshotCopiesNothingOnceAnotherMachineBearsItsName) {
    const auto swap = identitySwaps(F::kUbuntu, F::kKali, F::kAlpine, F::kNixos)[0];
    // The snapshot is read before the swap, while the name still leads to the machine that owns
    // it.
    const Snapshot clean =
        SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
    QPointer<TemplateSheet> sheet =
        openSheet({{"template", newRecord("From clean", "")},
                   {"snapshot", {{"vm", F::kUbuntu}, {"snapshot", clean}}},
                   {"edit", false}});
    ASSERT_NE(sheet, nullptr);
    const std::string movedTo = swap.replace(*library);
    mainQueue.runPending();
    const SwapFiles before = swapFiles(*library, swap.opened, movedTo);
    clearRecords();
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(sheet)) << "the copy was not answered";
    EXPECT_EQ(reports(),
              (Names{"report|" + BrennixManager::replacedWhileOpenMessage(F::kUbuntu) + "|true|"}));
    EXPECT_EQ(listedOnDisk(), (Names{"Golden"}));
    EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
}

}  // namespace

}  // namespace brennix::test

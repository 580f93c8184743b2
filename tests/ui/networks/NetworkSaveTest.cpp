/*
 * Tests what saving an edited network does to the machines that use it. Adapters refer to a
 * network by name, so a rename has to reach their configuration files too. The tests follow one
 * order: work out the machine updates, ask if there are any, write the machines, write the list,
 * then release the live network if its settings changed. They also break the steps one at a time,
 * with a refused question, an unwritable list, unreadable files and a file changed while the
 * question is open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "NetworkFixture.h"
#include "support/BadFileForms.h"
#include "support/TestFiles.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/networks/model/NetworkEditorModel.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// Starts each test with "lab" and "other" saved to disk. The list action given to the editor
// counts its calls and notes what the machine files hold, so a test can prove that the machines
// were written first.
class NetworkSaveTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        lab = network("lab", "10.0.5.0");
        other = network("other", "10.0.6.0");
        setNetworks({lab, other});
    }

    // An editor over `lab` whose list action saves the store and records what the machines'
    // files held at that moment.
    std::unique_ptr<NetworkEditorModel> editorOfLab() {
        auto editor = std::make_unique<NetworkEditorModel>(environment(), [this] {
            // Always in the order Ubuntu, Debian, whatever order the library lists them in.
            typesWhenListSaved = {typesOnDisk(F::kUbuntu), typesOnDisk(F::kDebian)};
            ++listSaves;
            return store.saveNetworks();
        });
        editor->show(lab.id);
        return editor;
    }

    NetworkConfig lab;
    NetworkConfig other;
    std::vector<std::vector<std::string>> typesWhenListSaved;
    int listSaves = 0;
};

TEST_F(NetworkSaveTest, ARenameUsedByTwoMachinesIsConfirmedAndWrittenBeforeTheList) {
    setAdapters(F::kUbuntu, {adapter("lab")});
    setAdapters(F::kDebian, {adapter("Default (NAT)"), adapter("lab")});
    // Makes "lab" live, so the end of the test can show that a rename alone does not release it.
    ASSERT_TRUE(manager.vmnetNetworkNamed("lab"));
    auto editor = editorOfLab();
    // Changes the name in memory; the baseline is still "lab", and that is the name the adapters
    // are matched against.
    editor->setName("lab2");

    services.confirmAnswers = {true};
    editor->save();

    ASSERT_EQ(services.calls.size(), 1u);
    // Library order: the fixture's machines as listed.
    const auto items = library->items();
    // The question lists the machines in library order, which the test reads instead of assuming.
    const bool ubuntuFirst = std::find(items.begin(), items.end(), F::kUbuntu) <
                             std::find(items.begin(), items.end(), F::kDebian);
    const std::string ubuntu = std::string("• ") + F::kUbuntu + ": network → lab2";
    const std::string debian = std::string("• ") + F::kDebian + ": network → lab2";
    EXPECT_EQ(services.calls.front(),
              "confirm|Network Change|The following VMs will be updated:\n\n" +
                  (ubuntuFirst ? ubuntu + "\n" + debian : debian + "\n" + ubuntu));
    // Debian's first adapter is on another network and has to keep its type.
    EXPECT_EQ(typesOnDisk(F::kUbuntu), std::vector<std::string>{"lab2"});
    EXPECT_EQ(typesOnDisk(F::kDebian), (std::vector<std::string>{"Default (NAT)", "lab2"}));
    // The machines were on disk before the list was written.
    EXPECT_EQ(typesWhenListSaved,
              (std::vector<std::vector<std::string>>{{"lab2"}, {"Default (NAT)", "lab2"}}));
    EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"lab2", "other"}));
    EXPECT_TRUE(manager.liveNetwork(lab.id));  // only the name changed: nothing released
    EXPECT_FALSE(editor->statusMessage());
    // A successful save moves the baseline to the new name, so nothing counts as unsaved any more.
    EXPECT_EQ(editor->originalNetwork()->name, "lab2");
}

// There is one update per adapter, not per machine, and each carries its position. "lab" is at 0
// and 2, so the indexes skip 1, where "other" stays as it is.
TEST_F(NetworkSaveTest, TwoAdaptersOfOneMachineAreBothListedAndRenamed) {
    setAdapters(F::kUbuntu, {adapter("lab"), adapter("other"), adapter("lab")});
    auto editor = editorOfLab();
    editor->setName("lab2");
    const auto updates = editor->machineUpdates().value();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].networkIndex, 0);
    EXPECT_EQ(updates[1].networkIndex, 2);
    EXPECT_EQ(NetworkEditorModel::summaryLine(updates[1]),
              std::string("• ") + F::kUbuntu + ": network → lab2");

    services.confirmAnswers = {true};
    editor->save();
    EXPECT_EQ(typesOnDisk(F::kUbuntu), (std::vector<std::string>{"lab2", "other", "lab2"}));
}

TEST_F(NetworkSaveTest, SharedToHostOnlyClearsRulesOnlyWhereThereAreRules) {
    // Only Ubuntu's adapter has rules. Debian's differs in nothing else, so any difference in
    // treatment comes from the rules.
    setAdapters(F::kUbuntu, {adapter("lab", 2)});
    setAdapters(F::kDebian, {adapter("lab", 0)});
    // The modification time shows whether the file was written at all, even with the same content.
    const auto debianBefore = modifiedAt(bundle(F::kDebian) / "config.json");
    auto editor = editorOfLab();
    editor->setType(NetworkType::hostOnly);
    editor->setName("lab2");
    const auto updates = editor->machineUpdates().value();
    // The rename touches both adapters, while the switch to host-only adds the note about rules
    // just where there are some.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(
        NetworkEditorModel::summaryLine(updates[0].vmName == F::kUbuntu ? updates[0] : updates[1]),
        std::string("• ") + F::kUbuntu + ": network → lab2, port forwarding rules will be cleared");

    // The name is back at the baseline, so the type change is all that is left. Debian drops out
    // of the updates, and its file must not be written.
    editor->setName("lab");  // no rename: only the adapter with rules is touched
    const auto onlyRules = editor->machineUpdates().value();
    ASSERT_EQ(onlyRules.size(), 1u);
    EXPECT_EQ(NetworkEditorModel::summaryLine(onlyRules.front()),
              std::string("• ") + F::kUbuntu + ": port forwarding rules will be cleared");
    services.confirmAnswers = {true};
    editor->save();
    EXPECT_EQ(rulesOnDisk(F::kUbuntu), std::vector<std::size_t>{0});
    EXPECT_EQ(modifiedAt(bundle(F::kDebian) / "config.json"), debianBefore);
    EXPECT_EQ(store.networks().value().front().type, NetworkType::hostOnly);

    // Host-only back to shared, and no rules left: no dialog.
    services.calls.clear();
    editor->setType(NetworkType::shared);
    editor->save();
    editor->setType(NetworkType::hostOnly);
    editor->save();
    EXPECT_TRUE(services.calls.empty());
    // One save with a question and two without: each of them wrote the list.
    EXPECT_EQ(listSaves, 3);
}

TEST_F(NetworkSaveTest, ASettingChangeSavesWithoutDialogAndReleasesTheLiveNetwork) {
    setAdapters(F::kUbuntu, {adapter("lab")});
    NetworkConfig broken = network("broken", "10.0.9.0");
    // The mask has a gap between its set bits, so it passes as text but no network can be made
    // from it.
    broken.mask = "255.0.255.0";  // cannot be built
    setNetworks({lab, other, broken});
    ASSERT_TRUE(manager.vmnetNetworkNamed("lab"));
    ASSERT_FALSE(manager.vmnetNetworkNamed("broken"));
    // The manager remembers the failed attempt by network id.
    ASSERT_TRUE(manager.creationFailed(broken.id));

    auto editor = editorOfLab();
    editor->setSubnet("10.0.8.0");
    editor->save();
    // An adapter is on "lab", but its name and its rules stay as they are, so there is no machine
    // to update and nothing to ask.
    EXPECT_TRUE(services.calls.empty());
    // The live network was built with the old subnet, so it is released once the new one is saved.
    EXPECT_FALSE(manager.liveNetwork(lab.id));
    EXPECT_EQ(store.networks().value().front().subnet, "10.0.8.0");
    EXPECT_EQ(listSaves, 1);

    editor->show(broken.id);
    editor->setMask("255.255.255.0");
    editor->save();
    // Saving the corrected mask also clears the remembered failure.
    EXPECT_FALSE(manager.creationFailed(broken.id));
}

// Refusing puts back the name and the subnet only. The MTU of 1400 stays in the form, so the
// editor still reports unsaved changes, and neither the machines nor the list are written.
TEST_F(NetworkSaveTest, CancelRestoresNameAndSubnetKeepsOtherEditsAndWritesNothing) {
    setAdapters(F::kUbuntu, {adapter("lab")});
    auto editor = editorOfLab();
    editor->setName("lab2");
    editor->setSubnet("10.0.7.0");
    editor->setMtu(1400);
    services.confirmAnswers = {false};
    editor->save();

    EXPECT_EQ(editor->network()->name, "lab");
    EXPECT_EQ(editor->network()->subnet, "10.0.5.0");
    EXPECT_EQ(editor->network()->mtu, 1400);
    EXPECT_EQ(editor->statusMessage(), "You have unsaved changes.");
    EXPECT_EQ(typesOnDisk(F::kUbuntu), std::vector<std::string>{"lab"});
    EXPECT_EQ(listSaves, 0);
}

// Ubuntu's adapter already has the new name, but it was never on "lab". Matching goes by the
// baseline name, so the rename finds no adapter and asks nothing.
TEST_F(NetworkSaveTest, OnlyAdaptersOnTheBaselineNameAreTouched) {
    setAdapters(F::kUbuntu, {adapter("lab2"), adapter("other")});
    auto editor = editorOfLab();
    editor->setName("lab2");
    EXPECT_TRUE(editor->machineUpdates().value().empty());
    editor->save();
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(typesOnDisk(F::kUbuntu), (std::vector<std::string>{"lab2", "other"}));
}

// The machines are reached through the main view. Without it the list is still saved under the new
// name, and the adapter keeps "lab".
TEST_F(NetworkSaveTest, WithoutAMainWindowNothingIsReadOrWrittenButTheListIsSaved) {
    setAdapters(F::kUbuntu, {adapter("lab")});
    DockMenu::shared().clearMainView(mainView.get());
    auto editor = editorOfLab();
    editor->setName("lab2");
    EXPECT_FALSE(editor->isInUse());
    editor->save();
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(typesOnDisk(F::kUbuntu), std::vector<std::string>{"lab"});
    EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"lab2", "other"}));
}

TEST_F(NetworkSaveTest, ARunningMachineOnTheNameLocksTheEditor) {
    setAdapters(F::kUbuntu, {adapter("lab")});
    auto editor = editorOfLab();
    EXPECT_FALSE(editor->isInUse());
    run(F::kUbuntu);
    EXPECT_TRUE(editor->isInUse());
    // The lock follows the network shown: the running machine has no adapter on "other".
    editor->show(other.id);
    EXPECT_FALSE(editor->isInUse());
}

// A list that cannot be written: an error with the store's message, no release, the baseline
// kept so "Save" stays possible, and the machines already renamed are not written again.
TEST_F(NetworkSaveTest, AFailedListSaveIsReportedAndLeavesTheFormUnsaved) {
    struct Case {
        std::string label;
        // Returns false when the store cannot be broken in this environment; the case is then
        // skipped.
        std::function<bool()> breakStore;
    };
    const std::vector<Case> cases = {
        {"read-only folder",
         [this] {
             // Permission bits do not stop root, so the save would succeed and the case would
             // prove nothing.
             if (geteuid() == 0) return false;  // root writes anyway
             // Takes away the right to create or replace entries in the bundles folder itself. The
             // machines' folders below it keep their own permissions, so their files can still be
             // written.
             std::filesystem::permissions(bundles.path(), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
             return true;
         }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        setNetworks({lab, other});
        setAdapters(F::kUbuntu, {adapter("lab")});
        ASSERT_TRUE(manager.vmnetNetworkNamed("lab"));
        services.calls.clear();
        auto editor = editorOfLab();
        editor->setName("lab2");
        editor->setSubnet("10.0.8.0");
        if (!entry.breakStore()) continue;
        services.confirmAnswers = {true};
        editor->save();
        // Restored before the first check, so that a failed assertion cannot leave behind a folder
        // that cannot be cleaned up.
        std::filesystem::permissions(bundles.path(), std::filesystem::perms::owner_all);

        // Machines come first, so the rename had reached this file before the list save failed.
        EXPECT_EQ(typesOnDisk(F::kUbuntu), std::vector<std::string>{"lab2"});
        const auto reports = services.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports.front().starts_with("report|Failed to save networks: "))
            << reports.front();
        // The subnet changed too, but the release waits for a list that was really saved.
        EXPECT_TRUE(manager.liveNetwork(lab.id));
        EXPECT_EQ(editor->originalNetwork()->name, "lab");
        EXPECT_EQ(editor->statusMessage(), "You have unsaved changes.");
        EXPECT_TRUE(editor->canSave());

        // Saved again once the list can be written: no machine left to rename, no dialog.
        store.setBaseURL(bundles.path());
        services.calls.clear();
        const auto written = modifiedAt(bundle(F::kUbuntu) / "config.json");
        // The baseline is still "lab", but the adapter is already on "lab2". No update is found,
        // so there is no question and no second write of the machine.
        editor->save();
        EXPECT_TRUE(services.calls.empty());
        EXPECT_EQ(modifiedAt(bundle(F::kUbuntu) / "config.json"), written);
        EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"lab2", "other"}));
        // The new subnet is saved now, so the live network built on the old one is released.
        EXPECT_FALSE(manager.liveNetwork(lab.id));
        EXPECT_FALSE(editor->statusMessage());
    }
}

// A list that does not read shows no network to save: no machine is renamed after a network
// that cannot be seen, nothing is written over the file, and the report names it.
TEST_F(NetworkSaveTest, AListThatDoesNotReadRenamesNoMachineAndSaysWhy) {
    setNetworks({lab, other});
    setAdapters(F::kUbuntu, {adapter("lab")});
    services.calls.clear();
    auto editor = editorOfLab();
    editor->setName("lab2");
    const std::filesystem::path file = bundles.path() / "networks.json";
    // A cut-off list: it opens an array and an object and never closes them, so decoding fails.
    std::ofstream(file) << "[{";
    store.loadNetworks();
    // The failed load reaches the store's list here; the edit to "lab2" is gone with the list that
    // held it.
    mainQueue.runPending();
    services.confirmAnswers = {true};
    editor->save();

    EXPECT_EQ(typesOnDisk(F::kUbuntu), std::vector<std::string>{"lab"});
    const auto reports = services.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports.front().starts_with("report|Failed to save networks: Cannot decode \"" +
                                            file.string() + "\""))
        << reports.front();
    EXPECT_EQ(test::readText(file), "[{");
    // With no list there is no network to show, so there is nothing that could be saved.
    EXPECT_FALSE(editor->canSave());
}

// Services whose confirmation runs a step first, as another window would while it is open.
class ChangingServices : public RecordingServices {
public:
    // May be left empty, in which case the class behaves like its base.
    std::function<void()> whileOpen;
    bool confirm(const std::string& message,
                 const std::optional<std::string>& informative) override {
        // Runs inside save(), after the updates were worked out and before the answer is given,
        // which is where a change by someone else can slip in.
        if (whileOpen) whileOpen();
        return RecordingServices::confirm(message, informative);
    }
};

// A machine whose configuration does not read may be on the network: a rename would leave its
// adapter on a name that no longer exists. The save is refused, naming the file, before the
// question and before any file changes; so it is when the file stops reading while the
// question is open.
TEST_F(NetworkSaveTest, AMachineWhoseConfigurationDoesNotReadHoldsTheRenameBack) {
    // Runs each bad form twice, eight rounds in all: once with the file bad before save() and once
    // with it going bad during the question.
    for (const bool whileAsked : {false, true}) {
        for (const BadFileForm form :
             {BadFileForm::garbage, BadFileForm::folder, BadFileForm::namedPipe,
              BadFileForm::empty}) {
            SCOPED_TRACE(std::string(whileAsked ? "while asked, " : "") +
                         std::to_string(static_cast<int>(form)));
            setNetworks({lab, other});
            setAdapters(F::kUbuntu, {adapter("lab")});
            setAdapters(F::kDebian, {adapter("lab")});
            const auto unreadable = bundle(F::kDebian) / "config.json";
            // The good text is put back at the end of the round, because the next one reads this
            // configuration again through setAdapters().
            const std::string debianBefore = test::readText(unreadable);
            ChangingServices changing;
            changing.confirmAnswers = {true};
            if (whileAsked) {
                // Capturing by reference is enough, as the step runs within save() while these
                // locals are alive.
                changing.whileOpen = [&] { placeBadFileForm(unreadable, form); };
            } else {
                placeBadFileForm(unreadable, form);
            }
            // The editor gets the changing services instead of the fixture's own, so questions and
            // reports are read from `changing`.
            NetworkEnvironment env{.store = store, .manager = manager, .services = changing};
            NetworkEditorModel editor(env, [this] { return store.saveNetworks(); });
            editor.show(lab.id);
            editor.setName("lab2");
            const auto ubuntuBefore = test::readText(bundle(F::kUbuntu) / "config.json");
            editor.save();

            const auto reports = changing.reports();
            ASSERT_EQ(reports.size(), 1u) << "the refusal is not reported";
            EXPECT_NE(reports.front().find(unreadable.string()), std::string::npos)
                << reports.front();
            EXPECT_NE(reports.front().find("Nothing was changed."), std::string::npos)
                << reports.front();
            // Asked only when every machine read.
            EXPECT_EQ(changing.calls.front().starts_with("confirm|"), whileAsked);
            EXPECT_EQ(test::readText(bundle(F::kUbuntu) / "config.json"), ubuntuBefore)
                << "a machine was renamed onto a network that kept its name";
            EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"lab", "other"}));
            EXPECT_EQ(editor.statusMessage(), "You have unsaved changes.");
            // Looks at the entry without opening it, since reading a named pipe would wait for a
            // writer.
            EXPECT_TRUE(std::filesystem::symlink_status(unreadable).type() !=
                        std::filesystem::file_type::not_found)
                << "the file that did not read was replaced or removed";
            // The bad form can be a folder, so it is removed with whatever it contains before the
            // text is written back.
            std::filesystem::remove_all(unreadable);
            test::writeText(unreadable, debianBefore);
        }
    }
}

// The updates are worked out before the question, when "lab" is at index 1. The other writer's new
// adapter moves it to 2 and puts "other" at 1, so writing by the old index, or from the old copy
// of the configuration, would damage the file.
TEST_F(NetworkSaveTest, AConfigurationChangedWhileTheConfirmationIsOpenIsKept) {
    setAdapters(F::kUbuntu, {adapter("other"), adapter("lab")});
    ChangingServices changing;
    changing.confirmAnswers = {true};
    changing.whileOpen = [&] {
        // Another writer adds an adapter in front and changes the notes, on disk only.
        auto json = configOnDisk(F::kUbuntu);
        nlohmann::json added = json["networks"][0];
        // The new adapter is copied from the first one and needs an id of its own.
        added["id"] = common::UUID::random().toString();
        added["type"] = "Default (NAT)";
        json["networks"].insert(json["networks"].begin(), added);
        json["general"]["descr"] = "changed meanwhile";
        // Written past the library, so any copy it read earlier is now out of date.
        std::ofstream(bundle(F::kUbuntu) / "config.json") << json.dump();
    };
    NetworkEnvironment env{.store = store, .manager = manager, .services = changing};
    NetworkEditorModel editor(env, [this] { return store.saveNetworks(); });
    editor.show(lab.id);
    editor.setName("lab2");
    editor.save();

    // The rename lands on the moved adapter, and the new adapter and the changed notes are both
    // still there.
    EXPECT_EQ(typesOnDisk(F::kUbuntu),
              (std::vector<std::string>{"Default (NAT)", "other", "lab2"}));
    EXPECT_EQ(configOnDisk(F::kUbuntu)["general"]["descr"], "changed meanwhile");
}

}  // namespace
}  // namespace brennix::test

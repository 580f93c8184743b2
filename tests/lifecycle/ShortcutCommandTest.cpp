/*
 * Covers the program's shortcut commands: parsing the options, the dialog text and main-window
 * call of each action, the machine listing, and the delayed run with its answer. Commands work
 * through the main queue, which the tests drive by hand: `run` carries out what is pending, and
 * the timing tests advance the queue by exact amounts. The act goes to the main window registered
 * with DockMenu and the answer to a callback, so the two can be checked separately. Command tests
 * start with two machines on disk, alpha and beta.
 */
#include <gtest/gtest.h>

#include "LifecycleTestFixture.h"
#include "core/TextUtilities.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "lifecycle/CommandLineOptions.h"
#include "lifecycle/ShortcutActions.h"
#include "model/OperatingSystemDistro.h"
#include "support/BadFileForms.h"

namespace brennix::test {
namespace {

using Argv = std::vector<std::string>;

// Compares whole option objects, so a value landing in a wrong field fails as surely as a missing
// one. The bare program name must equal a default object, which shows that the first word is
// skipped.
TEST(CommandLineTest, ParsesTheProgramsOptions) {
    struct Case {
        Argv argv;
        CommandLineOptions expected;
    };
    CommandLineOptions launch;
    launch.action = "launch-vm";
    launch.vmName = "alpha";
    CommandLineOptions byId;
    byId.action = "take-snapshot";
    byId.vmId = "0D1E3C2B-6E70-4BB5-9A54-7AB5E1C3D2F1";
    CommandLineOptions mixed;
    mixed.hidden = true;
    mixed.searchResult = "abc";
    // Words that belong to no option are kept in their given order, addresses and file names
    // alike.
    mixed.arguments = {"brennix://control/start?name=a", "vm.zelk"};
    const std::vector<Case> cases = {
        {{"brennix"}, {}},
        {{"brennix", "--action", "launch-vm", "--vm", "alpha"}, launch},
        {{"brennix", "--action", "take-snapshot", "--vm-id",
          "0D1E3C2B-6E70-4BB5-9A54-7AB5E1C3D2F1"},
         byId},
        {{"brennix", "--hidden", "--search-result", "abc", "brennix://control/start?name=a",
          "vm.zelk"},
         mixed},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommandLine(c.argv);
        // Checked with ASSERT because `std::get` on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(parsed)) << c.argv.size();
        EXPECT_EQ(std::get<CommandLineOptions>(parsed), c.expected);
    }
}

TEST(CommandLineTest, HelpVersionAndUsageErrorsExitWithTheParsersAnswer) {
    auto version = parseCommandLine({"brennix", "--version"});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(version));
    EXPECT_EQ(std::get<CommandLineExit>(version).standardOutput, "1.0.0\n");
    EXPECT_EQ(std::get<CommandLineExit>(version).exitCode, 0);

    auto help = parseCommandLine({"brennix", "--help"});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
    // Only one option name is looked for, so the rest of the help text may change freely.
    EXPECT_NE(std::get<CommandLineExit>(help).standardOutput.find("--action"), std::string::npos);
    EXPECT_EQ(std::get<CommandLineExit>(help).exitCode, 0);

    // Each line breaks one rule: an unknown action, an action that lacks its machine, a machine
    // given both by name and by identifier, an identifier that is no UUID, a machine without an
    // action, and an unknown option.
    const std::vector<Argv> errors = {
        {"brennix", "--action", "fly"},
        {"brennix", "--action", "launch-vm"},
        {"brennix", "--action", "launch-vm", "--vm", "a", "--vm-id",
         "0D1E3C2B-6E70-4BB5-9A54-7AB5E1C3D2F1"},
        {"brennix", "--action", "open-snapshots", "--vm-id", "not-a-uuid"},
        {"brennix", "--vm", "alpha"},
        {"brennix", "--frobnicate"},
    };
    for (const auto& argv : errors) {
        SCOPED_TRACE(argv.back());
        auto parsed = parseCommandLine(argv);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
        const auto& exit = std::get<CommandLineExit>(parsed);
        // The exact code is left open. What counts is that it differs from 0 and that the reason
        // goes to standard error.
        EXPECT_NE(exit.exitCode, 0);
        EXPECT_FALSE(exit.standardError.empty());
    }
}

TEST(ShortcutActionsTest, DialogTextsAndMainWindowCalls) {
    struct Case {
        ShortcutAction action;
        std::string dialog;
        std::string call;
    };
    // `newVM` and `newVMEditor` share one dialog text but not one act: the first opens the quick
    // creation, the second the configuration without a name. A launch selects the machine and
    // counts as coming from the user interface.
    const std::vector<Case> cases = {
        {ShortcutAction::launchVM, "Requested launch of alpha.", "startVM alpha true ui"},
        {ShortcutAction::newVM, "Requested to create new VM.", "openQuickCreate"},
        {ShortcutAction::takeSnapshot, "Requested Snapshot of alpha.", "takeSnapshot alpha"},
        {ShortcutAction::createTemplate, "Requested Template of alpha.", "createTemplate alpha"},
        {ShortcutAction::openTemplates, "Requested to Open Templates screen.", "openTemplates"},
        {ShortcutAction::openSnapshots, "Requested to open Snapshots of alpha.",
         "openSnapshots alpha"},
        {ShortcutAction::openDashboard, "Requested to Open Dashboard.", "openDashboard"},
        {ShortcutAction::openSettings, "Requested to Open Settings in Brennix.", "openSettings"},
        {ShortcutAction::newVMEditor, "Requested to create new VM.", "openConfiguration -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog);
        // Every action gets "alpha", so those that concern no machine must ignore the name, as
        // "Requested to create new VM." shows.
        EXPECT_EQ(dialogText(c.action, "alpha"), c.dialog);
        // A new recorder per case keeps the calls apart. Its library is null because none of these
        // actions may ask for it.
        RecordingMainWindow view(nullptr);
        performShortcutAction(c.action, "alpha", view);
        EXPECT_EQ(view.calls, std::vector<std::string>{c.call});
    }
}

TEST(ShortcutActionsTest, FilterKeepsListOrderAndEachEntityOnce) {
    General linux;
    std::vector<VirtualMachineEntity> all = {makeVirtualMachineEntity("a", linux),
                                             makeVirtualMachineEntity("b", linux),
                                             makeVirtualMachineEntity("c", linux)};
    // Asks for c, a, c again and an identifier nobody has. The result is a, c: the list decides
    // the order, the repeat counts once and the unknown one is dropped.
    auto found = filterEntities(all, {all[2].id, all[0].id, all[2].id, md5UUID("zzz")});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "a");
    EXPECT_EQ(found[1].name, "c");
}

// Alpha keeps the default distribution and beta gets Ubuntu, so the two subtitles differ.
class ShortcutCommandTest : public LifecycleTest {
protected:
    void SetUp() override {
        // Comes first because it makes the folder the machines are written to; the library is made
        // later and finds them there.
        LifecycleTest::SetUp();
        writeMachine("alpha");
        writeMachine("beta", [](VirtualMachineConfig& config) {
            config.general.distro = OperatingSystemDistro::ubuntu;
        });
    }

    // Suits commands that answer without the one-second wait; the result is empty when no answer
    // came while pending work ran. The callback writes to a local variable, so it must not be
    // called after this returns.
    std::optional<ShortcutReply> run(ShortcutCommand command, bool cancelled = false) {
        std::optional<ShortcutReply> answer;
        runShortcutCommand(
            command, [cancelled] { return cancelled; },
            [&answer](ShortcutReply reply) { answer = reply; });
        mainQueue.runPending();
        return answer;
    }
};

TEST_F(ShortcutCommandTest, ListsMachinesWithTheirIdentifiersAndSubtitles) {
    auto reply = run({ShortcutAction::listVMs, std::nullopt, std::nullopt});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exitCode, 0);
    // In the library's listing order.
    std::string expected;
    // Each line is identifier, tab, name, tab, subtitle. Alpha has no distribution name to show,
    // and the space after "Linux" is part of the expected text.
    for (const auto& name : makeLibrary().items()) {
        expected += md5UUID(name).toString() + "\t" + name +
                    (name == "alpha" ? "\tLinux \n" : "\tLinux Ubuntu\n");
    }
    // The expected text is built from the library itself, so without this count an empty library
    // and an empty listing would agree.
    EXPECT_EQ(makeLibrary().items().size(), 2u);
    EXPECT_EQ(reply->output, expected);
}

// A machine whose configuration does not read is listed, its subtitle saying so with the file
// and why; the others as always.
TEST_F(ShortcutCommandTest, ListsAMachineWhoseConfigurationDoesNotReadSayingWhy) {
    const auto file = folder() / "beta.zelk" / "config.json";
    for (const auto& [form, label] : badFileForms()) {
        // A missing file is left out here, and so are forms that `badFileFormPossible` rules out.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        const std::string output = answersWithoutHanging(file, [&] {
            const auto reply = run({ShortcutAction::listVMs, std::nullopt, std::nullopt});
            // No reply turns into an empty string, which then fails the check for alpha's line.
            return reply ? reply->output : std::string();
        });
        // Alpha's complete line, newline included, has to stay as it is when only beta is broken.
        EXPECT_NE(output.find(md5UUID("alpha").toString() + "\talpha\tLinux \n"), std::string::npos)
            << output;
        const std::string beta =
            md5UUID("beta").toString() + "\tbeta\tConfiguration cannot be read: ";
        const auto line = output.find(beta);
        ASSERT_NE(line, std::string::npos) << output;
        // Cuts out beta's line alone, so the path must be named there and not elsewhere in the
        // output.
        const std::string said = output.substr(line, output.find('\n', line) - line);
        EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        std::error_code ignored;
        // Clears the path for the next form. Permissions are restored first, with errors ignored,
        // so that they do not stand in the way, and `remove_all` copes with a file as well as a
        // directory.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(file);
    }
}

TEST_F(ShortcutCommandTest, NoBundlesFolderListsNothing) {
    // Takes back the setting that `SetUp` stored; the machines themselves are still on disk.
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    EXPECT_TRUE(suggestedEntities().empty());
}

TEST_F(ShortcutCommandTest, ActsAfterOneSecondAndAnswersEvenWithoutMainWindow) {
    auto& view = registerMainWindow();
    std::optional<ShortcutReply> answer;
    runShortcutCommand({ShortcutAction::launchVM, "alpha", std::nullopt}, {},
                       [&answer](ShortcutReply reply) { answer = reply; });
    // The two steps pin the delay from both sides: nothing at 999 ms, the answer at 1000 ms. The
    // empty cancellation function passed above has to be accepted.
    mainQueue.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(answer);
    mainQueue.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (ShortcutReply{"Requested launch of alpha.", 0}));
    EXPECT_EQ(view.calls, std::vector<std::string>{"startVM alpha true ui"});

    // With no window registered the answer must still arrive, while the recorder stays at its one
    // earlier call.
    DockMenu::shared().clearMainView(&view);
    // Emptied so the first answer cannot pass for the second.
    answer.reset();
    runShortcutCommand({ShortcutAction::openDashboard, std::nullopt, std::nullopt}, {},
                       [&answer](ShortcutReply reply) { answer = reply; });
    mainQueue.advance(std::chrono::seconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->output, "Requested to Open Dashboard.");
    EXPECT_EQ(view.calls.size(), 1u);
}

TEST_F(ShortcutCommandTest, DisconnectingDuringTheWaitRunsNothing) {
    auto& view = registerMainWindow();
    bool gone = false;
    bool answered = false;
    runShortcutCommand(
        {ShortcutAction::launchVM, "alpha", std::nullopt}, [&gone] { return gone; },
        [&answered](ShortcutReply) { answered = true; });
    // Set after the command was started and before time moves on, so the command must ask again
    // once the wait is over. Two seconds go well past the one-second delay.
    gone = true;
    mainQueue.advance(std::chrono::seconds(2));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(view.calls.empty());
}

TEST_F(ShortcutCommandTest, ResolvesMachineIdentifiers) {
    auto& view = registerMainWindow();
    std::optional<ShortcutReply> answer;
    // The identifier is derived from the machine's name, and both the dialog and the recorded call
    // must show the name it resolves to.
    runShortcutCommand({ShortcutAction::openSnapshots, std::nullopt, md5UUID("beta")}, {},
                       [&answer](ShortcutReply reply) { answer = reply; });
    mainQueue.advance(std::chrono::seconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->output, "Requested to open Snapshots of beta.");
    EXPECT_EQ(view.calls, std::vector<std::string>{"openSnapshots beta"});

    // No machine is called gamma, so the reply names the identifier and carries code 1. It comes
    // through `run`, without advancing the queue by the usual second.
    const auto unknown = md5UUID("gamma");
    auto missing = run({ShortcutAction::launchVM, std::nullopt, unknown});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (ShortcutReply{"No Virtual Machine matches " + unknown.toString(), 1}));
}

}  // namespace
}  // namespace brennix::test

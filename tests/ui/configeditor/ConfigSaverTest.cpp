/*
 * Runs ConfigSaver on a ConfigEditorModel and checks what it asks of the outside world.
 * FakeLibrary supplies the callbacks, and each one appends a string to a single list, so comparing
 * that list checks the order of the effects as well as their presence. Updates and templates are
 * answered at once, while a creation is finished later through a stored completion that the test
 * calls itself. The callbacks point back into the fake, so it has to outlive every saver and
 * completion made from it. The later tests cover removing resources in the model and the rule for
 * when a configuration is read-only.
 */
#include <gtest/gtest.h>

#include <deque>

#include "common/CredentialCipher.h"
#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/model/ConfigEditorModel.h"
#include "ui/configeditor/model/ConfigSaver.h"
#include "support/LibraryPrinting.h"

namespace brennix::test {
namespace {

using Calls = std::vector<std::string>;

// Kinds without a case of their own become "other", so an unexpected event still shows up in the
// call list as "post other" and fails the comparison.
std::string eventName(const AppEvent& event) {
    switch (event.kind) {
        case AppEventKind::scheduleChanged: return "scheduleChanged";
        case AppEventKind::refreshExtraDetails: return "refreshExtraDetails";
        case AppEventKind::refreshTemplateExtraDetails: return "refreshTemplateExtraDetails";
        default: return "other";
    }
}

// The stored ciphertexts are plain markers that FakeLibrary::encrypt never produces. A check can
// therefore tell a kept secret ("stored-ssh") from a newly encrypted one ("sealed(...)"). The
// default configuration must bring at least one disk, because disks[0] is accessed without a
// check.
VirtualMachineConfig storedMachine() {
    auto config = VirtualMachineConfig::initDefault();
    config.general.name = "vm";
    config.disks[0].name = "Disk 1";
    config.ssh.encryptedPassword = "stored-ssh";
    config.provisioning.encryptedPassword = "stored-provisioning";
    return config;
}

// A library and template store that record what they are asked and answer as told.
struct FakeLibrary {
    // Grows across saves within a test, so a test that saves more than once and compares the list
    // has to clear it in between.
    Calls calls;
    Outcome updateAnswer = Outcome::ok();
    Outcome createAnswer = Outcome::ok();
    Outcome templateAnswer = Outcome::ok();
    bool encryptionWorks = true;
    // Holds the completion of the last creation until the test calls it with true or false, which
    // separates "creation requested" from "creation finished".
    std::function<void(bool)> pendingCompletion;
    // The configuration last handed to an update, a creation or a template save. It is recorded
    // even when the answer is a failure, so it shows what was attempted, not what succeeded.
    std::optional<VirtualMachineConfig> written;

    // The lambdas capture this and read the answers when they are called, so a test may change
    // updateAnswer or encryptionWorks at any time before the save. The FakeLibrary must stay at
    // the same address while the calls are in use.
    ConfigSaveCalls saveCalls() {
        ConfigSaveCalls c;
        c.updateMachine = [this](const std::string& oldName, const VirtualMachineConfig& config,
                                 const ConfigStamp&) {
            calls.push_back("update " + oldName + " -> " + config.general.name.str());
            written = config;
            return updateAnswer;
        };
        c.createMachine = [this](const VirtualMachineConfig& config,
                                 std::function<void(bool)> completion) {
            calls.push_back("create " + config.general.name.str());
            written = config;
            pendingCompletion = std::move(completion);
            return createAnswer;
        };
        c.saveTemplate = [this](const std::string& name, const VirtualMachineConfig& config,
                                const ConfigStamp&) {
            calls.push_back("template " + name);
            written = config;
            return templateAnswer;
        };
        c.setMachineIcon = [this](const VirtualMachineConfig& machine, const RasterImage& icon) {
            // The width stands in for the image: an icon 2 pixels wide is logged as "icon <name>
            // 2".
            calls.push_back("icon " + machine.general.name.str() + " " +
                            std::to_string(icon.width));
        };
        c.applyNetworkChanges = [this](const VirtualMachineConfig& config) {
            calls.push_back("networks " + config.general.name.str());
        };
        c.encrypt = [this](const std::string& plain) -> std::optional<std::string> {
            // An empty optional is how this callback reports failure;
            // FailedEncryptionKeepsTheStoredValueAndTheTypedField relies on it.
            if (!encryptionWorks) return std::nullopt;
            return "sealed(" + plain + ")";
        };
        c.deleteDiskImages = [this](const std::vector<Disk>& disks,
                                    const VirtualMachineConfig& saved) {
            // One entry per disk, so a call with an empty list leaves no trace in the log.
            for (const auto& disk : disks) {
                calls.push_back("delete " + disk.name.str() + " of " + saved.general.name.str());
            }
        };
        c.post = [this](AppEvent event) { calls.push_back("post " + eventName(event)); };
        c.report = [this](const std::string& message, bool isError) {
            calls.push_back(std::string(isError ? "error " : "info ") + message);
        };
        c.dismiss = [this] { calls.push_back("dismiss"); };
        return c;
    }
};

ConfigEditorInputs inputsFor(std::optional<std::string> name,
                             ConfigType type = ConfigType::virtualMachine) {
    ConfigEditorInputs inputs;
    inputs.name = std::move(name);
    inputs.configType = type;
    return inputs;
}

class ConfigSaverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // The window's name and the loaded configuration's name are both "vm", so an update logs
    // "update vm -> vm" unless the test renames the machine.
    std::unique_ptr<ConfigEditorModel> existingMachine() {
        auto model = std::make_unique<ConfigEditorModel>(
            inputsFor("vm"));
        model->load(storedMachine());
        return model;
    }

    FakeLibrary library;
};

// The update is addressed by the name the window was opened with, while the configuration carries
// the new one, hence "vm -> renamed". The message and both events come before the dismissal, which
// has to be last.
TEST_F(ConfigSaverTest, AnUpdateReportsPostsInOrderAndCloses) {
    auto model = existingMachine();
    model->edit([](VirtualMachineConfig& c) {
        c.cpuMemory.cpuCount = 3;
        c.general.name = "renamed";
    });
    ConfigSaver(library.saveCalls()).save(*model);
    EXPECT_EQ(library.calls, (Calls{"update vm -> renamed", "info Virtual Machine Updated",
                                    "post scheduleChanged", "post refreshExtraDetails",
                                    "dismiss"}));
    EXPECT_EQ(library.written->cpuMemory.cpuCount, 3);
}

// After a failure nothing is posted and nothing is dismissed. The model keeps cpuCount 3, so the
// user's edit is still there for another try.
TEST_F(ConfigSaverTest, AFailedUpdateKeepsTheWindowAndTheWorkingCopy) {
    auto model = existingMachine();
    model->edit([](VirtualMachineConfig& c) { c.cpuMemory.cpuCount = 3; });
    library.updateAnswer = Outcome::failure("Cannot write the configuration");
    ConfigSaver(library.saveCalls()).save(*model);
    EXPECT_EQ(library.calls, (Calls{"update vm -> vm", "error Cannot write the configuration"}));
    EXPECT_EQ(model->config().cpuMemory.cpuCount, 3);
}

// No name in the inputs makes this a creation, and load takes the machine's name from its second
// argument. Until the completion runs, the list holds only the "create" entry.
TEST_F(ConfigSaverTest, CreationSetsThePendingIconAfterSuccessAndAppliesNetworksLater) {
    ConfigEditorModel model(ConfigEditorInputs{});
    model.load(std::nullopt, "brave otter");
    // 2 x 1 pixels at four bytes each give the 8 bytes of the vector.
    model.setPendingCustomIcon(RasterImage{2, 1, std::vector<std::uint8_t>(8, 255)});
    ConfigSaver(library.saveCalls()).save(model);
    EXPECT_EQ(library.calls, (Calls{"create brave otter"}));
    // The temporary ConfigSaver is already destroyed here, so what follows a creation must not
    // depend on that object still existing. The icon is set first, because only now is there a
    // machine to carry it.
    library.pendingCompletion(true);
    EXPECT_EQ(library.calls,
              (Calls{"create brave otter", "icon brave otter 2", "info Virtual Machine Created",
                     "post scheduleChanged", "post refreshExtraDetails", "networks brave otter",
                     "dismiss"}));
}

// The failure arrives twice, as the returned Outcome and as completion(false), yet exactly one
// error may be reported. The typed secrets have already moved into the configuration by then:
// "ssh-secret" is now "sealed(ssh-secret)" and the typed field is empty.
TEST_F(ConfigSaverTest, AFailedCreationStaysOpenWithTheCredentialsMovedIn) {
    ConfigEditorModel model(ConfigEditorInputs{});
    model.load(std::nullopt, "brave otter");
    model.editCredentials([](TypedCredentials& t) {
        t.password = "lock";
        t.sshPassword = "ssh-secret";
    });
    library.createAnswer = Outcome::failure("The folder is read-only");
    ConfigSaver(library.saveCalls()).save(model);
    library.pendingCompletion(false);
    EXPECT_EQ(library.calls, (Calls{"create brave otter", "error The folder is read-only"}));
    EXPECT_EQ(model.config().ssh.encryptedPassword, "sealed(ssh-secret)");
    EXPECT_EQ(model.config().security.passwordHashed, *common::sha256Base64("lock"));
    EXPECT_TRUE(model.credentials().sshPassword.empty());
}

// A template is saved under the name its window was opened with. The configuration inside says
// "something else", and that name must not reach the store.
TEST_F(ConfigSaverTest, TemplatesAreSavedByTheWindowsName) {
    ConfigEditorModel model(inputsFor("Base", ConfigType::template_));
    auto stored = storedMachine();
    stored.general.name = "something else";
    model.load(stored);
    model.edit([](VirtualMachineConfig& c) { c.cpuMemory.cpuCount = 2; });
    ConfigSaver(library.saveCalls()).save(model);
    EXPECT_EQ(library.calls, (Calls{"template Base", "info Template Updated",
                                    "post refreshTemplateExtraDetails", "dismiss"}));

    // The same model is saved a second time, now with a failing answer: the error is reported and
    // neither an event nor a dismissal follows.
    library.calls.clear();
    library.templateAnswer = Outcome::failure("No Template found for Base");
    ConfigSaver(library.saveCalls()).save(model);
    EXPECT_EQ(library.calls, (Calls{"template Base", "error No Template found for Base"}));
}

// Each case starts from a fresh storedMachine, applies one change to the model and inspects the
// configuration that reached updateMachine.
TEST_F(ConfigSaverTest, SecretsAreHashedEncryptedOrKept) {
    struct Case {
        const char* label;
        std::function<void(ConfigEditorModel&)> change;
        std::function<void(const VirtualMachineConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"untouched secrets stay",
         [](ConfigEditorModel& m) { m.edit([](auto& c) { c.cpuMemory.cpuCount = 2; }); },
         [](const VirtualMachineConfig& c) {
             EXPECT_EQ(c.ssh.encryptedPassword, "stored-ssh");
             EXPECT_FALSE(c.security.passwordHashed.has_value());
         }},
        {"provisioning disabled clears its ciphertext",
         [](ConfigEditorModel& m) {
             // Provisioning stays disabled here, so the typed password is dropped and even the
             // loaded "stored-provisioning" is written as an empty string.
             m.editCredentials([](auto& t) { t.provisioningPassword = "typed"; });
         },
         [](const VirtualMachineConfig& c) { EXPECT_EQ(c.provisioning.encryptedPassword, ""); }},
        {"provisioning enabled encrypts",
         [](ConfigEditorModel& m) {
             m.edit([](auto& c) { c.provisioning.enabled = true; });
             m.editCredentials([](auto& t) { t.provisioningPassword = "typed"; });
         },
         [](const VirtualMachineConfig& c) {
             EXPECT_EQ(c.provisioning.encryptedPassword, "sealed(typed)");
         }},
        {"a typed and erased SSH field keeps the stored secret",
         [](ConfigEditorModel& m) {
             // The field is filled and emptied in two separate edits. An empty SSH field means "no
             // change", so "stored-ssh" survives; the lock password behaves differently, as the
             // next test shows.
             m.editCredentials([](auto& t) { t.sshPassword = "x"; });
             m.editCredentials([](auto& t) { t.sshPassword.clear(); });
             m.edit([](auto& c) { c.cpuMemory.cpuCount = 2; });
         },
         [](const VirtualMachineConfig& c) { EXPECT_EQ(c.ssh.encryptedPassword, "stored-ssh"); }},
        {"private key",
         [](ConfigEditorModel& m) { m.editCredentials([](auto& t) { t.sshPrivateKey = "KEY"; }); },
         [](const VirtualMachineConfig& c) {
             EXPECT_EQ(c.ssh.encryptedPrivateKey, "sealed(KEY)");
         }},
        {"lock password hashed",
         [](ConfigEditorModel& m) { m.editCredentials([](auto& t) { t.password = "pw"; }); },
         [](const VirtualMachineConfig& c) {
             // The lock password is hashed and not encrypted, so no "sealed(...)" value is
             // expected.
             EXPECT_EQ(c.security.passwordHashed, *common::sha256Base64("pw"));
         }},
    };
    for (const auto& c : cases) {
        auto model = existingMachine();
        c.change(*model);
        // Without this reset, a case whose save wrote nothing would be checked against the
        // previous case's configuration and could pass.
        library.written.reset();
        ConfigSaver(library.saveCalls()).save(*model);
        ASSERT_TRUE(library.written.has_value()) << c.label;
        SCOPED_TRACE(c.label);
        c.check(*library.written);
    }
}

// The lock field distinguishes untouched from emptied: the first keeps the stored hash, the second
// removes it from the written configuration.
TEST_F(ConfigSaverTest, AnEmptiedLockPasswordRemovesTheHashAndAnUntouchedOneKeepsIt) {
    auto stored = storedMachine();
    stored.security.passwordHashed = ConfigText(*common::sha256Base64("old"));
    for (bool emptied : {false, true}) {
        ConfigEditorModel model(inputsFor("vm"));
        model.load(stored);
        // The field starts out holding the stored hash itself. Saving it untouched must write that
        // same value back; hashing it again would replace the lock password with the hash of a
        // hash.
        EXPECT_EQ(model.credentials().password, *stored.security.passwordHashed);
        model.edit([](auto& c) { c.cpuMemory.cpuCount = 2; });
        if (emptied) model.editCredentials([](auto& t) { t.password.clear(); });
        ConfigSaver(library.saveCalls()).save(model);
        EXPECT_EQ(library.written->security.passwordHashed.has_value(), !emptied);
        if (!emptied) {
            EXPECT_EQ(library.written->security.passwordHashed, stored.security.passwordHashed);
        }
    }
}

// Encryption comes before the write, so when it fails no "update" entry appears at all. The stored
// ciphertext and the typed text both stay, which lets the user save again without retyping.
TEST_F(ConfigSaverTest, FailedEncryptionKeepsTheStoredValueAndTheTypedField) {
    auto model = existingMachine();
    model->editCredentials([](auto& t) { t.sshPassword = "new-secret"; });
    library.encryptionWorks = false;
    ConfigSaver(library.saveCalls()).save(*model);
    EXPECT_EQ(library.calls, (Calls{"error Failed to encrypt credentials."}));
    EXPECT_EQ(model->config().ssh.encryptedPassword, "stored-ssh");
    EXPECT_EQ(model->credentials().sshPassword, "new-secret");
}

// Removing the disk changes the configuration at once, but its image is deleted only by a later
// save. The answer true with a successful update logs "delete Disk 1 of vm" right after the
// update; the answer false, or a failed update, leaves the image alone.
TEST_F(ConfigSaverTest, ARemovedDiskIsDeletedOnlyAfterASuccessfulSave) {
    struct Case {
        // One answer for each question expected; confirm takes from the front, and an extra
        // question would read an empty deque.
        std::deque<bool> answers;
        Outcome update;
        Calls expected;
    };
    const std::vector<Case> cases = {
        {{false}, Outcome::ok(),
         {"update vm -> vm", "info Virtual Machine Updated", "post scheduleChanged",
          "post refreshExtraDetails", "dismiss"}},
        {{true}, Outcome::ok(),
         {"update vm -> vm", "delete Disk 1 of vm", "info Virtual Machine Updated",
          "post scheduleChanged", "post refreshExtraDetails", "dismiss"}},
        {{true}, Outcome::failure("Disk full"), {"update vm -> vm", "error Disk full"}},
    };
    for (const auto& c : cases) {
        library.calls.clear();
        library.updateAnswer = c.update;
        auto model = existingMachine();
        auto answers = c.answers;
        Calls asked;
        // Only confirm is set. The removal of an existing disk goes through without a
        // removalCheck, so that check is optional.
        DiskRemovalCalls removal;
        removal.confirm = [&](const std::string& message, const std::string& informative) {
            asked.push_back(message + " / " + informative);
            const bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
        model->select("Disk 1");
        model->removeSelectedResource(removal);
        EXPECT_EQ(asked, (Calls{"Do you want delete the disk and its content? / This action "
                                "cannot be undone"}));
        // True for every case: the answer decides about the image, not about whether the disk
        // leaves the configuration.
        EXPECT_TRUE(model->config().disks.empty());
        // The selected item no longer exists, so the selection falls back to "General".
        EXPECT_EQ(model->selectedItem(), "General");
        ConfigSaver(library.saveCalls()).save(*model);
        EXPECT_EQ(library.calls, c.expected);
    }
}

TEST_F(ConfigSaverTest, RemovalOfDisplayNewDisksAndGuardedDisks) {
    auto model = existingMachine();
    DiskRemovalCalls removal;
    int questions = 0;
    Calls errors;
    // Agrees to everything and counts, so the zero checked below means that no question was asked,
    // not that one was declined.
    removal.confirm = [&](const std::string&, const std::string&) {
        ++questions;
        return true;
    };
    removal.reportError = [&](const std::string& message) { errors.push_back(message); };

    // Removing the display only clears displayActive. Unlike a removed disk it remains the
    // selected item.
    model->select("Display");
    model->removeSelectedResource(removal);
    EXPECT_FALSE(model->config().displayActive);
    EXPECT_EQ(model->selectedItem(), "Display");

    model->addResource(ResourceKind::disk, {});
    ASSERT_EQ(model->config().disks.size(), 2u);
    EXPECT_EQ(model->config().disks[1].name, "Disk 2");
    EXPECT_EQ(model->selectedItem(), model->config().disks[1].id.toString())
        << "a disk is selected by its identifier";
    model->removeSelectedResource(removal);
    EXPECT_EQ(questions, 0) << "a new disk goes without a question";
    EXPECT_EQ(model->config().disks.size(), 1u);

    // Pairs each result of the check with the full message the user gets. The clone names are
    // joined with a comma, so {"c1", "c2"} reads "c1, c2".
    const std::vector<std::pair<DiskRemovalCheckResult, std::string>> guards = {
        {{DiskRemovalCheckResult::Kind::inheritedFromParent, {}},
         "Cannot remove disk 'Disk 1': it is inherited from this clone's parent VM and cannot "
         "be removed independently."},
        {{DiskRemovalCheckResult::Kind::usedByLinkedClones, {"c1", "c2"}},
         "Cannot remove disk 'Disk 1': linked clone(s) depend on its current state: c1, c2. "
         "Delete them first."},
    };
    for (const auto& [result, message] : guards) {
        errors.clear();
        removal.removalCheck = [result](const std::string&, const common::UUID&) {
            return result;
        };
        model->select("Disk 1");
        model->removeSelectedResource(removal);
        EXPECT_EQ(errors, Calls{message});
        EXPECT_EQ(model->config().disks.size(), 1u);
        // The check comes before the question: a guarded disk is refused without asking, although
        // confirm would have agreed.
        EXPECT_EQ(questions, 0);
    }
}

// A snapshot is read-only even when stopped. An existing machine can be edited only when it is
// stopped and has no saved state; either condition alone is not enough.
TEST(ConfigEditorReadOnly, SnapshotsAlwaysMachinesUnlessStoppedWithoutSavedState) {
    const std::optional<std::string> vm = std::string("vm");
    EXPECT_TRUE(isConfigReadOnly(ConfigType::snapshot, vm, MachineState::stopped, false));
    EXPECT_FALSE(isConfigReadOnly(ConfigType::template_, vm, MachineState::running, false));
    // Running with a saved state would lock an existing machine, but without a name there is no
    // machine yet, so the configuration stays editable.
    EXPECT_FALSE(isConfigReadOnly(ConfigType::virtualMachine, std::nullopt, MachineState::running,
                                  true));
    for (auto state : {MachineState::running, MachineState::paused, MachineState::starting,
                       MachineState::stopping}) {
        EXPECT_TRUE(isConfigReadOnly(ConfigType::virtualMachine, vm, state, false));
    }
    EXPECT_TRUE(isConfigReadOnly(ConfigType::virtualMachine, vm, MachineState::stopped, true));
    EXPECT_FALSE(isConfigReadOnly(ConfigType::virtualMachine, vm, MachineState::stopped, false));
}

}  // namespace
}  // namespace brennix::test

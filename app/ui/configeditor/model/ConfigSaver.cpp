/*
 * Carries an edited configuration from the editor's model into the library or the template store.
 * The work goes through a set of callbacks, which one function binds to the real library, stores
 * and services. Saving first encrypts the typed secrets into the configuration, then takes one of
 * three routes: template, existing machine or new machine. The first two finish before returning
 * and delete queued disk images only after the store has accepted the configuration. Creating a
 * machine reports its result later, through a completion that copes with the editor having been
 * closed.
 */
#include "ui/configeditor/model/ConfigSaver.h"

#include <QPointer>
#include <utility>

#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/configeditor/model/ConfigEditorModel.h"

namespace brennix {

// The callbacks hold the library, stores and services by reference, so these must outlive every
// copy of the returned calls, including the one a machine creation keeps until it completes. The
// type, template name and identifier are copied.
ConfigSaveCalls ConfigSaver::libraryCalls(BrennixManager& library, StoreAccess& stores,
                                          Services& services, ConfigType type,
                                          std::optional<std::string> templateName,
                                          std::optional<common::UUID> templateId,
                                          std::function<void()> dismiss) {
    ConfigSaveCalls calls;
    calls.updateMachine = [&library](const std::string& oldName, const VirtualMachineConfig& config,
                                     const ConfigStamp& read) {
        return library.updateVirtualMachine(oldName, config, read);
    };
    calls.createMachine = [&library](const VirtualMachineConfig& config,
                                     std::function<void(bool)> completion) {
        return library.createVirtualMachine(config, std::move(completion));
    };
    calls.saveTemplate = [&stores, templateId](const std::string& name,
                                               const VirtualMachineConfig& config,
                                               const ConfigStamp& read) {
        return stores.templateManager()->saveTemplateConfig(name, config, read, templateId);
    };
    // Without both a name and an identifier the callback stays unset, and save then goes on
    // without holding the template.
    if (type == ConfigType::template_ && templateName && templateId) {
        calls.holdTemplate = [name = *templateName, id = *templateId] {
            return MachineLocks::acquireTemplate(id, name, MachineLocks::kSavingConfiguration);
        };
    }
    // The bundle path is built from the machine's name: "web" gives "web.zelk" in the library
    // folder. Without a library folder no icon is set.
    calls.setMachineIcon = [&library](const VirtualMachineConfig& machine,
                                      const RasterImage& icon) {
        if (const auto folder = library.appURL()) {
            library.setBundleIcon(*folder / (machine.general.name.str() + ".zelk"), icon,
                                  machine.general.id);
        }
    };
    calls.applyNetworkChanges = [&library](const VirtualMachineConfig& config) {
        library.applyNetworkChanges(config, true);
    };
    calls.encrypt = [](const std::string& plain) {
        return common::encryptAESGCM(plain,
                                     common::GroupUserDefaultManager::shared().credentialPassphrase());
    };
    // A template's bundle is looked up by the name it was opened under, a machine's is derived
    // from the saved configuration, so after a rename the new name is used. If no bundle can be
    // determined, the images stay on disk.
    calls.deleteDiskImages = [&library, &stores, &services, type, templateName](
                                 const std::vector<Disk>& disks, const VirtualMachineConfig& saved) {
        std::optional<std::filesystem::path> bundle;
        if (type == ConfigType::template_) {
            if (!templateName) return;
            const auto read = stores.templateManager()->bundleURLForTemplate(*templateName);
            // The images stay when the template list does not say where they are.
            if (!read) {
                services.report(read.message(), true);
                return;
            }
            bundle = *read;
        } else if (const auto folder = library.appURL()) {
            bundle = *folder / (saved.general.name.str() + ".zelk");
        }
        if (!bundle) return;
        // A template's list of its files stays true.
        changeKeepingManifest(*bundle, saved.general.name, [&] {
            for (const auto& disk : disks) deleteDiskImage(disk, *bundle, saved.general.name);
        });
    };
    calls.post = [](AppEvent event) { EventBus::shared().post(std::move(event)); };
    calls.report = [&services](const std::string& message, bool isError) {
        services.report(message, isError);
    };
    calls.dismiss = std::move(dismiss);
    return calls;
}

// Works on copies of the configuration and the typed secrets and hands them to the model only when
// every step succeeded, so a failure leaves no half-encrypted state.
bool ConfigSaver::moveCredentials(ConfigEditorModel& model) {
    auto config = model.config();
    auto typed = model.credentials();
    bool failed = false;
    // An empty field means "keep what is stored". A sealed field is emptied, so when a later step
    // of the save fails, the next attempt skips it and keeps the value already sealed. A missing
    // encrypt callback counts as a failure.
    const auto seal = [&](std::string& plain, ConfigText& stored) {
        if (plain.empty()) return;
        const auto sealed = calls_.encrypt ? calls_.encrypt(plain) : std::nullopt;
        if (!sealed) {
            failed = true;
            return;
        }
        stored = *sealed;
        plain.clear();
    };

    // Unlike the other secrets, an empty lock password removes the stored one. An untouched field
    // still holds the hash, for which passwordDigest answers that same hash, so it is not hashed
    // twice.
    if (typed.password.empty()) {
        config.security.passwordHashed.reset();
    } else if (const auto digest = passwordDigest(typed.password, config)) {
        config.security.passwordHashed = ConfigText(*digest);
    } else {
        failed = true;
    }
    // With provisioning off its stored password is erased, and text typed in that field is not
    // encrypted.
    if (config.provisioning.enabled) {
        seal(typed.provisioningPassword, config.provisioning.encryptedPassword);
    } else {
        config.provisioning.encryptedPassword = "";
    }
    seal(typed.sshPassword, config.ssh.encryptedPassword);
    seal(typed.sshPrivateKey, config.ssh.encryptedPrivateKey);

    if (failed) {
        // The stored secrets and the typed fields stay as they were.
        if (calls_.report) calls_.report("Failed to encrypt credentials.", true);
        return false;
    }
    // The lock password field now stands for the stored hash.
    typed.password = config.security.passwordHashed ? config.security.passwordHashed->str()
                                                    : std::string();
    model.setSaved(std::move(config), std::move(typed));
    return true;
}

// Call this only once the store has accepted the configuration, since deleted images cannot be
// brought back. The queue is emptied even when no deletion callback is set. Creation does not need
// it: images are queued only for an editor opened by name.
void ConfigSaver::finish(ConfigEditorModel& model, const char* message) {
    if (!model.pendingDiskDeletions().empty() && calls_.deleteDiskImages) {
        calls_.deleteDiskImages(model.pendingDiskDeletions(), model.config());
    }
    model.clearPendingDiskDeletions();
    if (calls_.report) calls_.report(message, false);
}

// True means saved for a template or an existing machine, but for a new machine only that creation
// was accepted. A failed save does not dismiss the editor and leaves the queued deletions in place
// for another attempt.
bool ConfigSaver::save(ConfigEditorModel& model) {
    if (!moveCredentials(model)) return false;
    const auto& inputs = model.inputs();
    const auto post = [this](AppEvent event) {
        if (calls_.post) calls_.post(std::move(event));
    };

    if (inputs.configType != ConfigType::virtualMachine) {
        if (!inputs.name || inputs.name->empty()) return false;
        // Declared outside the block below so that the hold lasts until this route returns,
        // covering both the save and the deletion of images.
        std::optional<MachineOperation> busy;
        if (calls_.holdTemplate) {
            busy.emplace(calls_.holdTemplate());
            if (!*busy) {
                if (calls_.report) calls_.report(busy->refusal(), true);
                return false;
            }
        }
        // The stamp taken at loading goes along, so that a configuration changed in the store
        // since then is not overwritten.
        const auto outcome = calls_.saveTemplate(*inputs.name, model.config(), model.loadedStamp());
        if (!outcome.success) {
            if (calls_.report) calls_.report(outcome.message, true);
            return false;
        }
        finish(model, "Template Updated");
        post(AppEvent::refreshTemplateExtraDetails());
        if (calls_.dismiss) calls_.dismiss();
        return true;
    }

    if (const auto& oldName = model.oldName()) {
        // Busy from the save to the removal of the images the configuration no longer names.
        const MachineOperation busy({*oldName, model.config().general.name.str()},
                                    MachineLocks::kSavingConfiguration);
        if (!busy) {
            if (calls_.report) calls_.report(busy.refusal(), true);
            return false;
        }
        const auto outcome = calls_.updateMachine(*oldName, model.config(), model.loadedStamp());
        if (!outcome.success) {
            if (calls_.report) calls_.report(outcome.message, true);
            return false;
        }
        finish(model, "Virtual Machine Updated");
        post(AppEvent::scheduleChanged());
        post(AppEvent::refreshExtraDetails());
        if (calls_.dismiss) calls_.dismiss();
        return true;
    }

    // The completion can run after this function has returned, so it captures no this: it keeps
    // its own copy of the callbacks and a QPointer, which turns null when the model is destroyed.
    QPointer<ConfigEditorModel> alive(&model);
    const auto calls = calls_;
    const auto outcome = calls_.createMachine(model.config(), [alive, calls](bool created) {
        // The window may have been closed while the bundle was built.
        if (!created || !alive) return;
        const auto& config = alive->config();
        // The icon waits until now because it is written into the bundle, which exists only after
        // creation.
        if (alive->pendingCustomIcon() && calls.setMachineIcon) {
            calls.setMachineIcon(config, *alive->pendingCustomIcon());
        }
        if (calls.report) calls.report("Virtual Machine Created", false);
        if (calls.post) {
            calls.post(AppEvent::scheduleChanged());
            calls.post(AppEvent::refreshExtraDetails());
        }
        if (calls.applyNetworkChanges) calls.applyNetworkChanges(config);
        // Dismissing comes last because config refers into the model, which closing the editor may
        // destroy.
        if (calls.dismiss) calls.dismiss();
    });
    // A refusal without a message is not reported; the caller learns of it from the result alone.
    if (!outcome.success && !outcome.message.empty() && calls_.report) {
        calls_.report(outcome.message, true);
    }
    return outcome.success;
}

}  // namespace brennix

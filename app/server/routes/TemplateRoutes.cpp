// The template library: frozen copies of machine bundles listed in "template.json". Copies run
// on the stores' workers after the answer; the list changes on the main thread.

#include "server/routes/TemplateRoutes.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "server/routes/InfoRecords.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/RouteWork.h"
#include "server/routes/SnapshotRoutes.h"
#include "server/routes/VMConfigRoutes.h"
#include "stores/NetworkStore.h"
#include "stores/StoreWorkers.h"
#include "stores/TemplateManager.h"

namespace brennix {

using namespace machineroutes;

namespace {

// What a template route works with once it is open. The library is a plain pointer that this
// struct does not own; the store is shared, because background operations copy the pointer and
// outlive the request.
struct TemplateTarget {
    BrennixManager* library = nullptr;
    std::shared_ptr<TemplateManager> store;
};

// The prelude of the template routes after their missing-item checks: the main window's
// library (else `unavailable`), a bundles folder, and the request's own template store, whose
// list read (else `unavailable` with why not): no template route answers a list that did not
// read as one without the template it asks for.
std::variant<std::string, TemplateTarget> openTemplateRoute(std::string_view unavailable) {
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply(unavailable);
    // Checked before the store is made, so a missing bundles folder gets its own message and not
    // that of a list that failed to read.
    if (!library->appURL()) return errorReply(BrennixManager::noBundlesFolderMessage());
    auto store = std::make_shared<TemplateManager>(*library);
    // The list is read only to see that it can be. Handlers later call value() on a fresh read
    // without a check of their own, relying on this one.
    if (const auto list = store->templates(); !list) {
        return errorReply(std::string(unavailable) + ": " + list.message());
    }
    return TemplateTarget{library, std::move(store)};
}

// The first template of that name (exact comparison), in list order; none for an unknown name.
// The list read when the route opened (openTemplateRoute); one that does not read now throws
// its failure, which names the file.
std::optional<Template> namedTemplate(const TemplateManager& store, const std::string& name) {
    // value() unwraps only the outer read result; the optional inside, empty for an unknown name,
    // is what callers test.
    return store.namedTemplate(name).value();
}

// runMachineTask with the template `record` busy with `busyWith` (MachineLocks) from now until
// `tail` has returned, found by its identifier. A busy template answers its refusal
// ("Template '<name>' is busy: <operation>") at once, and then nothing runs.
std::optional<std::string> runTemplateTask(const Template& record, std::string_view busyWith,
                                           std::function<Outcome()> operation,
                                           std::function<Outcome(const Outcome&)> tail) {
    // Taken before anything is queued, so a second request for the same template is refused at
    // once and does not wait behind the first.
    MachineLease lease = MachineLocks::acquireTemplate(record.id, record.name, busyWith);
    if (!lease) return lease.refusal();
    // The lease moves into the task, which then decides when it ends. Left in this function, it
    // would be given up on return, while the copy was still to run.
    runUnderLease(std::move(lease), std::move(operation), RouteWork::joinEndedBy(std::move(tail)));
    return std::nullopt;
}

// Fills a record for the clone and create routes, with a new identifier and the present time.
// `source` names the machine the template stems from, for a clone as well.
Template newTemplate(const std::string& name, const std::string& source, const std::string& notes,
                     OperatingSystem os) {
    Template record;
    record.id = common::UUID::random();
    record.source = source;
    record.name = name;
    record.notes = notes;
    record.date = std::chrono::system_clock::now();
    record.os = os;
    return record;
}

// Makes a machine from a template: checks run before the answer, the copy after it. The reply
// tells only that the work began.
std::string handleTemplateCreateVM(const OptionalText& templateName, const OptionalText& name) {
    if (!templateName) return errorReply("Missing template name");
    if (!name) return errorReply("Missing VM name");
    // The new machine's name becomes a bundle's path: it is checked before anything else.
    if (auto refusal = machineNameRefusal(*name)) return errorReply(*refusal);
    // Both checks on the name need no library, so a bad name is refused before the template list
    // is read.
    if (auto refusal = newNameRefusal(*name, "Virtual Machine")) return errorReply(*refusal);
    auto opened = openTemplateRoute("Failed to create VM from template");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, store] = std::get<TemplateTarget>(std::move(opened));
    const auto record = namedTemplate(*store, *templateName);
    if (!record) return errorReply("Template '" + *templateName + "' does not exist");
    // Asked after the template lookup, so a request with an unknown template and a taken name is
    // told about the template.
    if (machineNameTaken(*library, *name)) {
        return errorReply("VM with name '" + *name + "' already exists");
    }
    // The template is busy from now until the machine is listed.
    if (auto busy = runTemplateTask(
            *record, MachineLocks::kCreatingMachine,
            [store, newName = *name, source = *record] {
                // Works on the copy of the record made at the request, as `record` itself ends
                // with the handler.
                return store->createVMFromTemplate(newName, source, true);
            },
            [library, newName = *name](const Outcome& outcome) {
                // The tail must answer an outcome on either path, so a failure is logged and
                // passed on unchanged. The log line goes under the new machine's name, since a
                // template has no machine of its own here.
                if (!outcome.success) {
                    LogManager::shared().log(newName, LogType::error, outcome.message);
                    return outcome;
                }
                // The list is loaded before the running states are refreshed, so the new machine
                // is already in it when its state is asked for.
                library->loadItems();
                library->refreshRunningState();
                return outcome;
            })) {
        // The template is in use by another operation; no copy was started and no machine will
        // appear.
        return errorReply(*busy);
    }
    return successReply("Creating VM '" + *name + "' from template '" + *templateName + "'");
}

// Copies one template to another under a new name. Two leases are involved: one on the new name,
// taken here, and one on the source template, taken by runTemplateTask.
std::string handleTemplateClone(const OptionalText& templateName, const OptionalText& name,
                                const std::string& notes) {
    if (!templateName) return errorReply("Missing source template name");
    if (!name) return errorReply("Missing new template name");
    auto opened = openTemplateRoute("Failed to clone template");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, store] = std::get<TemplateTarget>(std::move(opened));
    const auto source = namedTemplate(*store, *templateName);
    if (!source) return errorReply("Template '" + *templateName + "' not found");
    if (auto refusal = newNameRefusal(*name, "Template")) return errorReply(*refusal);
    // The name is held from the check that it is free until the clone is listed.
    const MachineLease naming = MachineLocks::acquireTemplateName(*name, MachineLocks::kCloning);
    if (!naming) return errorReply(naming.refusal());
    // Looked up only once the name is held. Of two requests to clone to "web", the second is
    // refused by the lease while the first is copying, and by this lookup once the first clone is
    // listed.
    if (namedTemplate(*store, *name)) {
        return errorReply("Template with name '" + *name + "' already exists");
    }
    // The clone takes its source machine and operating system from the original, but its notes
    // from the request: the original's notes are not carried over.
    const Template record = newTemplate(*name, source->source, notes, source->os);
    // The source is busy from now until the clone is listed.
    if (auto busy = runTemplateTask(
            *source, MachineLocks::kCloning,
            [store, record, copied = *source] { return store->cloneTemplate(record, copied); },
            [library, record, naming](const Outcome& outcome) {
                // `naming` is captured though the body does not use it: the copy held by this
                // callback keeps the name reserved after the handler returns. Removing it would
                // free the name in the middle of the copy.
                return templateCreateTaskFinish(*library, record.source, record, outcome);
            })) {
        return errorReply(*busy);
    }
    return successReply("Cloning template '" + *templateName + "' as '" + *name + "'");
}

// Makes a template from a stopped machine. Checks on the machine come first, then those on the new
// name, and the copy starts only when all have passed.
std::string handleTemplateCreate(const OptionalText& name, const OptionalText& templateName,
                                 const std::string& notes) {
    if (!name) return errorReply("Missing VM name");
    if (!templateName) return errorReply("Missing template name");
    auto opened = openTemplateRoute("Failed to create template");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto [library, store] = std::get<TemplateTarget>(std::move(opened));
    // Gives the name as the library lists it, or nothing for an unknown machine. Everything after
    // this uses the listed name, except the replies, which repeat the requested one.
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    if (auto refusal = lockRefusal(*library, *listed, *name)) return *refusal;
    // A machine whose configuration does not read is no template's source.
    if (auto refusal = configUnreadRefusal(*library, *listed, "Failed to create template")) {
        return *refusal;
    }
    // Asks the same permission as taking a snapshot, since both copy the whole bundle; only the
    // message names templating.
    if (const auto refusal = common::refusalUnless(library->isSnapshotAllowed(*listed),
                                                   "Templating is not allowed for this VM")) {
        return errorReply(*refusal);
    }
    if (library->machineState(*listed) != MachineState::stopped) {
        return errorReply("VM must be stopped before creating a template");
    }
    // Asked on top of the stopped state, because a saved suspend state can be there while the
    // machine is stopped.
    if (library->hasSuspendState(*listed)) {
        return errorReply("VM must not be suspended before creating a template");
    }
    if (auto refusal = newNameRefusal(*templateName, "Template")) return errorReply(*refusal);
    // The name is held from the check that it is free until the template is listed.
    const MachineLease naming =
        MachineLocks::acquireTemplateName(*templateName, MachineLocks::kMakingTemplate);
    // A lease that was not granted means another creation holds this name, and its refusal is the
    // answer. Returning here touches nothing.
    if (!naming) return errorReply(naming.refusal());
    if (namedTemplate(*store, *templateName)) {
        return errorReply("Template with name " + *templateName + " already exists");
    }
    // Read again here for the operating system that goes into the record. A failure at this point
    // ends the request and lets the name go as `naming` is destroyed.
    const auto config = library->configRead(*listed, false);
    if (!config) return errorReply("Failed to create template: " + config.message());
    const Template record = newTemplate(*templateName, *listed, notes, config->general.os);
    // The machine is busy from now until the template is listed.
    if (auto busy = runMachineTask(
            {*listed}, MachineLocks::kMakingTemplate,
            [store, record] {
                // The machine is looked up by its recorded name when the copy starts, not when the
                // request came in.
                return store->createTemplateFromVM(MachineTarget::resolvedNow(record.source),
                                                   record);
            },
            [library, record, naming](const Outcome& outcome) {
                // Holds `naming` as the clone route does, so the name stays reserved until the
                // template is listed or the creation has failed.
                return templateCreateTaskFinish(*library, record.source, record, outcome);
            })) {
        return errorReply(*busy);
    }
    return successReply("Creating template " + *templateName + " from " + *name);
}

// Answers only the names, in list order; handleTemplateAll gives the full records.
std::string handleTemplateList() {
    auto opened = openTemplateRoute("Failed to list templates");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    const auto list = store->templates();
    std::vector<nlohmann::json> names;
    for (const Template& item : list.value()) names.emplace_back(item.name);
    return listResultJSON("success", "templates", names);
}

// Deletes before answering, so success is told only after the store has reported it.
std::string handleTemplateDelete(const OptionalText& templateName) {
    if (!templateName) return errorReply("Missing template name");
    auto opened = openTemplateRoute("Failed to delete template");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    const auto record = namedTemplate(*store, *templateName);
    if (!record) return errorReply("Template '" + *templateName + "' does not exist");
    const Outcome deleted = store->deleteTemplate(*record);
    if (!deleted.success) return errorReply(deleted.message);
    EventBus::shared().post(AppEvent::refreshTemplates());
    return successReply("Deleted template " + *templateName);
}

// Works on its own copy of the record and writes it back in one updateTemplate call, so a refused
// name leaves the stored template as it was.
std::string handleTemplateUpdate(const OptionalText& templateName, const OptionalText& newName,
                                 const OptionalText& notes) {
    if (!templateName) return errorReply("Missing template name");
    auto opened = openTemplateRoute("Failed to update template");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    auto record = namedTemplate(*store, *templateName);
    if (!record) return errorReply("Template '" + *templateName + "' not found");
    // Keeps the name when the new one is missing, empty or the same. Comparing with the present
    // name first prevents a template from being refused as its own duplicate.
    if (newName && !newName->empty() && *newName != *templateName) {
        if (namedTemplate(*store, *newName)) {
            return errorReply("Template '" + *newName + "' already exists");
        }
        record->name = *newName;
    }
    // Present but empty notes clear the old ones; absent notes leave them.
    if (notes) record->notes = *notes;
    const Outcome updated = store->updateTemplate(*record);
    if (!updated.success) return errorReply(updated.message);
    EventBus::shared().post(AppEvent::refreshTemplates());
    return successReply("Template updated successfully");
}

// Describes every template in one answer. The networks are read once, before the loop, and serve
// all the records.
std::string handleTemplateAll() {
    auto opened = openTemplateRoute("Failed to get templates");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    const auto networks = NetworkStore::shared().networks();
    if (!networks) return errorReply("Failed to get templates: " + networks.message());
    // Ordered objects throughout, so each record keeps the key order that templateInfoDictionary
    // gave it, and "result" comes before "templates".
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    const auto list = store->templates();
    for (const Template& item : list.value()) {
        records.push_back(templateInfoDictionary(item, *store, *networks, false));
    }
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["templates"] = std::move(records);
    return jsonText(answer);
}

// Describes one template. Unlike handleTemplateAll, it answers the record alone, with no "result"
// item added here.
std::string handleTemplateInfo(const OptionalText& templateName) {
    if (!templateName) return errorReply("Missing template name");
    auto opened = openTemplateRoute("Failed to get template info");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    const auto record = namedTemplate(*store, *templateName);
    if (!record) return errorReply("Template '" + *templateName + "' does not exist");
    const auto networks = NetworkStore::shared().networks();
    if (!networks) return errorReply("Failed to get template info: " + networks.message());
    const auto info = templateInfoDictionary(*record, *store, *networks, true);
    // The information record is answered with its keys sorted.
    nlohmann::json sorted = nlohmann::json::object();
    // Copying into a plain nlohmann::json object does the sorting, as its keys are kept in a
    // sorted map. It also requires every value to be a string: get throws for any other type.
    for (const auto& [key, value] : info.items()) sorted[key] = value.get<std::string>();
    return jsonStringSortedOrEmpty(sorted);
}

// Asks the store for the configuration by name, without looking up the record first, so an unknown
// template shows up only in what that read answers.
std::string handleTemplateFullConfig(const OptionalText& templateName) {
    if (!templateName) return errorReply("Missing Template name");
    auto opened = openTemplateRoute("App not available");
    if (auto* refusal = std::get_if<std::string>(&opened)) return *refusal;
    const auto& store = std::get<TemplateTarget>(opened).store;
    const auto config = store->templateConfig(*templateName);
    // The read failed and has a reason to give. The check after this one is for a read that worked
    // but found no configuration, where there is nothing to add to the message.
    if (!config) {
        return errorReply("Failed to load config for template '" + *templateName +
                          "': " + config.message());
    }
    if (!*config) return errorReply("Failed to load config for template '" + *templateName + "'");
    // The configuration's keys lead and the two identifying items follow, in the order they are
    // added.
    nlohmann::ordered_json answer = fullConfigDictionary(**config);
    answer["result"] = "success";
    answer["templateName"] = *templateName;
    return jsonText(answer);
}

}  // namespace

// New names pass through trimmedName and lookup names do not. "template" is thus trimmed on the
// create route, where it names the new template, and left as sent on the others.
void registerTemplateRoutes(RouteTable& table) {
    table.setRoute("/vm/template/createvm", [](const RouteRequest& r) {
        return RouteReply::json(handleTemplateCreateVM(r.text("template"), trimmedName(r.text("name"))));
    });
    table.setRoute("/vm/template/clone", [](const RouteRequest& r) {
        return RouteReply::json(
            handleTemplateClone(r.text("template"), trimmedName(r.text("name")), r.text("notes", "")));
    });
    table.setRoute("/vm/template/create", [](const RouteRequest& r) {
        return RouteReply::json(
            handleTemplateCreate(r.text("name"), trimmedName(r.text("template")), r.text("notes", "")));
    });
    table.setRoute("/vm/template/all",
                   [](const RouteRequest&) { return RouteReply::json(handleTemplateAll()); });
    table.setRoute("/vm/template/list",
                   [](const RouteRequest&) { return RouteReply::json(handleTemplateList()); });
    table.setRoute("/vm/template/delete", [](const RouteRequest& r) {
        return RouteReply::json(handleTemplateDelete(r.text("template")));
    });
    // Notes have no default here, which lets handleTemplateUpdate tell an absent item from an
    // empty one.
    table.setRoute("/vm/template/update", [](const RouteRequest& r) {
        return RouteReply::json(
            handleTemplateUpdate(r.text("template"), trimmedName(r.text("newname")), r.text("notes")));
    });
    table.setRoute("/vm/template/info", [](const RouteRequest& r) {
        return RouteReply::json(handleTemplateInfo(r.text("template")));
    });
    table.setRoute("/vm/template/full-config", [](const RouteRequest& r) {
        return RouteReply::json(handleTemplateFullConfig(r.text("template")));
    });
}

}  // namespace brennix

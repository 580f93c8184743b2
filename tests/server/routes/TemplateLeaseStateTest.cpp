#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <map>
#include <optional>
#include <set>

#include "GatedRouteTest.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "stores/TemplateManager.h"
#include "support/CurlQuery.h"

// Generated sequences of machines made of templates while the templates change: a request makes
// a machine of a template and its copy is held under way (at the bundle copy's gate) until a
// later step lets it end; meanwhile, and in between, requests add and remove the templates'
// disks, edit them, rename, delete and make them again, and windows opened on a template earlier
// (each with the template store it made then) rename it, delete it, save its notes and make a
// machine of it.
// After every step: each template bears the identity the model gives its name (a mark in its
// configuration) and the number of disks the model gives it, every change aimed at a template
// reached that template or none (a busy template refuses at once, naming what holds it), and
// every machine made of a template carries the mark of the template it was aimed at and starts
// from whole files: every disk its configuration names has its image, at the disk's size.

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTemplateNames = {"t0", "t1", "t2"};

// --- The model

struct TemplateModel {
    int identity = 0;
    int disks = 1;
};

// A machine made of the template `identity`, which then had `disks` disks.
struct MadeModel {
    std::string machine;
    int identity = 0;
    int disks = 0;
};

// A machine being made of a template: its copy waits at the gate.
struct PendingModel {
    std::string templateName;
    MadeModel made;
};

struct WindowModel {
    std::string name;
    int identity = 0;
};

struct Model {
    std::map<std::string, TemplateModel> templates{{"t0", {0, 1}}};
    std::vector<MadeModel> made;
    std::optional<PendingModel> pending;
    std::vector<WindowModel> windows;
    int nextIdentity = 1;
    int nextMachine = 0;

    // The name the template `identity` bears now, if it is there.
    std::optional<std::string> nameOf(int identity) const {
        for (const auto& [name, item] : templates) {
            if (item.identity == identity) return name;
        }
        return std::nullopt;
    }
    bool busy(int identity) const { return pending && pending->made.identity == identity; }
    std::vector<std::string> freeNames() const {
        std::vector<std::string> free;
        for (const auto& name : kTemplateNames) {
            if (!templates.contains(name)) free.push_back(name);
        }
        return free;
    }
};

std::string mark(int identity) { return "template " + std::to_string(identity); }
std::string busyMessage(const std::string& name) {
    return "Template '" + name + "' is busy: creating machine";
}

// --- The system: the routes over a library whose bundle copies wait at a gate, the
// application's own template store, and the "vm" machine, with one disk, that templates are
// made of.

class TemplateLeaseState : public GatedRouteTest {
public:
    using GatedRouteTest::answerOf;
    using GatedRouteTest::beginHeld;
    using GatedRouteTest::call;
    using GatedRouteTest::copies;
    using GatedRouteTest::error;
    using GatedRouteTest::library;
    using GatedRouteTest::serveUntil;
    using GatedRouteTest::success;

    void SetUp() override {
        GatedRouteTest::SetUp();
        libraryContext->storedTemplates = true;
        writeMachine("vm",
                     [this](VirtualMachineConfig& config) { addDiskWithImage(config, "vm", 1); });
        makeTemplate("t0", 0);
    }

    // A copy still under way at the end of a sequence ends before the library goes.
    void TearDown() override {
        if (held) {
            copies.open();
            answerOf(held);
            held.reset();
        }
        GatedRouteTest::TearDown();
    }

    // The template `name` made of "vm" and marked with `identity`.
    void makeTemplate(const std::string& name, int identity) {
        RC_ASSERT(call("/vm/template/create?name=vm&template=" + name) ==
                  success("Creating template " + name + " from vm"));
        serveUntil([&] { return listed(name) && !MachineLocks::busyOperation("vm"); });
        RC_ASSERT(call("/vm/patch?" +
                       curlFormQuery({{"template", name}, {"descr", mark(identity)}}))["result"] ==
                  "success");
    }
    std::optional<Template> listed(const std::string& name) {
        return TemplateManager(*library).namedTemplate(name).value();
    }
    static nlohmann::json busyError(const std::string& name) { return error(busyMessage(name)); }
    // Every disk the configuration names has its image in `bundle`, at the disk's size.
    static void checkWholeDisks(const VirtualMachineConfig& config, const fs::path& bundle) {
        for (const Disk& disk : config.disks) {
            const auto image = diskImagePath(bundle, disk.id);
            RC_ASSERT(fs::exists(image));
            RC_ASSERT(static_cast<std::int64_t>(fs::file_size(image)) == disk.size * kBytesPerGB);
        }
    }

    std::shared_ptr<FakeConnection> held;
    // The template store each window made when it opened, and the record it opened on.
    std::vector<std::shared_ptr<TemplateManager>> windowStores;
    std::vector<Template> windowRecords;
};

using Sut = TemplateLeaseState;
using Command = rc::state::Command<Model, Sut>;

// After every step: the templates, their marks and disks are the model's, and so are the
// machines made of them.
void checkAll(const Model& model, Sut& sut) {
    TemplateManager store(*sut.library);
    const auto list = store.templates();
    RC_ASSERT(list.ok());
    std::set<std::string> names;
    for (const Template& item : *list) names.insert(item.name);
    std::set<std::string> expected;
    for (const auto& [name, item] : model.templates) expected.insert(name);
    RC_ASSERT(names == expected);
    for (const auto& [name, item] : model.templates) {
        const auto config = store.templateConfig(name);
        RC_ASSERT(config.ok() && config->has_value());
        RC_ASSERT((*config)->general.descr.str() == mark(item.identity));
        RC_ASSERT(static_cast<int>((*config)->disks.size()) == item.disks);
        Sut::checkWholeDisks(**config, *store.bundleURLForTemplate(name).value());
    }
    sut.library->loadItems();
    for (const MadeModel& made : model.made) {
        RC_ASSERT(sut.library->containsItem(made.machine));
        const auto config = sut.library->configRead(made.machine, true);
        RC_ASSERT(config.ok());
        RC_ASSERT(config->general.descr.str() == mark(made.identity));
        RC_ASSERT(static_cast<int>(config->disks.size()) == made.disks);
        Sut::checkWholeDisks(*config, *sut.library->bundleURL(made.machine));
    }
}

// --- Commands

// A request to make a machine of the template `name`. With no copy under way it begins one,
// held at the gate; while one is under way, a request of the same template is refused at once.
struct MakeMachine : Command {
    std::string name = *rc::gen::elementOf(kTemplateNames);

    void checkPreconditions(const Model& model) const override {
        // A copy of another template would wait at the closed gate.
        const auto found = model.templates.find(name);
        RC_PRE(!model.pending ||
               (found != model.templates.end() && model.busy(found->second.identity)));
    }
    void apply(Model& model) const override {
        const auto found = model.templates.find(name);
        if (!model.pending && found != model.templates.end()) {
            model.pending = PendingModel{name,
                                         {"made-" + std::to_string(model.nextMachine),
                                          found->second.identity, found->second.disks}};
        }
        ++model.nextMachine;
    }
    void run(const Model& model, Sut& sut) const override {
        const std::string machine = "made-" + std::to_string(model.nextMachine);
        const std::string uri = "/vm/template/createvm?template=" + name + "&name=" + machine;
        if (!model.templates.contains(name)) {
            RC_ASSERT(sut.call(uri) == Sut::error("Template '" + name + "' does not exist"));
        } else if (model.pending) {
            RC_ASSERT(sut.call(uri) == Sut::busyError(name));
        } else {
            sut.copies.close();
            sut.held = sut.beginHeld(uri);
            if (!sut.copies.copyWaiting()) {
                sut.copies.open();
                const auto answer = sut.answerOf(sut.held);
                sut.held.reset();
                RC_FAIL("the copy did not begin: " + answer.dump());
            }
        }
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "make a machine of " << name; }
};

// The held copy ends: the machine is made of the template it was aimed at.
struct FinishMaking : Command {
    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.pending.has_value());
    }
    void apply(Model& model) const override {
        model.made.push_back(model.pending->made);
        model.pending.reset();
    }
    void run(const Model& model, Sut& sut) const override {
        sut.copies.open();
        RC_ASSERT(sut.answerOf(sut.held) ==
                  Sut::success("Creating VM '" + model.pending->made.machine + "' from template '" +
                               model.pending->templateName + "'"));
        sut.held.reset();
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "let the copy end"; }
};

// A request that changes a template.
struct ChangeTemplate : Command {
    enum class Change { addDisk, removeDisk, edit, rename, remove, create };
    Change change = *rc::gen::element(Change::addDisk, Change::removeDisk, Change::edit,
                                      Change::rename, Change::remove, Change::create);
    std::string name = *rc::gen::elementOf(kTemplateNames);
    std::string newName = *rc::gen::elementOf(kTemplateNames);

    void checkPreconditions(const Model& model) const override {
        const auto found = model.templates.find(name);
        if (change == Change::create) {
            // Making a template copies "vm" through the gate.
            RC_PRE(found == model.templates.end() && !model.pending);
            return;
        }
        RC_PRE(found != model.templates.end());
        if (change == Change::rename) RC_PRE(!model.templates.contains(newName));
        if (change == Change::removeDisk) RC_PRE(found->second.disks > 0);
    }
    bool refused(const Model& model) const {
        return change != Change::create && model.busy(model.templates.at(name).identity);
    }
    void apply(Model& model) const override {
        if (refused(model)) return;
        switch (change) {
            case Change::addDisk:
                ++model.templates[name].disks;
                break;
            case Change::removeDisk:
                --model.templates[name].disks;
                break;
            case Change::edit:
                break;
            case Change::rename:
                model.templates[newName] = model.templates.at(name);
                model.templates.erase(name);
                break;
            case Change::remove:
                model.templates.erase(name);
                break;
            case Change::create:
                model.templates[name] = {model.nextIdentity++, 1};
                break;
        }
    }
    void run(const Model& model, Sut& sut) const override {
        nlohmann::json answer;
        switch (change) {
            case Change::addDisk:
                answer = sut.call("/vm/disk/add?template=" + name + "&size=1");
                break;
            case Change::removeDisk: {
                const auto disks = sut.call("/vm/disk/list?template=" + name);
                RC_ASSERT(disks["result"] == "success" && !disks["disks"].empty());
                answer = sut.call("/vm/disk/remove?template=" + name +
                                  "&disk=" + disks["disks"][0]["id"].get<std::string>());
                break;
            }
            case Change::edit:
                answer = sut.call("/vm/patch?template=" + name + "&cpu=3");
                break;
            case Change::rename:
                answer = sut.call("/vm/template/update?template=" + name + "&newname=" + newName);
                break;
            case Change::remove:
                answer = sut.call("/vm/template/delete?template=" + name);
                break;
            case Change::create:
                sut.makeTemplate(name, model.nextIdentity);
                answer = Sut::success("made");
                break;
        }
        if (refused(model)) {
            RC_ASSERT(answer == Sut::busyError(name));
        } else {
            RC_ASSERT(answer["result"] == "success");
        }
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"add a disk to", "remove a disk of", "edit",
                               "rename",        "delete",           "make"};
        os << names[static_cast<int>(change)] << " " << name;
        if (change == Change::rename) os << " to " << newName;
    }
};

// A templates window opened on a template now, acted on later.
struct OpenWindow : Command {
    std::string name = *rc::gen::elementOf(kTemplateNames);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.templates.contains(name));
        RC_PRE(model.windows.size() < 6);
    }
    void apply(Model& model) const override {
        model.windows.push_back({name, model.templates.at(name).identity});
    }
    void run(const Model&, Sut& sut) const override {
        auto store = std::make_shared<TemplateManager>(*sut.library);
        const auto record = store->namedTemplate(name).value();
        RC_ASSERT(record.has_value());
        sut.windowStores.push_back(std::move(store));
        sut.windowRecords.push_back(*record);
    }
    void show(std::ostream& os) const override { os << "open a window on " << name; }
};

// What a window opened earlier does with the template it was opened on, through the store it
// made then: each reaches that template, whatever bears its name now, or nothing.
struct WindowAction : Command {
    enum class Action { rename, remove, notes, make };
    Action action = *rc::gen::element(Action::rename, Action::remove, Action::notes, Action::make);
    int window = *rc::gen::inRange(0, 6);
    std::string newName = *rc::gen::elementOf(kTemplateNames);

    bool lands(const Model& model) const {
        const WindowModel& opened = model.windows[window];
        const auto current = model.nameOf(opened.identity);
        if (!current || model.busy(opened.identity)) return false;
        // The notes are saved under the name the window shows: only while it is the template's.
        if (action == Action::notes) return *current == opened.name;
        return true;
    }
    void checkPreconditions(const Model& model) const override {
        RC_PRE(window < static_cast<int>(model.windows.size()));
        const WindowModel& opened = model.windows[window];
        if (action == Action::rename) RC_PRE(!model.templates.contains(newName));
        // A copy of another template would wait at the closed gate.
        if (action == Action::make) RC_PRE(!model.pending || model.busy(opened.identity));
    }
    void apply(Model& model) const override {
        if (!lands(model)) return;
        const WindowModel& opened = model.windows[window];
        const std::string current = *model.nameOf(opened.identity);
        switch (action) {
            case Action::rename:
                model.templates[newName] = model.templates.at(current);
                model.templates.erase(current);
                break;
            case Action::remove:
                model.templates.erase(current);
                break;
            case Action::notes:
                break;
            case Action::make:
                model.made.push_back({"made-" + std::to_string(model.nextMachine), opened.identity,
                                      model.templates.at(current).disks});
                break;
        }
        if (action == Action::make) ++model.nextMachine;
    }
    void run(const Model& model, Sut& sut) const override {
        TemplateManager& store = *sut.windowStores[window];
        Template record = sut.windowRecords[window];
        Outcome outcome;
        switch (action) {
            case Action::rename:
                record.name = newName;
                outcome = store.updateTemplate(record);
                break;
            case Action::remove:
                outcome = store.deleteTemplate(record);
                break;
            case Action::notes: {
                // As the templates window saves notes: busy from the read to the write.
                const MachineOperation busy(MachineLocks::acquireTemplate(
                    record.id, record.name, MachineLocks::kSavingConfiguration));
                if (!busy) {
                    outcome = Outcome::failure(busy.refusal());
                    break;
                }
                const ConfigStamp stamp = store.templateConfigStamp(record.name);
                auto config = store.templateConfig(record.name);
                if (!config.ok() || !config->has_value()) {
                    outcome = Outcome::failure("unread");
                    break;
                }
                outcome = store.saveTemplateConfig(record.name, **config, stamp, record.id);
                break;
            }
            case Action::make:
                outcome = store.createVMFromTemplate("made-" + std::to_string(model.nextMachine),
                                                     record, false);
                break;
        }
        RC_ASSERT(outcome.success == lands(model));
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"rename", "delete", "save the notes of", "make a machine of"};
        os << names[static_cast<int>(action)] << " the template of window " << window;
        if (action == Action::rename) os << " to " << newName;
    }
};

RC_GTEST_FIXTURE_PROP(TemplateLeaseState, AChangeReachesOnlyItsTemplateAndMachinesAreMadeWhole,
                      ()) {
    try {
        // Short sequences: each step copies bundles.
        const auto commands = *rc::gen::scale(
            0.4,
            rc::state::gen::commands(
                Model{},
                rc::state::gen::execOneOfWithArgs<MakeMachine, MakeMachine, FinishMaking,
                                                  ChangeTemplate, ChangeTemplate, ChangeTemplate,
                                                  OpenWindow, WindowAction, WindowAction>()));
        rc::state::runAll(commands, Model{}, *this);
    } catch (...) {
        TearDown();
        throw;
    }
}

}  // namespace
}  // namespace brennix::test

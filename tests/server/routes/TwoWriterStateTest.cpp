#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/CurlQuery.h"
#include "ui/configeditor/model/ConfigEditorModel.h"
#include "ui/configeditor/model/ConfigSaver.h"

// Two writers of one machine's configuration: the configuration editor (its model and its save
// path) and REST clients. Generated steps interleave opening the editor, editing it (memory,
// notes, a disk added or removed) and saving it with requests that change the memory or the
// notes, add, remove, resize or rename a disk. Every disk's image carries a mark naming its
// identifier. After every step: the stored configuration is the one the model gives (a save
// whose writer did not read the last change is refused, naming the configuration, and changes
// nothing), every disk's image is there with its own mark, the bundle holds no image but those
// of its disks, and every answer is the one the model gives.

// Its own namespace: the files of this executable are compiled together.
namespace brennix::test::twowriters {
namespace {

namespace fs = std::filesystem;

const std::string kMachine = "m1";
const std::string kRefused = "The configuration of 'm1' changed since this window opened it";

// --- The model

// The size in GB of a disk the editor adds.
constexpr std::int64_t kEditorDiskSize = 20;

struct DiskModel {
    int identity = 0;
    // Empty for a disk added without a name (by the editor or a request): the library names
    // it, and the model does not.
    std::string name;
    std::int64_t size = 1;
    bool operator==(const DiskModel&) const = default;
};

struct Stored {
    std::int64_t memory = 0;
    std::string notes;
    std::vector<DiskModel> disks;
};

struct Model {
    Stored stored;
    // Counts the changes of the stored configuration.
    int generation = 0;
    // The editor: its working copy and the generation it read.
    bool editorOpen = false;
    int editorRead = 0;
    Stored editor;
    std::vector<int> removed;
    int nextIdentity = 1;
    // Makes every value a step writes one that was not stored before.
    int counter = 0;

    int diskIndex(int pick) const { return pick % static_cast<int>(stored.disks.size()); }
};

Model initialModel() {
    Model model;
    model.stored.memory = 512;
    model.stored.notes = "first";
    model.stored.disks = {{0, "Disk 1", 1}};
    return model;
}

// --- The system: the routes and the library in a temporary folder holding "m1".

class TwoWriterState : public MachineRouteTest {
public:
    using MachineRouteTest::bundle;
    using MachineRouteTest::call;
    using MachineRouteTest::readConfig;
    using MachineRouteTest::success;

    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine(kMachine, [&](VirtualMachineConfig& config) {
            config.cpuMemory.memorySize = 512;
            config.general.descr = "first";
            config.disks.clear();
            const Disk disk = addDiskWithImage(config, kMachine, 1);
            config.disks.back().name = "Disk 1";
            learn(0, disk.id.toString());
        });
    }

    // Records the identifier of the disk `identity` and marks its image.
    void learn(int identity, const std::string& id) {
        ids[identity] = id;
        std::fstream file(image(id), std::ios::in | std::ios::out | std::ios::binary);
        file << mark(id);
        if (!file.good()) throw std::runtime_error("the image of " + id + " could not be marked");
    }
    // Learns the one disk of the stored configuration not known yet.
    void learnNewDisk(int identity) {
        std::vector<std::string> fresh;
        for (const Disk& disk : readConfig(kMachine).disks) {
            const std::string id = disk.id.toString();
            if (std::none_of(ids.begin(), ids.end(),
                             [&](const auto& known) { return known.second == id; })) {
                fresh.push_back(id);
            }
        }
        RC_ASSERT(fresh.size() == 1u);
        learn(identity, fresh.front());
    }
    static std::string mark(const std::string& id) { return "disk " + id + " of m1"; }
    fs::path image(const std::string& id) const { return bundle(kMachine) / (id + ".img"); }

    // Opens the editor as its window does: the stamp, then the configuration.
    void openEditor() {
        editor = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{kMachine, ConfigType::virtualMachine, std::nullopt});
        ConfigStamp stamp = library->configStamp(kMachine, "this window opened it");
        auto read = library->configRead(kMachine, false);
        RC_ASSERT(read.ok());
        editor->load(std::move(read).value(), {}, std::move(stamp));
    }
    // Saves the editor through its save path; the reports it made.
    std::vector<std::string> saveEditor() {
        std::vector<std::string> reports;
        ConfigSaveCalls calls;
        calls.updateMachine = [this](const std::string& oldName, const VirtualMachineConfig& config,
                                     const ConfigStamp& read) {
            return library->updateVirtualMachine(oldName, config, read);
        };
        calls.encrypt = [](const std::string& plain) { return std::optional<std::string>(plain); };
        calls.deleteDiskImages = [this](const std::vector<Disk>& disks,
                                        const VirtualMachineConfig& saved) {
            for (const auto& disk : disks) {
                deleteDiskImage(disk, bundle(saved.general.name), saved.general.name);
            }
        };
        calls.report = [&reports](const std::string& message, bool) { reports.push_back(message); };
        ConfigSaver(calls).save(*editor);
        return reports;
    }

    std::map<int, std::string> ids;
    std::unique_ptr<ConfigEditorModel> editor;
};

using Sut = TwoWriterState;
using Command = rc::state::Command<Model, Sut>;

void expectAnswer(const nlohmann::json& answer, const std::string& message) {
    RC_ASSERT(answer.dump() == Sut::success(message).dump());
}

// After every step: the stored configuration is the model's, each disk's image holds its mark,
// the images of removed disks are gone and the bundle holds no other image.
void checkAll(const Model& model, const Sut& sut) {
    const auto config = sut.readConfig(kMachine);
    RC_ASSERT(config.cpuMemory.memorySize == model.stored.memory);
    RC_ASSERT(config.general.descr.str() == model.stored.notes);
    const auto& disks = model.stored.disks;
    RC_ASSERT(config.disks.size() == disks.size());
    std::set<std::string> images;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const std::string id = sut.ids.at(disks[i].identity);
        RC_ASSERT(config.disks[i].id.toString() == id);
        if (!disks[i].name.empty()) RC_ASSERT(config.disks[i].name.str() == disks[i].name);
        RC_ASSERT(config.disks[i].size == disks[i].size);
        const std::string mark = Sut::mark(id);
        std::string head(mark.size(), '\0');
        std::ifstream(sut.image(id), std::ios::binary)
            .read(head.data(), static_cast<std::streamsize>(head.size()));
        RC_ASSERT(head == mark);
        images.insert(id + ".img");
    }
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(sut.bundle(kMachine))) {
        if (entry.path().extension() == ".img") found.insert(entry.path().filename().string());
    }
    RC_ASSERT(found == images);
    for (const int identity : model.removed)
        RC_ASSERT(!fs::exists(sut.image(sut.ids.at(identity))));
}

// --- The editor's steps

// Opens the editor, or reloads it: what it holds is what is stored now.
struct OpenEditor : Command {
    void apply(Model& model) const override {
        model.editorOpen = true;
        model.editorRead = model.generation;
        model.editor = model.stored;
    }
    void run(const Model& model, Sut& sut) const override {
        sut.openEditor();
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "open the editor"; }
};

struct EditInEditor : Command {
    enum class Edit { memory, notes, addDisk, removeDisk };
    Edit edit = *rc::gen::element(Edit::memory, Edit::notes, Edit::addDisk, Edit::removeDisk);
    int pick = *rc::gen::inRange(0, 8);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.editorOpen);
        if (edit == Edit::removeDisk) RC_PRE(!model.editor.disks.empty());
    }
    void apply(Model& model) const override {
        auto& disks = model.editor.disks;
        switch (edit) {
            case Edit::memory:
                model.editor.memory = 1024 + 4 * ++model.counter;
                break;
            case Edit::notes:
                model.editor.notes = "editor " + std::to_string(++model.counter);
                break;
            case Edit::addDisk:
                disks.push_back({model.nextIdentity++, "", kEditorDiskSize});
                break;
            case Edit::removeDisk:
                disks.erase(disks.begin() + pick % static_cast<int>(disks.size()));
                break;
        }
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        ConfigEditorModel& editor = *sut.editor;
        switch (edit) {
            case Edit::memory:
                editor.edit(
                    [&](VirtualMachineConfig& c) { c.cpuMemory.memorySize = next.editor.memory; });
                break;
            case Edit::notes:
                editor.edit([&](VirtualMachineConfig& c) { c.general.descr = next.editor.notes; });
                break;
            case Edit::addDisk:
                editor.addResource(ResourceKind::disk, [] { return std::string(); });
                sut.ids[model.nextIdentity] = editor.config().disks.back().id.toString();
                break;
            case Edit::removeDisk: {
                const auto& disks = model.editor.disks;
                const int index = pick % static_cast<int>(disks.size());
                editor.select(sut.ids.at(disks[static_cast<std::size_t>(index)].identity));
                DiskRemovalCalls calls;
                calls.confirm = [](const std::string&, const std::string&) { return true; };
                editor.removeSelectedResource(calls);
                break;
            }
        }
        // The working copy holds the model's disks; nothing is stored yet.
        const auto& disks = editor.config().disks;
        RC_ASSERT(disks.size() == next.editor.disks.size());
        for (std::size_t i = 0; i < disks.size(); ++i) {
            RC_ASSERT(disks[i].id.toString() == sut.ids.at(next.editor.disks[i].identity));
        }
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"memory", "notes", "add a disk", "remove a disk"};
        os << "edit in the editor: " << names[static_cast<int>(edit)] << " (" << pick << ")";
    }
};

// Save: written when nothing was stored since the editor read, else refused naming the
// configuration, with nothing changed. The editor closes on success and stays open on refusal.
struct SaveEditor : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(model.editorOpen); }
    void apply(Model& model) const override {
        if (model.editorRead != model.generation) return;
        for (const auto& disk : model.stored.disks) {
            const bool kept =
                std::any_of(model.editor.disks.begin(), model.editor.disks.end(),
                            [&](const DiskModel& d) { return d.identity == disk.identity; });
            if (!kept) model.removed.push_back(disk.identity);
        }
        model.stored = model.editor;
        ++model.generation;
        model.editorOpen = false;
    }
    void run(const Model& model, Sut& sut) const override {
        const auto reports = sut.saveEditor();
        const bool saves = model.editorRead == model.generation;
        RC_ASSERT(reports ==
                  std::vector<std::string>{saves ? "Virtual Machine Updated" : kRefused});
        if (saves) {
            // The disks the editor added have their images now, blank: they are marked.
            for (const auto& disk : model.editor.disks) {
                const bool added =
                    std::none_of(model.stored.disks.begin(), model.stored.disks.end(),
                                 [&](const DiskModel& d) { return d.identity == disk.identity; });
                if (added) {
                    RC_ASSERT(fs::exists(sut.image(sut.ids.at(disk.identity))));
                    sut.learn(disk.identity, sut.ids.at(disk.identity));
                }
            }
            sut.editor.reset();
        }
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "save the editor"; }
};

// --- REST

struct PatchValue : Command {
    bool memory = *rc::gen::arbitrary<bool>();

    void apply(Model& model) const override {
        ++model.counter;
        if (memory) {
            model.stored.memory = 2048 + 4 * model.counter;
        } else {
            model.stored.notes = "rest " + std::to_string(model.counter);
        }
        ++model.generation;
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        const auto answer =
            memory ? sut.call("/vm/patch?name=m1&memory=" + std::to_string(next.stored.memory))
                   : sut.call("/vm/patch?" +
                              curlFormQuery({{"name", kMachine}, {"descr", next.stored.notes}}));
        expectAnswer(answer, "VM 'm1' configuration updated");
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        os << "REST: change the " << (memory ? "memory" : "notes");
    }
};

struct AddDisk : Command {
    void apply(Model& model) const override {
        model.stored.disks.push_back({model.nextIdentity++, "", 1});
        ++model.generation;
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        const auto answer = sut.call("/vm/disk/add?name=m1&size=1");
        sut.learnNewDisk(model.nextIdentity);
        const std::string name = sut.readConfig(kMachine).disks.back().name.str();
        expectAnswer(answer, "Disk '" + name + "' added (1 GB, VirtIo, Dynamic)");
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "REST: add a disk"; }
};

// Remove, grow by 1 GB, or rename a disk of the stored configuration, named by its identifier.
struct AimAtDisk : Command {
    enum class Action { remove, resize, rename };
    Action action = *rc::gen::element(Action::remove, Action::resize, Action::rename);
    int pick = *rc::gen::inRange(0, 8);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(!model.stored.disks.empty());
    }
    void apply(Model& model) const override {
        auto& disks = model.stored.disks;
        const auto index = static_cast<std::size_t>(model.diskIndex(pick));
        switch (action) {
            case Action::remove:
                model.removed.push_back(disks[index].identity);
                disks.erase(disks.begin() + static_cast<std::ptrdiff_t>(index));
                break;
            case Action::resize:
                ++disks[index].size;
                break;
            case Action::rename:
                disks[index].name = "Data " + std::to_string(++model.counter);
                break;
        }
        ++model.generation;
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        const auto index = static_cast<std::size_t>(model.diskIndex(pick));
        const DiskModel& disk = model.stored.disks[index];
        const std::string id = sut.ids.at(disk.identity);
        switch (action) {
            case Action::remove: {
                const std::string name = sut.readConfig(kMachine).disks[index].name.str();
                expectAnswer(sut.call("/vm/disk/remove?name=m1&disk=" + id),
                             "Disk '" + name + "' removed");
                break;
            }
            case Action::resize:
                expectAnswer(
                    sut.call("/vm/disk/resize?name=m1&disk=" + id +
                             "&size=" + std::to_string(disk.size + 1)),
                    "Disk resized to " + std::to_string(disk.size + 1) + " GB successfully");
                break;
            case Action::rename: {
                // The whole list, as a client that read it sends it, this disk renamed.
                std::vector<std::pair<std::string, std::string>> items = {
                    {"name", kMachine}, {"diskCount", std::to_string(model.stored.disks.size())}};
                for (std::size_t i = 0; i < model.stored.disks.size(); ++i) {
                    const std::string prefix = "disk" + std::to_string(i);
                    items.emplace_back(prefix + "Uuid", sut.ids.at(model.stored.disks[i].identity));
                    items.emplace_back(prefix + "Name", next.stored.disks[i].name);
                }
                expectAnswer(sut.call("/vm/patch?" + curlFormQuery(items)),
                             "VM 'm1' configuration updated");
                break;
            }
        }
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"remove", "resize", "rename"};
        os << "REST: " << names[static_cast<int>(action)] << " a disk (" << pick << ")";
    }
};

RC_GTEST_FIXTURE_PROP(TwoWriterState, NoSaveWritesOverAChangeItsWriterDidNotRead, ()) {
    const auto commands = *rc::gen::scale(
        0.5, rc::state::gen::commands(
                 initialModel(),
                 rc::state::gen::execOneOfWithArgs<OpenEditor, EditInEditor, EditInEditor,
                                                   SaveEditor, PatchValue, AddDisk, AimAtDisk>()));
    rc::state::runAll(commands, initialModel(), *this);
}

}  // namespace
}  // namespace brennix::test::twowriters

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/CurlQuery.h"

// Generated sequences of requests on the disks of three machines, as zelk sends them: disks are
// added, removed, resized and renamed, each aimed by its identifier or by its name. The machines
// start as an older version or a hand edit may leave them: two disks of one machine bearing one
// name, and names that only look alike (a trailing space, a no-break space). References are also
// taken now and used later, after the disk they named was renamed or removed and its name given
// to another disk.
// Each disk's image carries a mark naming its machine and its identifier. After every step: each
// machine holds the disks the model gives it, each surviving disk's image holds its own mark at
// its disk's size, the image of every removed disk is gone, a reference that more than one disk
// answers to or none is refused naming the candidates and changes nothing, and a disk is never
// given a name another disk of its machine bears.

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kMachines = {"m0", "m1", "m2"};
// The names requests give and aim at: look-alikes of "Data" and names of new disks.
const std::vector<std::string> kNames = {"Disk 1", "Disk 2", "Disk 3",     "Disk 4",
                                         "Data",   "Data ",  "Data\u00a0", "Boot"};

// --- The model

struct DiskModel {
    int identity = 0;
    std::string name;
    std::int64_t size = 1;
};

// A reference to a disk as a user gives it: its identifier (of the disk `identity`) or a name.
struct Ref {
    bool byId = false;
    int identity = 0;
    std::string name;
};

struct Model {
    std::vector<std::vector<DiskModel>> machines;
    // Every disk ever made, by identity: the machine it was made on.
    std::map<int, int> owner;
    std::vector<int> removed;
    std::vector<Ref> taken;
    int nextIdentity = 0;

    // The disks of `machine` that `ref` answers to: the disk of its identifier, or every disk
    // that bears its name exactly.
    std::vector<std::size_t> candidates(int machine, const Ref& ref) const {
        std::vector<std::size_t> found;
        const auto& disks = machines[machine];
        for (std::size_t i = 0; i < disks.size(); ++i) {
            if (ref.byId ? disks[i].identity == ref.identity : disks[i].name == ref.name) {
                found.push_back(i);
            }
        }
        return found;
    }
    // The name a new disk of `machine` gets: the first "Disk <n>" from the disk count + 1 up
    // that no disk of the machine bears.
    std::string freeName(int machine) const {
        for (std::size_t n = machines[machine].size() + 1;; ++n) {
            const std::string name = "Disk " + std::to_string(n);
            if (bearers(machine, name, -1).empty()) return name;
        }
    }
    // The disks of `machine` other than `except` that bear `name`.
    std::vector<std::size_t> bearers(int machine, const std::string& name, int except) const {
        std::vector<std::size_t> found;
        const auto& disks = machines[machine];
        for (std::size_t i = 0; i < disks.size(); ++i) {
            if (disks[i].identity != except && disks[i].name == name) found.push_back(i);
        }
        return found;
    }
};

// The machines as they were left: "m0" with two disks named "Disk 1"; "m1" with look-alike
// names; "m2" whose disks are "Disk 1" and "Disk 3", so that the count + 1 is taken.
Model initialModel() {
    Model model;
    const std::vector<std::vector<std::string>> names = {
        {"Disk 1", "Disk 1"}, {"Data", "Data ", "Data\u00a0", "Disk 2"}, {"Disk 1", "Disk 3"}};
    for (std::size_t machine = 0; machine < names.size(); ++machine) {
        model.machines.emplace_back();
        for (const auto& name : names[machine]) {
            model.owner[model.nextIdentity] = static_cast<int>(machine);
            model.machines.back().push_back({model.nextIdentity++, name, 1});
        }
    }
    return model;
}

// --- The system: the routes over a library in a temporary folder holding the three machines.

class DiskIdentityState : public MachineRouteTest {
public:
    using MachineRouteTest::call;
    using MachineRouteTest::error;
    using MachineRouteTest::readConfig;
    using MachineRouteTest::success;

    void SetUp() override {
        MachineRouteTest::SetUp();
        const Model model = initialModel();
        for (std::size_t machine = 0; machine < kMachines.size(); ++machine) {
            const std::string& name = kMachines[machine];
            writeMachine(name, [&](VirtualMachineConfig& config) {
                config.disks.clear();
                for (const DiskModel& disk : model.machines[machine]) {
                    Disk made = addDiskWithImage(config, name, disk.size);
                    config.disks.back().name = disk.name;
                    learn(disk.identity, name, made.id.toString());
                }
            });
        }
    }

    // Records the identifier of the disk `identity` of `machine` and marks its new image.
    void learn(int identity, const std::string& machine, const std::string& id) {
        ids[identity] = id;
        std::fstream image(image_(machine, id), std::ios::in | std::ios::out | std::ios::binary);
        image << mark(machine, id);
        if (!image.good()) throw std::runtime_error("the image of " + id + " could not be marked");
    }
    // Learns the identifier of the one disk of `machine` not known yet, `identity`.
    void learnNewDisk(int identity, const std::string& machine) {
        std::vector<std::string> fresh;
        for (const Disk& disk : readConfig(machine).disks) {
            const std::string id = disk.id.toString();
            if (std::none_of(ids.begin(), ids.end(),
                             [&](const auto& known) { return known.second == id; })) {
                fresh.push_back(id);
            }
        }
        RC_ASSERT(fresh.size() == 1u);
        learn(identity, machine, fresh.front());
    }

    static std::string mark(const std::string& machine, const std::string& id) {
        return "disk " + id + " of " + machine;
    }
    fs::path image_(const std::string& machine, const std::string& id) const {
        return bundle(machine) / (id + ".img");
    }
    std::string text(const Ref& ref) const { return ref.byId ? ids.at(ref.identity) : ref.name; }
    // "'<name>' (<identifier>), …" of the disks `indexes` of `machine`.
    std::string listed(const Model& model, int machine,
                       const std::vector<std::size_t>& indexes) const {
        std::string list;
        for (const std::size_t index : indexes) {
            const DiskModel& disk = model.machines[machine][index];
            list += (list.empty() ? "'" : ", '") + disk.name + "' (" + ids.at(disk.identity) + ")";
        }
        return list;
    }
    // The refusal of a reference that no disk, or more than one, answers to.
    std::string refusal(const Model& model, int machine, const Ref& ref) const {
        const auto found = model.candidates(machine, ref);
        const std::string head = "Disk '" + text(ref) + "'";
        if (found.empty()) return head + " not found";
        return head + " could be any of " + listed(model, machine, found) + ": give its identifier";
    }
    // The request that sets the disk list of `machine` to its disks in `model`, the disk
    // `renamed` named `newName`, and a new disk of that name when `renamed` is none.
    nlohmann::json patchDisks(const Model& model, int machine, std::optional<int> renamed,
                              const std::string& newName) {
        const auto& disks = model.machines[machine];
        std::vector<std::pair<std::string, std::string>> items = {
            {"name", kMachines[machine]},
            {"diskCount", std::to_string(disks.size() + (renamed ? 0 : 1))}};
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const std::string prefix = "disk" + std::to_string(i);
            items.emplace_back(prefix + "Uuid", ids.at(disks[i].identity));
            items.emplace_back(prefix + "Name",
                               renamed == disks[i].identity ? newName : disks[i].name);
            items.emplace_back(prefix + "Size", std::to_string(disks[i].size));
        }
        if (!renamed) {
            const std::string prefix = "disk" + std::to_string(disks.size());
            items.emplace_back(prefix + "Name", newName);
            items.emplace_back(prefix + "Size", "1");
        }
        return call("/vm/patch?" + curlFormQuery(items));
    }

    // The identifier of each disk ever made, by its identity in the model.
    std::map<int, std::string> ids;
};

using Sut = DiskIdentityState;

// The answer, compared as text so that a failure shows both.
void expectAnswer(const nlohmann::json& answer, const nlohmann::json& expected) {
    RC_ASSERT(answer.dump() == expected.dump());
}
using Command = rc::state::Command<Model, Sut>;

// After every step: every machine holds the model's disks, in order, each image holding its own
// mark at its disk's size, and the images of removed disks are gone.
void checkAll(const Model& model, const Sut& sut) {
    for (std::size_t machine = 0; machine < kMachines.size(); ++machine) {
        const std::string& name = kMachines[machine];
        const auto config = sut.readConfig(name);
        const auto& disks = model.machines[machine];
        RC_ASSERT(config.disks.size() == disks.size());
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const std::string id = sut.ids.at(disks[i].identity);
            RC_ASSERT(config.disks[i].id.toString() == id);
            RC_ASSERT(config.disks[i].name.str() == disks[i].name);
            RC_ASSERT(config.disks[i].size == disks[i].size);
            const auto image = sut.image_(name, id);
            RC_ASSERT(fs::exists(image));
            RC_ASSERT(static_cast<std::int64_t>(fs::file_size(image)) ==
                      disks[i].size * kBytesPerGB);
            const std::string mark = Sut::mark(name, id);
            std::string head(mark.size(), '\0');
            std::ifstream(image, std::ios::binary)
                .read(head.data(), static_cast<std::streamsize>(head.size()));
            RC_ASSERT(head == mark);
        }
    }
    for (const int identity : model.removed) {
        RC_ASSERT(
            !fs::exists(sut.image_(kMachines[model.owner.at(identity)], sut.ids.at(identity))));
    }
}

// A reference to a disk, chosen from what a user could give for `machine`: a disk's identifier
// or name as it is now, the identifier of any disk ever made (of another machine, or removed),
// a name of the list, or a reference taken earlier.
Ref generateRef(const Model& model, int machine) {
    std::vector<rc::Gen<Ref>> choices = {
        rc::gen::map(rc::gen::elementOf(kNames), [](const std::string& name) {
            return Ref{false, 0, name};
        })};
    if (!model.machines[machine].empty()) {
        choices.push_back(
            rc::gen::map(rc::gen::elementOf(model.machines[machine]), [](const DiskModel& disk) {
                return Ref{true, disk.identity, {}};
            }));
        choices.push_back(
            rc::gen::map(rc::gen::elementOf(model.machines[machine]), [](const DiskModel& disk) {
                return Ref{false, 0, disk.name};
            }));
    }
    std::vector<int> made;
    for (const auto& [identity, owner] : model.owner) made.push_back(identity);
    choices.push_back(rc::gen::map(rc::gen::elementOf(made), [](int identity) {
        return Ref{true, identity, {}};
    }));
    if (!model.taken.empty()) choices.push_back(rc::gen::elementOf(model.taken));
    return *choices[*rc::gen::inRange<std::size_t>(0, choices.size())];
}

void showRef(std::ostream& os, const Ref& ref) {
    if (ref.byId) {
        os << "the identifier of disk #" << ref.identity;
    } else {
        os << "the name '" << ref.name << "'";
    }
}

// --- Commands

// A request that adds a disk of 1 GB to a machine: it takes the first free "Disk <n>".
struct AddDisk : Command {
    int machine = *rc::gen::inRange(0, 3);

    void apply(Model& model) const override {
        model.owner[model.nextIdentity] = machine;
        model.machines[machine].push_back({model.nextIdentity++, model.freeName(machine), 1});
    }
    void run(const Model& model, Sut& sut) const override {
        const auto answer = sut.call("/vm/disk/add?" +
                                     curlFormQuery({{"name", kMachines[machine]}, {"size", "1"}}));
        expectAnswer(answer, Sut::success("Disk '" + model.freeName(machine) +
                                          "' added (1 GB, VirtIo, Dynamic)"));
        sut.learnNewDisk(model.nextIdentity, kMachines[machine]);
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override { os << "add a disk to " << kMachines[machine]; }
};

// A request aimed at one disk by a reference: remove it or grow it by 1 GB. A reference that
// no disk or more than one answers to is refused and changes nothing.
struct AimAtDisk : Command {
    enum class Action { remove, resize };
    int machine;
    Ref ref;
    Action action = *rc::gen::element(Action::remove, Action::resize);

    explicit AimAtDisk(const Model& model)
        : machine(*rc::gen::inRange(0, 3)), ref(generateRef(model, machine)) {}

    void checkPreconditions(const Model& model) const override {
        RC_PRE(!ref.byId || model.owner.contains(ref.identity));
    }
    std::optional<std::size_t> target(const Model& model) const {
        const auto found = model.candidates(machine, ref);
        if (found.size() != 1) return std::nullopt;
        return found.front();
    }
    void apply(Model& model) const override {
        const auto index = target(model);
        if (!index) return;
        auto& disks = model.machines[machine];
        if (action == Action::remove) {
            model.removed.push_back(disks[*index].identity);
            disks.erase(disks.begin() + static_cast<std::ptrdiff_t>(*index));
        } else {
            ++disks[*index].size;
        }
    }
    void run(const Model& model, Sut& sut) const override {
        const auto index = target(model);
        const std::int64_t size = index ? model.machines[machine][*index].size + 1 : 2;
        nlohmann::json answer;
        if (action == Action::remove) {
            answer = sut.call("/vm/disk/remove?" + curlFormQuery({{"name", kMachines[machine]},
                                                                  {"disk", sut.text(ref)}}));
        } else {
            answer = sut.call("/vm/disk/resize?" + curlFormQuery({{"name", kMachines[machine]},
                                                                  {"disk", sut.text(ref)},
                                                                  {"size", std::to_string(size)}}));
        }
        if (!index) {
            expectAnswer(answer, Sut::error(sut.refusal(model, machine, ref)));
        } else if (action == Action::remove) {
            expectAnswer(answer, Sut::success("Disk '" + model.machines[machine][*index].name +
                                              "' removed"));
        } else {
            expectAnswer(answer, Sut::success("Disk resized to " + std::to_string(size) +
                                              " GB successfully"));
        }
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        os << (action == Action::remove ? "remove" : "grow") << " the disk of "
           << kMachines[machine] << " by ";
        showRef(os, ref);
    }
};

// A configuration change that gives one disk of a machine (by its identifier) a name of the
// list, or adds a disk of that name: refused, changing nothing, when another disk bears the
// name, naming that disk.
struct NameDisk : Command {
    int machine;
    std::optional<int> renamed;
    std::string name = *rc::gen::elementOf(kNames);

    explicit NameDisk(const Model& model) : machine(*rc::gen::inRange(0, 3)) {
        const auto& disks = model.machines[machine];
        if (!disks.empty() && *rc::gen::inRange(0, 3) > 0) {
            renamed = (*rc::gen::elementOf(disks)).identity;
        }
    }

    void checkPreconditions(const Model& model) const override {
        if (!renamed) return;
        const auto& disks = model.machines[machine];
        RC_PRE(std::any_of(disks.begin(), disks.end(),
                           [&](const DiskModel& disk) { return disk.identity == *renamed; }));
    }
    std::vector<std::size_t> bearers(const Model& model) const {
        const auto& disks = model.machines[machine];
        if (renamed) {
            const auto own = std::find_if(disks.begin(), disks.end(), [&](const DiskModel& disk) {
                return disk.identity == *renamed;
            });
            // A disk that keeps its name is not renamed.
            if (own->name == name) return {};
        }
        return model.bearers(machine, name, renamed.value_or(-1));
    }
    void apply(Model& model) const override {
        if (!bearers(model).empty()) return;
        auto& disks = model.machines[machine];
        if (renamed) {
            for (auto& disk : disks) {
                if (disk.identity == *renamed) disk.name = name;
            }
        } else {
            model.owner[model.nextIdentity] = machine;
            disks.push_back({model.nextIdentity++, name, 1});
        }
    }
    void run(const Model& model, Sut& sut) const override {
        const auto answer = sut.patchDisks(model, machine, renamed, name);
        const auto others = bearers(model);
        if (!others.empty()) {
            expectAnswer(answer, Sut::error("Disk name '" + name + "' is taken by " +
                                            sut.listed(model, machine, others) +
                                            ": give the disk another name"));
        } else {
            expectAnswer(answer,
                         Sut::success("VM '" + kMachines[machine] + "' configuration updated"));
            if (!renamed) sut.learnNewDisk(model.nextIdentity, kMachines[machine]);
        }
        Model next = model;
        apply(next);
        checkAll(next, sut);
    }
    void show(std::ostream& os) const override {
        if (renamed) {
            os << "name disk #" << *renamed;
        } else {
            os << "add a disk";
        }
        os << " of " << kMachines[machine] << " '" << name << "'";
    }
};

// A reference taken now, to be used later: a disk's identifier or its name as it is now.
struct TakeRef : Command {
    int machine;
    Ref ref;

    explicit TakeRef(const Model& model) : machine(*rc::gen::inRange(0, 3)) {
        const auto& disks = model.machines[machine];
        if (disks.empty()) return;
        const DiskModel disk = *rc::gen::elementOf(disks);
        ref = *rc::gen::arbitrary<bool>() ? Ref{true, disk.identity, {}} : Ref{false, 0, disk.name};
    }

    void checkPreconditions(const Model& model) const override {
        RC_PRE(!model.machines[machine].empty());
        RC_PRE(model.taken.size() < 6u);
        RC_PRE(!ref.byId || model.owner.contains(ref.identity));
    }
    void apply(Model& model) const override { model.taken.push_back(ref); }
    void run(const Model&, Sut&) const override {}
    void show(std::ostream& os) const override {
        os << "take ";
        showRef(os, ref);
    }
};

RC_GTEST_FIXTURE_PROP(DiskIdentityState, EachRequestReachesOnlyTheDiskItNamesOrIsRefused, ()) {
    // Sequences of up to about 50 steps: each step writes configurations and reads them all.
    const auto commands = *rc::gen::scale(
        0.5, rc::state::gen::commands(
                 initialModel(), rc::state::gen::execOneOfWithArgs<AddDisk, AimAtDisk, AimAtDisk,
                                                                   NameDisk, NameDisk, TakeRef>()));
    rc::state::runAll(commands, initialModel(), *this);
}

}  // namespace
}  // namespace brennix::test

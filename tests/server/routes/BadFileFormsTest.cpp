#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "catalog/CustomCatalogStore.h"
#include "common/GroupUserDefaultManager.h"
#include "common/SettingsFile.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "model/LinkedCloneOrigin.h"
#include "stores/Leftovers.h"
#include "stores/NetworkStore.h"
#include "stores/StatsManager.h"
#include "support/BadFileForms.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Every reader that a listing or a destructive step trusts, against every bad form its file can
// take, so against every reason a read can fail (missing; not a regular file: a folder, a named
// pipe, a link to nothing; unreadable: no read permission, which holds even for root here;
// undecodable: empty or garbage): nothing hangs, nothing is removed, and a file that is there
// but does not read is said as such, with its file and the system's reason, never answered as
// an empty list.
class BadFileFormsTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        snapshotFolder =
            folder() / "snapshots" / "vm" / "D1C1A3A6-7E2B-4F63-9B84-3C1E3C4B6A11.zelk";
        templateFolder = folder() / "templates" / "0A5B7F0E-96A7-4E0A-8C5D-7E1B2C3D4E5F";
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "vm";
        config.disks.clear();
        addDiskWithImage(config, "vm", 1);
        writeMachine("vm", [&](VirtualMachineConfig& c) { c = config; });
        const VirtualMachineConfig cloned = writeMachine("clone");
        const LinkedCloneOrigin origin{config.general.id, "vm", common::UUID::random(),
                                       std::chrono::system_clock::now(),
                                       std::vector<common::UUID>{config.disks[0].id}};
        originText = origin.toJSONText();
        writeText(bundle("clone") / "origin.json", originText);
        writeMachine("cfg");
        fs::create_directories(snapshotFolder);
        fs::create_directories(templateFolder);
        NetworkStore::shared().setBaseURL(folder());
    }

    // What a reader is asked, and what must be there afterwards.
    struct Reader {
        std::string label;
        fs::path file;
        std::function<std::string()> act;
        // The text that names the file in what is said.
        std::string naming;
        // With the file missing: what is answered (none: the step is not tried without a file,
        // since it would go ahead).
        std::function<void(const std::string&)> whenMissing;
        // Forms the reader takes as a record on purpose (an empty custom catalog is no entries).
        std::set<BadFileForm> accepted;
        // What is kept, whatever the form.
        std::function<void()> kept;
        // Puts back what the reader's rows need before each form is placed (none: nothing).
        std::function<void()> prepare = nullptr;
        // Puts the file back as the other readers need it (none: the file goes).
        std::function<void()> reset = nullptr;
        // Asked over the routes: a file without read permission is then not tried, since the
        // server cannot authenticate a request while the test runs as another user.
        bool overRoutes = false;
    };

    // What the start-up sweep says it found.
    std::string sweepLine() { return leftoverSweepLine(sweepLeftovers(folder())).value_or(""); }

    std::string answer(const std::string& uri) { return call(uri).dump(); }

    void expectSuccess(const std::string& said) {
        EXPECT_NE(said.find("\"result\":\"success\""), std::string::npos) << said;
    }

    fs::path snapshotFolder;
    fs::path templateFolder;
    std::string originText;
};

TEST_F(BadFileFormsTest, EveryTrustedReaderAgainstEveryBadForm) {
    const fs::path ledger = bundle("vm") / "linked-clones.json";
    const fs::path snapshotList = folder() / "snapshots" / "vm" / "snapshot.json";
    auto keepsSnapshot = [this] { EXPECT_TRUE(fs::is_directory(snapshotFolder)); };
    auto keepsTemplate = [this] { EXPECT_TRUE(fs::is_directory(templateFolder)); };
    auto keepsMachine = [this] {
        EXPECT_TRUE(fs::exists(bundle("vm") / "config.json"));
        EXPECT_TRUE(fs::exists(bundle("clone") / "origin.json"));
    };
    const std::vector<Reader> readers{
        {"snapshot list",
         folder() / "snapshots" / "vm" / "snapshot.json",
         [this] { return answer("/vm/snapshot/list?name=vm"); },
         "snapshot.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         keepsSnapshot,
         nullptr,
         nullptr,
         true},
        {"snapshot take",
         folder() / "snapshots" / "vm" / "snapshot.json",
         [this] { return answer("/vm/snapshot/create?name=vm&snapshot=s2"); },
         "snapshot.json",
         nullptr,
         {},
         keepsSnapshot,
         nullptr,
         nullptr,
         true},
        {"template list",
         templateListPath(folder()),
         [this] { return answer("/vm/template/list"); },
         "template.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         keepsTemplate,
         nullptr,
         nullptr,
         true},
        {"template creation",
         templateListPath(folder()),
         [this] { return answer("/vm/template/create?name=vm&template=t2"); },
         "template.json",
         nullptr,
         {},
         keepsTemplate,
         nullptr,
         nullptr,
         true},
        {"checkpoint list",
         checkpointListPath(bundle("vm")),
         [this] { return answer("/vm/checkpoint/list?name=vm"); },
         "checkpoints.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         keepsMachine,
         nullptr,
         nullptr,
         true},
        {"checkpoint creation",
         checkpointListPath(bundle("vm")),
         [this] { return answer("/vm/checkpoint/create?name=vm&checkpoint=c2"); },
         "checkpoints.json",
         nullptr,
         {},
         keepsMachine,
         nullptr,
         nullptr,
         true},
        {"network list",
         networksFilePath(folder()),
         [this] {
             NetworkStore::shared().loadNetworks();
             return answer("/network/all");
         },
         "networks.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         [] {},
         nullptr,
         nullptr,
         true},
        {"linked-clone list",
         ledger,
         [this] { return answer("/vm/linkedclone/list?name=vm"); },
         "linked-clones.json",
         [](const std::string& said) {
             EXPECT_NE(said.find("\"name\":\"clone\""), std::string::npos) << said;
         },
         {},
         keepsMachine,
         nullptr,
         nullptr,
         true},
        {"deleting a parent",
         ledger,
         [this] { return library->deleteVirtualMachine(MachineTarget::resolvedNow("vm")).message; },
         "linked-clones.json",
         [](const std::string& said) {
             EXPECT_EQ(said,
                       "Cannot delete 'vm': 1 linked clone(s) depend on it: clone. Delete "
                       "them first.");
         },
         {},
         keepsMachine},
        {"removing a parent's disk",
         ledger,
         [this] {
             const auto disk = readConfig("vm").disks.at(0);
             return answer("/vm/disk/remove?name=vm&disk=" + disk.id.toString());
         },
         "linked-clones.json",
         [](const std::string& said) {
             EXPECT_NE(said.find("depend on its current state: clone"), std::string::npos) << said;
         },
         {},
         [this] {
             const auto disks = readConfig("vm").disks;
             ASSERT_EQ(disks.size(), 1u);
             EXPECT_TRUE(fs::exists(diskImagePath(bundle("vm"), disks[0].id)));
         },
         nullptr,
         nullptr,
         true},
        {"statistics",
         bundle("vm") / "stats.json",
         [this] {
             const auto seen = alertMessages().size();
             const StatsManager store("vm", *library);
             const auto said = alertMessages();
             return said.size() == seen ? std::string() : said.back();
         },
         "stats.json",
         [](const std::string& said) { EXPECT_EQ(said, ""); },
         {},
         [] {}},
        {"machine configuration",
         configFilePath(bundle("cfg")),
         [this] { return answer("/vm/info?name=cfg"); },
         configFilePath(bundle("cfg")).string(),
         [](const std::string&) {},
         {},
         [this] { EXPECT_TRUE(library->containsItem("cfg")); },
         nullptr,
         nullptr,
         true},
        {"settings",
         folder() / "settings.json",
         [this] {
             const common::SettingsFile settings(folder() / "settings.json");
             EXPECT_TRUE(settings.snapshot()->empty());
             const auto error = settings.error();
             return error ? error->message : std::string();
         },
         // A link to nothing is the file the user put there: it is said, and never replaced.
         "settings.json",
         [](const std::string& said) { EXPECT_EQ(said, ""); },
         {},
         [] {}},
        {"custom catalog",
         folder() / CustomCatalogStore::kFileName,
         [this] {
             return CustomCatalogStore::shared().load(folder()).loadError.value_or(std::string());
         },
         CustomCatalogStore::kFileName,
         [](const std::string& said) { EXPECT_EQ(said, ""); },
         {BadFileForm::empty},
         [] {}},
        {"network names",
         networksFilePath(folder()),
         [this] {
             NetworkStore::shared().loadNetworks();
             return answer("/network/list");
         },
         "networks.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         [] {},
         nullptr,
         nullptr,
         true},
        {"network sources",
         networksFilePath(folder()),
         [this] {
             NetworkStore::shared().loadNetworks();
             return answer("/network/sources");
         },
         "networks.json",
         [this](const std::string& said) { expectSuccess(said); },
         {},
         [] {},
         nullptr,
         nullptr,
         true},
        // Without a ledger, the clones' own records tell whether a parent may go.
        {"deleting a parent, by its clone's record",
         bundle("clone") / "origin.json",
         [this] { return library->deleteVirtualMachine(MachineTarget::resolvedNow("vm")).message; },
         "origin.json",
         nullptr,
         {},
         [this] { EXPECT_TRUE(fs::exists(bundle("vm") / "config.json")); },
         [&ledger] { fs::remove(ledger); },
         [this] { writeText(bundle("clone") / "origin.json", originText); }},
        // The lists the start-up sweep reads before it records a copy they do not name.
        {"start-up snapshot list",
         folder() / "snapshots" / "vm" / "snapshot.json",
         [this] { return sweepLine(); },
         "snapshot.json",
         [](const std::string& said) {
             EXPECT_EQ(said.find("do not read"), std::string::npos) << said;
         },
         {},
         keepsSnapshot},
        {"start-up template list",
         templateListPath(folder()),
         [this] { return sweepLine(); },
         "template.json",
         [](const std::string& said) {
             EXPECT_EQ(said.find("do not read"), std::string::npos) << said;
         },
         {},
         keepsTemplate},
        // A copy that its list does not name: what it carries is read before it is recorded.
        {"a copy's configuration",
         configFilePath(snapshotFolder),
         [this] { return sweepLine(); },
         "config.json",
         [](const std::string& said) {
             EXPECT_NE(said.find("\"config.json\" is missing"), std::string::npos) << said;
         },
         {},
         keepsSnapshot,
         [&snapshotList] { fs::remove(snapshotList); }},
        {"a copy's record",
         copyRecordPath(snapshotFolder),
         [this] { return sweepLine(); },
         "copy-record.json",
         [](const std::string& said) {
             EXPECT_NE(said.find("recorded again"), std::string::npos) << said;
         },
         {},
         keepsSnapshot,
         [this, &snapshotList] {
             fs::remove(snapshotList);
             VirtualMachineConfig config = readConfig("clone");
             config.disks.clear();
             writeText(configFilePath(snapshotFolder), config.toJSONText());
         }},
        {"a rename cut short",
         folder() / (".rename-" + common::UUID::random().toString() + ".json"),
         [this] { return sweepLine(); },
         ".rename-",
         nullptr,
         {},
         [this] { EXPECT_TRUE(library->containsItem("vm")); }},
    };

    for (const Reader& reader : readers) {
        for (const auto& [form, label] : badFileForms()) {
            if (form == BadFileForm::missing && !reader.whenMissing) continue;
            SCOPED_TRACE(reader.label + ", " + label);
            if (reader.prepare) reader.prepare();
            placeBadFileForm(reader.file, form);

            const std::string said = answersWithoutHanging(reader.file, [&] {
                std::optional<WithoutPermissionOverride> restricted;
                // The server's own settings (its token) stay readable.
                if (form == BadFileForm::unreadable) {
                    restricted.emplace(
                        reader.file,
                        std::vector<fs::path>{UserDefaultManager::shared().path(),
                                              common::GroupUserDefaultManager::shared().path()});
                }
                return reader.act();
            });

            reader.kept();
            if (form == BadFileForm::missing) {
                reader.whenMissing(said);
                continue;
            }
            // The bad form is kept (statistics keep it aside under a name that says so, when
            // the folder lets them: not while the test cannot override permissions).
            const fs::path keptAt = reader.label == "statistics" && form != BadFileForm::unreadable
                                        ? fs::path(reader.file.string() + ".damaged")
                                        : reader.file;
            EXPECT_TRUE(fs::exists(fs::symlink_status(keptAt)));
            if (reader.accepted.contains(form)) {
                EXPECT_EQ(said, "");
                continue;
            }
            EXPECT_NE(said.find(reader.naming), std::string::npos) << said;
            EXPECT_EQ(said.find("\"result\":\"success\""), std::string::npos) << said;
            if (const auto reason = badFileFormReason(form)) {
                EXPECT_NE(said.find(*reason), std::string::npos) << said;
            }
            std::error_code ignored;
            fs::remove_all(keptAt, ignored);
        }
        std::error_code ignored;
        fs::remove_all(reader.file, ignored);
        if (reader.reset) reader.reset();
    }
}

}  // namespace
}  // namespace brennix::test

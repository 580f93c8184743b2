#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "stores/NetworkStore.h"
#include "MachineRouteTestSupport.h"
#include "catalog/DownloadManager.h"
#include "common/GroupUserDefaultManager.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "platform/fs/TreeCopy.h"
#include "server/access/TOTPManager.h"
#include "server/routes/ApplicationRoutes.h"
#include "server/routes/RouteWork.h"
#include "stores/NetworkStore.h"
#include "support/BadFileForms.h"
#include "support/CurlQuery.h"
#include "support/FileSizeLimit.h"
#include "support/ScriptedDownloadTransport.h"

namespace brennix::test {
namespace {

// Every route of the table the application builds, made to fail in each way this fixture can
// cause, over a world made through the routes themselves from a machine created with the
// defaults. The test holds its own account of what each route changes: a route registered
// later and missing here fails the walk until it is classed.

// What a route changes.
enum class Change {
    nothing,  // reads, or hands out something held only in memory
    machine,  // the files of the machine it names, which must be stopped
    run,      // the run of the machine it names (start, stop, …), nothing on disk
    store,    // files beside the machines: templates, networks, images, catalog, settings
};

// The list a route reads before it changes what the list names.
enum class List { none, snapshots, checkpoints, templates, networks, catalog };

struct WalkRoute {
    Change change = Change::nothing;
    // A request that would change what the route changes, in this fixture's world.
    std::string query;
    // The same request naming something that exists already, for a route that makes a name.
    std::string taken;
    List list = List::none;
    // The route reads or copies the disk image of the machine it names.
    bool usesDisk = false;
    // For a run route: the state the machine must be in ("running", "stopped", "paused").
    std::string needs;
};

std::string q(const std::vector<std::pair<std::string, std::string>>& items) {
    return "?" + curlFormQuery(items);
}

const std::vector<std::pair<std::string, std::string>> kWalk{{"name", "walk"}};

// The test's own account of every route. Names: "walk" (the machine the routes act on),
// "other" (a second machine), snapshot "s1", checkpoints "c1" and "c2", template "t1",
// network "net1", image "debian.iso".
std::map<std::string, WalkRoute> walkRoutes() {
    const auto machine = [](std::string query, std::string taken = {}, List list = List::none,
                            bool usesDisk = false) {
        return WalkRoute{Change::machine, std::move(query), std::move(taken), list, usesDisk, {}};
    };
    const auto store = [](std::string query, std::string taken = {}, List list = List::none) {
        return WalkRoute{Change::store, std::move(query), std::move(taken), list, false, {}};
    };
    const auto run = [](std::string query, std::string needs) {
        return WalkRoute{Change::run, std::move(query), {}, List::none, false, std::move(needs)};
    };
    const WalkRoute reads{};
    std::map<std::string, WalkRoute> routes;
    for (const char* prefix :
         {"/api/token-info", "/api/tokens", "/auth/totp/recovery/count", "/network/all",
          "/network/info", "/network/interfaces", "/network/list", "/network/sources",
          "/vm/all", "/vm/balloon", "/vm/cd/list", "/vm/checkpoint/info", "/vm/checkpoint/list",
          "/vm/disk/list", "/vm/display/resolutions", "/vm/full-config", "/vm/images",
          "/vm/images/browse", "/vm/images/status", "/vm/info", "/vm/linkedclone/info",
          "/vm/linkedclone/list", "/vm/list", "/vm/logs", "/vm/nbd/list", "/vm/network/list",
          "/vm/network/pf/list", "/vm/serial/file", "/vm/serial/list", "/vm/snapshot/all",
          "/vm/snapshot/full-config", "/vm/snapshot/info", "/vm/snapshot/list", "/vm/stats",
          "/vm/status", "/vm/template/all", "/vm/template/full-config", "/vm/template/info",
          "/vm/template/list", "/vm/usb/list", "/vm/unlock/challenge", "/vm/webtoken",
          // In memory until enabled: a pending enrolment.
          "/auth/totp/setup",
          // The log only, which every request writes and this fixture keeps writable.
          "/vm/logs/clear",
          // The end of work an earlier request began.
          "/work/status"}) {
        routes[prefix] = reads;
    }
    // The machine's own files.
    routes["/vm/delete"] = machine(q(kWalk));
    routes["/vm/clone"] = machine(q({{"name", "walk"}, {"newname", "copy"}}),
                                  q({{"name", "walk"}, {"newname", "other"}}), List::none, true);
    routes["/vm/rename"] = machine(q({{"name", "walk"}, {"newname", "renamed"}}),
                                   q({{"name", "walk"}, {"newname", "other"}}));
    routes["/vm/lock"] = machine(q(kWalk));
    routes["/vm/unlock"] = machine(q({{"name", "walk"}, {"nonce", "n"}, {"hmac", "h"}}));
    routes["/vm/patch"] = machine(q({{"name", "walk"}, {"cpu", "2"}}));
    routes["/vm/disk/add"] = machine(q({{"name", "walk"}, {"size", "1"}}));
    routes["/vm/disk/remove"] = machine(q({{"name", "walk"}, {"disk", "{disk}"}}));
    routes["/vm/disk/update"] =
        machine(q({{"name", "walk"}, {"disk", "{disk}"}, {"cacheMode", "cached"}}));
    routes["/vm/disk/resize"] =
        machine(q({{"name", "walk"}, {"disk", "{disk}"}, {"size", "2"}}), {}, List::none, true);
    routes["/vm/disk/relocate-recovery"] = machine(q({{"name", "walk"}, {"disk", "{disk}"}}));
    routes["/vm/cd/add"] = machine(q({{"name", "walk"}, {"image", "debian.iso"}}));
    routes["/vm/cd/remove"] = machine(q({{"name", "walk"}, {"cd", "{cd}"}}));
    routes["/vm/cd/update"] = machine(q({{"name", "walk"}, {"cd", "{cd}"}, {"interface", "usb"}}));
    routes["/vm/serial/add"] = machine(q({{"name", "walk"}, {"mode", "File"}, {"file", "s.log"}}));
    routes["/vm/serial/remove"] = machine(q({{"name", "walk"}, {"serial", "{serial}"}}));
    routes["/vm/serial/update"] =
        machine(q({{"name", "walk"}, {"serial", "{serial}"}, {"file", "t.log"}}));
    routes["/vm/nbd/add"] = machine(q({{"name", "walk"}, {"url", "nbd://nbd.example/x"}}));
    routes["/vm/nbd/remove"] = machine(q({{"name", "walk"}, {"nbd", "{nbd}"}}));
    routes["/vm/nbd/update"] =
        machine(q({{"name", "walk"}, {"nbd", "{nbd}"}, {"url", "nbd://nbd.example/y"}}));
    routes["/vm/network/add"] = machine(q(kWalk));
    routes["/vm/network/remove"] = machine(q({{"name", "walk"}, {"net", "{net}"}}));
    routes["/vm/network/update"] =
        machine(q({{"name", "walk"}, {"net", "{net}"}, {"mac", "02:00:00:00:00:42"}}));
    routes["/vm/network/pf/add"] = machine(
        q({{"name", "walk"}, {"net", "{net}"}, {"hostPort", "40123"}, {"guestPort", "80"},
           {"ruleName", "web"}}));
    routes["/vm/network/pf/remove"] = machine(q({{"name", "walk"}, {"net", "{net}"}, {"rule", "{rule}"}}));
    routes["/vm/snapshot/create"] =
        machine(q({{"name", "walk"}, {"snapshot", "s2"}}),
                q({{"name", "walk"}, {"snapshot", "s1"}}), List::snapshots, true);
    routes["/vm/snapshot/restore"] =
        machine(q({{"name", "walk"}, {"snapshot", "s1"}}), {}, List::snapshots);
    routes["/vm/snapshot/delete"] =
        machine(q({{"name", "walk"}, {"snapshot", "s1"}}), {}, List::snapshots);
    routes["/vm/snapshot/update"] =
        machine(q({{"name", "walk"}, {"snapshot", "s1"}, {"notes", "changed"}}), {},
                List::snapshots);
    routes["/vm/snapshot/createvm"] =
        machine(q({{"name", "walk"}, {"snapshot", "s1"}, {"newname", "fromsnap"}}),
                q({{"name", "walk"}, {"snapshot", "s1"}, {"newname", "other"}}), List::snapshots);
    routes["/vm/snapshot/createtemplate"] =
        machine(q({{"name", "walk"}, {"snapshot", "s1"}, {"template", "t2"}}),
                q({{"name", "walk"}, {"snapshot", "s1"}, {"template", "t1"}}), List::snapshots);
    routes["/vm/checkpoint/create"] =
        machine(q({{"name", "walk"}, {"checkpoint", "c3"}}),
                q({{"name", "walk"}, {"checkpoint", "c1"}}), List::checkpoints, true);
    routes["/vm/checkpoint/restore"] =
        machine(q({{"name", "walk"}, {"checkpoint", "c1"}}), {}, List::checkpoints, true);
    routes["/vm/checkpoint/delete"] =
        machine(q({{"name", "walk"}, {"checkpoint", "c2"}}), {}, List::checkpoints);
    routes["/vm/checkpoint/update"] =
        machine(q({{"name", "walk"}, {"checkpoint", "c1"}, {"notes", "changed"}}), {},
                List::checkpoints);
    // The machine's stores, which a running machine leaves alone.
    for (const char* prefix : {"/vm/snapshot/createvm", "/vm/snapshot/createtemplate",
                               "/vm/snapshot/delete", "/vm/snapshot/update",
                               "/vm/checkpoint/update"}) {
        routes[prefix].needs = "any";
    }
    routes["/vm/linkedclone/create"] =
        machine(q({{"name", "walk"}, {"clone", "linked"}}),
                q({{"name", "walk"}, {"clone", "other"}}), List::none, true);
    routes["/vm/template/create"] =
        machine(q({{"name", "walk"}, {"template", "t2"}}),
                q({{"name", "walk"}, {"template", "t1"}}), List::templates, true);
    // Beside the machines.
    routes["/vm/quick-create"] = store(
        q({{"name", "quick"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"}, {"disk", "1"},
           {"image", "debian.iso"}}),
        q({{"name", "other"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"}, {"disk", "1"},
           {"image", "debian.iso"}}));
    routes["/vm/advanced-create"] = store(
        q({{"name", "advanced"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"},
           {"diskCount", "0"}, {"cdCount", "1"}, {"cd0Image", "debian.iso"}}),
        q({{"name", "other"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"},
           {"diskCount", "0"}, {"cdCount", "1"}, {"cd0Image", "debian.iso"}}));
    routes["/vm/template/createvm"] = store(q({{"template", "t1"}, {"name", "fromtemplate"}}),
                                            q({{"template", "t1"}, {"name", "other"}}),
                                            List::templates);
    routes["/vm/template/clone"] = store(q({{"template", "t1"}, {"name", "t3"}}),
                                         q({{"template", "t1"}, {"name", "t1"}}), List::templates);
    routes["/vm/template/delete"] = store(q({{"template", "t1"}}), {}, List::templates);
    routes["/vm/template/update"] =
        store(q({{"template", "t1"}, {"notes", "changed"}}), {}, List::templates);
    routes["/network/add"] = store(q({{"name", "net2"}}), q({{"name", "net1"}}), List::networks);
    routes["/network/update"] =
        store(q({{"oldname", "net1"}, {"mtu", "1400"}}), {}, List::networks);
    routes["/network/delete"] = store(q({{"name", "net1"}}), {}, List::networks);
    routes["/vm/images/add"] =
        store(q({{"name", "Nightly"}, {"url", "http://images.example/n.iso"}, {"type", "linux"}}),
              {}, List::catalog);
    routes["/vm/images/remove"] = store(q({{"q", "Custom"}, {"deleteFile", "1"}}), {}, List::catalog);
    routes["/vm/images/delete"] = store(q({{"q", "debian.iso"}}));
    routes["/vm/images/get"] = store(q({{"q", "debian"}}));
    routes["/vm/images/cancel"] = store(q({{"q", "debian"}}));
    routes["/vm/images/upload"] = store(q({{"name", "up"}, {"type", "linux"}}));
    routes["/settings/servermode"] = store(q({{"enable", "true"}}));
    routes["/api/tokens/create"] = store(q({{"label", "new"}}));
    routes["/api/tokens/update"] = store(q({{"tokenId", "{token}"}, {"label", "changed"}}));
    routes["/api/tokens/revoke"] = store(q({{"tokenId", "{token}"}}));
    routes["/api/tokens/disable"] = store(q({{"tokenId", "{token}"}}));
    routes["/api/tokens/enable"] = store(q({{"tokenId", "{token}"}}));
    routes["/api/tokens/rotate"] = store(q({{"tokenId", "{token}"}}));
    routes["/auth/totp"] = store("");
    routes["/auth/totp/enable"] = store(q({{"code", "000000"}}));
    routes["/auth/totp/recovery/regenerate"] = store("");
    // The run of the machine.
    routes["/vm/start"] = run(q(kWalk), "stopped");
    routes["/vm/stop"] = run(q(kWalk), "running");
    routes["/vm/shutdown"] = run(q(kWalk), "running");
    routes["/vm/pause"] = run(q(kWalk), "running");
    routes["/vm/suspend"] = run(q(kWalk), "running");
    routes["/vm/restart"] = run(q(kWalk), "running");
    routes["/vm/resume"] = run(q(kWalk), "paused");
    routes["/vm/balloon/set"] = run(q({{"name", "walk"}, {"target", "512"}}), "running");
    routes["/vm/display/set"] =
        run(q({{"name", "walk"}, {"width", "800"}, {"height", "600"}}), "running");
    routes["/vm/usb/attach"] = run(q({{"name", "walk"}, {"index", "0"}}), "running");
    routes["/vm/usb/detach"] = run(q({{"name", "walk"}, {"index", "0"}}), "running");
    return routes;
}

// The answer zelk prints as a failure, with a reason: a status outside 2xx, or "result"
// "error" with a message, or a "results" list each of whose entries is such an error.
std::optional<std::string> notAFailure(const HTTPResponse& response) {
    if (response.status < 200 || response.status > 299) return std::nullopt;
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    const auto isError = [](const nlohmann::json& answer) {
        return answer.is_object() && answer.value("result", "") == "error" &&
               !answer.value("message", "").empty();
    };
    if (isError(body)) return std::nullopt;
    if (body.is_object() && body.contains("results") && body["results"].is_array() &&
        !body["results"].empty() &&
        std::all_of(body["results"].begin(), body["results"].end(), isError)) {
        return std::nullopt;
    }
    return "answered " + response.body;
}

class StateRouteWalkTest : public MachineRouteTest {
protected:
    // The shared network store is kept in memory here, whatever an earlier test left in it, and
    // keeps the world's networks for the next test otherwise.
    void SetUp() override {
        MachineRouteTest::SetUp();
        forgetNetworks();
    }
    void TearDown() override {
        forgetNetworks();
        MachineRouteTest::TearDown();
    }
    static void forgetNetworks() {
        NetworkStore::shared().setBaseURL(std::nullopt);
        NetworkStore::shared().setNetworks({});
    }
    // The world the routes act on, made through the routes, and kept aside to be put back.
    void makeWorld() {
        std::filesystem::create_directories(images());
        writeText(images() / "debian.iso", "image");
        tokenId = storeToken("walk-token", {"walk"}, ScopedToken::Scope::admin).tokenId;
        // The host networks live in the bundles folder, as the application keeps them.
        NetworkStore::shared().setBaseURL(folder());
        const std::vector<std::string> steps{
            "/vm/quick-create" + q({{"name", "walk"}, {"os", "linux"}, {"cpu", "1"},
                                    {"memory", "512"}, {"disk", "1"}, {"image", "debian.iso"}}),
            "/vm/quick-create" + q({{"name", "other"}, {"os", "linux"}, {"cpu", "1"},
                                    {"memory", "512"}, {"disk", "1"}, {"image", "debian.iso"}}),
            "/vm/cd/add" + q({{"name", "walk"}, {"image", "debian.iso"}}),
            "/vm/serial/add" + q({{"name", "walk"}, {"mode", "File"}, {"file", "w.log"}}),
            "/vm/nbd/add" + q({{"name", "walk"}, {"url", "nbd://nbd.example/w"}}),
            "/vm/network/pf/add" +
                q({{"name", "walk"}, {"net", "{net}"}, {"hostPort", "40122"}, {"guestPort", "22"},
                   {"ruleName", "ssh"}}),
            "/vm/snapshot/create" + q({{"name", "walk"}, {"snapshot", "s1"}}),
            "/vm/checkpoint/create" + q({{"name", "walk"}, {"checkpoint", "c1"}}),
            "/vm/checkpoint/create" + q({{"name", "walk"}, {"checkpoint", "c2"}}),
            "/vm/template/create" + q({{"name", "walk"}, {"template", "t1"}}),
            "/network/add" + q({{"name", "net1"}}),
            "/vm/images/add" +
                q({{"name", "Custom"}, {"url", "http://images.example/c.iso"}, {"type", "linux"}}),
        };
        for (const auto& step : steps) {
            const auto answer = call(resolved(step));
            ASSERT_EQ(answer.value("result", ""), "success") << step << " answered " << answer;
        }
        library->loadItems();
        kept = keptWorld.path() / "bundles";
        copyTree(folder(), kept);
        keptTokens = UserDefaultManager::shared().scopedTokens();
        UserDefaultManager::shared().set("serverMode", false);
        pristine = state();
    }

    // Puts the world back as makeWorld left it, when anything differs.
    void restoreWorld() {
        handles.clear();
        for (const auto& name : library->items()) library->removeVirtualMachine(name);
        view->actions.clear();
        UserDefaultManager::shared().set("serverMode", false);
        UserDefaultManager::shared().setScopedTokens(keptTokens);
        if (state() != pristine) {
            std::filesystem::remove_all(folder());
            copyTree(kept, folder());
        }
        for (const auto& name : library->items()) library->dropConfig(name);
        library->loadItems();
        reloadNetworks();
        ASSERT_EQ(treeDifferences(pristine, state()), std::vector<std::string>{})
            << "the world could not be put back";
    }

    // The host networks read again from their file, as at the application's start.
    void reloadNetworks() {
        NetworkStore::shared().loadNetworks();
        mainQueue.runPending();
    }

    // Every file and folder under the home and the bundles folder with its content, less the
    // log, which every request may add to.
    std::map<std::string, std::string> state() const {
        auto all = treeContents(folder());
        for (auto& [path, content] : treeContents(home())) {
            if (path.find("logs") != std::string::npos) continue;
            all[path] = content;
        }
        return all;
    }

    // Makes every file and folder under the bundles folder and the home immutable, but the
    // log files.
    std::optional<std::string> makeReadOnly() {
        std::vector<std::filesystem::path> entries{folder(), home()};
        for (const auto& root : {folder(), home()}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_symlink()) continue;
                entries.push_back(entry.path());
            }
        }
        for (const auto& entry : entries) {
            if (entry.filename().string().find("logs") != std::string::npos) continue;
            readOnly.push_back(std::make_unique<ImmutableEntry>(entry));
            if (readOnly.back()->failure()) return readOnly.back()->failure();
        }
        return std::nullopt;
    }

    // `uri` with the placeholders "{token}", "{disk}", "{cd}", "{serial}", "{nbd}", "{net}" and
    // "{rule}" replaced by the identifiers of the world's token and of walk's first devices.
    std::string resolved(std::string uri) const {
        std::map<std::string, std::string> values{{"token", tokenId}};
        if (std::filesystem::exists(bundle("walk") / "config.json")) {
            const auto config = readConfig("walk");
            if (!config.disks.empty()) values["disk"] = config.disks[0].id.toString();
            if (!config.cds.empty()) values["cd"] = config.cds[0].id.toString();
            if (!config.serialPorts.empty()) values["serial"] = config.serialPorts[0].id.toString();
            if (!config.networkBlockDevices.empty()) {
                values["nbd"] = config.networkBlockDevices[0].id.toString();
            }
            if (!config.networks.empty()) {
                values["net"] = config.networks[0].id.toString();
                const auto& rules = config.networks[0].portForwardingRules;
                if (!rules.empty()) values["rule"] = rules[0].id.toString();
            }
        }
        for (const auto& [name, value] : values) {
            for (const std::string& placeholder : {"%7B" + name + "%7D", "%7b" + name + "%7d"}) {
                for (auto at = uri.find(placeholder); at != std::string::npos;
                     at = uri.find(placeholder)) {
                    uri.replace(at, placeholder.size(), value);
                }
            }
        }
        return uri;
    }

    std::string request(const std::string& prefix, const WalkRoute& route, bool taken) const {
        return resolved(prefix + (taken ? route.taken : route.query));
    }

    // Sends `uri` with the master token and answers what came once the answer limit has
    // passed with the work it began held: the completions its workers post wait aside until
    // then. The machine's configuration is read first, so that the route runs at once.
    std::vector<HTTPResponse> sendOutlastingTheLimit(const std::string& uri) {
        call("/vm/status?name=walk");
        mainQueue.holdOtherThreads();
        RouteTestEnvironment::send("GET", uri, {{"X-Auth-Token", master}});
        const auto answered = connection;
        for (int round = 0; round < 3 && answered->responses().empty(); ++round) {
            mainQueue.runPending();
            mainQueue.advance(RouteWork::kAnswerLimit + std::chrono::seconds(1));
        }
        mainQueue.releaseOtherThreads();
        const auto responses = answered->responses();
        if (responses.empty()) ADD_FAILURE() << uri << " was not answered after the limit";
        return responses;
    }

    // The end of the work `first` answered for: `first` itself unless it says the work goes
    // on ("pending"), which must name the route that answers its end; that route is then
    // asked until it answers something else. Answering "success" while the work goes on is
    // a failure of its own.
    HTTPResponse followToTheEnd(const std::string& uri, HTTPResponse answer) {
        for (int round = 0; round < 10; ++round) {
            const auto body = nlohmann::json::parse(answer.body, nullptr, false);
            if (!body.is_object() || body.value("result", "") != "pending") return answer;
            ++pendingAnswers;
            const std::string status = body.value("status", "");
            if (!status.starts_with("/")) {
                ADD_FAILURE() << uri << " said its work goes on, naming no status route: "
                              << answer.body;
                return answer;
            }
            const auto responses = send("GET", status, {{"X-Auth-Token", master}});
            if (responses.size() != 1u) {
                ADD_FAILURE() << status << " gave " << responses.size() << " answers";
                return answer;
            }
            answer = responses[0];
        }
        ADD_FAILURE() << uri << ": its work did not end";
        return answer;
    }

    // The answers that said their work goes on.
    int pendingAnswers = 0;
    std::string tokenId;
    TemporaryDirectory keptWorld;
    std::filesystem::path kept;
    std::vector<ScopedToken> keptTokens;
    std::map<std::string, std::string> pristine;
    std::vector<std::unique_ptr<ImmutableEntry>> readOnly;
};

// The ways this fixture makes a request fail. A full disk is one that takes no file past
// kFullDisk bytes: it fails the routes found to write one (a disk's copy), within the answer
// limit or after it, their work held until the limit has passed.
enum class Failure {
    wrongState,
    nameTaken,
    readOnly,
    listUnreadable,
    diskMissing,
    diskFills,
    diskFillsAfterTheLimit
};

// Larger than every file of the world but its disk images (1 GB).
constexpr rlim_t kFullDisk = 4 * 1024 * 1024;

const char* text(Failure failure) {
    switch (failure) {
        case Failure::wrongState: return "the machine in the wrong state";
        case Failure::nameTaken: return "a name taken";
        case Failure::readOnly: return "the bundles folder and the home read-only";
        case Failure::listUnreadable: return "its list unreadable";
        case Failure::diskMissing: return "the disk image missing";
        case Failure::diskFills: return "the disk full during the copy";
        case Failure::diskFillsAfterTheLimit:
            return "the disk full during a copy that outlasts the answer limit";
    }
    return "?";
}

// `writesPastFullDisk`: the route, run plainly, writes a file past kFullDisk.
bool applies(Failure failure, const WalkRoute& route, bool writesPastFullDisk) {
    switch (failure) {
        case Failure::wrongState: return route.change == Change::machine || route.change == Change::run;
        case Failure::nameTaken: return !route.taken.empty();
        case Failure::readOnly: return route.change == Change::machine || route.change == Change::store;
        case Failure::listUnreadable: return route.list != List::none;
        case Failure::diskMissing: return route.usesDisk;
        case Failure::diskFills:
        case Failure::diskFillsAfterTheLimit: return writesPastFullDisk;
    }
    return false;
}

// The size of every regular file under `folder`, by its file number: a file moved keeps its
// number, a file written anew has one of its own.
std::map<ino_t, std::uintmax_t> fileSizes(const std::filesystem::path& folder) {
    std::map<ino_t, std::uintmax_t> sizes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            sizes[status.st_ino] = static_cast<std::uintmax_t>(status.st_size);
        }
    }
    return sizes;
}

// What the walk finds and leaves as it is for now, with the reason; each is reported. None at
// present.
const std::map<std::pair<std::string, Failure>, std::string> kKnownFailures{};

TEST_F(StateRouteWalkTest, EveryRouteThatChangesStateAnswersItsFailure) {
    const auto routes = walkRoutes();
    // Every route the application registers is classed here.
    std::vector<std::string> walked;
    for (const std::string& prefix : table->routedPrefixes()) {
        EXPECT_TRUE(routes.contains(prefix)) << prefix << " is registered and not classed";
        if (routes.contains(prefix) && routes.at(prefix).change != Change::nothing) {
            walked.push_back(prefix);
        }
    }
    for (const auto& [prefix, route] : routes) {
        EXPECT_TRUE(table->hasHandler(prefix)) << prefix << " is classed and not registered";
    }

    makeWorld();
    if (HasFatalFailure()) return;
    // The routes that write a file past kFullDisk (a disk's copy), found by running each route
    // that changes files once as it is.
    std::set<std::string> writesPastFullDisk;
    for (const std::string& prefix : walked) {
        const WalkRoute& route = routes.at(prefix);
        if (route.change == Change::run) continue;
        restoreWorld();
        if (HasFatalFailure()) return;
        const auto before = fileSizes(folder());
        send("GET", request(prefix, route, false), {{"X-Auth-Token", master}});
        for (const auto& [file, size] : fileSizes(folder())) {
            const auto found = before.find(file);
            if (size > kFullDisk && (found == before.end() || found->second < size)) {
                writesPastFullDisk.insert(prefix);
            }
        }
    }
    EXPECT_TRUE(writesPastFullDisk.contains("/vm/clone"))
        << "a clone was not found to copy the disk image";
    for (const Failure failure :
         {Failure::wrongState, Failure::nameTaken, Failure::readOnly, Failure::listUnreadable,
          Failure::diskMissing, Failure::diskFills, Failure::diskFillsAfterTheLimit}) {
        SCOPED_TRACE(text(failure));
        for (const std::string& prefix : walked) {
            const WalkRoute& route = routes.at(prefix);
            if (!applies(failure, route, writesPastFullDisk.contains(prefix))) continue;
            readOnly.clear();
            restoreWorld();
            if (HasFatalFailure()) return;
            // The failure, set up.
            if (failure == Failure::wrongState && route.needs == "any") continue;
            if (const auto known = kKnownFailures.find({prefix, failure});
                known != kKnownFailures.end()) {
                continue;
            }
            if (failure == Failure::wrongState) {
                const std::string state = route.change == Change::machine ? "running"
                                          : route.needs == "stopped"      ? "running"
                                                                          : "stopped";
                setState("walk", state == "running" ? MachineState::running
                                                    : MachineState::stopped);
            }
            if (failure == Failure::listUnreadable) {
                std::filesystem::path list;
                switch (route.list) {
                    case List::snapshots:
                        list = snapshotListPath(snapshotDirectory(folder(), "walk"));
                        break;
                    case List::checkpoints: list = checkpointListPath(bundle("walk")); break;
                    case List::templates: list = templateListPath(folder()); break;
                    case List::networks: list = networksFilePath(folder()); break;
                    case List::catalog: list = folder() / "custom_catalog.json"; break;
                    case List::none: break;
                }
                ASSERT_TRUE(std::filesystem::exists(list)) << list;
                writeText(list, "{ not a list");
                library->dropConfig("walk");
                reloadNetworks();
            }
            if (failure == Failure::diskMissing) {
                const auto disks = readConfig("walk").disks;
                ASSERT_FALSE(disks.empty());
                std::filesystem::remove(diskImagePath(bundle("walk"), disks[0].id));
            }
            const auto before = state();
            if (failure == Failure::readOnly) {
                if (const auto refused = makeReadOnly()) GTEST_SKIP() << *refused;
            }
            const std::string uri =
                request(prefix, route, failure == Failure::nameTaken);
            std::optional<FileSizeLimit> fullDisk;
            std::vector<HTTPResponse> responses;
            if (failure == Failure::diskFillsAfterTheLimit) {
                fullDisk.emplace(kFullDisk);
                responses = sendOutlastingTheLimit(uri);
            } else {
                if (failure == Failure::diskFills) fullDisk.emplace(kFullDisk);
                responses = send("GET", uri, {{"X-Auth-Token", master}});
                serveUntil([] { return true; });
            }
            ASSERT_EQ(responses.size(), 1u) << uri;
            // An answer that says the work goes on is followed to the work's end.
            const auto ended = followToTheEnd(uri, responses[0]);
            fullDisk.reset();
            if (const auto wrong = notAFailure(ended)) {
                ADD_FAILURE() << uri << " " << *wrong;
            }
            readOnly.clear();
            EXPECT_EQ(treeDifferences(before, state()), std::vector<std::string>{})
                << uri << " changed what it did not do";
        }
    }
    EXPECT_GT(pendingAnswers, 0) << "no work outlasted the answer limit";
}

// Every route that changes a machine's files, as the application registers them, once the
// machine's configuration was read and then stopped reading (its permissions taken away, which
// leaves its content, size and modification time as they were): each refuses naming the
// configuration, and the file is left as it was, though its folders let anyone write.
TEST_F(StateRouteWalkTest, EveryRouteThatChangesAMachineRefusesAConfigurationThatStoppedReading) {
    const auto routes = walkRoutes();
    makeWorld();
    if (HasFatalFailure()) return;
    std::size_t walked = 0;
    std::set<std::string> named;
    for (const bool readBefore : {true, false}) {
        for (const std::string& prefix : table->routedPrefixes()) {
            const auto route = routes.find(prefix);
            if (route == routes.end() || route->second.change != Change::machine) continue;
            SCOPED_TRACE(prefix + (readBefore ? ", read before" : ", never read"));
            restoreWorld();
            if (HasFatalFailure()) return;
            const std::string uri = request(prefix, route->second, false);
            const std::filesystem::path config = configFilePath(bundle("walk"));
            // Read, and so known to the library, before it stops reading.
            ASSERT_EQ(call("/vm/disk/list?name=walk").value("result", ""), "success");
            const std::string content = readText(config);
            const auto configPermissions = std::filesystem::status(config).permissions();
            std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> opened;
            for (const auto& entry : {folder(), bundle("walk")}) {
                opened.emplace_back(entry, std::filesystem::status(entry).permissions());
                std::filesystem::permissions(entry, std::filesystem::perms::all);
            }
            std::filesystem::permissions(config, std::filesystem::perms::none);
            if (!readBefore) library->dropConfig("walk");
            std::vector<HTTPResponse> responses;
            {
                const WithoutPermissionOverride restricted(
                    config, {UserDefaultManager::shared().path(),
                             common::GroupUserDefaultManager::shared().path()});
                responses = send("GET", uri, {{"X-Auth-Token", master}});
                serveUntil([] { return true; });
            }
            for (const auto& [entry, permissions] : opened) {
                std::filesystem::permissions(entry, permissions);
            }
            ASSERT_EQ(responses.size(), 1u) << uri;
            const auto ended = followToTheEnd(uri, responses[0]);
            if (const auto wrong = notAFailure(ended)) ADD_FAILURE() << uri << " " << *wrong;
            const auto answer = nlohmann::json::parse(ended.body, nullptr, false);
            if (messageOf(answer).find(config.string()) != std::string::npos) named.insert(prefix);
            std::error_code gone;
            EXPECT_EQ(std::filesystem::status(config, gone).permissions(),
                      std::filesystem::perms::none)
                << uri << " replaced the configuration";
            std::filesystem::permissions(config, configPermissions, gone);
            EXPECT_EQ(readText(config), content) << uri << " changed the configuration";
            ++walked;
        }
    }
    EXPECT_GT(walked, 0u) << "no route that changes a machine is registered";
    // A route that failed for another reason first (a snapshot's own files) need not name it;
    // those that change the configuration itself do.
    for (const char* prefix : {"/vm/disk/add", "/vm/cd/add", "/vm/patch", "/vm/serial/add"}) {
        EXPECT_TRUE(named.contains(prefix)) << prefix << " did not name the configuration";
    }
}

// A read changes nothing. Every route of the table that reads (as the walk classes them) is sent
// for each machine, the template, the snapshot, the checkpoint and the network of the world, over
// the world as the routes made it and with each of its files in each bad form (a sample of them,
// in a fixed seed's order), and every file under the home is as it was: its bytes, its name, its
// type and its mode. A bad file stays as it was placed.
TEST_F(StateRouteWalkTest, EveryReadRouteLeavesEveryFileAsItWas) {
    const auto routes = walkRoutes();
    std::vector<std::string> reads;
    for (const std::string& prefix : table->routedPrefixes()) {
        const auto found = routes.find(prefix);
        if (found == routes.end() || found->second.change != Change::nothing) continue;
        // Clearing the log changes the log alone, which every request writes; the end of work
        // is that of work a request that changes began.
        if (prefix == "/vm/logs/clear" || prefix == "/work/status") continue;
        reads.push_back(prefix);
    }
    ASSERT_GT(reads.size(), 10u) << "the table's read routes were not found";
    makeWorld();
    if (HasFatalFailure()) return;
    const std::vector<std::string> queries{
        q({{"name", "walk"}, {"snapshot", "s1"}, {"template", "t1"}, {"checkpoint", "c1"},
           {"q", "debian"}, {"fileName", "w.log"}}),
        q({{"name", "other"}, {"snapshot", "s1"}, {"checkpoint", "c1"}, {"q", "Custom"}}),
        q({{"name", "net1"}, {"template", "t1"}}),
    };
    const std::vector<std::filesystem::path> roots{folder(), home()};
    // Sends every read route; answers what changed, one line a path.
    const auto walkReads = [&](const std::filesystem::path& watched) {
        std::vector<std::string> changed;
        auto before = homeEntries(roots);
        for (const std::string& prefix : reads) {
            for (const std::string& query : queries) {
                answersWithoutHanging(watched, [&] { return call(prefix + query).dump(); });
                const auto now = homeEntries(roots);
                // The statistics route alone makes a machine's statistics file; what it made is
                // what the reads after it must leave as it is.
                const bool statistics = prefix == "/vm/stats";
                for (const std::string& difference : treeDifferences(before, now)) {
                    if (statistics && readRepairAsked(difference, watched)) continue;
                    changed.push_back(prefix + query + ": " + difference);
                }
                if (!changed.empty()) return changed;
                if (statistics) before = now;
            }
        }
        return changed;
    };

    restoreWorld();
    if (HasFatalFailure()) return;
    EXPECT_EQ(walkReads(folder()), std::vector<std::string>{}) << "over the world as it was made";

    // The cases: each file of the world in each bad form.
    std::vector<std::pair<std::filesystem::path, BadFileFormCase>> cases;
    for (const auto& [path, entry] : homeEntries(roots)) {
        if (!entry.starts_with("file ")) continue;
        for (const BadFileFormCase& form : badFileForms()) {
            if (badFileFormPossible(form.form)) cases.emplace_back(path, form);
        }
    }
    ASSERT_FALSE(cases.empty());
    std::mt19937 order(20261218);
    std::shuffle(cases.begin(), cases.end(), order);
    // Each list of a store without its file, which its readers must not write afresh, and a
    // sample of the rest.
    std::vector<std::pair<std::filesystem::path, BadFileFormCase>> walked;
    for (const auto& c : cases) {
        const bool list = c.first.filename() == "snapshot.json" ||
                          c.first.filename() == "template.json" ||
                          c.first.filename() == "checkpoints.json";
        if ((list && c.second.form == BadFileForm::missing) || walked.size() < 12) {
            walked.push_back(c);
        }
    }
    for (const auto& [path, form] : walked) {
        SCOPED_TRACE(path.string() + ", " + form.label);
        restoreWorld();
        if (HasFatalFailure()) return;
        const std::string stored = fileText(path).value_or("");
        const auto permissions = std::filesystem::status(path).permissions();
        placeBadFileForm(path, form.form);
        for (const auto& name : library->items()) library->dropConfig(name);
        EXPECT_EQ(walkReads(path), std::vector<std::string>{});
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        writeText(path, stored);
        std::filesystem::permissions(path, permissions);
    }
}

// Every route of a store's family, as the application registers them, with the store's list
// garbage: each says that list could not be read, naming its file, and changes nothing. A route
// added to a family later is walked as it is.
TEST_F(StateRouteWalkTest, EveryRouteOfAStoreSaysItsListDidNotRead) {
    makeWorld();
    if (HasFatalFailure()) return;
    // The family a route belongs to by its path, and the list file that family reads.
    const std::vector<std::pair<std::string, std::filesystem::path>> families{
        {"/vm/snapshot/", snapshotListPath(snapshotDirectory(folder(), "walk"))},
        {"/vm/template/", templateListPath(folder())},
        {"/vm/checkpoint/", checkpointListPath(bundle("walk"))},
    };
    const std::string query =
        q({{"name", "walk"}, {"snapshot", "s1"}, {"template", "t1"}, {"checkpoint", "c1"},
           {"newname", "fresh"}, {"notes", "changed"}});
    std::size_t walked = 0;
    for (const std::string& prefix : table->routedPrefixes()) {
        for (const auto& [family, list] : families) {
            if (!prefix.starts_with(family)) continue;
            SCOPED_TRACE(prefix);
            restoreWorld();
            if (HasFatalFailure()) return;
            writeText(list, "{ not a list");
            const auto before = state();
            const auto answer = call(prefix + query);
            EXPECT_EQ(answer.value("result", ""), "error") << answer;
            EXPECT_NE(answer.value("message", "").find(list.string()), std::string::npos)
                << "the answer does not name " << list << ": " << answer;
            EXPECT_EQ(treeDifferences(before, state()), std::vector<std::string>{})
                << prefix << " changed something";
            ++walked;
        }
    }
    EXPECT_GT(walked, 0u) << "no route of a store's family is registered";
}

}  // namespace
}  // namespace brennix::test

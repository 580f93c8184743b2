/*
 * Drives the machine information, statistics, log and list routes against machines written to disk
 * and compares whole JSON answers, texts or log files with fixed expectations. The first fixture
 * sends requests in process: a test writes configurations, log lines or tokens, asks a route, then
 * looks at the answer and at what stayed on disk. The derived fixture puts a real HTTP server in
 * front of the same library and counts the requests that reach the main thread. Its tests ask once
 * to fill what the connection's loop holds, make a change, and ask again, so a stale loop answer
 * shows as a wrong list.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "MachineRouteTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Stats.h"
#include "server/http/HTTPServer.h"

namespace brennix::test {
namespace {

// One fixed instant, 2025-03-04 05:06:07 UTC, serves as creation date, log time and start time, so
// the tests can expect the literal text "2025-03-04T05:06:07Z".
constexpr std::chrono::system_clock::time_point kCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} +
                          std::chrono::hours(5) + std::chrono::minutes(6) + std::chrono::seconds(7);

// Adds a fully described machine and raw access to the log file to the route fixture. Log lines
// are written straight to the file because the tests need fixed times and lines that are no
// records.
class VMInfoRoutesTest : public MachineRouteTest {
protected:
    // alpha of the end-to-end fixture.
    VirtualMachineConfig writeAlpha() {
        return writeMachine("alpha", [](VirtualMachineConfig& c) {
            c.general.distro = OperatingSystemDistro::debian;
            c.general.descr = "first";
            c.cpuMemory.cpuCount = 2;
            c.cpuMemory.memorySize = 1024;
            c.date = kCreated;
            Disk disk;
            // The parse result is dereferenced unchecked, which holds because the literal is a
            // well-formed UUID.
            disk.id = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
            disk.name = "Disk 1";
            disk.size = 8;
            disk.type = DiskType::dynamic;
            c.disks = {disk};
            c.networks.front().macAddress = "02:00:00:00:00:01";
            PortForwardingRule rule;
            rule.name = "web";
            c.networks.front().portForwardingRules = {rule};
            c.serialPorts = {{common::UUID::random(), "Serial Port 1", SerialMode::file,
                              "serial0.log", TerminalTheme::dark},
                             {common::UUID::random(), "Serial Port 2", SerialMode::console, "",
                              TerminalTheme::dark}};
            // The days are given as 7 before 1 on purpose: the answer reads "Mon, Sun", so it
            // follows the order of the week and not the order stored here.
            c.schedule = {true, {7, 1}, "08:00", "18:00"};
        });
    }

    // Appends a line past the log manager. The flush comes first so that records logged earlier
    // stand before this line, and the stream closes on return, so a read that follows finds the
    // line in the file.
    void appendLogLine(const std::string& line) {
        LogManager::shared().flush();
        std::ofstream file(LogManager::shared().logFileURL(), std::ios::binary | std::ios::app);
        file << line << '\n';
    }

    // Encodes a record with the application's own encoder but with the fixed time, which makes the
    // whole answer of the log route predictable.
    std::string logLine(const std::string& machine, const std::string& message,
                        LogType type = LogType::info) {
        return LogEntry{kCreated, machine, type, message}.encodeLine();
    }
};

TEST_F(VMInfoRoutesTest, InfoDescribesTheMachine) {
    writeAlpha();
    EXPECT_EQ(call("/vm/info?name=alpha"), nlohmann::json::parse(R"json({
        "autoStart": "No", "cpu": "2", "createdAt": "2025-03-04T05:06:07Z",
        "description": "first", "disks": "Disk 1 (8 GB, VirtIo, Dynamic)",
        "displayActive": "Yes", "distro": "Debian", "favorite": "No", "headless": "No",
        "installProgress": -1, "ipAddresses": [], "isLocked": false, "linkedCloneCount": 0,
        "memory": "1024 MB", "name": "alpha", "networks": "Network 1 (Default (NAT))",
        "os": "Linux", "portForwarding": "Network 1: web 8080\u219280/TCP",
        "schedule": "Mon, Sun  08:00 \u2192 18:00",
        "serialPorts": "[{\"index\":0,\"name\":\"Serial Port 1\",\"mode\":\"File\"},{\"index\":1,\"name\":\"Serial Port 2\",\"mode\":\"Console\"}]",
        "state": "stopped", "tagColor": "None"})json"));
}

TEST_F(VMInfoRoutesTest, InfoKeysAreSortedInTheText) {
    writeAlpha();
    // Reads the raw body, because nlohmann::json keeps object keys sorted: once parsed, an answer
    // would look sorted whatever order was sent.
    const auto responses = send("GET", "/vm/info?name=alpha", {{"X-Auth-Token", master}});
    ASSERT_EQ(responses.size(), 1u);
    const std::string& body = responses[0].body;
    EXPECT_TRUE(body.starts_with(R"({"autoStart":"No","cpu":"2",)")) << body;
}

TEST_F(VMInfoRoutesTest, AddressesComeFromTheARPTableOrTheReservedSuffix) {
    writeMachine("m", [](VirtualMachineConfig& c) {
        // Upper case here and lower case in the ARP table below: the lookup has to match the two
        // whatever their case.
        c.networks.front().macAddress = "02:00:00:0A:0B:0C";
        Network lab = Network::initDefault();
        lab.name = "Network 2";
        lab.type = "lab";
        lab.macAddress = "not a mac";
        lab.ipSuffix = 10;
        c.networks.push_back(lab);
    });
    libraryContext->networks = {{"lab", "192.168.100.0"}};
    libraryContext->arp = {{"02:00:00:0a:0b:0c", "10.0.2.15"}};
    // Without a run-time manager the ARP table is not read.
    auto info = call("/vm/info?name=m");
    EXPECT_EQ(info["ipAddresses"], nlohmann::json::parse(R"(["192.168.100.10"])"));
    EXPECT_EQ(info["networks"], "Network 1 (Default (NAT)); Network 2 (lab) - 192.168.100.10");

    setState("m", MachineState::running);
    // The address text is looked up as it stands, even though it is no valid MAC address.
    libraryContext->arp["not a mac"] = "10.0.2.16";
    info = call("/vm/info?name=m");
    EXPECT_EQ(info["ipAddresses"], nlohmann::json::parse(R"(["10.0.2.15","10.0.2.16"])"));
    EXPECT_EQ(info["state"], "running");
}

TEST_F(VMInfoRoutesTest, StateAndOptionalKeysFollowTheBundle) {
    const auto parent = writeMachine("parent");
    writeMachine("kid", [](VirtualMachineConfig& c) { c.networks.clear(); });
    LinkedCloneOrigin origin;
    origin.parentId = parent.general.id;
    // Differs from the parent's present name. The answer must say "parent", which shows that the
    // name is found through the parent's id and not taken from this record.
    origin.parentName = "old name";
    writeText(originPath(bundle("kid")), origin.toJSONText());
    LinkedCloneLedger ledger;
    ledger.clones.push_back(LinkedCloneRecord{readConfig("kid").general.id, "kid", {}, {}, {}});
    writeText(linkedClonesPath(bundle("parent")), ledger.toJSONText());
    // The machine stays without a run-time state; the saved state on disk alone turns "stopped"
    // into "suspended".
    writeSuspendState("kid");

    const auto kid = call("/vm/info?name=kid");
    EXPECT_EQ(kid["state"], "suspended");
    EXPECT_EQ(kid["installProgress"], -1);
    EXPECT_EQ(kid["isLinkedClone"], true);
    EXPECT_EQ(kid["linkedCloneParentName"], "parent");
    EXPECT_EQ(kid["networks"], "None");
    EXPECT_EQ(kid["portForwarding"], "None");
    EXPECT_EQ(kid["disks"], "None");
    EXPECT_FALSE(kid.contains("checkpointBytes"));
    EXPECT_EQ(call("/vm/info?name=parent")["linkedCloneCount"], 1);

    setState("parent", MachineState::error);
    // The error state has no word of its own in the answer and is reported as "unknown".
    EXPECT_EQ(call("/vm/info?name=parent")["state"], "unknown");
}

TEST_F(VMInfoRoutesTest, ScheduleInWords) {
    struct Case {
        Schedule schedule;
        std::string text;
    };
    // Day 9 is no weekday and is dropped, which leaves the dash that also stands for an empty
    // list. The arrow appears just when both times are set; with one time, that time stands alone.
    // Two spaces part days and times even when both times are empty, and a disabled schedule
    // ignores its days and times.
    const std::vector<Case> cases{
        {{true, {7, 1}, "08:00", "18:00"}, "Mon, Sun  08:00 \u2192 18:00"},
        {{true, {9}, "08:00", ""}, "\u2014  08:00"},
        {{true, {3}, "", "22:30"}, "Wed  22:30"},
        {{true, {}, "", ""}, "\u2014  "},
        {{false, {1, 2}, "08:00", "18:00"}, "Disabled"},
    };
    for (const auto& c : cases) {
        // Writes the same machine again for each case, so the answer must follow the new
        // configuration and not one read for the case before.
        writeMachine("m", [&](VirtualMachineConfig& config) { config.schedule = c.schedule; });
        EXPECT_EQ(call("/vm/info?name=m")["schedule"], c.text) << c.text;
    }
}

TEST_F(VMInfoRoutesTest, AnUnreadableConfigurationIsReported) {
    writeAlpha();
    std::filesystem::create_directories(bundle("broken"));
    writeText(bundle("broken") / "config.json", "{");
    // The broken bundle was made by hand, so the library has to list its folder again before it
    // knows the name. A configuration that cannot be read does not keep the machine out of the
    // list.
    library->loadItems();
    // With the reading error.
    const nlohmann::json refusal = error(
        "Failed to load config for 'broken': Cannot decode \"" +
        (bundle("broken") / "config.json").string() +
        "\": config: invalid JSON: parse error at line 1, column 2: syntax error while parsing "
        "object key - unexpected end of input; expected string literal");
    EXPECT_EQ(call("/vm/info?name=broken"), refusal);
    const auto all = call("/vm/all");
    ASSERT_EQ(all["vms"].size(), 2u);
    for (const auto& entry : all["vms"]) {
        if (entry["name"] == "broken") {
            // Within the list the refusal takes the place of that machine's information; its
            // statistics and the other machine are still answered.
            EXPECT_EQ(entry["info"], refusal);
            EXPECT_EQ(entry["stats"]["totalUptime"], "0h 0m");
        } else {
            EXPECT_EQ(entry["info"]["name"], "alpha");
        }
    }
    EXPECT_EQ(call("/vm/info?name=nosuch"), error("VM 'nosuch' does not exist"));
    EXPECT_EQ(call("/vm/info"), error("Missing VM name"));
    // From here on the machine exists but the main window does not, and each route refuses with
    // its own words rather than with an unknown machine.
    unregisterMainView();
    EXPECT_EQ(call("/vm/info?name=alpha"), error("Failed to get VM info for alpha"));
    EXPECT_EQ(call("/vm/stats?name=alpha"), error("Failed to get stats for alpha"));
    EXPECT_EQ(call("/vm/list"), error("Unable to list VM"));
    EXPECT_EQ(call("/vm/all"), error("Unable to get VM list"));
}

TEST_F(VMInfoRoutesTest, ListsShowWhatTheTokenMaySee) {
    writeMachine("alpha");
    writeMachine("beta");
    // A token may name a machine that does not exist. Such a name is passed over: it neither
    // appears in the list nor causes a refusal.
    const auto scoped = storeToken("t1", {"beta", "nosuch"});
    const auto everything = storeToken("t2", {"*"});
    const auto none = storeToken("t3", {"nosuch"});
    // Collects the names into a set, so these checks do not depend on the order of the list.
    const auto names = [](const nlohmann::json& answer) {
        std::set<std::string> set;
        for (const auto& name : answer["vms"]) set.insert(name.get<std::string>());
        return set;
    };
    EXPECT_EQ(names(call("/vm/list")), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(names(callWith(scoped.secret, "/vm/list")), std::set<std::string>{"beta"});
    EXPECT_EQ(names(callWith(everything.secret, "/vm/list")),
              (std::set<std::string>{"alpha", "beta"}));
    // A token that may see no machine gets a success with an empty array, not an error.
    EXPECT_EQ(callWith(none.secret, "/vm/list"),
              nlohmann::json::parse(R"({"result":"success","vms":[]})"));
    const auto all = callWith(scoped.secret, "/vm/all");
    ASSERT_EQ(all["vms"].size(), 1u);
    EXPECT_EQ(all["vms"][0]["name"], "beta");
}

TEST_F(VMInfoRoutesTest, StatsReadTheStatisticsFile) {
    writeMachine("alpha");
    // No statistics file has been written by the test. The first request answers zeros and leaves
    // the file behind, as the check on its path shows.
    const auto fresh = call("/vm/stats?name=alpha");
    EXPECT_EQ(fresh["name"], "alpha");
    EXPECT_EQ(fresh["totalUptime"], "0h 0m");
    EXPECT_EQ(fresh["totalSessions"], "0");
    EXPECT_TRUE(std::filesystem::exists(statsPath(bundle("alpha"))));

    struct Case {
        double seconds;
        std::string text;
    };
    // Seconds are cut down, not rounded: 3599 is 0h 59m, and 90061.9 is 25 hours (90000) plus 61.9
    // seconds, so 25h 1m. The value 1e300 fits no integer type, where a plain conversion would be
    // undefined; it is answered as zero.
    for (const auto& c : std::vector<Case>{
             {3599, "0h 59m"}, {3600, "1h 0m"}, {90061.9, "25h 1m"}, {1e300, "0h 0m"}}) {
        Stats stats = Stats::fresh();
        stats.lastStartedAt = kCreated;
        stats.lastStoppedAt = stats.lastStartedAt;
        stats.totalUptimeSeconds = c.seconds;
        // The number of sessions is the length of this history, answered as the text "2".
        stats.sessionHistory = {{kCreated, kCreated}, {kCreated, kCreated}};
        writeText(statsPath(bundle("alpha")), stats.toJSONText());
        const auto answer = call("/vm/stats?name=alpha");
        EXPECT_EQ(answer["totalUptime"], c.text) << c.seconds;
        EXPECT_EQ(answer["totalSessions"], "2");
        EXPECT_EQ(answer["lastStartedTimestamp"], "2025-03-04T05:06:07Z");
        // Pins the number of keys, so a key added to the answer or lost from it fails here even
        // though not all of them are named above.
        EXPECT_EQ(answer.size(), 6u);
    }
    EXPECT_EQ(call("/vm/stats?name=nosuch"), error("VM 'nosuch' does not exist"));
}

TEST_F(VMInfoRoutesTest, LogsAnswerTheMachinesLastRecordsOldestFirst) {
    writeMachine("alpha");
    for (int i = 1; i <= 3; ++i) appendLogLine(logLine("alpha", "a" + std::to_string(i)));
    appendLogLine(logLine("beta", "b1"));
    appendLogLine("not a record");
    appendLogLine(logLine("alpha", "failed", LogType::error));

    const auto messages = [&](const std::string& uri) {
        const auto answer = call(uri);
        std::vector<std::string> list;
        for (const auto& item : answer["logs"]) list.push_back(item["message"]);
        return list;
    };
    // The limit counts the machine's own records: the line of "beta" and the unreadable line lie
    // between a3 and "failed" but take up no place.
    EXPECT_EQ(messages("/vm/logs?name=alpha&limit=2"), (std::vector<std::string>{"a3", "failed"}));
    // A limit that is no number is treated as if none were given, while zero and negative numbers
    // are valid and give an empty list.
    EXPECT_EQ(messages("/vm/logs?name=alpha&limit=abc"),
              (std::vector<std::string>{"a1", "a2", "a3", "failed"}));
    EXPECT_TRUE(messages("/vm/logs?name=alpha&limit=0").empty());
    EXPECT_TRUE(messages("/vm/logs?name=alpha&limit=-3").empty());
    // A deleted machine's records stay readable; a name of no machine and no records is
    // unknown.
    EXPECT_EQ(messages("/vm/logs?name=beta"), std::vector<std::string>{"b1"});
    EXPECT_EQ(call("/vm/logs?name=nosuch"), error("VM 'nosuch' does not exist"));
    // The line that is no record is skipped and counted.
    EXPECT_EQ(call("/vm/logs?name=alpha&limit=1"), nlohmann::json::parse(R"({"result":"success",
        "logs":[{"timestamp":"2025-03-04T05:06:07Z","type":"error","message":"failed"}],
        "undecodableLines":1})"));

    UserDefaultManager::shared().set("logs", false);
    EXPECT_EQ(call("/vm/logs?name=alpha"), error("Logging is disabled"));
    EXPECT_EQ(call("/vm/logs/clear?name=alpha"), error("Logging is disabled"));
    // The missing name is reported although logging is still off, so the name is checked before
    // the setting.
    EXPECT_EQ(call("/vm/logs"), error("Missing name"));
}

TEST_F(VMInfoRoutesTest, ClearingKeepsTheOtherLinesByteForByte) {
    writeMachine("alpha");
    // Written by hand instead of with the encoder: a clearing that decoded the kept records and
    // wrote them anew could change these bytes, and the comparison below would show it.
    const std::string beta =
        R"({"timestamp":"2025-03-04T05:06:07Z","vmName":"beta","type":"info","message":"kept as written"})";
    LogManager::shared().log("alpha", LogType::info, "before");
    appendLogLine(logLine("alpha", "a1"));
    // An empty line does not stop the clearing as an undecodable one does; it is dropped, so the
    // file ends up holding the line of "beta" alone.
    appendLogLine("");
    appendLogLine(beta);
    EXPECT_EQ(call("/vm/logs/clear?name=alpha"), success("Logs cleared for 'alpha'"));
    EXPECT_EQ(readText(LogManager::shared().logFileURL()), beta + "\n");
    EXPECT_EQ(call("/vm/logs?name=alpha")["logs"], nlohmann::json::array());

    // The writer's next record goes to the new file, on a line of its own.
    LogManager::shared().log("alpha", LogType::info, "after");
    LogManager::shared().flush();
    const std::string text = readText(LogManager::shared().logFileURL());
    EXPECT_TRUE(text.starts_with(beta + "\n{")) << text;
    EXPECT_EQ(call("/vm/logs/clear?name=nosuch"), error("VM 'nosuch' does not exist"));
    // The refused clearing must leave the file as it was, with the kept line first and the new
    // record after it.
    EXPECT_TRUE(readText(LogManager::shared().logFileURL()).starts_with(beta + "\n{"));
}

// The application's own records ("Brennix", "Server", "CLI") are no machine's: a machine that
// bears such a name is shown none of them and its clearing erases none; a name that is only an
// application source is no machine.
TEST_F(VMInfoRoutesTest, TheApplicationsOwnRecordsBelongToNoMachineName) {
    writeMachine("Server");
    writeMachine("Brennix");
    for (const std::string source : {"Brennix", "Server", "CLI"}) {
        appendLogLine(logLine(source, "the application's path /home/u/vms/other.bundle"));
    }
    const std::string before = readText(LogManager::shared().logFileURL());
    // The form with a leading space is accepted as a machine name as well, and must not be a way
    // round the rule for the application's records.
    for (const std::string name : {"Server", "Brennix", " Server"}) {
        SCOPED_TRACE(name);
        const auto answer = call("/vm/logs?" + curlFormQuery({{"name", name}}));
        EXPECT_EQ(answer.value("result", ""), "success") << answer;
        EXPECT_EQ(answer["logs"], nlohmann::json::array());
        EXPECT_EQ(call("/vm/logs/clear?" + curlFormQuery({{"name", name}})).value("result", ""),
                  "success");
        EXPECT_EQ(readText(LogManager::shared().logFileURL()), before);
    }
    // Unlike a deleted machine, whose records keep its name known to the log route, an application
    // source with records in the file is still an unknown machine.
    EXPECT_EQ(call("/vm/logs?name=CLI"), error("VM 'CLI' does not exist"));
    EXPECT_EQ(call("/vm/logs/clear?name=CLI"), error("VM 'CLI' does not exist"));
    EXPECT_EQ(readText(LogManager::shared().logFileURL()), before);
}

// Clearing rewrites the file, so a line that cannot be decoded refuses the whole operation: even
// the valid record of "alpha" stays, and the bytes are compared to prove it.
TEST_F(VMInfoRoutesTest, AnUndecodableLineStopsTheClearing) {
    writeMachine("alpha");
    appendLogLine(logLine("alpha", "a1"));
    appendLogLine("{broken");
    const std::string before = readText(LogManager::shared().logFileURL());
    EXPECT_EQ(call("/vm/logs/clear?name=alpha"),
              error("Failed to clear logs: The data couldn’t be read because it isn’t in the "
                    "correct format."));
    EXPECT_EQ(readText(LogManager::shared().logFileURL()), before);

    // Flushed before the removal so that a record still waiting cannot bring the file back.
    // Without a file there is nothing to clear, which counts as a success with a message of its
    // own.
    LogManager::shared().flush();
    std::filesystem::remove(LogManager::shared().logFileURL());
    EXPECT_EQ(call("/vm/logs/clear?name=alpha"), success("No logs to clear for 'alpha'"));
    EXPECT_EQ(call("/vm/logs?name=alpha")["logs"], nlohmann::json::array());
}

// /vm/list from a real server on loopback, over the real library and request road. The first
// answer after a change comes from the main thread; the next ones from the connection's loop,
// out of what the main thread published, until the next change.
class VMListOverHTTPTest : public VMInfoRoutesTest {
protected:
    void SetUp() override {
        VMInfoRoutesTest::SetUp();
        // Counts what reaches the main thread; everything else was answered on the loop.
        hooks->dispatchRoute = [this, dispatch =
                                          hooks->dispatchRoute](ServerHooks::RouteRequest request) {
            ++dispatched;
            dispatch(std::move(request));
        };
        // Created after the hook has been wrapped, so that requests go through the counter from
        // the first one on.
        server = std::make_unique<HTTPServer>(*hooks, libraryContext);
        // Port 0 lets the system pick a free port, which is read back later through boundPort().
        // Starting is work for the control queue, so the wait must come before the check that the
        // server runs.
        server->start(0);
        server->waitForControlQueue();
        ASSERT_TRUE(server->isRunning());
    }

    // The server goes before the base fixture is torn down, because its hook refers to this object
    // and it works on the fixture's library context. The wait lets the stop finish first.
    void TearDown() override {
        server->stop();
        server->waitForControlQueue();
        server.reset();
        VMInfoRoutesTest::TearDown();
    }

    struct ListAnswer {
        std::string raw;  // every byte the client read
        WireResponse response;
        bool onLoop = false;  // answered without the main thread
    };

    // GET /vm/list with `credential` in "X-Auth-Token", while this thread serves the main queue.
    ListAnswer list(const std::string& credential, const std::vector<std::string>& headers = {}) {
        std::vector<std::string> lines = headers;
        lines.push_back("X-Auth-Token: " + credential);
        // Requests are made one at a time, so an unchanged counter after the exchange means that
        // this very request never reached the main thread.
        const int before = dispatched;
        const unsigned short port = server->boundPort();
        // The blocking client runs on a worker: if this thread waited in the exchange itself, a
        // request handed to the main queue would never be served. Port and header lines are
        // captured by value for that thread.
        std::string raw = onWorker(
            [port, lines] { return exchangeBytes(port, getRequest("/vm/list", lines)).received; });
        ListAnswer answer{raw, parseWireResponse(raw), dispatched == before};
        return answer;
    }

    // The names of a success answer, in order; the message of a refusal after "!".
    static std::vector<std::string> listed(const ListAnswer& answer) {
        // Parsing without exceptions gives a discarded value for a broken body, which is no object
        // and comes back marked with "?", so the comparison fails and shows the body.
        const auto json = nlohmann::json::parse(answer.response.body, nullptr, false);
        if (!json.is_object()) return {"?" + answer.response.body};
        if (json.value("result", "") != "success") return {"!" + json.value("message", "")};
        std::vector<std::string> names;
        for (const auto& name : json["vms"]) names.push_back(name.get<std::string>());
        return names;
    }

    // Asks twice; when the credential is admitted to a list, the second answer must come from
    // the loop, so that what follows is a change to an answer the loops hold.
    void warm(const std::string& credential) {
        // The first request may go to the main thread; a refused credential ends here, since no
        // list is held for it. The ASSERT below leaves this helper alone: the calling test is
        // marked as failed but goes on.
        const auto names = listed(list(credential));
        if (!names.empty() && names.front().starts_with("!")) return;
        ASSERT_TRUE(list(credential).onLoop) << "not answered on the loop";
    }

    std::unique_ptr<HTTPServer> server;
    int dispatched = 0;
};

TEST_F(VMListOverHTTPTest, TheLoopsAnswerIsTheMainThreadsByteForByte) {
    writeMachine("alpha");
    writeMachine("b\u00e9ta \"quoted\"");
    writeMachine("gamma\\x");
    const auto scoped = storeToken("t1", {"gamma\\x", "nosuch", "b\u00e9ta \"quoted\""});
    const auto everything = storeToken("t2", {"*"});
    const auto none = storeToken("t3", {"nosuch"});
    struct Case {
        std::string label;
        std::string credential;
        std::vector<std::string> headers;
        std::vector<std::string> names;  // sorted; not read from a compressed answer
    };
    // The quotes, the backslash and the letter outside ASCII need care in JSON, so both ways of
    // building the answer have to write them alike.
    const std::vector<std::string> all{"alpha", "b\u00e9ta \"quoted\"", "gamma\\x"};
    const std::vector<Case> cases{
        {"master", master, {}, all},
        {"master, compressed", master, {"Accept-Encoding: gzip, deflate"}, {}},
        {"scoped", scoped.secret, {}, {"b\u00e9ta \"quoted\"", "gamma\\x"}},
        {"every machine, compressed", everything.secret, {"Accept-Encoding: gzip"}, {}},
        {"no machine", none.secret, {}, {}},
    };
    for (const auto& c : cases) {
        library->loadItems();  // lists again: the next answer is the main thread's
        const auto fromMain = list(c.credential, c.headers);
        const auto fromLoop = list(c.credential, c.headers);
        EXPECT_FALSE(fromMain.onLoop) << c.label;
        EXPECT_TRUE(fromLoop.onLoop) << c.label;
        // Compares the received bytes, status line and headers included, and thereby the
        // compressed bodies as well, which the checks below cannot read.
        EXPECT_EQ(fromLoop.raw, fromMain.raw) << c.label;
        EXPECT_EQ(fromMain.response.status, 200u) << c.label;
        if (!c.headers.empty()) continue;
        auto names = listed(fromLoop);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.label;
    }
}

TEST_F(VMListOverHTTPTest, EveryChangeOfTheLibraryShowsAtTheNextRequest) {
    writeMachine("alpha");
    writeMachine("beta");
    // Another bundles folder, holding "other".
    TemporaryDirectory otherFolder;
    // Made in the current folder, where the helper writes, and then moved away; the listing that
    // follows makes the library forget it until the folder is changed.
    writeMachine("other");
    std::filesystem::rename(bundle("other"), otherFolder.path() / "other.zelk");
    library->loadItems();

    struct Case {
        std::string change;
        std::function<void()> make;
        std::vector<std::string> names;  // sorted
    };
    // The cases build on one another: each starts from the library the one before left behind, so
    // "delta" in the deletion is the machine created as "gamma" and then renamed. Their order must
    // be kept.
    const std::vector<Case> cases{
        {"created", [&] { writeMachine("gamma"); }, {"alpha", "beta", "gamma"}},
        {"renamed",
         [&] { EXPECT_EQ(call("/vm/rename?name=gamma&newname=delta")["result"], "success"); },
         {"alpha", "beta", "delta"}},
        {"cloned",
         [&] {
             EXPECT_EQ(call("/vm/clone?name=alpha&newname=copy")["result"], "success");
             // The clone route answers before the copy is finished, so the main queue is served
             // until the copy is listed. Asking for the list earlier could miss it.
             serveUntil([&] { return library->containsItem("copy"); });
         },
         {"alpha", "beta", "copy", "delta"}},
        {"deleted",
         [&] { EXPECT_EQ(call("/vm/delete?name=delta")["result"], "success"); },
         {"alpha", "beta", "copy"}},
        {"removed on disk and listed again",
         [&] {
             std::filesystem::remove_all(bundle("beta"));
             library->loadItems();
         },
         {"alpha", "copy"}},
        {"another bundles folder",
         [&] { EXPECT_TRUE(library->changeBundlesFolder(otherFolder.path()).success); },
         {"other"}},
        {"the main window gone", [&] { unregisterMainView(); }, {"!Unable to list VM"}},
        {"a main window again", [&] { DockMenu::shared().setMainView(view.get()); }, {"other"}},
    };
    for (const auto& c : cases) {
        // Makes the loop hold an answer before the change; without this the next request would go
        // to the main thread anyway and prove nothing.
        warm(master);
        c.make();
        auto names = listed(list(master));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.change;
    }
}

TEST_F(VMListOverHTTPTest, EveryChangeOfATokenShowsAtTheNextRequest) {
    writeMachine("alpha");
    writeMachine("beta");
    auto token = storeToken("t1", {"alpha"});
    // Reads the stored tokens, changes the one whose id matches the current token and stores the
    // whole list again, so the change goes through the settings.
    const auto replaceToken = [&](const std::function<void(ScopedToken&)>& change) {
        auto tokens = UserDefaultManager::shared().scopedTokens();
        for (auto& stored : tokens) {
            if (stored.tokenId == token.tokenId) change(stored);
        }
        storeTokens(tokens);
    };
    struct Case {
        std::string change;
        std::function<void()> make;
        std::string credential;
        std::vector<std::string> names;
    };
    const std::string newMaster = "a-new-master-token-0123456789";
    // The credentials are copied when this list is built, so token.secret is the first token's
    // throughout. The token created further down does not exist yet at that point, which is why
    // its secret is spelled out. The cases run in order, each on the tokens the one before left.
    const std::vector<Case> cases{
        {"its machines changed",
         [&] { replaceToken([](ScopedToken& t) { t.vmNames = {"beta"}; }); },
         token.secret,
         {"beta"}},
        {"disabled",
         [&] { replaceToken([](ScopedToken& t) { t.isActive = false; }); },
         token.secret,
         {"!Token is disabled."}},
        {"enabled with an end in an hour",
         [&] {
             replaceToken([&](ScopedToken& t) {
                 t.isActive = true;
                 // An end one hour ahead is still valid; the next case moves the clock by two
                 // hours and writes no setting, so the loop has to compare the end with the time
                 // of each request.
                 t.expiresAt = now + std::chrono::hours(1);
             });
         },
         token.secret,
         {"beta"}},
        {"its end passed",
         [&] { now += std::chrono::hours(2); },
         token.secret,
         {"!Token has expired."}},
        {"revoked",
         [&] {
             // Takes the passed end away, so that the token is admitted once more and the loop
             // holds an answer for it when it is revoked.
             replaceToken([](ScopedToken& t) { t.expiresAt.reset(); });
             list(token.secret);  // answered again before it goes
             ASSERT_TRUE(list(token.secret).onLoop);
             storeTokens({});
         },
         token.secret,
         {"!Unauthorized: Invalid or missing X-Auth-Token."}},
        {"created",
         [&] {
             token = storeToken("t2", {"alpha", "beta"});
         },
         "secret-t2",
         {"alpha", "beta"}},
        {"a new master token: the old one",
         [&] {
             ASSERT_TRUE(common::GroupUserDefaultManager::shared().setCliToken(newMaster).success);
         },
         master,
         {"!Unauthorized: Invalid or missing X-Auth-Token."}},
        {"a new master token: the new one", [] {}, newMaster, {"alpha", "beta"}},
    };
    warm(master);
    for (const auto& c : cases) {
        // For a token that is disabled, expired or not yet created this request is refused, and
        // the helper returns without asking for a loop answer.
        warm(c.credential);
        c.make();
        auto names = listed(list(c.credential));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.change;
    }
}

TEST_F(VMListOverHTTPTest, ALoopAnswerStillStampsTheTokensUse) {
    writeMachine("alpha");
    const auto token = storeToken("t1", {"alpha"});
    warm(token.secret);
    const auto before = UserDefaultManager::shared().scopedTokens().front().lastUsedAt;
    // Moves the clock so that the new stamp must differ from the one left by the requests that
    // warmed the loop.
    now += std::chrono::minutes(5);
    const auto answer = list(token.secret);
    // Without this check the stamp could come from the main thread, and the test would say nothing
    // about the loop.
    ASSERT_TRUE(answer.onLoop);
    // The stamp may still be waiting to be written, so the settings are flushed before they are
    // read.
    UserDefaultManager::shared().flush();
    const auto stored = UserDefaultManager::shared().scopedTokens().front();
    EXPECT_NE(stored.lastUsedAt, before);
    EXPECT_EQ(stored.lastUsedAt, now);
    EXPECT_EQ(stored.lastUsedFromIP, "127.0.0.1");
}

}  // namespace
}  // namespace brennix::test

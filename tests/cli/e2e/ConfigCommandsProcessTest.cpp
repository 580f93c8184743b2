#include <gtest/gtest.h>

#include <fstream>

#include "cli/commands/CommandTable.h"
#include "common/CredentialCipher.h"
#include "common/HostWords.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

const std::string kPassphrase = "configuration test passphrase";
const std::string kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END "
    "OPENSSH PRIVATE KEY-----\n";

// What differs between the targets one table of rows runs against: the words in front of the
// command ("P"), the query key of the name ("K") and the whole-configuration path ("FC"). A
// target with a permission asks for the token's information first in every run.
struct Target {
    std::string label;
    std::vector<std::string> prefix;
    std::string key;
    std::string fullConfig;
    bool machine = false;
    bool checksPermission = false;
};

const std::vector<Target> kTargets{
    {"machine", {"config"}, "name", "/vm/full-config", true},
    {"template", {"template", "config"}, "template", "/vm/template/full-config", false, true},
};

// The token-information request of the permission check, answered for an unrestricted token.
ExpectedRequest tokenInfo() {
    return {"/api/token-info", {}, json(R"({"type":"master","totpEnabled":false})")};
}

// One row: "P" in the arguments, "K" as a query name and "FC" as a path stand for the target's
// own; the requests run in order.
struct Row {
    std::vector<std::string> args;
    std::vector<ExpectedRequest> requests{};
    std::string out{};
    int status = 0;
    std::optional<std::string> err{};
    bool machineOnly = false;
    bool connect = true;
    // The run starts and refuses before a request of its own: only the permission check is sent.
    bool refusedInRun = false;
};

const std::string kUpdatedMessage = "VM 'web' configuration updated";
const std::string kUpdated = succeeded(kUpdatedMessage);
const std::string kUsage = "Run with --help for more information.";
// What a stored setting that nothing on Linux reads adds on standard error.
const std::string kOnlyStored = brennix::common::kOnlyStoredOnLinux;

ExpectedRequest request(std::string path, QueryItems items,
                        StubServer::Answer answer = json(envelope("success", kUpdatedMessage))) {
    items.insert(items.begin(), {"K", "web"});
    return {std::move(path), std::move(items), std::move(answer)};
}

ExpectedRequest patch(QueryItems items) { return request("/vm/patch", std::move(items)); }

// The connection options with a port no URL can carry; the row then connects on its own.
std::vector<std::string> unbuildable(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", "127.0.0.1", "--port", "70000", "--token", "T"});
    return args;
}

std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text.substr(0, width)
                                : text + std::string(width - text.size(), ' ');
}

class ConfigCommands : public CommandCases {
protected:
    ConfigCommands() {
        writeGroup({{"credentialPassphrase", kPassphrase}});
        std::ofstream(work / "k.pem", std::ios::binary) << kKeyText;
        std::ofstream(work / "bad.bin", std::ios::binary) << std::string("\xFF\xFE", 2);
    }

    // Encrypted credentials differ on every run: a value that is compact {"iv","data"} JSON and
    // opens under the test passphrase reads "sealed:" and its plain text.
    QueryItems readable(QueryItems items) const override {
        for (auto& [name, value] : items) {
            const auto object = nlohmann::ordered_json::parse(value, nullptr, false);
            if (!object.is_object() || object.size() != 2 || !object.contains("iv") ||
                !object.contains("data") || object.dump() != value) {
                continue;
            }
            if (const auto plain = brennix::common::decryptAESGCM(value, kPassphrase))
                value = "sealed:" + *plain;
        }
        return items;
    }

    static CommandCase forTarget(const Row& row, const Target& target) {
        CommandCase c;
        for (const std::string& arg : row.args) {
            if (arg == "P") {
                c.args.insert(c.args.end(), target.prefix.begin(), target.prefix.end());
            } else {
                c.args.push_back(arg);
            }
        }
        if (target.checksPermission && (!row.requests.empty() || row.refusedInRun))
            c.requests.push_back(tokenInfo());
        for (ExpectedRequest expected : row.requests) {
            if (expected.path == "FC") expected.path = target.fullConfig;
            for (auto& [name, value] : expected.query) {
                if (name == "K") name = target.key;
            }
            c.requests.push_back(std::move(expected));
        }
        c.out = row.out;
        c.status = row.status;
        c.err = row.err;
        c.connect = row.connect;
        return c;
    }

    void checkRows(const std::vector<Row>& rows) {
        for (const Target& target : kTargets) {
            SCOPED_TRACE(target.label);
            for (const Row& row : rows) {
                if (row.machineOnly && !target.machine) continue;
                check(forTarget(row, target));
            }
        }
    }
};

// ---- info ------------------------------------------------------------------------------------

TEST_F(ConfigCommands, InfoReadsOneSectionAfterTheAnswer) {
    const std::string cpu =
        R"({"result":"success","cpu":2,"memorySize":4096,"memoryBalloon":true})";
    checkRows({
        {{"P", "info", "cpu", "web"},
         {request("FC", {}, json(cpu))},
         "\n  CPU Cores      : 2\n  Memory (MB)    : 4096\n  Memory Balloon : true\n\n"},
        {{"P", "info", "Cpu", "web"},
         {request("FC", {}, json(cpu))},
         "❌ Unknown section 'Cpu'. Available: auto-snapshot, boot-disk, cpu, display, general, "
         "input, restore-image, rosetta, schedule, security, sound, ssh, startup\n",
         1},
        {{"P", "info", "foo", "web", "--format", "json"},
         {request("FC", {}, json(R"({"result":"success","odd":[1, 2]})"))},
         R"({"result":"success","odd":[1, 2]})"
         "\n"},
        {{"P", "info", "general", "web"},
         {request("FC", {}, json(envelope("error", "VM 'web' does not exist")))},
         "❌ VM 'web' does not exist\n",
         1},
    });
}

// ---- Sections --------------------------------------------------------------------------------

TEST_F(ConfigCommands, SectionsSendTheirItemsInDeclarationOrder) {
    checkRows({
        {{"P", "cpu", "web", "--memory", "4096", "--cpu", "4", "--balloon", "false"},
         {patch({{"cpu", "4"}, {"memory", "4096"}, {"memoryBalloon", "false"}})},
         kUpdated},
        {{"P", "general", "web", "--headless", "yes", "--new-name", "web 2", "--entropy", "false",
          "--nested-virt", "TRUE", "--distro", "Ubuntu", "--descr", "", "--fullscreen", "true"},
         {patch({{"newName", "web 2"},
                 {"descr", ""},
                 {"distro", "Ubuntu"},
                 {"headless", "yes"},
                 {"fullScreen", "true"},
                 {"nestedVirt", "TRUE"},
                 {"entropy", "false"}})},
         kUpdated},
        {{"P", "display", "web", "--auto", "false", "--width", "800"},
         {patch({{"displayMode", "force"}, {"displayWidth", "800"}})},
         kUpdated,
         0,
         {},
         true},
        {{"P", "display", "web", "--auto", "true"},
         {patch({{"displayMode", "auto"}})},
         kUpdated,
         0,
         {},
         true},
        {{"P", "display", "web", "--ppi", "220", "--height", "-1", "--active", "on"},
         {patch({{"displayActive", "on"}, {"displayHeight", "-1"}, {"displayPpi", "220"}})},
         kUpdated},
        {{"P", "sound", "web", "--output", "false", "--input", "true"},
         {patch({{"soundInput", "true"}, {"soundOutput", "false"}})},
         kUpdated},
        {{"P", "input", "web", "--mouse", "Mac", "--keyboard", "Legacy"},
         {patch({{"inputKeyboard", "Legacy"}, {"inputMouse", "Mac"}})},
         kUpdated},
        {{"P", "startup", "web", "--auto-pause-battery", "false", "--window-close", "Stop",
          "--auto-pause", "true"},
         {patch({{"windowCloseBehavior", "Stop"},
                 {"autoPauseEnabled", "true"},
                 {"autoPauseBatteryEnabled", "false"}})},
         kUpdated},
        {{"P", "startup", "web", "--auto-pause-battery-action", "Do Nothing",
          "--auto-pause-battery-level", "150", "--auto-pause-action", "Pause",
          "--auto-pause-minutes", "0", "--shutdown-behavior", "Stop", "--sleep-behavior", "Suspend",
          "--startup-delay", "5", "--auto-start", "true"},
         {patch({{"autoStart", "true"},
                 {"startupDelay", "5"},
                 {"sleepBehavior", "Suspend"},
                 {"shutdownBehavior", "Stop"},
                 {"autoPauseMinutes", "0"},
                 {"autoPauseAction", "Pause"},
                 {"autoPauseBatteryLevel", "150"},
                 {"autoPauseBatteryAction", "Do Nothing"}})},
         kUpdated},
        {{"P", "schedule", "web", "--clear-start-time", "--start-time", "08:00", "--days",
          "1, 3,x,5", "--enabled", "true"},
         {patch(
             {{"scheduleEnabled", "true"}, {"scheduleDays", "1, 3,x,5"}, {"scheduleStart", ""}})},
         kUpdated},
        {{"P", "schedule", "web", "--stop-time", "18:00", "--clear-stop-time"},
         {patch({{"scheduleStop", ""}})},
         kUpdated},
        {{"P", "schedule", "web", "--stop-time", "late"},
         {patch({{"scheduleStop", "late"}})},
         kUpdated},
        {{"P", "auto-snapshot", "web", "--max", "0", "--type", "On Start", "--prefix", "",
          "--enabled", "yes"},
         {patch({{"autoSnapshotsEnable", "yes"},
                 {"autoSnapshotsPrefix", ""},
                 {"autoSnapshotsType", "On Start"},
                 {"autoSnapshotsMax", "0"}})},
         kUpdated},
        {{"P", "rosetta", "web", "--caching", "false", "--mount-name", "", "--enabled", "true"},
         {patch({{"rosettaEnable", "true"}, {"rosettaName", ""}, {"rosettaCaching", "false"}})},
         kUpdated,
         0,
         kOnlyStored},
        {{"P", "boot-disk", "web", "--device", "CD/DVD 1"},
         {patch({{"bootDisk", "CD/DVD 1"}})},
         kUpdated},
        {{"P", "restore-image", "web", "--dfu-restore"},
         {patch({{"dfuRestore", "true"}})},
         kUpdated,
         0,
         kOnlyStored,
         true},
        {{"P", "restore-image", "web", "--dfu-restore", "--image", "sonoma"},
         {patch({{"restoreImage", "sonoma"}, {"dfuRestore", "true"}})},
         kUpdated,
         0,
         kOnlyStored,
         true},
        {{"P", "cpu", "web", "--cpu", "2"},
         {request("/vm/patch", {{"cpu", "2"}},
                  json(envelope("error",
                                "VM must be stopped before making configuration "
                                "changes")))},
         errored("VM must be stopped before making configuration changes"),
         1},
    });
}

TEST_F(ConfigCommands, SectionRefusalsSendNothing) {
    checkRows({
        {.args = {"P", "general", "web"},
         .status = 64,
         .err = "Specify at least one option to change.",
         .refusedInRun = true},
        {.args = {"P", "provisioning", "web"},
         .status = 64,
         .err = "Specify at least one option to change.",
         .machineOnly = true},
        {.args = {"P", "cpu", "web", "--cpu", "4x"}, .status = 64, .err = kUsage},
        {.args = {"P", "cpu", "web", "--cpu", ""}, .status = 64, .err = kUsage},
        {.args = {"P", "auto-snapshot", "web", "--max", "1.5"}, .status = 64, .err = kUsage},
        {.args = {"P", "boot-disk", "web"}, .status = 64, .err = "--device is required"},
        {.args = {"P", "display", "web", "--auto", "yes"},
         .status = 64,
         .err = "--auto: 'yes' is not true or false",
         .machineOnly = true},
        {.args = {"P", "restore-image", "web"},
         .status = 64,
         .err = "Specify at least one option: --image or --dfu-restore.",
         .machineOnly = true},
        {.args = unbuildable({"P", "cpu", "web", "--cpu", "1"}),
         .status = 64,
         .err = "Failed to construct API URL",
         .connect = false},
        {.args = unbuildable({"P", "info", "cpu", "web"}),
         .status = 64,
         .err = "Failed to construct API URL",
         .connect = false},
    });
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST_F(ConfigCommands, SecretsTravelAsDigestsOrSealed) {
    ExpectedRequest digest =
        patch({{"secClipboard", "True"},
               {"secStats", "true"},
               {"secPasswordHash", "MMlS+rEiw/l1nwKm2Vw3WLJGtP7iOZV7LU/uRuJhcMQ="}});
    digest.targetEnd = "MMlS%2BrEiw%2Fl1nwKm2Vw3WLJGtP7iOZV7LU%2FuRuJhcMQ%3D";
    checkRows({
        {{"P", "security", "web", "--stats", "true", "--clipboard", "True", "--password", "pw"},
         {digest},
         kUpdated},
        {{"P", "security", "web", "--password", "pw", "--clear-password"},
         {patch({{"secPasswordHash", ""}})},
         kUpdated},
        {{"P", "security", "web", "--password", ""},
         {patch({{"secPasswordHash", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}})},
         kUpdated},
        {.args = {"P", "security", "web", "--screenshot", "true", "--password", "p\xFF"},
         .status = 64,
         .err = "Password is not valid UTF-8 text.",
         .refusedInRun = true},
        {{"P", "provisioning", "web", "--remote-login", "false", "--password", "p+ w", "--enabled",
          "true"},
         {patch({{"provisioningEnabled", "true"},
                 {"provisioningEncryptedPassword", "sealed:p+ w"},
                 {"provisioningRemoteLogin", "false"}})},
         kUpdated,
         0,
         kOnlyStored,
         true},
        {{"P", "provisioning", "web", "--auto-login", "true", "--username", "ann", "--full-name",
          "Ann B"},
         {patch({{"provisioningFullName", "Ann B"},
                 {"provisioningUsername", "ann"},
                 {"provisioningAutoLogin", "true"}})},
         kUpdated,
         0,
         kOnlyStored,
         true},
        {{"P", "ssh", "web", "--key-file", "k.pem", "--password", "pw", "--ssh-port", "70000",
          "--username", "u", "--auth-type", "privateKey"},
         {patch({{"sshUsername", "u"},
                 {"sshPort", "70000"},
                 {"sshAuthType", "privateKey"},
                 {"sshEncryptedPassword", "sealed:pw"},
                 {"sshEncryptedPrivateKey", "sealed:" + kKeyText}})},
         kUpdated,
         0,
         {},
         true},
        {{"P", "ssh", "web", "--clear-credentials", "--username", "u", "--key-file", "missing.pem"},
         {patch({{"sshClearCredentials", "true"}})},
         kUpdated,
         0,
         {},
         true},
        {.args = {"P", "ssh", "web"},
         .out = helpText(commandTable(), {"config", "ssh"}),
         .machineOnly = true},
        {.args = {"P", "ssh", "web", "--key-file", "missing.pem"},
         .status = 64,
         .err = "Cannot read key file 'missing.pem': No such file or directory",
         .machineOnly = true},
        {.args = {"P", "ssh", "web", "--key-file", "bad.bin"},
         .status = 64,
         .err = "Cannot read key file 'bad.bin': not valid UTF-8 text",
         .machineOnly = true},
        {.args = {"P", "ssh", "web", "--key-file", "."},
         .status = 64,
         .err = "Cannot read key file '.': not a regular file",
         .machineOnly = true},
    });
}

TEST_F(ConfigCommands, CredentialsAreNotSentWithoutThePassphrase) {
    writeGroup({{"credentialPassphrase", kPassphrase}});
    std::filesystem::remove(groupFile());
    std::filesystem::create_directories(groupFile());  // unreadable as a file
    check({.args = {"config", "provisioning", "web", "--password", "pw"},
           .status = 64,
           .err = "Failed to encrypt provisioning password."});
    check({.args = {"config", "ssh", "web", "--key-file", "k.pem"},
           .status = 64,
           .err = "Failed to encrypt private key."});
}

// ---- Webhooks --------------------------------------------------------------------------------

TEST_F(ConfigCommands, WebhooksReadThenWriteTheWholeList) {
    const auto read = [](const std::string& body, unsigned status = 200) {
        return request("FC", {}, json(body, status));
    };
    checkRows({
        {{"P", "webhook", "web", "--add", "https://c/3", "--remove", "https://a/1"},
         {read(R"({"result":"success","webhookUrls":["https://a/1","https://b/2"]})"),
          patch({{"webhookUrls", R"(["https://b/2","https://c/3"])"}})},
         kUpdated},
        {{"P", "webhook", "web"},
         {read(R"({"result":"success","webhookUrls":["https://a/1"]})"),
          patch({{"webhookUrls", R"(["https://a/1"])"}})},
         kUpdated},
        {{"P", "webhook", "web"},
         {read("", 500)},
         "❌ Failed to read current webhook URLs; nothing changed.\n",
         1},
        {{"P", "webhook", "web", "--add", "https://c/3"},
         {read(envelope("error", "VM 'web' does not exist"))},
         "❌ VM 'web' does not exist\n",
         1},
        // A list that could not be read is not shown as an empty one.
        {{"P", "webhook", "web", "--list"},
         {read("", 500)},
         "❌ Failed to read current webhook URLs\n",
         1},
        {{"P", "webhook", "web", "--list", "--clear"},
         {read(R"({"result":"success","webhookUrls":["https://a/1","https://b/2"]})")},
         "https://a/1\nhttps://b/2\n"},
        {.args = {"P", "webhook", "web", "--add", "h\xFF"},
         .status = 64,
         .err = "Webhook URL is not valid UTF-8 text; nothing changed.",
         .refusedInRun = true},
    });
}

// ---- Devices ---------------------------------------------------------------------------------

TEST_F(ConfigCommands, DiskCommands) {
    const std::string id = "11111111-1111-4111-8111-111111111111";
    const std::string disks =
        R"({"result":"success","disks":[{"name":"Disk nineteen chars","id":")" + id +
        R"(","size":100000,"type":"Fixed","interface":"NVME"}]})";
    checkRows({
        {{"P", "disk", "list", "web"},
         {request("/vm/disk/list", {}, json(disks))},
         pad("NAME", 14) + pad("UUID", 38) + pad("SIZE", 8) + pad("TYPE", 10) + "INTERFACE\n" +
             "Disk nineteen " + pad(id, 38) + "100000 G" + pad("Fixed", 10) + "NVME\n" +
             "1 disk(s)\n"},
        {{"P", "disk", "list", "web"},
         {request("/vm/disk/list", {}, StubServer::Answer{404, "text/plain", "nope"})},
         "❌ Failed to decode response\n",
         1},
        {{"P", "disk", "list", "web"},
         {request("/vm/disk/list", {}, json(envelope("error", "VM 'web' does not exist"), 500))},
         "❌ VM 'web' does not exist\n",
         1},
        {{"P", "disk", "list", "web", "--format", "json"},
         {request("/vm/disk/list", {}, json(disks))},
         disks + "\n"},
        {{"P", "disk", "add", "web", "--read-only", "--sync", "None", "--cache", "Cached", "--type",
          "Fixed", "--interface", "nvme", "--size", "0"},
         {request("/vm/disk/add", {{"size", "0"},
                                   {"interface", "nvme"},
                                   {"type", "Fixed"},
                                   {"cacheMode", "Cached"},
                                   {"syncMode", "None"},
                                   {"readOnly", "true"}})},
         kUpdated},
        {{"P", "disk", "add", "web", "--size", "2"},
         {request("/vm/disk/add", {{"size", "2"}},
                  json(envelope("success", "Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)")))},
         succeeded("Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)")},
        {.args = {"P", "disk", "add", "web", "--size", "4", "--read-only=false"},
         .status = 64,
         .err = kUsage},
        {.args = {"P", "disk", "update", "web", "--disk", "D", "--type", "Fixed"},
         .status = 64,
         .err = kUsage},
        {{"P", "disk", "update", "web", "--disk", "D", "--read-only", "yes"},
         {request("/vm/disk/update", {{"disk", "D"}, {"readOnly", "yes"}})},
         kUpdated},
        {{"P", "disk", "update", "web", "--read-only", "false", "--sync", "FSync", "--cache", "",
          "--interface", "VirtIo", "--disk", "D"},
         {request("/vm/disk/update", {{"disk", "D"},
                                      {"interface", "VirtIo"},
                                      {"cacheMode", ""},
                                      {"syncMode", "FSync"},
                                      {"readOnly", "false"}})},
         kUpdated},
        {{"P", "disk", "update", "web", "--disk", "D"},
         {request("/vm/disk/update", {{"disk", "D"}})},
         kUpdated},
        {{"P", "disk", "remove", "web", "--disk", "Disk 2"},
         {request("/vm/disk/remove", {{"disk", "Disk 2"}})},
         kUpdated},
        {{"P", "disk", "resize", "web", "--size", "80", "--disk", "D"},
         {request("/vm/disk/resize", {{"disk", "D"}, {"size", "80"}})},
         kUpdated},
        {{"P", "disk", "relocate-recovery", "web", "--disk", "D"},
         {request("/vm/disk/relocate-recovery", {{"disk", "D"}})},
         kUpdated},
        {.args = unbuildable({"P", "disk", "list", "web"}),
         .status = 64,
         .err = "Failed to construct API URL",
         .connect = false},
        {.args = unbuildable({"P", "disk", "resize", "web", "--disk", "D", "--size", "80"}),
         .out = "❌ Failed to construct API URL\n",
         .status = 1,
         .connect = false},
        {.args = unbuildable({"P", "disk", "relocate-recovery", "web", "--disk", "D"}),
         .out = "❌ Failed to construct API URL\n",
         .status = 1,
         .connect = false},
    });
}

TEST_F(ConfigCommands, NetworkAndPortForwardingCommands) {
    const std::string rules =
        R"({"result":"success","rules":[{"name":"web","id":"R1","hostPort":8080,"guestPort":80,)"
        R"("protocol":"TCP"},{"name":"b","protocol":"UDP","problem":"not set up: why"}]})";
    const std::string header =
        pad("NAME", 16) + pad("UUID", 38) + "HOST PORT   GUEST PORT  PROTOCOL\n";
    checkRows({
        {{"P", "network", "list", "web"},
         {request("/vm/network/list", {}, json(R"({"result":"success","networks":[]})"))},
         "(none)\n"},
        {{"P", "network", "add", "web", "--type", "lab", "--mac", "", "--ip-suffix", "-1"},
         {request("/vm/network/add", {{"type", "lab"}, {"mac", ""}, {"ipSuffix", "-1"}})},
         kUpdated},
        {{"P", "network", "add", "web", "--type", "lab", "--mac", "", "--ip-suffix=-1"},
         {request("/vm/network/add", {{"type", "lab"}, {"mac", ""}, {"ipSuffix", "-1"}})},
         kUpdated},
        {{"P", "network", "remove", "web", "--net", "Network 2"},
         {request("/vm/network/remove", {{"net", "Network 2"}})},
         kUpdated},
        {{"P", "network", "update", "web", "--ip-suffix", "300", "--mac", "m", "--net", "N",
          "--type", "Default (NAT)"},
         {request("/vm/network/update",
                  {{"net", "N"}, {"type", "Default (NAT)"}, {"mac", "m"}, {"ipSuffix", "300"}})},
         kUpdated},
        {{"P", "network", "pf-add", "web", "--net", "N", "--host-port", "08080", "--guest-port",
          "80"},
         {request("/vm/network/pf/add", {{"net", "N"}, {"hostPort", "8080"}, {"guestPort", "80"}})},
         kUpdated},
        {{"P", "network", "pf-add", "web", "--rule-name", "r", "--protocol", "udp", "--guest-port",
          "0", "--host-port", "70000", "--net", "N"},
         {request("/vm/network/pf/add", {{"net", "N"},
                                         {"hostPort", "70000"},
                                         {"guestPort", "0"},
                                         {"protocol", "udp"},
                                         {"ruleName", "r"}})},
         kUpdated},
        {{"P", "network", "pf-list", "web", "--net", "N"},
         {request("/vm/network/pf/list", {{"net", "N"}}, json(rules))},
         header + pad("web", 16) + pad("R1", 38) + pad("8080", 12) + pad("80", 12) + "TCP\n" +
             pad("b", 16) + pad("", 38) + pad("0", 12) + pad("0", 12) + "UDP\n" +
             "2 rule(s)\nb: not set up: why\n"},
        {{"P", "network", "pf-remove", "web", "--rule", "web", "--net", "N"},
         {request("/vm/network/pf/remove", {{"net", "N"}, {"rule", "web"}},
                  json(envelope("success", "Port forwarding rule 'web' removed")))},
         succeeded("Port forwarding rule 'web' removed")},
        {.args = {"P", "network", "pf-list", "web"}, .status = 64, .err = "--net is required"},
        {.args = {"P", "network", "add", "web", "--type", "t", "--format", "json"},
         .status = 64,
         .err = kUsage},
    });
}

TEST_F(ConfigCommands, OpticalSerialAndBlockDeviceCommands) {
    const std::string none = R"({"result":"success"})";
    checkRows({
        {{"P", "cd", "list", "web"}, {request("/vm/cd/list", {}, json(none))}, "(none)\n"},
        {{"P", "cd", "add", "web"}, {request("/vm/cd/add", {})}, kUpdated},
        {{"P", "cd", "add", "web", "--interface", "usb", "--image", "debian"},
         {request("/vm/cd/add", {{"image", "debian"}, {"interface", "usb"}})},
         kUpdated},
        {{"P", "cd", "remove", "web", "--cd", "CD/DVD 2"},
         {request("/vm/cd/remove", {{"cd", "CD/DVD 2"}})},
         kUpdated},
        {{"P", "cd", "update", "web", "--cd", "CD/DVD 1", "--image", ""},
         {request("/vm/cd/update", {{"cd", "CD/DVD 1"}, {"image", ""}})},
         kUpdated},
        {{"P", "serial", "list", "web"}, {request("/vm/serial/list", {}, json(none))}, "(none)\n"},
        {{"P", "serial", "add", "web", "--file", "out.log", "--theme", "Solarized Dark", "--mode",
          "File"},
         {request("/vm/serial/add",
                  {{"mode", "File"}, {"theme", "Solarized Dark"}, {"file", "out.log"}})},
         kUpdated},
        {{"P", "serial", "remove", "web", "--serial", "Serial Port 1"},
         {request("/vm/serial/remove", {{"serial", "Serial Port 1"}})},
         kUpdated},
        {{"P", "serial", "update", "web", "--serial", "Serial Port 1"},
         {request("/vm/serial/update", {{"serial", "Serial Port 1"}})},
         kUpdated},
        {{"P", "serial", "update", "web", "--file", "", "--theme", "Nord", "--mode", "Console",
          "--serial", "S"},
         {request("/vm/serial/update",
                  {{"serial", "S"}, {"mode", "Console"}, {"theme", "Nord"}, {"file", ""}})},
         kUpdated},
        {.args = {"P", "serial", "add", "web", "--theme", "Nord"},
         .status = 64,
         .err = "--mode is required"},
        {{"P", "nbd", "list", "web"}, {request("/vm/nbd/list", {}, json(none))}, "(none)\n"},
        {{"P", "nbd", "add", "web", "--timeout", "0", "--sync", "Full", "--read-only", "yes",
          "--interface", "NVME", "--url", "u"},
         {request("/vm/nbd/add", {{"url", "u"},
                                  {"interface", "NVME"},
                                  {"readOnly", "yes"},
                                  {"syncMode", "Full"},
                                  {"timeout", "0"}})},
         kUpdated},
        {.args = {"P", "nbd", "add", "web", "--url", "u", "--timeout", "7.5"},
         .status = 64,
         .err = kUsage},
        {{"P", "nbd", "remove", "web", "--nbd", "Network Block Device 1"},
         {request("/vm/nbd/remove", {{"nbd", "Network Block Device 1"}})},
         kUpdated},
        {{"P", "nbd", "update", "web", "--timeout", "3", "--sync", "FSync", "--read-only", "true",
          "--interface", "VirtIo", "--url", "nbd://h/e", "--nbd", "X"},
         {request("/vm/nbd/update", {{"nbd", "X"},
                                     {"url", "nbd://h/e"},
                                     {"interface", "VirtIo"},
                                     {"readOnly", "true"},
                                     {"syncMode", "FSync"},
                                     {"timeout", "3"}})},
         kUpdated},
    });
}

// ---- Help ------------------------------------------------------------------------------------

TEST_F(ConfigCommands, HelpListsEverySubcommandInOrder) {
    const RunResult config = zelk({"config", "--help"});
    EXPECT_EQ(config.status, 0);
    std::size_t position = 0;
    for (const auto& [name, abstract] : std::vector<std::pair<std::string, std::string>>{
             {"info", "Show current config values for a section (read-only)."},
             {"general", "Edit general VM settings."},
             {"cpu", "Edit CPU and memory settings."},
             {"display", "Edit display settings."},
             {"sound", "Edit sound settings."},
             {"input", "Edit keyboard and mouse input type."},
             {"startup", "Edit startup and shutdown behaviour."},
             {"security", "Edit security settings."},
             {"provisioning",
              "Edit macOS provisioning settings (auto-create a user on first boot). " +
                  kOnlyStored},
             {"schedule", "Edit VM start/stop schedule."},
             {"auto-snapshot", "Edit automatic snapshot settings."},
             {"rosetta", "Edit the Rosetta settings of a Linux VM. " + kOnlyStored},
             {"restore-image", "Set the macOS IPSW restore image. " + kOnlyStored},
             {"boot-disk", "Set the boot device."},
             {"webhook", "Manage VM webhook notification URLs."},
             {"ssh", "Configure SSH credentials stored for web SSH auto-connect."},
             {"disk", "Manage VM disks."},
             {"network", "Manage VM network adapters."},
             {"cd", "Manage VM CD/DVD drives."},
             {"serial", "Manage VM serial ports."},
             {"nbd", "Manage VM network block devices."},
         }) {
        const std::string line = "  " + pad(name, 28) + abstract + "\n";
        const auto found = config.out.find(line, position);
        EXPECT_NE(found, std::string::npos) << line << config.out;
        if (found != std::string::npos) position = found;
    }
    EXPECT_EQ(zelk({"config"}).out, config.out);

    for (const auto& [group, leaves] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"disk", {"list", "add", "remove", "update", "resize", "relocate-recovery"}},
             {"network", {"list", "add", "remove", "update", "pf-add", "pf-remove", "pf-list"}},
             {"cd", {"list", "add", "remove", "update"}},
             {"serial", {"list", "add", "remove", "update"}},
             {"nbd", {"list", "add", "remove", "update"}},
         }) {
        const RunResult help = zelk({"config", group});
        EXPECT_EQ(help.status, 0) << group;
        std::string listed;
        for (const CommandSpec& leaf :
             commandTable().subcommand("config")->subcommand(group)->subcommands)
            listed += leaf.name + " ";
        std::string wanted;
        for (const std::string& leaf : leaves) {
            wanted += leaf + " ";
            EXPECT_NE(help.out.find("  " + leaf + " "), std::string::npos) << group << " " << leaf;
        }
        EXPECT_EQ(listed, wanted) << group;
    }

    const std::vector<std::pair<std::vector<std::string>, std::string>> spots{
        {{"config", "info"}, "|restore-image|ssh"},
        {{"config", "info"}, "VM name"},
        {{"config", "schedule"}, "e.g. \"1,2,3,4,5\""},
        {{"config", "disk", "add"}, "Disk interface: VirtIo or NVME (default: VirtIo)"},
        {{"config", "disk", "add"}, "Mount disk as read-only"},
        {{"config", "nbd", "add"}, "(default: 5)"},
        {{"config", "boot-disk"},
         "Disk, CD/DVD, or network block device name; \"Auto\"; or \"Recovery\" (macOS only)"},
        {{"config", "startup"}, "On host sleep: Do Nothing|Pause|Suspend|Shutdown|Stop"},
        {{"config", "auto-snapshot"},
         "Snapshot frequency: On Start|Daily|Weekly|Monthly|On Shutdown"},
        {{"config", "provisioning"}, "use only over loopback/localhost"},
    };
    for (const auto& [path, text] : spots) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        const RunResult help = zelk(args);
        EXPECT_NE(help.out.find(text), std::string::npos) << path.back() << ": " << text;
    }
    EXPECT_EQ(std::string_view("Disk, CD/DVD, or network block device name; \"Auto\"; or "
                               "\"Recovery\" (macOS only)")
                  .size(),
              78u);
}

}  // namespace
}  // namespace zelk::testing

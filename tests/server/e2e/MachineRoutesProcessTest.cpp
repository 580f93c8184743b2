/*
 * Drives one running application over HTTP and compares its JSON answers, and the files it writes
 * under its home, with exact expected values. The suite starts the application once and keeps the
 * fixture and the start result in static members, because gtest builds a new object for each test.
 * The helpers send requests with the master token, read a machine's config.json straight from its
 * bundle, or poll until background work shows. Tests depend on their order: C lists exactly the
 * machines of the fixture, so it must run before E creates new ones and F renames epsilon, and F
 * needs beta locked again by B.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "MachineRoutesFixture.h"
#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "core/BundleLayout.h"
#include "model/VirtualMachineConfig.h"

namespace brennix::test {
namespace {

// Begins with the quote that closes the image name, so a caller puts "Image '" and the name in
// front: "Image 'nosuch.iso" + kNotFound.
const std::string kNotFound =
    "' not found. Run 'zelk images' to list downloaded files or 'zelk images browse' to see all "
    "available aliases.";

// Comparisons cover the whole object, so an answer with one more field does not equal this. The
// webtoken refusal in F_Management also carries a "reason" and is therefore written out there.
nlohmann::json error(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

nlohmann::json success(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

// The tables run in order against one application started for the suite; later tables see
// what earlier ones changed.
class MachineRoutesProcessTest : public ::testing::Test {
protected:
    // The start result is stored rather than checked here, so that SetUp can report it for each
    // test. Starting can take up to a minute before it counts as failed.
    static void SetUpTestSuite() {
        fixture = new MachineRoutesFixture();
        started = fixture->start(BRENNIX_E2E_APP);
    }
    // The application ends before its fixture is deleted, since the fixture owns the temporary
    // home the application works in.
    static void TearDownTestSuite() {
        fixture->stop();
        delete fixture;
        fixture = nullptr;
    }
    // A fatal failure in SetUp keeps gtest from running the test body, so no request is sent to an
    // application that never answered. The message carries what the application wrote on its
    // standard error.
    void SetUp() override {
        ASSERT_TRUE(started) << "brennix did not answer: " << fixture->applicationErrors();
    }

    // Drops the HTTP status. A body that is not JSON gives a discarded value, which equals none of
    // the expected objects.
    static nlohmann::json get(const std::string& target) { return fixture->request(target).json; }

    struct Row {
        std::string target;
        nlohmann::json answer;
    };
    // Sends the rows one after another, so a row may build on the change made by the row before
    // it. A failed row does not stop the rest. Refusals are expected with status 200 too and are
    // told apart by their body; the 403 answers to restricted tokens are checked in K_Scope.
    static void expectRows(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            const auto reply = fixture->request(row.target);
            EXPECT_EQ(reply.status, 200u) << row.target;
            EXPECT_EQ(reply.json, row.answer) << row.target;
        }
    }

    // Reads the file anew on each call, so it shows what has reached the disk, independently of
    // what the routes report. The result is a temporary: callers copy the disk or field they need
    // out of it.
    static VirtualMachineConfig config(const std::string& name) {
        std::ifstream file(fixture->bundle(name) / "config.json");
        std::stringstream text;
        text << file.rdbuf();
        return VirtualMachineConfig::fromJSONText(text.str());
    }

    // Polls up to 300 times with 100 ms between tries, so about 30 seconds plus the time the
    // checks themselves take. It returns as soon as the condition holds, and the caller has to
    // look at the result, since running out of time is reported only by false.
    [[nodiscard]] static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Collects the names into a set, so comparisons do not depend on the order in which the
    // application lists its machines.
    static std::set<std::string> listed() {
        const auto answer = get("/vm/list");
        std::set<std::string> names;
        for (const auto& name : answer["vms"]) names.insert(name.get<std::string>());
        return names;
    }

    // Computes the answer to an unlock challenge for beta, whose password is "secret". The HMAC
    // key is the raw SHA-256 digest, which is why the Base64 text is decoded first; using the text
    // itself as the key would give another proof. The nonce is hashed exactly as the text
    // received.
    static std::string proof(const std::string& nonce) {
        const auto key = common::decodeBase64(*common::sha256Base64("secret"));
        return *common::hmacSHA256Hex(*key, nonce);
    }

    static MachineRoutesFixture* fixture;
    static bool started;
};

MachineRoutesFixture* MachineRoutesProcessTest::fixture = nullptr;
bool MachineRoutesProcessTest::started = false;

// None of these requests starts a machine, so alpha is still stopped, with no uptime, when
// C_InformationAndLogs looks at it.
TEST_F(MachineRoutesProcessTest, A_LifecycleAndStatus) {
    // The name parameter is a comma-separated list whose blank entries are dropped: "%20,%20"
    // leaves no name and counts as missing, while "alpha," leaves one and gets the plain single
    // answer. Two names get a "results" array with an outcome for each, even when one machine does
    // not exist. Names are case-sensitive, so "Alpha" is unknown.
    expectRows({
        {"/vm/start", error("Missing VM name")},
        {"/vm/start?name=%20,%20", error("Missing VM name")},
        {"/vm/status?name=alpha,", {{"result", "success"}, {"state", "stopped"}}},
        {"/vm/status?name=gamma", {{"result", "success"}, {"state", "suspended"}}},
        {"/vm/status?name=alpha,nosuch", nlohmann::json::parse(R"({"results":[
             {"name":"alpha","result":"success","message":"stopped"},
             {"name":"nosuch","result":"error","message":"VM 'nosuch' does not exist"}]})")},
        {"/vm/start?name=beta",
         error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.")},
        {"/vm/start?name=gamma",
         error("VM is suspended. Please use 'zelk resume gamma' instead of start.")},
        {"/vm/stop?name=alpha", error("VM is not running")},
        {"/vm/resume?name=alpha", error("VM is not paused or suspended")},
        {"/vm/start?name=Alpha", error("VM 'Alpha' does not exist")},
    });
    // A machine whose configuration does not load is not started: the answer says why.
    EXPECT_EQ(get("/vm/start?name=broken"),
              error("Failed to load config for 'broken': Cannot decode \"" +
                    (fixture->bundle("broken") / "config.json").string() +
                    "\": config: invalid JSON: parse error at line 1, column 2: syntax error "
                    "while parsing object key - unexpected end of input; expected string "
                    "literal"));
}

// Walks through the challenge and proof exchange, then locks beta again, because F_Management
// expects its deletion to be refused for the password.
TEST_F(MachineRoutesProcessTest, B_LockAndUnlock) {
    EXPECT_EQ(get("/vm/unlock/challenge?name=alpha"), error("VM is not locked"));
    auto challenge = get("/vm/unlock/challenge?name=beta");
    ASSERT_EQ(challenge["result"], "success");
    const std::string nonce = challenge["nonce"];
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(nonce.size(), 36u);
    EXPECT_TRUE(common::UUID::parse(nonce));
    // Parsing and printing again must give the same text, which pins the spelling the application
    // uses, letter case included.
    EXPECT_EQ(nonce, common::UUID::parse(nonce)->toString());
    std::string upper = proof(nonce);
    // The same hexadecimal digits in upper case must be refused, so the proof is compared with
    // regard to case. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(get("/vm/unlock?name=beta&nonce=" + nonce + "&hmac=" + upper),
              error("Invalid password"));
    // This proof is correct, but the failed attempt above has used up the nonce: a nonce serves
    // for one attempt, whether it succeeds or not.
    EXPECT_EQ(get("/vm/unlock?name=beta&nonce=" + nonce + "&hmac=" + proof(nonce)),
              error("Invalid or expired nonce"));
    // A new challenge is needed for the same proof calculation to be accepted.
    const std::string fresh = get("/vm/unlock/challenge?name=beta")["nonce"];
    EXPECT_EQ(get("/vm/unlock?name=beta&nonce=" + fresh + "&hmac=" + proof(fresh)),
              success("VM unlocked"));
    EXPECT_EQ(get("/vm/info?name=beta")["isLocked"], false);
    // The first row restores the locked state of beta. The last one has a nonce but no hmac, which
    // is reported as missing parameters before the nonce is judged.
    expectRows({
        {"/vm/lock?name=beta", success("VM 'beta' locked successfully")},
        {"/vm/lock?name=alpha", error("VM 'alpha' is not password protected")},
        {"/vm/lock?name=gamma", error("VM 'gamma' must not be suspended before it can be locked")},
        {"/vm/unlock?name=beta&nonce=x", error("Missing parameters")},
    });
}

TEST_F(MachineRoutesProcessTest, C_InformationAndLogs) {
    // An exact comparison: broken is listed although its configuration cannot be read, and neither
    // the images folder, which lies beside the bundles, nor the template appears as a machine.
    EXPECT_EQ(listed(), (std::set<std::string>{"alpha", "beta", "broken", "gamma", "delta", "disky",
                                               "devy", "netty", "epsilon"}));
    EXPECT_EQ(get("/vm/info?name=alpha"), nlohmann::json::parse(R"json({
        "autoStart": "No", "cpu": "2", "createdAt": "2025-03-04T05:06:07Z",
        "description": "first", "disks": "Disk 1 (8 GB, VirtIo, Dynamic)",
        "displayActive": "Yes", "distro": "Debian", "favorite": "No", "headless": "No",
        "installProgress": -1, "ipAddresses": [], "isLocked": false, "linkedCloneCount": 0,
        "memory": "1024 MB", "name": "alpha", "networks": "Network 1 (Default (NAT))",
        "os": "Linux", "portForwarding": "Network 1: web 8080\u219280/TCP",
        "schedule": "Mon, Sun  08:00 \u2192 18:00",
        "serialPorts": "[{\"index\":0,\"name\":\"Serial Port 1\",\"mode\":\"File\"},{\"index\":1,\"name\":\"Serial Port 2\",\"mode\":\"Console\"}]",
        "state": "stopped", "tagColor": "None"})json"));
    // With the reading error.
    const nlohmann::json refusal = error(
        "Failed to load config for 'broken': Cannot decode \"" +
        (fixture->bundle("broken") / "config.json").string() +
        "\": config: invalid JSON: parse error at line 1, column 2: syntax error while parsing "
        "object key - unexpected end of input; expected string literal");
    EXPECT_EQ(get("/vm/info?name=broken"), refusal);
    // The unreadable machine does not spoil the combined answer: its entry holds the same refusal
    // in place of the information.
    const auto all = get("/vm/all");
    for (const auto& entry : all["vms"]) {
        if (entry["name"] == "broken") {
            EXPECT_EQ(entry["info"], refusal);
        }
    }
    const auto stats = get("/vm/stats?name=alpha");
    EXPECT_EQ(stats["name"], "alpha");
    EXPECT_EQ(stats["totalUptime"], "0h 0m");
    EXPECT_TRUE(std::filesystem::exists(statsPath(fixture->bundle("alpha"))));

    // Of the three alpha records the limit keeps the newest two, and they come oldest first:
    // record 2, then record 3.
    EXPECT_EQ(get("/vm/logs?name=alpha&limit=2"), nlohmann::json::parse(R"({"result":"success",
        "logs":[{"timestamp":"2025-03-04T05:06:09Z","type":"info","message":"alpha record 2"},
                {"timestamp":"2025-03-04T05:06:10Z","type":"info","message":"alpha record 3"}]})"));
    EXPECT_EQ(get("/vm/logs/clear?name=alpha"), success("Logs cleared for 'alpha'"));
    EXPECT_EQ(get("/vm/logs?name=alpha")["logs"], nlohmann::json::array());
    // Clearing must take out alpha's records alone, though all machines share one log file, so
    // beta's line is looked for in the file itself and has to be unchanged.
    std::ifstream file(fixture->logFile());
    bool kept = false;
    for (std::string line; std::getline(file, line);) kept |= line == fixture->betaLogLine();
    EXPECT_TRUE(kept);
}

TEST_F(MachineRoutesProcessTest, D_FullConfigAndPatch) {
    const auto alpha = get("/vm/full-config?name=alpha");
    // Pins the number of top-level fields, "result" included; adding or removing a field in the
    // answer means changing this number.
    EXPECT_EQ(alpha.size(), 66u);
    EXPECT_EQ(alpha["result"], "success");
    EXPECT_EQ(alpha["hasPassword"], false);
    const auto beta = fixture->request("/vm/full-config?name=beta");
    EXPECT_EQ(beta.json["hasPassword"], true);
    // Searches the raw body instead of one JSON field, so the text would be found under whatever
    // key it appeared.
    EXPECT_EQ(beta.body.find("K7gNU3"), std::string::npos);

    // Remembered before the patches, because setting diskCount replaces the disk and its
    // identifier, and the image path is derived from that identifier.
    const auto oldDisk = config("delta").disks.at(0);
    const auto oldImage = diskImagePath(fixture->bundle("delta"), oldDisk.id);
    // The last row asks for a new disk set together with an unknown boot disk. It must be refused
    // as a whole, before anything in the bundle is touched, which the check for the old image
    // below confirms.
    expectRows({
        {"/vm/patch?name=alpha&distro=ubuntu",
         error("Invalid 'distro' value 'ubuntu'. Allowed values: macOS, Linux, Golden Gate, "
               "Tahoe, Sequoia, Sonoma, Ventura, Monterey, Ubuntu, Debian, Fedora, Alpine, "
               "Manjaro, Open Suse, Kali, NixOS, Zorin OS, Pop!_OS, Rocky, Unknown")},
        {"/vm/patch?name=delta&cpu=0", success("VM 'delta' configuration updated")},
        {"/vm/patch?name=delta&cpu=4&memory=2048", success("VM 'delta' configuration updated")},
        {"/vm/patch?name=delta&diskCount=1&bootDisk=Nope",
         error("Invalid boot disk 'Nope'. Must be one of: Auto, CD/DVD 1, Disk 1")},
    });
    const auto full = get("/vm/full-config?name=delta");
    EXPECT_EQ(full["cpu"], 4);
    EXPECT_EQ(full["memorySize"], 2048);
    EXPECT_TRUE(std::filesystem::exists(oldImage));

    // The same diskCount without the bad boot disk goes through. Even though delta had one disk
    // before, the disk is not kept: its image is deleted and a new one is created with default
    // values.
    EXPECT_EQ(get("/vm/patch?name=delta&diskCount=1"), success("VM 'delta' configuration updated"));
    EXPECT_FALSE(std::filesystem::exists(oldImage));
    const auto disk = config("delta").disks.at(0);
    EXPECT_EQ(disk.name, "Disk 1");
    EXPECT_EQ(disk.size, 64);
    EXPECT_EQ(disk.type, DiskType::dynamic);
    // Sizes count decimal gigabytes: 64 GB is 64 × 1,000,000,000 bytes. A dynamic disk has this
    // file length from the start, as file_size gives the length and not the space in use.
    EXPECT_EQ(std::filesystem::file_size(diskImagePath(fixture->bundle("delta"), disk.id)),
              64'000'000'000u);

    // When the query and the form body both give a name, the body wins: delta gets the new
    // description, with "%20" decoded to a space, and alpha keeps "first".
    const auto posted = fixture->request("/vm/patch?name=alpha", fixture->masterToken(), "POST",
                                         "name=delta&descr=from%20body");
    EXPECT_EQ(posted.json, success("VM 'delta' configuration updated"));
    EXPECT_EQ(config("delta").general.descr, "from body");
    EXPECT_EQ(config("alpha").general.descr, "first");

    // escape.iso exists as a link to a file outside the images folder, yet gets the same answer as
    // an image that is not there. The last row names a template and no machine, so it changes the
    // template's configuration.
    expectRows({
        {"/vm/patch?name=alpha&newName=../x", error("Invalid Virtual Machine name \"../x\".")},
        {"/vm/patch?name=alpha&serialCount=1&serial0Mode=File&serial0File=../../x.log",
         error("Invalid serial file name '../../x.log'")},
        {"/vm/patch?name=alpha&cdCount=1&cd0Image=escape.iso",
         error("Image 'escape.iso" + kNotFound)},
        {"/vm/patch?name=gamma&cpu=2",
         error("VM must not be suspended before making configuration changes")},
        {"/vm/patch?template=tpl&cpu=3", success("Template configuration updated")},
    });
}

TEST_F(MachineRoutesProcessTest, E_Creation) {
    const std::string base = "/vm/quick-create?name=new1&os=linux&cpu=1&memory=512&disk=2";
    // The answer comes when creation has begun, not when it is done, so the bundle may be
    // inspected only after the machine shows up in the list.
    EXPECT_EQ(get(base + "&image=debian.iso"),
              success("VM 'new1' creation started (Linux, 1 CPU, 512 MB RAM, 2 GB disk, image: "
                      "debian.iso). Use 'zelk info new1' to check when ready."));
    EXPECT_TRUE(waitFor([] { return listed().contains("new1"); }));
    std::set<std::string> entries;
    int images = 0;
    // Image files are counted by extension, because their names come from a disk identifier the
    // test does not know; the other entries have fixed names.
    for (const auto& entry : std::filesystem::directory_iterator(fixture->bundle("new1"))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".img")) {
            ++images;
        } else {
            entries.insert(name);
        }
    }
    EXPECT_TRUE(entries.contains("config.json") && entries.contains("NVRAM") &&
                entries.contains("MachineIdentifier"));
    EXPECT_EQ(images, 1);

    // Good values for the remaining parameters, so that each row using them fails for the one
    // reason it is about.
    const std::string valid = "&cpu=1&memory=512&disk=2";
    // The first row lacks cpu and also has an unknown os; the cpu is reported, which shows the
    // order of the checks. With diskCount=0 the disk part of the last message is empty, which
    // leaves the comma and space before the closing parenthesis.
    expectRows({
        {"/vm/quick-create?name=new2&os=bogus&memory=512&disk=2&image=debian.iso",
         error("Missing or invalid cpu parameter")},
        {"/vm/quick-create?name=new2&os=linux" + valid + "&image=disk.img",
         error("Linux requires an .iso image, got .img")},
        {"/vm/quick-create?name=new2&os=linux" + valid + "&image=nosuch.iso",
         error("Image 'nosuch.iso" + kNotFound)},
        {"/vm/quick-create?name=new2&os=linux" + valid + "&image=escape.iso",
         error("Image 'escape.iso" + kNotFound)},
        {"/vm/quick-create?name=../evil&os=linux" + valid + "&image=debian.iso",
         error("Invalid Virtual Machine name \"../evil\".")},
        {"/vm/quick-create?name=alpha&os=linux" + valid + "&image=debian.iso",
         error("VM 'alpha' already exists")},
        {"/vm/quick-create?name=mac1&os=macos" + valid + "&image=mac.ipsw",
         error("macOS guests are not supported on Linux.")},
        {"/vm/advanced-create?name=adv&os=linux&cpu=1&memory=512&diskCount=0&cdCount=1"
         "&cd0Image=debian.iso",
         success("VM 'adv' creation started (Linux, 1 CPU, 512 MB RAM, ). Use 'zelk info adv' "
                 "to check when ready.")},
    });
    // Appending "../evil.zelk" to the bundles folder would lead to this path in the home, so it is
    // where a bundle would land if the name were not refused.
    EXPECT_FALSE(std::filesystem::exists(fixture->home() / "evil.zelk"));
    EXPECT_FALSE(std::filesystem::exists(fixture->bundle("mac1")));
    const auto resolutions = get("/vm/display/resolutions");
    EXPECT_EQ(resolutions["result"], "success");
    EXPECT_FALSE(resolutions["resolutions"].empty());
}

TEST_F(MachineRoutesProcessTest, F_Management) {
    EXPECT_EQ(get("/vm/serial/file?name=alpha&index=0"),
              nlohmann::json::parse(
                  R"({"result":"success","content":"hello from alpha\n","name":"Serial Port 1"})"));
    // Alpha has two serial ports: index 1 exists but is a console without a file, while -1 and 2
    // lie outside the range, and all three get the same answer. A target such as "12abc" must be a
    // number as a whole; its leading digits are not taken.
    expectRows({
        {"/vm/serial/file?name=alpha&index=1", error("Invalid serial port")},
        {"/vm/serial/file?name=alpha&index=-1", error("Invalid serial port")},
        {"/vm/serial/file?name=alpha&index=2", error("Invalid serial port")},
        {"/vm/serial/file?name=../alpha&index=0", error("VM not found")},
        {"/vm/webtoken?name=alpha",
         {{"result", "error"}, {"message", "VM 'alpha' is not running"}, {"reason", "notRunning"}}},
        {"/vm/balloon?name=alpha", error("VM not running")},
        {"/vm/balloon/set?name=alpha&target=12abc", error("Missing name or target")},
        {"/vm/display/set?name=alpha&width=800", error("Missing name, width, or height")},
        {"/vm/rename?name=epsilon&newname=beta",
         error("A Virtual Machine with the name \"beta\" already exists.")},
        {"/vm/rename?name=epsilon&newname=a/b", error("Invalid Virtual Machine name \"a/b\".")},
        {"/vm/clone?name=epsilon&newname=beta", error("VM with name beta already exists")},
        {"/vm/clone?name=epsilon&newname=eps-copy", success("Cloning epsilon to eps-copy")},
    });
    // Cloning continues after its answer, like creation, whereas the deletion below has to be
    // finished when its answer arrives.
    EXPECT_TRUE(waitFor([] { return listed().contains("eps-copy"); }));
    EXPECT_EQ(get("/vm/delete?name=eps-copy"), success("Deleted eps-copy"));
    EXPECT_FALSE(std::filesystem::exists(fixture->bundle("eps-copy")));
    // The list the loops answer from goes with the machine: the very next request.
    EXPECT_FALSE(listed().contains("eps-copy"));
    // Beta is refused because B_LockAndUnlock locked it again. After the second row epsilon exists
    // only as eps2.
    expectRows({
        {"/vm/delete?name=beta",
         error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first.")},
        {"/vm/rename?name=epsilon&newname=eps2", success("Virtual Machine renamed successfully!")},
    });
    const auto names = listed();
    EXPECT_TRUE(names.contains("eps2"));
    EXPECT_FALSE(names.contains("epsilon"));
}

TEST_F(MachineRoutesProcessTest, G_Disks) {
    EXPECT_EQ(get("/vm/disk/list?name=alpha"), nlohmann::json::parse(R"({"result":"success",
        "disks":[{"id":"11111111-1111-4111-8111-111111111111","name":"Disk 1","size":8,
        "interface":"VirtIo","type":"Dynamic","cacheMode":"Auto","syncMode":"Full",
        "readOnly":false}]})"));
    EXPECT_EQ(get("/vm/disk/add?name=disky&size=2"),
              success("Disk 'Disk 2' added (2 GB, VirtIo, Dynamic)"));
    // Copied while the disk still exists: its identifier is needed after the removal to check that
    // the image file went with it.
    const auto second = config("disky").disks.at(1);
    const auto secondImage = diskImagePath(fixture->bundle("disky"), second.id);
    EXPECT_EQ(std::filesystem::file_size(secondImage), 2'000'000'000u);
    // An identifier no disk of the machine bears (in lower case, which names a disk as well).
    std::string lower = common::UUID::random().toString();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The row with the unknown machine and "nvme" shows that the interface value is checked first,
    // and with regard to case, since NVME is allowed. Growing a 1 GB disk to 1 GB is refused
    // because the new size must be strictly larger.
    expectRows({
        {"/vm/disk/add?name=disky&size=0", error("Missing or invalid size (GB)")},
        {"/vm/disk/add?name=disky&size=1.5", error("Missing or invalid size (GB)")},
        {"/vm/disk/add?name=disky&size=99999999999", error("Missing or invalid size (GB)")},
        {"/vm/disk/add?name=nosuch&size=1&interface=nvme",
         error("Invalid 'interface' value 'nvme'. Allowed values: VirtIo, NVME")},
        {"/vm/disk/remove?name=disky&disk=Disk%202", success("Disk 'Disk 2' removed")},
        {"/vm/disk/remove?name=disky&disk=" + lower, error("Disk '" + lower + "' not found")},
        {"/vm/disk/resize?name=disky&disk=Disk%201&size=1",
         error("New size must be larger than current size (1 GB)")},
        {"/vm/disk/resize?name=disky&disk=Disk%201&size=2",
         success("Disk resized to 2 GB successfully")},
        {"/vm/disk/relocate-recovery?name=alpha&disk=Disk%201",
         error("Recovery partition relocation is only supported for fixed disks")},
        {"/vm/disk/list?name=alpha&template=", error("Template '' not found")},
    });
    EXPECT_FALSE(std::filesystem::exists(secondImage));
    const auto first = config("disky").disks.at(0);
    // The resize must lengthen the image itself: 2 GB is 2,000,000,000 bytes, the same measure as
    // for a newly added disk.
    EXPECT_EQ(std::filesystem::file_size(diskImagePath(fixture->bundle("disky"), first.id)),
              2'000'000'000u);
}

TEST_F(MachineRoutesProcessTest, H_DrivesSerialPortsAndBlockDevices) {
    // Devy comes with one drive, so the first one added is number 2 and sits at index 1 of the
    // list.
    EXPECT_EQ(get("/vm/cd/add?name=devy"), success("CD/DVD 'CD/DVD 2' added"));
    auto drives = get("/vm/cd/list?name=devy")["cds"];
    EXPECT_EQ(drives.at(1)["path"], "");
    EXPECT_EQ(drives.at(1)["interface"], "USB");
    EXPECT_EQ(get("/vm/cd/add?name=devy&image=debian.iso"), success("CD/DVD 'CD/DVD 3' added"));
    EXPECT_EQ(get("/vm/cd/list?name=devy")["cds"].at(2)["path"],
              (fixture->images() / "debian.iso").string());
    // "config.json" contains no path, yet it is refused as a serial file, as it is the name of the
    // machine's own configuration in the bundle. An ordinary name such as "console.log" is
    // accepted.
    expectRows({
        {"/vm/cd/add?name=devy&image=escape.iso", error("Image 'escape.iso" + kNotFound)},
        {"/vm/cd/update?name=devy&cd=CD/DVD%203&image=", success("CD/DVD 'CD/DVD 3' updated")},
        {"/vm/serial/add?name=devy", error("Missing mode parameter")},
        {"/vm/serial/add?name=devy&mode=", error("Invalid 'mode' value ''. Allowed values: "
                                                 "Console, File")},
        {"/vm/serial/add?name=devy&mode=File&file=config.json",
         error("Invalid serial file name 'config.json'")},
        {"/vm/serial/add?name=devy&mode=File&file=console.log",
         success("Serial port 'Serial Port 1' added")},
        {"/vm/nbd/add?name=devy&url=nbd://127.0.0.1:10809/e&timeout=abc",
         success("NBD 'Network Block Device 1' added")},
        {"/vm/nbd/update?name=devy&nbd=Network%20Block%20Device%201&timeout=0",
         success("NBD 'Network Block Device 1' updated")},
    });
    EXPECT_EQ(get("/vm/cd/list?name=devy")["cds"].at(2)["path"], "");
    // Neither "abc" nor 0 becomes the timeout: both requests succeed, and the device still reads
    // 5.
    EXPECT_EQ(get("/vm/nbd/list?name=devy")["nbds"].at(0)["timeout"], 5);
}

TEST_F(MachineRoutesProcessTest, I_Networks) {
    const auto networks = get("/vm/network/list?name=alpha")["networks"];
    // Fatal on a mismatch, because the lines below index the first element.
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0]["name"], "Network 1");
    EXPECT_EQ(networks[0]["type"], "Default (NAT)");
    EXPECT_EQ(networks[0]["macAddress"], "02:00:00:00:00:01");
    EXPECT_EQ(networks[0]["ipSuffix"], -1);
    EXPECT_EQ(networks[0]["ipAddress"], "");
    // A copy, from which the identifier is removed so that the rest of the rule can be compared as
    // a whole.
    auto rule = networks[0]["portForwardingRules"].at(0);
    rule.erase("id");
    EXPECT_EQ(rule, nlohmann::json::parse(
                        R"({"name":"web","hostPort":8080,"guestPort":80,"protocol":"TCP"})"));
    const std::string pf = "/vm/network/pf/add?name=netty&net=Network%201";
    expectRows({
        {"/vm/network/remove?name=netty&net=nosuch",
         error("Cannot remove the last network adapter")},
        {"/vm/network/add?name=netty&type=Default%20(NAT)",
         success("Network adapter 'Network 2' added (type: Default (NAT))")},
        {"/vm/network/add?name=netty&type=default%20(nat)",
         error("Invalid network type 'default (nat)'. Run 'zelk network sources' to see valid "
               "values.")},
        {pf + "&hostPort=%2B22&guestPort=22&ruleName=ssh",
         success("Port forwarding rule added: 22\u219222 (TCP)")},
        {pf + "&hostPort=%2B22&guestPort=22&ruleName=ssh",
         error("A port forwarding rule named 'ssh' already exists on this network adapter")},
        {pf + "&hostPort=65536&guestPort=22&ruleName=ssh", error("Invalid hostPort (1-65535)")},
    });
}

TEST_F(MachineRoutesProcessTest, J_USBWithoutPassthrough) {
    // Missing or malformed parameters are reported before the setting is looked at, so only the
    // last row gets as far as the refusal for passthrough being off.
    expectRows({
        {"/vm/usb/list", error("Missing name parameter")},
        {"/vm/usb/attach?name=alpha&index=x", error("Missing or invalid index parameter")},
        {"/vm/usb/list?name=alpha", error("USB passthrough is turned off in Settings > Advanced")},
    });
}

TEST_F(MachineRoutesProcessTest, K_Scope) {
    // Creates a token with the master token and returns its secret, or an empty string when the
    // answer has none. EXPECT is used because gtest's fatal assertions need a function returning
    // void.
    const auto token = [](const std::string& query) {
        const auto reply = fixture->request("/api/tokens/create?" + query);
        EXPECT_EQ(reply.json["result"], "success") << reply.body;
        return reply.json.value("secret", "");
    };
    // Three reaches to compare: an operator for alpha alone, an administrator for all machines,
    // and an administrator who may also use templates.
    const std::string op = token("label=op&scope=operator&vmNames=alpha");
    const std::string admin = token("label=admin&scope=admin&vmNames=*");
    const std::string templates = token("label=tpl&scope=admin&vmNames=*&templates=1");

    auto reply = fixture->request("/vm/status?name=alpha", op);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json, nlohmann::json::parse(R"({"result":"success","state":"stopped"})"));
    reply = fixture->request("/vm/disk/list?name=alpha", op);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json["disks"].size(), 1u);
    const auto refusal = nlohmann::json::parse(
        R"({"result":"error","error":"token_scope","message":"Operator tokens cannot edit VM configuration."})");
    // Alpha is within the operator token's machines, so these refusals come from its role and not
    // from the machine. Unlike errors about a machine, they carry status 403 and an "error" code.
    for (const std::string target :
         {"/vm/patch?name=alpha&cpu=2", "/vm/cd/add?name=alpha", "/vm/logs/clear?name=alpha",
          "/vm/usb/attach?name=alpha&index=0"}) {
        reply = fixture->request(target, op);
        EXPECT_EQ(reply.status, 403u) << target;
        EXPECT_EQ(reply.json, refusal) << target;
    }
    // Here the machine is the reason: delta is not in the token's list, and the message names the
    // machines that are.
    reply = fixture->request("/vm/webtoken?name=delta", op);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.json["message"], "This token is scoped to: alpha");
    // The wildcard for machine names does not extend to templates, whether the request changes or
    // merely reads one.
    for (const std::string target :
         {"/vm/patch?template=tpl&cpu=2", "/vm/disk/list?template=tpl"}) {
        reply = fixture->request(target, admin);
        EXPECT_EQ(reply.status, 403u) << target;
        EXPECT_EQ(reply.json["message"], "This endpoint requires the master token.") << target;
    }
    // The same request passes once the token was created with templates=1.
    reply = fixture->request("/vm/patch?template=tpl&cpu=2", templates);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json, success("Template configuration updated"));
}

}  // namespace
}  // namespace brennix::test

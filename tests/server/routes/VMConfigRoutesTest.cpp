/*
 * Sends requests to /vm/full-config and /vm/patch and checks the exact JSON answer, then what the
 * request left on disk and in the library. A test writes one or more machines into bundles, calls
 * a route, and reads the configuration back with readConfig(), so the stored file is tested and
 * not just the reply. Image files are checked separately, since they are made and removed at
 * another moment than the configuration is saved. The fixture adds a small images folder to the
 * shared machine set-up, and most patch tests start from the machine that writeDelta() makes.
 * postedEvents() empties its list when read, so each check sees the events since the last one.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

class VMConfigRoutesTest : public MachineRouteTest {
protected:
    // Leaves three entries in the images folder: two plain files, and a link that lies inside the
    // folder by name while its target lies outside. The link is what lets the tests tell a check
    // of the name from a check of the place it leads to. The contents are never compared, only the
    // paths.
    void SetUp() override {
        MachineRouteTest::SetUp();
        std::filesystem::create_directories(images());
        writeText(images() / "debian.iso", "iso");
        writeText(images() / "mac.ipsw", "ipsw");
        writeText(folder().parent_path() / "outside.iso", "outside");
        std::filesystem::create_symlink(folder().parent_path() / "outside.iso",
                                        images() / "escape.iso");
    }

    // delta of the end-to-end fixture: one 1 GB dynamic disk with its image, a drive, an
    // adapter.
    VirtualMachineConfig writeDelta(const std::function<void(VirtualMachineConfig&)>& more = {}) {
        // The default disks are dropped first, so the machine has exactly one disk and that disk
        // has a real image file. The caller's changes run last and can therefore alter or extend
        // that disk, the drive and the adapter. The finished configuration replaces the one
        // writeMachine() offers, and the returned one gives tests the identifiers to send.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "delta";
        config.disks.clear();
        addDiskWithImage(config, "delta", 1);
        if (more) more(config);
        return writeMachine("delta", [&](VirtualMachineConfig& c) { c = config; });
    }

    // The path is built from the disk's identifier and not from its name, so a renamed disk keeps
    // its file, and a test can still look for the image of a disk that has left the configuration.
    std::filesystem::path image(const std::string& machine, const Disk& disk) const {
        return diskImagePath(bundle(machine), disk.id);
    }

    // The answer of a change of delta with these items, encoded as curl encodes them.
    nlohmann::json patchDelta(std::vector<std::pair<std::string, std::string>> items) {
        // The list is taken by value, so putting the machine's name in front does not alter the
        // caller's items. Use this in place of a hand-written query when a value holds spaces,
        // braces or other characters that need encoding.
        items.insert(items.begin(), {"name", "delta"});
        return call("/vm/patch?" + curlFormQuery(items));
    }
};

// --- The rendered configuration.

TEST_F(VMConfigRoutesTest, FullConfigRendersEveryMemberAndHidesSecrets) {
    writeMachine("alpha");
    const auto alpha = call("/vm/full-config?name=alpha");
    // Counts the members of the whole answer, "result" included. A member added to or dropped from
    // the answer fails here even if no other check names it, so the number has to change together
    // with the route.
    EXPECT_EQ(alpha.size(), 66u);
    EXPECT_EQ(alpha["result"], "success");
    EXPECT_EQ(alpha["hasPassword"], false);

    // The digest and the sealed text are kept as known strings, so the raw reply can be searched
    // for them below.
    const std::string digest = passwordDigest("secret");
    writeMachine("beta", [&](VirtualMachineConfig& c) {
        c.security.passwordHashed = digest;
        c.ssh.encryptedPassword = "sealed";
    });
    // The machine is locked, so the request carries the master token. send() is used because the
    // test needs the untouched body text as well as the parsed JSON.
    library->setLocked("beta", true);
    const auto responses = send("GET", "/vm/full-config?name=beta", {{"X-Auth-Token", master}});
    ASSERT_EQ(responses.size(), 1u);
    // Six characters are enough to search for: a shortened digest in the answer would be caught as
    // well as a full one.
    EXPECT_EQ(responses[0].body.find(digest.substr(0, 6)), std::string::npos);
    EXPECT_EQ(responses[0].body.find("sealed"), std::string::npos);
    const auto beta = nlohmann::json::parse(responses[0].body);
    EXPECT_EQ(beta["hasPassword"], true);
    EXPECT_EQ(beta["sshHasPassword"], true);
    // Password and private key are reported apart: only the password was stored, so only its flag
    // is true.
    EXPECT_EQ(beta["sshHasPrivateKey"], false);

    // An empty digest is a value that is present yet means no password, so the flag must depend on
    // the text and not just on whether the field is set.
    writeMachine("gamma", [](VirtualMachineConfig& c) { c.security.passwordHashed = ""; });
    EXPECT_EQ(call("/vm/full-config?name=gamma")["hasPassword"], false);
}

TEST_F(VMConfigRoutesTest, FullConfigRendersTheDevices) {
    const auto config = writeMachine("m", [](VirtualMachineConfig& c) {
        // Without an interface the drive is still rendered with one: the expected text below is
        // "USB".
        c.cds.front().interface.reset();
        c.cds.front().path = "/images/a.iso";
        // A fixed address lets the whole adapter be compared with a literal.
        c.networks.front().macAddress = "02:00:00:00:00:01";
        PortForwardingRule rule;
        rule.name = "ssh";
        rule.hostPort = 2222;
        rule.guestPort = 22;
        rule.protocol = PortForwardingProtocol::udp;
        c.networks.front().portForwardingRules = {rule};
        Disk disk;
        disk.name = "Data";
        disk.size = 3;
        disk.interface = DiskInterface::nvme;
        disk.cacheMode = CacheMode::uncached;
        disk.syncMode = SyncMode::fsync;
        disk.readOnly = true;
        // The path is set so that the comparison below can show that it is not rendered: the disk
        // is compared as a whole object, and an extra "path" member would fail it.
        disk.path = "/elsewhere.img";
        c.disks = {disk};
        c.serialPorts = {{common::UUID::random(), "Serial Port 1", SerialMode::file, "s.log",
                          TerminalTheme::solarizedDark}};
        c.networkBlockDevices = {{common::UUID::random(), "NBD", "nbd://h/e", true, SyncMode::none,
                                  9, DiskInterface::nvme}};
        c.inputDevice.mouse = InputDeviceType::usb;
        c.startupShutdown.windowCloseBehavior = WindowCloseBehavior::background;
        c.tagColor = "red";
    });
    const auto answer = call("/vm/full-config?name=m");
    // Enumerations are rendered as display text and not as their C++ names: nvme becomes "NVME",
    // uncached "Uncached" and fsync "FSync". The identifier comes from the configuration that was
    // written, because it is random.
    EXPECT_EQ(answer["disks"], nlohmann::json::array({{{"id", config.disks[0].id.toString()},
                                                       {"name", "Data"},
                                                       {"size", 3},
                                                       {"interface", "NVME"},
                                                       {"type", "Fixed"},
                                                       {"cacheMode", "Uncached"},
                                                       {"syncMode", "FSync"},
                                                       {"readOnly", true}}}));
    EXPECT_EQ(
        answer["cds"],
        nlohmann::json::parse(R"([{"name":"CD/DVD 1","path":"/images/a.iso","interface":"USB"}])"));
    // The raw string needs the delimiter "json": the text holds a closing parenthesis followed by
    // a quote, in "Default (NAT)", which would end a plain raw string early. The suffix was not
    // set above and is rendered as -1.
    EXPECT_EQ(answer["networks"], nlohmann::json::parse(R"json([{"name":"Network 1",
        "type":"Default (NAT)","macAddress":"02:00:00:00:00:01","ipSuffix":-1,
        "portForwardingRules":[{"name":"ssh","hostPort":2222,"guestPort":22,"protocol":"UDP"}]}])json"));
    EXPECT_EQ(answer["serialPorts"][0]["theme"], "Solarized Dark");
    EXPECT_EQ(answer["serialPorts"][0]["mode"], "File");
    EXPECT_EQ(answer["networkBlockDevices"][0],
              nlohmann::json({{"id", config.networkBlockDevices[0].id.toString()},
                              {"name", "NBD"},
                              {"url", "nbd://h/e"},
                              {"interface", "NVME"},
                              {"readOnly", true},
                              {"syncMode", "None"},
                              {"timeout", 9}}));
    // The display text can differ from the C++ name: a mouse of type usb is rendered as "Legacy".
    EXPECT_EQ(answer["inputDevice"],
              nlohmann::json::parse(R"({"keyboard":"Mac","mouse":"Legacy"})"));
    EXPECT_EQ(answer["rosetta"],
              nlohmann::json::parse(R"({"enable":false,"name":"Rosetta","caching":true})"));
    EXPECT_EQ(answer["windowCloseBehavior"], "Background");
    // The colour was set above, so its absence shows that it is left out on purpose and not merely
    // empty.
    EXPECT_FALSE(answer.contains("tagColor"));
}

TEST_F(VMConfigRoutesTest, FullConfigRefusals) {
    writeMachine("alpha");
    // This bundle is made by hand because writeMachine() writes a readable configuration. The
    // library has to load its items again before it knows the name. The file holds one character,
    // so the parser meets the end of input at column 2.
    std::filesystem::create_directories(bundle("broken"));
    writeText(bundle("broken") / "config.json", "{");
    library->loadItems();
    EXPECT_EQ(call("/vm/full-config"), error("Missing VM name"));
    // Names are matched with their case: "alpha" exists, "Alpha" does not.
    EXPECT_EQ(call("/vm/full-config?name=Alpha"), error("VM 'Alpha' does not exist"));
    // With the reading error.
    EXPECT_EQ(
        call("/vm/full-config?name=broken"),
        error("Failed to load config for 'broken': Cannot decode \"" +
              (bundle("broken") / "config.json").string() +
              "\": config: invalid JSON: parse error at line 1, column 2: syntax error while "
              "parsing object key - unexpected end of input; expected string literal"));
    // When a key is given twice the first value counts; the second would have led to the reading
    // error.
    EXPECT_EQ(call("/vm/full-config?name=alpha&name=broken")["name"], "alpha");
    // This comes last, because without the main view even an existing machine is answered with a
    // refusal.
    unregisterMainView();
    EXPECT_EQ(call("/vm/full-config?name=alpha"), error("App not available"));
}

// --- Patch.

TEST_F(VMConfigRoutesTest, SimpleKeysChangeOnlyWhatTheySay) {
    // Unusable values do not make the request fail. Zero processors end up as 1, zero memory as
    // 1024 and zero automatic snapshots as 5, and "yes" does not switch headless on. Clients
    // therefore cannot tell from the answer whether a value was taken as sent.
    writeDelta();
    EXPECT_EQ(call("/vm/patch?name=delta&cpu=0&memory=0&autoSnapshotsMax=0&headless=yes"),
              success("VM 'delta' configuration updated"));
    auto config = readConfig("delta");
    EXPECT_EQ(config.cpuMemory.cpuCount, 1);
    EXPECT_EQ(config.cpuMemory.memorySize, 1024);
    EXPECT_EQ(config.autoSnapshots.maxSnapshots, 5);
    EXPECT_FALSE(config.general.headless);
    // Both events are expected once and in this order, although the request named no schedule key.
    EXPECT_EQ(postedEvents(), (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                         AppEventKind::refreshExtraDetails}));

    // Covers how single keys are read. An empty descr clears the text, which differs from leaving
    // the key out. The days decode to "7, 1,x": the space is dropped, x is skipped, and the order
    // given is kept, so 7 and 1 are stored. The webhook list is sent as JSON text. An unknown
    // sshAuthType leaves password authentication in place.
    EXPECT_EQ(call("/vm/patch?name=delta&cpu=4&memory=2048&descr=&displayMode=force"
                   "&scheduleEnabled=true&scheduleDays=7,%201,x&scheduleStart=08:00"
                   "&webhookUrls=%5B%22http://h/x%22%5D&sshPort=2200&sshAuthType=bogus"),
              success("VM 'delta' configuration updated"));
    config = readConfig("delta");
    EXPECT_EQ(config.cpuMemory.cpuCount, 4);
    EXPECT_EQ(config.cpuMemory.memorySize, 2048);
    EXPECT_EQ(config.general.descr, "");
    // One displayMode value governs two flags: "force" sets the one and leaves the other off.
    EXPECT_TRUE(config.display.force);
    EXPECT_FALSE(config.display.host);
    EXPECT_EQ(config.schedule.days, (std::vector<std::int64_t>{7, 1}));
    EXPECT_EQ(config.schedule.startTime, "08:00");
    EXPECT_EQ(config.webhookUrls, std::vector<ConfigText>{"http://h/x"});
    EXPECT_EQ(config.ssh.port, 2200);
    EXPECT_EQ(config.ssh.authType, SSHAuthType::password);
    // Asking the rendering route as well shows that it answers with the patched values, not with
    // ones from before the change.
    const auto full = call("/vm/full-config?name=delta");
    EXPECT_EQ(full["cpu"], 4);
    EXPECT_EQ(full["memorySize"], 2048);
}

TEST_F(VMConfigRoutesTest, FormEncodersAddressAMachineWithSpacesAndKeepPlusSigns) {
    writeMachine("my vm");
    struct Case {
        std::string descr;
        bool inBody;
    };
    // The texts are chosen for characters that form encoding gives a meaning: a space becomes a
    // plus sign, so a real plus, the equals sign, the ampersand and the percent sign must come
    // through as data. The non-ASCII letters check that UTF-8 bytes survive.
    const Case cases[] = {
        {"hello world", false},   {"hello world", true},  {"1+1 = 2 & more", false},
        {"1+1 = 2 & more", true}, {"Grüße, 100%", false},
    };
    for (const auto& [descr, inBody] : cases) {
        SCOPED_TRACE(descr + (inBody ? " in the body" : " in the query"));
        const std::string form = curlFormQuery({{"name", "my vm"}, {"descr", descr}});
        // Makes sure the encoder really wrote the space as a plus sign. Otherwise the loop would
        // pass without testing that form at all.
        ASSERT_NE(form.find("my+vm"), std::string::npos) << form;
        const auto answer = inBody ? call("/vm/patch", "POST", form) : call("/vm/patch?" + form);
        EXPECT_EQ(answer, success("VM 'my vm' configuration updated"));
        EXPECT_EQ(readConfig("my vm").general.descr, descr);
    }
    // A name escaped the other way ("%20", curl_easy_escape) names the same machine.
    char* escaped = curl_easy_escape(nullptr, "my vm", 0);
    // The text is copied first, because curl allocated the buffer and curl_free() releases it on
    // the next line.
    const std::string name = escaped;
    curl_free(escaped);
    EXPECT_EQ(call("/vm/patch?name=" + name + "&descr=plain"),
              success("VM 'my vm' configuration updated"));
    EXPECT_EQ(readConfig("my vm").general.descr, "plain");
}

TEST_F(VMConfigRoutesTest, APatchAppliesToTheFileAsEditedByHand) {
    writeDelta();
    // Has the machine read once before the file is edited. A patch that worked from a copy held
    // since then would write the old description back, which the checks below would notice.
    ASSERT_NE(call("/vm/info?name=delta").value("status", ""), "error");
    const auto file = bundle("delta") / "config.json";
    // Edited in place, as an editor that keeps the file does.
    nlohmann::json json = nlohmann::json::parse(readText(file));
    json["general"]["descr"] = "edited by hand";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next request reads the file. A named stream would need a scope of its own.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump();

    EXPECT_EQ(call("/vm/patch?name=delta&cpu=3"), success("VM 'delta' configuration updated"));
    EXPECT_EQ(readConfig("delta").general.descr, "edited by hand");
    EXPECT_EQ(readConfig("delta").cpuMemory.cpuCount, 3);

    // Broken by hand: the patch is refused with the reading error and the file is kept.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"general\": ";
    // The truncated text is 12 characters long, so the parser reports the end of input at column
    // 13.
    EXPECT_EQ(call("/vm/patch?name=delta&cpu=2"),
              error("Failed to load config for 'delta': Cannot decode \"" + file.string() +
                    "\": config: invalid JSON: parse error at line 1, column 13: syntax error "
                    "while parsing value - unexpected end of input; expected '[', '{', or a "
                    "literal"));
    // Compared as raw text, since the file can no longer be parsed as a configuration.
    EXPECT_EQ(readText(file), "{\"general\": ");

    // Oversized: refused unread, with the limit in the message.
    json["general"]["descr"] = std::string(BrennixManager::kConfigFileSizeLimit, 'x');
    // The description alone is as long as the limit, so the JSON around it takes the file over it.
    // The expected message takes the byte count from the file itself.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump();
    EXPECT_EQ(
        call("/vm/patch?name=delta&cpu=2"),
        error("Failed to load config for 'delta': Cannot decode \"" + file.string() +
              "\": The file \"config.json\" is larger than 1 MiB (" +
              std::to_string(std::filesystem::file_size(file)) + " bytes) and was not read."));
}

TEST_F(VMConfigRoutesTest, SecretsFollowTheirOwnRules) {
    // Every secret starts with a value, so a rule that clears one can be told from a rule that
    // leaves it alone.
    writeDelta([](VirtualMachineConfig& c) {
        c.security.passwordHashed = "x";
        c.provisioning.encryptedPassword = "old";
        c.ssh.username = "me";
        c.ssh.encryptedPassword = "pw";
    });
    // The stored digest makes this a password-protected machine. Without unlocking it, the patch
    // would be refused before any of these keys mattered.
    library->setLocked("delta", false);
    EXPECT_EQ(call("/vm/patch?name=delta&secPasswordHash=&provisioningEnabled=false"
                   "&provisioningEncryptedPassword=new&sshEncryptedPrivateKey="),
              success("VM 'delta' configuration updated"));
    auto config = readConfig("delta");
    // An empty secPasswordHash removes the password altogether. Switching provisioning off clears
    // its password even though the same request sends a new one, and emptying the SSH private key
    // does not touch the SSH password.
    EXPECT_FALSE(config.security.passwordHashed);
    EXPECT_EQ(config.provisioning.encryptedPassword, "");
    EXPECT_EQ(config.ssh.encryptedPassword, "pw");

    // Without provisioningEnabled in the request the new provisioning password is stored. Clearing
    // the credentials puts the whole SSH section back to its defaults and wins over the
    // sshUsername sent beside it.
    EXPECT_EQ(call("/vm/patch?name=delta&provisioningEncryptedPassword=new&sshClearCredentials=true"
                   "&sshUsername=ignored"),
              success("VM 'delta' configuration updated"));
    config = readConfig("delta");
    EXPECT_EQ(config.provisioning.encryptedPassword, "new");
    EXPECT_EQ(config.ssh, SSH::initDefault());
}

TEST_F(VMConfigRoutesTest, RefusalsOfTheKeysAndTheTarget) {
    // Each machine is in a different state that blocks a change: suspended, locked by a password,
    // or paused. delta is free of them, so its refusals come from the values sent.
    writeDelta();
    writeMachine("gamma");
    writeSuspendState("gamma");
    writeMachine("locked",
                 [](VirtualMachineConfig& c) { c.security.passwordHashed = passwordDigest("pw"); });
    writeMachine("busy");
    setState("busy", MachineState::paused);
    // A refusal changes nothing, so the cases can share these machines and run in any order. An
    // unknown template gets a loading error, while an unknown machine is reported as not existing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=delta&distro=ubuntu",
         "Invalid 'distro' value 'ubuntu'. Allowed values: macOS, Linux, Golden Gate, Tahoe, "
         "Sequoia, Sonoma, Ventura, Monterey, Ubuntu, Debian, Fedora, Alpine, Manjaro, Open Suse, "
         "Kali, NixOS, Zorin OS, Pop!_OS, Rocky, Unknown"},
        {"name=delta&netCount=1&net0Type=nosuch",
         "Invalid network source 'nosuch' for network 0. Run 'zelk network sources' to see valid "
         "values."},
        {"cpu=2", "Missing VM name"},
        {"name=nosuch&cpu=2", "VM 'nosuch' does not exist"},
        {"name=gamma&cpu=2", "VM must not be suspended before making configuration changes"},
        {"name=busy&cpu=2", "VM must be stopped before making configuration changes"},
        {"name=locked&cpu=2",
         "VM 'locked' is password protected. Run 'zelk unlock locked' to unlock it first."},
        {"template=nosuch&cpu=2", "Failed to load config for template 'nosuch'"},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/patch?" + query), error(message)) << query;
    }
    unregisterMainView();
    EXPECT_EQ(call("/vm/patch?name=delta&cpu=2"), error("App not available"));
}

TEST_F(VMConfigRoutesTest, DisksAreMatchedByIdentifierAndImagesGoAfterTheSave) {
    const auto delta = writeDelta();
    // Copied, because later patches drop this disk and the test still needs its identifier to look
    // for the image.
    const Disk old = delta.disks.front();
    // A refusal after the disks were applied deletes nothing.
    EXPECT_EQ(call("/vm/patch?name=delta&diskCount=1&bootDisk=Nope"),
              error("Invalid boot disk 'Nope'. Must be one of: Auto, CD/DVD 1, Disk 1"));
    // The refused request had no disk identifier, so it would have replaced this disk. The image
    // survives because images are removed only once the configuration has been saved.
    EXPECT_TRUE(std::filesystem::exists(image("delta", old)));

    // The disk named by its identifier stays with its size; a second entry with the same
    // identifier is a new disk.
    EXPECT_EQ(call("/vm/patch?name=delta&diskCount=2&disk0Uuid=" + old.id.toString() +
                   "&disk0Name=System&disk0Interface=NVME&disk0Size=9&disk1Uuid=" +
                   old.id.toString() + "&disk1Size=2"),
              success("VM 'delta' configuration updated"));
    // disk0Size=9 was sent for a disk of size 1 and the answer was still success: the size of an
    // existing disk is ignored, while its name and interface change. An identifier can be claimed
    // by one entry only, so the second entry gets a fresh one.
    auto config = readConfig("delta");
    ASSERT_EQ(config.disks.size(), 2u);
    EXPECT_EQ(config.disks[0].id, old.id);
    EXPECT_EQ(config.disks[0].name, "System");
    EXPECT_EQ(config.disks[0].size, 1);
    EXPECT_EQ(config.disks[0].interface, DiskInterface::nvme);
    EXPECT_NE(config.disks[1].id, old.id);
    EXPECT_EQ(config.disks[1].name, "Disk 2");
    // Sizes count decimal gigabytes: 2 gives 2,000,000,000 bytes, not 2 GiB.
    EXPECT_EQ(std::filesystem::file_size(image("delta", config.disks[1])), 2'000'000'000u);

    // A new disk without a name takes one no other disk bears.
    const Disk second = config.disks[1];
    EXPECT_EQ(
        call("/vm/patch?name=delta&diskCount=2&disk0Uuid=" + second.id.toString() + "&disk1Size=1"),
        success("VM 'delta' configuration updated"));
    config = readConfig("delta");
    ASSERT_EQ(config.disks.size(), 2u);
    EXPECT_EQ(config.disks[0].id, second.id);
    EXPECT_EQ(config.disks[0].name, "Disk 2");
    // The new entry is second in the list, so its number starts at 2. "Disk 2" is borne by the
    // kept disk, which gives "Disk 3". "Disk 1" was free too, but the search does not go back to
    // it.
    EXPECT_EQ(config.disks[1].name, "Disk 3");

    // Without an identifier every disk is replaced: the old images go.
    EXPECT_EQ(call("/vm/patch?name=delta&diskCount=1"),
              success("VM 'delta' configuration updated"));
    config = readConfig("delta");
    ASSERT_EQ(config.disks.size(), 1u);
    EXPECT_EQ(config.disks[0].name, "Disk 1");
    // No size was sent, so the new disk gets 64 and the dynamic type. file_size() reports the
    // length of the image, not the space it takes up.
    EXPECT_EQ(config.disks[0].size, 64);
    EXPECT_EQ(config.disks[0].type, DiskType::dynamic);
    EXPECT_EQ(std::filesystem::file_size(image("delta", config.disks[0])), 64'000'000'000u);
    EXPECT_FALSE(std::filesystem::exists(image("delta", old)));
    EXPECT_EQ(call("/vm/patch?name=delta&diskCount=0"),
              success("VM 'delta' configuration updated"));
    EXPECT_FALSE(std::filesystem::exists(image("delta", config.disks[0])));
}

// A client that read the disk list before another replaced its disk, or that sends an
// identifier padded or in braces, names no disk: the patch is refused as the disk routes refuse
// it, and no image is removed or made.
TEST_F(VMConfigRoutesTest, ADiskIdentifierThatNamesNoCurrentDiskIsRefused) {
    // The network block device is there so that both lists that are matched by identifier go
    // through the same forms below.
    const auto delta = writeDelta([](VirtualMachineConfig& c) {
        c.networkBlockDevices = {{common::UUID::random(), "Share", "nbd://a/b", false,
                                  SyncMode::full, 5, DiskInterface::virtio}};
    });
    const std::string stale = delta.disks.front().id.toString();
    // The other client replaces the disk: the new one carries data.
    ASSERT_EQ(call("/vm/disk/add?name=delta&size=1")["result"], "success");
    // The new disk was added before the old one was removed, so the machine had a disk throughout
    // and now holds just the replacement.
    ASSERT_EQ(call("/vm/disk/remove?name=delta&disk=" + stale)["result"], "success");
    const VirtualMachineConfig current = readConfig("delta");
    ASSERT_EQ(current.disks.size(), 1u);
    const Disk disk = current.disks.front();
    // The mark stands for user data. If the image were made again, even under the same name and
    // size, the mark would be gone.
    const std::string mark = "data of the replacing disk";
    {
        // Opened for reading and writing, so the existing image is overwritten in place. A plain
        // output stream would cut it down to the length of the mark. The braces close the file
        // before the next request.
        std::fstream file(image("delta", disk), std::ios::in | std::ios::out | std::ios::binary);
        file.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    }
    // Names are gathered in a set because a directory is listed in no fixed order. Comparing two
    // sets shows a removed image as well as an added one.
    const auto bundleEntries = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bundle("delta"))) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const auto head = [&] {
        std::ifstream file(image("delta", disk), std::ios::binary);
        std::string bytes(mark.size(), '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    const auto entriesBefore = bundleEntries();
    const std::string id = disk.id.toString();
    const std::string device = current.networkBlockDevices.front().id.toString();
    // The stale text is a well-formed identifier that no longer belongs to a disk. The other two
    // hold the right identifier with a space or braces around it, and matching must not strip
    // those.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"stale", stale}, {"padded", " " + id}, {"braced", "{" + id + "}"}};
    for (const auto& [form, text] : forms) {
        EXPECT_EQ(patchDelta({{"diskCount", "1"}, {"disk0Uuid", text}, {"disk0Name", "System"}}),
                  error("Disk '" + text + "' not found"))
            << form;
        // No block device was removed earlier, so a random identifier plays the stale one here;
        // the padded and braced forms are built as for the disk.
        const std::string nbdText = form == "stale" ? common::UUID::random().toString()
                                                    : (form == "padded" ? " " + device
                                                                        : "{" + device + "}");
        EXPECT_EQ(patchDelta({{"nbdCount", "1"}, {"nbd0Uuid", nbdText}, {"nbd0Url", "nbd://c/d"}}),
                  error("Network block device '" + nbdText + "' not found"))
            << form;
        // Checked after each form, so a failure points at the form that caused it. The whole
        // configuration is compared, because the disk request also carried a new name that must
        // not be stored.
        EXPECT_EQ(readConfig("delta"), current) << form;
        EXPECT_EQ(bundleEntries(), entriesBefore) << form;
        EXPECT_EQ(head(), mark) << form;
    }
    // The disk's own identifier still names it, and an empty one still adds a disk.
    EXPECT_EQ(patchDelta({{"diskCount", "2"}, {"disk0Uuid", id}, {"disk1Size", "1"}}),
              success("VM 'delta' configuration updated"));
    // The first disk was matched and its image left alone, while the second entry carried no
    // identifier and was added.
    EXPECT_EQ(head(), mark);
    EXPECT_EQ(readConfig("delta").disks.size(), 2u);
}

TEST_F(VMConfigRoutesTest, AFailedSaveIsAnsweredAndKeepsTheOldImages) {
    // The disk that replaces the old one is too large for its image to be made.
    const auto delta = writeDelta();
    // This is the largest size accepted. As bytes it is 9,223,372,036,000,000,000, just under the
    // signed 64-bit limit of 9,223,372,036,854,775,807, so it passes the range check and fails
    // only when the image is made. One more would not fit.
    const auto answer = call("/vm/patch?name=delta&diskCount=1&disk0Size=9223372036");
    // The image named is the new disk's, in the machine's bundle; its identifier is made by the
    // patch, so it is read from the answer and checked to be a new one.
    const std::string prefix =
        "Failed to save configuration for 'delta': Failed to create disk image ";
    const std::string message = messageOf(answer);
    // This and the check of the ending must stop the test, not merely record a failure: the
    // lengths of both parts are subtracted below, and a shorter message would make that arithmetic
    // wrap around.
    ASSERT_TRUE(message.starts_with(prefix)) << answer;
    // Then why: the size is more than a file of this file system can hold.
    const std::string reason = ": File too large";
    ASSERT_TRUE(message.ends_with(reason)) << answer;
    // What is left between the fixed beginning and the fixed ending is the path of the image.
    const std::filesystem::path named =
        message.substr(prefix.size(), message.size() - prefix.size() - reason.size());
    // The file name without its extension is the disk's identifier. It has to parse before it is
    // dereferenced.
    const auto id = common::UUID::parse(named.stem().string());
    ASSERT_TRUE(id) << answer;
    EXPECT_NE(*id, delta.disks.front().id);
    // With the identifier known, the whole answer can be built again and compared exactly, which
    // also ties the path to this machine's bundle.
    EXPECT_EQ(answer, error(prefix + diskImagePath(bundle("delta"), *id).string() + reason));
    // The old disk, its image and the stored list are untouched, and no event tells the views of a
    // change that did not happen.
    EXPECT_TRUE(std::filesystem::exists(image("delta", delta.disks.front())));
    EXPECT_EQ(readConfig("delta").disks, delta.disks);
    EXPECT_TRUE(postedEvents().empty());
}

TEST_F(VMConfigRoutesTest, DisksThatLinkedClonesRestOnAreNotRemoved) {
    const auto delta = writeDelta();
    const Disk disk = delta.disks.front();
    // The link between the two machines is recorded on both sides. The parent's ledger names the
    // clone and the disk it rests on, and the clone's origin file names the parent. The clone's
    // configuration lists the same disk with the same identifier.
    LinkedCloneLedger ledger;
    ledger.clones.push_back(LinkedCloneRecord{common::UUID::random(), "kid", {}, {disk.id}, {}});
    writeText(linkedClonesPath(bundle("delta")), ledger.toJSONText());
    writeMachine("kid", [&](VirtualMachineConfig& c) { c.disks = {disk}; });
    LinkedCloneOrigin origin;
    origin.parentId = delta.general.id;
    origin.parentName = "delta";
    writeText(originPath(bundle("kid")), origin.toJSONText());

    // The second case asks for one disk but gives no identifier, which means replacing the disk,
    // so it is refused like a removal. The clone gets a message of its own, since there the disk
    // is inherited and not depended on.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=delta&cpu=3&diskCount=0",
         "Cannot remove disk 'Disk 1': linked clone(s) depend on its current state: kid. Delete "
         "them first."},
        {"name=delta&cpu=3&diskCount=1",
         "Cannot remove disk 'Disk 1': linked clone(s) depend on its current state: kid. Delete "
         "them first."},
        {"name=kid&cpu=3&diskCount=0",
         "Cannot remove disk 'Disk 1': it is inherited from this clone's parent VM and cannot be "
         "removed independently."},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/patch?" + query), error(message)) << query;
    }
    EXPECT_EQ(readConfig("delta").disks, delta.disks);
    // Each request also carried cpu=3. The old count shows that a refusal drops the whole request,
    // not just its disk part.
    EXPECT_EQ(readConfig("delta").cpuMemory.cpuCount, delta.cpuMemory.cpuCount);
    EXPECT_EQ(readConfig("kid").disks, std::vector<Disk>{disk});
    EXPECT_EQ(std::filesystem::file_size(image("delta", disk)), 1'000'000'000u);
    EXPECT_TRUE(postedEvents().empty());
    // Keeping the disk is still allowed.
    EXPECT_EQ(call("/vm/patch?name=delta&diskCount=1&disk0Uuid=" + disk.id.toString()),
              success("VM 'delta' configuration updated"));
}

TEST_F(VMConfigRoutesTest, AnUnusableDiskSizeChangesNothing) {
    const auto delta = writeDelta();
    // The request would also rename the machine. The size has to be refused before the rename
    // takes effect, because otherwise an error would be answered for a machine that had already
    // moved to another bundle.
    EXPECT_EQ(call("/vm/patch?name=delta&newName=renamed&diskCount=1&disk0Size=-1"),
              error("Invalid 'disk0Size' value '-1'. Allowed values: 1 to 9223372036"));
    EXPECT_TRUE(library->containsItem("delta"));
    EXPECT_FALSE(library->containsItem("renamed"));
    EXPECT_FALSE(std::filesystem::exists(bundle("renamed")));
    EXPECT_EQ(readConfig("delta").disks, delta.disks);
    EXPECT_TRUE(std::filesystem::exists(image("delta", delta.disks.front())));
}

TEST_F(VMConfigRoutesTest, NetworksAreMatchedByPosition) {
    const auto delta = writeDelta([](VirtualMachineConfig& c) {
        // A rule on the first adapter makes it visible below that the rules are replaced and not
        // merged.
        PortForwardingRule rule;
        c.networks.front().portForwardingRules = {rule};
    });
    // Makes "lab" a known network source; an unknown one would be refused as the type of the
    // second adapter.
    libraryContext->networks = {{"lab", "192.168.64.0"}};
    EXPECT_EQ(call("/vm/patch?name=delta&netCount=2&net1Type=lab&net1IpSuffix=7&net1RuleCount=1"
                   "&net1Rule0Name=web&net1Rule0Protocol=UDP"),
              success("VM 'delta' configuration updated"));
    const auto config = readConfig("delta");
    ASSERT_EQ(config.networks.size(), 2u);
    // Nothing was sent for the first adapter except that it counts among the two. It keeps its
    // identifier and name by position, but gets another MAC address and loses its rules, so a
    // client has to send both again to keep them.
    EXPECT_EQ(config.networks[0].id, delta.networks[0].id);
    EXPECT_EQ(config.networks[0].name, delta.networks[0].name);
    EXPECT_NE(config.networks[0].macAddress, delta.networks[0].macAddress);
    EXPECT_TRUE(config.networks[0].portForwardingRules.empty());
    EXPECT_EQ(config.networks[1].name, "Network 2");
    EXPECT_EQ(config.networks[1].type, "lab");
    EXPECT_EQ(config.networks[1].ipSuffix, 7);
    ASSERT_EQ(config.networks[1].portForwardingRules.size(), 1u);
    EXPECT_EQ(config.networks[1].portForwardingRules[0].protocol, PortForwardingProtocol::udp);
    // The rule was sent without ports, and the host port is filled in as 8080.
    EXPECT_EQ(config.networks[1].portForwardingRules[0].hostPort, 8080);
}

TEST_F(VMConfigRoutesTest, OpticalDrivesResolveImagesInsideTheImagesFolder) {
    writeDelta([](VirtualMachineConfig& c) {
        // With two drives present, the next request can show that one of them is dropped.
        c.cds.push_back(Path::initDefault("CD/DVD 2", CDInterface::usb));
    });
    EXPECT_EQ(call("/vm/patch?name=delta&cdCount=2&cd0Existing=true&cd0Interface=VirtIo"),
              success("VM 'delta' configuration updated"));
    auto config = readConfig("delta");
    // Two drives were asked for, but the second entry had neither an image nor cd1Existing, so it
    // is left out and the count falls to one. The first is kept and still takes the new interface.
    ASSERT_EQ(config.cds.size(), 1u);
    EXPECT_EQ(config.cds[0].name, "CD/DVD 1");
    EXPECT_EQ(config.cds[0].interface, CDInterface::virtio);

    // The file's existence is not tested, but the name must stay in the folder.
    EXPECT_EQ(call("/vm/patch?name=delta&cdCount=2&cd0Image=debian.iso&cd1Image=later.iso"),
              success("VM 'delta' configuration updated"));
    config = readConfig("delta");
    ASSERT_EQ(config.cds.size(), 2u);
    // The stored path is the images folder joined with the name that was sent, so a client sends
    // just the file name.
    EXPECT_EQ(config.cds[0].path, (images() / "debian.iso").string());
    EXPECT_EQ(config.cds[1].name, "CD/DVD 2");
    EXPECT_EQ(config.cds[1].path, (images() / "later.iso").string());
    const std::string notFound =
        "' not found. Run 'zelk images' to list downloaded files or 'zelk images browse' to see "
        "all available aliases.";
    // Three ways to leave the folder: a link whose target is outside, a path that climbs out, and
    // the parent folder itself. The second is percent-encoded and becomes
    // "../delta.zelk/config.json", a file that does exist.
    for (const std::string image : {"escape.iso", "..%2Fdelta.zelk%2Fconfig.json", ".."}) {
        const auto answer = call("/vm/patch?name=delta&cdCount=1&cd0Image=" + image);
        EXPECT_EQ(answer["result"], "error") << image;
        EXPECT_TRUE(messageOf(answer).ends_with(notFound)) << answer;
    }
    // Each refused request asked for one drive, so both drives still being there shows that
    // nothing was applied.
    EXPECT_EQ(readConfig("delta").cds, config.cds);
}

TEST_F(VMConfigRoutesTest, TheRestoreImageMustExist) {
    writeDelta();
    EXPECT_EQ(call("/vm/patch?name=delta&restoreImage=mac.ipsw&dfuRestore=true"),
              success("VM 'delta' configuration updated"));
    EXPECT_EQ(readConfig("delta").ipsw.path, (images() / "mac.ipsw").string());
    EXPECT_TRUE(readConfig("delta").ipsw.dfuRestore);
    EXPECT_EQ(call("/vm/patch?name=delta&restoreImage=nosuch.ipsw"),
              error("IPSW file not found: nosuch.ipsw"));
    // The link and its target both exist, yet the answer is the one for a file that is not there,
    // because the target lies outside the images folder.
    EXPECT_EQ(call("/vm/patch?name=delta&restoreImage=escape.iso"),
              error("IPSW file not found: escape.iso"));
}

TEST_F(VMConfigRoutesTest, SerialPortsAreNewAndTheirFilesStayInTheBundle) {
    writeDelta([](VirtualMachineConfig& c) {
        c.serialPorts = {{common::UUID::random(), "Old", SerialMode::console, "", {}}};
        // The kernel's file name is set so that "vmlinuz" counts as in use when it is sent below
        // as a log name.
        c.linuxBootImage.kernel.path = "vmlinuz";
    });
    EXPECT_EQ(call("/vm/patch?name=delta&serialCount=1&serial0Mode=File&serial0File=console.log"),
              success("VM 'delta' configuration updated"));
    const auto config = readConfig("delta");
    ASSERT_EQ(config.serialPorts.size(), 1u);
    // Serial ports carry no identifier in a request, so the old port is not matched. It is
    // replaced by a new one named after its position.
    EXPECT_EQ(config.serialPorts[0].name, "Serial Port 1");
    EXPECT_EQ(config.serialPorts[0].file, "console.log");
    // Sent as the query holds it; named in the refusal as the user wrote it.
    const std::pair<std::string, std::string> refused[] = {
        {"..%2F..%2Fx.log", "../../x.log"}, {"config.json", "config.json"}, {"vmlinuz", "vmlinuz"},
        {"snapshots", "snapshots"},         {"data.img", "data.img"},       {"x.asif", "x.asif"}};
    // Besides the path that climbs out, names the bundle needs for itself are refused. data.img
    // and x.asif are refused although the test makes no such files, so the name alone decides.
    for (const auto& [sent, named] : refused) {
        EXPECT_EQ(call("/vm/patch?name=delta&serialCount=1&serial0Mode=File&serial0File=" + sent),
                  error("Invalid serial file name '" + named + "'"))
            << sent;
    }
    // The list still holds the port from the accepted request.
    EXPECT_EQ(readConfig("delta").serialPorts, config.serialPorts);
}

TEST_F(VMConfigRoutesTest, BlockDevicesAreMatchedByIdentifier) {
    const auto delta = writeDelta([](VirtualMachineConfig& c) {
        c.networkBlockDevices = {{common::UUID::random(), "Share", "nbd://a/b", false,
                                  SyncMode::full, 5, DiskInterface::virtio}};
    });
    const std::string id = delta.networkBlockDevices[0].id.toString();
    // Both entries send the same identifier: the first one claims it and the second becomes a new
    // device. The timeout "abc" is no number and does not fail the request.
    EXPECT_EQ(call("/vm/patch?name=delta&nbdCount=2&nbd0Uuid=" + id +
                   "&nbd0Url=nbd://c/d"
                   "&nbd0Timeout=abc&nbd1Uuid=" +
                   id + "&nbd1ReadOnly=true"),
              success("VM 'delta' configuration updated"));
    const auto config = readConfig("delta");
    ASSERT_EQ(config.networkBlockDevices.size(), 2u);
    EXPECT_EQ(config.networkBlockDevices[0].id, delta.networkBlockDevices[0].id);
    EXPECT_EQ(config.networkBlockDevices[0].name, "Share");
    EXPECT_EQ(config.networkBlockDevices[0].url, "nbd://c/d");
    // The old timeout of 5 stays in place of the unreadable one. The name was not sent and stays
    // too.
    EXPECT_EQ(config.networkBlockDevices[0].timeout, 5);
    EXPECT_NE(config.networkBlockDevices[1].id, delta.networkBlockDevices[0].id);
    EXPECT_EQ(config.networkBlockDevices[1].name, "Network Block Device 2");
    EXPECT_TRUE(config.networkBlockDevices[1].readOnly);
}

TEST_F(VMConfigRoutesTest, BootDiskNamesTheDevicesAsPatched) {
    writeDelta();
    // "Recovery" is a boot choice for a macOS machine only, so the same value is accepted here and
    // refused for delta.
    writeMachine("mac", [](VirtualMachineConfig& c) { c.general.os = OperatingSystem::macOS; });
    EXPECT_EQ(call("/vm/patch?name=mac&bootDisk=Recovery"),
              success("VM 'mac' configuration updated"));
    EXPECT_EQ(call("/vm/patch?name=delta&bootDisk=Recovery"),
              error("Invalid boot disk 'Recovery'. Must be one of: Auto, CD/DVD 1, Disk 1"));
    // The block device is added by the same request that names it as the boot device, so the boot
    // setting has to be checked after the device lists are applied.
    EXPECT_EQ(call("/vm/patch?name=delta&nbdCount=1&nbd0Name=Share&bootDisk=Share"),
              success("VM 'delta' configuration updated"));
    EXPECT_EQ(readConfig("delta").bootDisk, "Share");
}

// The boot setting follows the device it names through a rename, in the same write: a device
// added later under the old name does not become the boot device. A boot setting given in the
// same request is taken as given.
TEST_F(VMConfigRoutesTest, TheBootSettingFollowsItsDeviceThroughARename) {
    struct Case {
        const char* what;
        std::string prefix;  // "disk" or "nbd"
    };
    // Each round writes delta anew, so the second one does not start from the names and the boot
    // setting the first one left.
    for (const Case& test : {Case{"disk", "disk"}, Case{"network block device", "nbd"}}) {
        SCOPED_TRACE(test.what);
        const auto written = writeDelta([](VirtualMachineConfig& c) {
            NetworkBlockDevice device;
            device.id = common::UUID::random();
            device.name = "Share";
            device.url = "nbd://a/b";
            c.networkBlockDevices = {device};
        });
        const bool disk = test.prefix == "disk";
        const std::string id = disk ? written.disks.at(0).id.toString()
                                    : written.networkBlockDevices.at(0).id.toString();
        const std::string oldName =
            disk ? written.disks.at(0).name.str() : written.networkBlockDevices.at(0).name.str();
        // The boot setting starts as the device's current name. With "Auto" there would be nothing
        // for the rename to carry along.
        ASSERT_EQ(patchDelta({{"bootDisk", oldName}}), success("VM 'delta' configuration updated"));
        const std::string count = test.prefix + "Count";
        // The same items serve both kinds of device. The address matters to the block device only,
        // and a disk is patched just as well with it present.
        EXPECT_EQ(patchDelta({{count, "1"},
                              {test.prefix + "0Uuid", id},
                              {test.prefix + "0Name", "Renamed"},
                              {test.prefix + "0Url", "nbd://a/b"}}),
                  success("VM 'delta' configuration updated"));
        EXPECT_EQ(readConfig("delta").bootDisk, "Renamed");
        // A new device under the old name is not the boot device.
        EXPECT_EQ(patchDelta({{count, "2"},
                              {test.prefix + "0Uuid", id},
                              {test.prefix + "0Url", "nbd://a/b"},
                              {test.prefix + "1Name", oldName},
                              {test.prefix + "1Size", "1"},
                              {test.prefix + "1Url", "nbd://c/d"}}),
                  success("VM 'delta' configuration updated"));
        // The first entry sends no name and keeps "Renamed", while the second takes the old name.
        // A boot setting still holding the old name would now point at the new device.
        EXPECT_EQ(readConfig("delta").bootDisk, "Renamed");
        // Renamed back with the boot setting given: the setting is the one asked for.
        EXPECT_EQ(patchDelta({{count, "1"},
                              {test.prefix + "0Uuid", id},
                              {test.prefix + "0Name", "Third"},
                              {test.prefix + "0Url", "nbd://a/b"},
                              {"bootDisk", "Auto"}}),
                  success("VM 'delta' configuration updated"));
        // The device was renamed to "Third" in the same request, but the value sent for the boot
        // setting wins over following the rename.
        EXPECT_EQ(readConfig("delta").bootDisk, "Auto");
    }
}

// The boot setting names one device: a name that two devices bear, as an older version or a
// hand edit may have left them (two disks, or a disk and a drive), is refused naming both, and
// the setting stays as it was.
TEST_F(VMConfigRoutesTest, BootDiskRefusesANameTwoDevicesBear) {
    const auto delta = writeDelta([&](VirtualMachineConfig& c) {
        // The doubled names are written straight into the configuration, because a patch would
        // refuse to make them. The result is two disks called "Disk 1", and a third disk that
        // shares "Data" with the drive.
        addDiskWithImage(c, "delta", 1).name = "Disk 1";
        c.disks.back().name = "Disk 1";
        addDiskWithImage(c, "delta", 1);
        c.disks.back().name = "Data";
        c.cds.front().name = "Data";
        c.bootDisk = "Auto";
    });
    // Builds the expected refusal with the bearers in the order given: disks come first, then the
    // drive. For two disks the list reads 'Disk 1' (first identifier), 'Disk 1' (second
    // identifier).
    const auto candidates = [&](const std::string& name, const std::vector<common::UUID>& ids) {
        std::string list;
        for (const auto& id : ids)
            list += (list.empty() ? "'" : ", '") + name + "' (" + id.toString() + ")";
        return error("Boot disk '" + name + "' could be any of " + list +
                     ": give one of them another name");
    };
    EXPECT_EQ(patchDelta({{"bootDisk", "Disk 1"}}),
              candidates("Disk 1", {delta.disks[0].id, delta.disks[1].id}));
    EXPECT_EQ(patchDelta({{"bootDisk", "Data"}}),
              candidates("Data", {delta.disks[2].id, delta.cds[0].id}));
    EXPECT_EQ(readConfig("delta").bootDisk, "Auto");
    // Giving the drive a name of its own settles it.
    const auto settled = patchDelta({{"cdCount", "1"},
                                     {"cd0Existing", "true"},
                                     {"cd0Name", "Installer"},
                                     {"bootDisk", "Data"}});
    // The drive gets its new name in the same request that sets the boot device, so "Data" must be
    // looked up among the names after the change, where one disk is left bearing it.
    EXPECT_EQ(settled, success("VM 'delta' configuration updated"));
    EXPECT_EQ(readConfig("delta").bootDisk, "Data");
}

// Every device list of a change keeps one name to one device: a name given anew that another
// device of the list bears is refused naming it, and changes nothing; a new device without a
// name takes one no other bears.
TEST_F(VMConfigRoutesTest, AChangeNamesNoDeviceLikeAnother) {
    const auto delta = writeDelta([](VirtualMachineConfig& c) {
        // The only adapter bears the name that a second adapter would get from its position, which
        // sets up the clash for the unnamed adapter at the end.
        c.networks.front().name = "Network 2";
        NetworkBlockDevice share;
        share.id = common::UUID::random();
        share.name = "Share";
        share.url = "nbd://h/e";
        c.networkBlockDevices = {share};
    });
    // These three texts name the bearer as the refusals print it: the name in quotes, then the
    // identifier in brackets.
    const std::string adapter = "'Network 2' (" + delta.networks[0].id.toString() + ")";
    const std::string share = "'Share' (" + delta.networkBlockDevices[0].id.toString() + ")";
    const std::string drive = "'CD/DVD 1' (" + delta.cds[0].id.toString() + ")";
    const auto stored = readConfig("delta");
    using Items = std::vector<std::pair<std::string, std::string>>;
    // A null answer marks the cases whose message cannot be written down beforehand, because it
    // holds an identifier made during the request. For those only the beginning of the message is
    // compared.
    const std::vector<std::pair<Items, nlohmann::json>> refused = {
        {{{"netCount", "2"}, {"net1Name", "Network 2"}},
         error("Network adapter name 'Network 2' is taken by " + adapter +
               ": give the network adapter another name")},
        {{{"netCount", "2"}, {"net0Name", "Uplink"}, {"net1Name", "Uplink"}}, nlohmann::json()},
        {{{"nbdCount", "2"},
          {"nbd0Uuid", delta.networkBlockDevices[0].id.toString()},
          {"nbd1Name", "Share"}},
         error("Network block device name 'Share' is taken by " + share +
               ": give the network block device another name")},
        {{{"cdCount", "2"},
          {"cd0Existing", "true"},
          {"cd1Image", "debian.iso"},
          {"cd1Name", "CD/DVD 1"}},
         error("CD/DVD name 'CD/DVD 1' is taken by " + drive + ": give the CD/DVD another name")},
        {{{"serialCount", "2"}, {"serial0Name", "Console"}, {"serial1Name", "Console"}},
         nlohmann::json()},
    };
    for (const auto& [items, expected] : refused) {
        const auto answer = patchDelta(items);
        if (expected.is_null()) {
            // Two new entries of one name: the other's identifier is made by the change.
            const std::string message = messageOf(answer);
            EXPECT_TRUE(message.starts_with("Network adapter name 'Uplink' is taken by ") ||
                        message.starts_with("Serial port name 'Console' is taken by "))
                << answer.dump();
        } else {
            EXPECT_EQ(answer, expected) << items.back().second;
        }
        // The stored configuration must match after every refusal. That includes entries handled
        // before the clash, such as the first adapter's new name "Uplink".
        EXPECT_TRUE(readConfig("delta") == stored) << "a refused change changed the configuration";
    }
    // Unnamed new devices take the first free names.
    const auto added = patchDelta({{"netCount", "2"},
                                   {"nbdCount", "2"},
                                   {"nbd0Name", "Network Block Device 2"},
                                   {"nbd0Url", "nbd://h/e"}});
    EXPECT_EQ(added, success("VM 'delta' configuration updated"));
    const auto config = readConfig("delta");
    ASSERT_EQ(config.networks.size(), 2u);
    EXPECT_EQ(config.networks[0].name, "Network 2");
    // The second entry starts at "Network 2", finds it taken by the first adapter and moves on to
    // "Network 3", although "Network 1" is free. The block devices go the same way: the first is
    // given number 2, so the unnamed second gets 3.
    EXPECT_EQ(config.networks[1].name, "Network 3");
    ASSERT_EQ(config.networkBlockDevices.size(), 2u);
    EXPECT_EQ(config.networkBlockDevices[1].name, "Network Block Device 3");
}

TEST_F(VMConfigRoutesTest, RenamingChecksTheNewName) {
    writeDelta();
    writeMachine("alpha");
    // The machine's own name and an empty one both mean no rename. Other names are trimmed first,
    // so blanks alone count as empty and "alpha " clashes with alpha. The own name with a blank
    // after it is refused as taken, unlike the exact one. No case renames delta, so all of them
    // can address it.
    const std::vector<std::pair<std::string, nlohmann::json>> cases{
        {"newName=delta", success("VM 'delta' configuration updated")},
        {"newName=", success("VM 'delta' configuration updated")},
        {"newName=%20%0A", error("VM name cannot be empty")},
        {"newName=alpha%20", error("A VM named 'alpha' already exists")},
        {"newName=delta%20", error("A VM named 'delta' already exists")},
        {"newName=..%2Fx", error("Invalid Virtual Machine name \"../x\".")},
    };
    for (const auto& [query, answer] : cases) {
        EXPECT_EQ(call("/vm/patch?name=delta&" + query), answer) << query;
    }
    // The blanks around the new name are trimmed, the answer already uses the new name, and the
    // processor count lands in the renamed machine.
    EXPECT_EQ(call("/vm/patch?name=delta&newName=%20renamed%20&cpu=3"),
              success("VM 'renamed' configuration updated"));
    EXPECT_TRUE(library->containsItem("renamed"));
    EXPECT_EQ(readConfig("renamed").cpuMemory.cpuCount, 3);
    EXPECT_FALSE(std::filesystem::exists(bundle("delta")));
    // The name "../x" from the table would have put a bundle here, beside the library folder.
    EXPECT_FALSE(std::filesystem::exists(folder().parent_path() / "x.zelk"));
}

TEST_F(VMConfigRoutesTest, APostBodyTakesThePlaceOfTheQuery) {
    writeDelta();
    writeMachine("alpha", [](VirtualMachineConfig& c) { c.general.descr = "kept"; });
    // Query and body name different machines, so it shows which one is obeyed. The description is
    // checked on both.
    EXPECT_EQ(call("/vm/patch?name=alpha", "POST", "name=delta&descr=from%20body"),
              success("VM 'delta' configuration updated"));
    EXPECT_EQ(readConfig("delta").general.descr, "from body");
    EXPECT_EQ(readConfig("alpha").general.descr, "kept");
}

TEST_F(VMConfigRoutesTest, TemplatesArePatchedWithoutStateChecks) {
    // The folder name differs from the key "tpl", so the bundle has to be found through the
    // template's entry and cannot be derived from the name.
    const auto tplBundle = folder() / "templates" / "T.zelk";
    std::filesystem::create_directories(tplBundle);
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "tpl";
    const Disk old = config.disks.front();
    // Any content will do: the test only checks whether the file is removed along with the disk.
    writeText(diskImagePath(tplBundle, old.id), "image");
    (*libraryContext->templates)["tpl"] = {config, tplBundle};

    EXPECT_EQ(call("/vm/patch?template=tpl&cpu=3&diskCount=0"),
              success("Template configuration updated"));
    // Templates are read back from the library's map, since readConfig() is for machines.
    EXPECT_EQ((*libraryContext->templates)["tpl"].config.cpuMemory.cpuCount, 3);
    EXPECT_FALSE(std::filesystem::exists(diskImagePath(tplBundle, old.id)));
    // A template posts events of its own kind, not the two that a machine change posts.
    EXPECT_EQ(postedEvents(),
              (std::vector<AppEventKind>{AppEventKind::refreshTemplates,
                                         AppEventKind::refreshTemplateExtraDetails}));
    EXPECT_EQ(call("/vm/patch?template=tpl&newName=%20"),
              error("Template internal name cannot be empty"));
    EXPECT_EQ(call("/vm/patch?template=tpl&newName=%20Base%20"),
              success("Template configuration updated"));
    // Only the name inside the configuration changes, trimmed of its blanks. The template is still
    // found under the key "tpl".
    EXPECT_EQ((*libraryContext->templates)["tpl"].config.general.name, "Base");

    // Drops the events of the rename above, so the last check sees only what the failed save
    // posts.
    postedEvents();
    // Makes the next save fail with this text, which the answer must carry after its own prefix.
    libraryContext->templateSaveFailure = "No Template bundle found for tpl";
    EXPECT_EQ(call("/vm/patch?template=tpl&cpu=5"),
              error("Failed to save configuration for 'tpl': No Template bundle found for tpl"));
    EXPECT_TRUE(postedEvents().empty());
}

}  // namespace
}  // namespace brennix::test

/*
 * Checks how query and form texts become the values handed to the create and patch operations, and
 * which texts are refused instead. The helpers create(), patch() and patchError() run the readers
 * directly on a request made from a query, while send and sendWith go through the registered
 * routes into slots that record what reaches them. A reader reports an invalid value as the
 * finished JSON answer, so one expected text serves for both ways in. Creation falls back on a
 * default for several texts that a patch refuses or leaves unset, but both hold counts and disk
 * sizes to the same limits.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "RouteTestSupport.h"
#include "server/http/JSONEnvelope.h"
#include "server/routes/AdvancedCreateValues.h"
#include "server/routes/CreatePatchParameters.h"
#include "server/routes/PatchValues.h"

namespace brennix::test {
namespace {

// The readers on their own, and rows 61 and 102 with recording operation slots.
class CreatePatchParametersTest : public RouteTestEnvironment {
protected:
    // The base set-up has to run first, because the routes are registered on its table. The slots
    // are filled afterwards and capture this fixture, so a recorded entry shows that a request
    // passed its reader and reached the operation.
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        registerCreatePatchRoutes(*table);
        table->operationSlots.handleVMAdvancedCreate = [this](const RouteRequest&,
                                                              const AdvancedCreateValues& values) {
            created.push_back(values);
            return std::string(R"({"result":"success","message":"created"})");
        };
        table->operationSlots.handleVMPatch = [this](const RouteRequest&,
                                                     const PatchValues& values) {
            patched.push_back(values);
            return std::string(R"({"result":"success","message":"patched"})");
        };
    }

    // Fills in just the URI and the context, so the query must already be percent-encoded as a
    // client would send it. The context is passed as a raw pointer that the fixture keeps alive.
    RouteRequest request(const std::string& path, const std::string& query) {
        RouteRequest r;
        r.effectiveURI = path + "?" + query;
        r.context = context.get();
        return r;
    }

    // The reader returns either values or an error text. An error is recorded as a non-fatal
    // failure and default values come back, so the calling test runs on and should check a list's
    // size before indexing it.
    AdvancedCreateValues create(const std::string& query) {
        auto values = readAdvancedCreateValues(request("/vm/advanced-create", query));
        if (auto* error = std::get_if<std::string>(&values)) {
            ADD_FAILURE() << *error;
            return {};
        }
        return std::get<AdvancedCreateValues>(values);
    }

    PatchValues patch(const std::string& query) {
        auto values = readPatchValues(request("/vm/patch", query));
        if (auto* error = std::get_if<std::string>(&values)) {
            ADD_FAILURE() << *error;
            return {};
        }
        return std::get<PatchValues>(values);
    }

    // The placeholder for a successful read cannot equal an envelope, so a value that was wrongly
    // accepted shows up as a plain text mismatch.
    std::string patchError(const std::string& query) {
        auto values = readPatchValues(request("/vm/patch", query));
        auto* error = std::get_if<std::string>(&values);
        return error ? *error : "(no error)";
    }

    static std::string envelope(const std::string& message) {
        return resultMessageJSON("error", message);
    }

    // The values with their random parts (ids, generated addresses) made equal.
    static AdvancedCreateValues withoutRandomParts(AdvancedCreateValues values) {
        // Works on its own copy, so the recorded values keep their ids. Explicitly sent MAC
        // addresses are blanked along with the generated ones; a test of a given address must
        // therefore look at the field itself.
        for (auto& disk : values.disks) disk.id = common::UUID();
        for (auto& network : values.networks) {
            network.id = common::UUID();
            network.macAddress = "";
            for (auto& rule : network.portForwardingRules) rule.id = common::UUID();
        }
        return values;
    }

    // The disk creation makes when a request gives nothing but a count. The id stays as
    // constructed, so compare it with values that went through withoutRandomParts, which resets
    // theirs in the same way.
    static Disk defaultDisk(const std::string& name) {
        Disk disk;
        disk.name = name;
        disk.size = 64;
        disk.interface = DiskInterface::virtio;
        disk.type = DiskType::dynamic;
        disk.cacheMode = CacheMode::auto_;
        disk.syncMode = SyncMode::full;
        disk.readOnly = false;
        return disk;
    }

    // Filled in the order the requests are sent. GoogleTest builds a new fixture for each test, so
    // both lists start empty.
    std::vector<AdvancedCreateValues> created;
    std::vector<PatchValues> patched;
};

TEST_F(CreatePatchParametersTest, CreationDisksFollowTheCountRules) {
    // Leaving the count out gives one disk, but a count that is present and unreadable or negative
    // gives none: "diskCount=x" is not treated like a missing diskCount.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"name=a", {"Disk 1"}}, {"diskCount=0", {}},  {"diskCount=2", {"Disk 1", "Disk 2"}},
        {"diskCount=x", {}},    {"diskCount=-1", {}},
    };
    for (const auto& [query, names] : cases) {
        SCOPED_TRACE(query);
        auto values = withoutRandomParts(create(query));
        std::vector<Disk> expected;
        for (const auto& name : names) expected.push_back(defaultDisk(name));
        EXPECT_EQ(values.disks, expected);
    }
    // Fresh ids, no path.
    auto two = create("diskCount=2");
    ASSERT_EQ(two.disks.size(), 2u);
    EXPECT_NE(two.disks[0].id, two.disks[1].id);
    EXPECT_FALSE(two.disks[0].path);
    EXPECT_FALSE(two.disks[0].bookmark);

    auto lowerCase = create(
        "diskCount=1&disk0Interface=nvme&disk0Type=Fixed&disk0CacheMode=Cached"
        "&disk0SyncMode=FSync&disk0ReadOnly=true&disk0Size=10");
    ASSERT_EQ(lowerCase.disks.size(), 1u);
    // The accepted spelling is "NVME". Creation does not refuse the lower-case text but takes the
    // default interface, whereas a patch answers the same value with an error.
    EXPECT_EQ(lowerCase.disks[0].interface, DiskInterface::virtio);
    EXPECT_EQ(lowerCase.disks[0].type, DiskType::fixed);
    EXPECT_EQ(lowerCase.disks[0].cacheMode, CacheMode::cached);
    EXPECT_EQ(lowerCase.disks[0].syncMode, SyncMode::fsync);
    EXPECT_TRUE(lowerCase.disks[0].readOnly);
    EXPECT_EQ(lowerCase.disks[0].size, 10);

    // Without diskCount, the single disk takes its size from "disk" and its interface from
    // "diskInterface", yet its name still comes from the numbered key "disk0Name".
    auto plain = create("disk=20&diskInterface=NVME&disk0Name=Boot");
    ASSERT_EQ(plain.disks.size(), 1u);
    EXPECT_EQ(plain.disks[0].name, "Boot");
    EXPECT_EQ(plain.disks[0].size, 20);
    EXPECT_EQ(plain.disks[0].interface, DiskInterface::nvme);
}

TEST_F(CreatePatchParametersTest, CreationNetworksFollowTheCountRules) {
    auto values = create("name=a");
    ASSERT_EQ(values.networks.size(), 1u);
    const Network& network = values.networks[0];
    EXPECT_EQ(network.name, "Network 1");
    EXPECT_EQ(network.type, "Default (NAT)");
    EXPECT_EQ(network.ipSuffix, -1);
    EXPECT_TRUE(network.portForwardingRules.empty());
    // Six octets of two hex digits and five separators make 17 characters. The check is fatal
    // because the next line parses the first two of them.
    ASSERT_EQ(network.macAddress.size(), 17u);
    const int firstOctet = std::stoi(network.macAddress.substr(0, 2), nullptr, 16);
    // The lowest bit of the first octet marks a multicast address and the next one a locally
    // administered address. A generated address must have the first clear and the second set: 0x0A
    // & 0x3 is 0x2 and passes, while 0x03 gives 0x3 and fails.
    EXPECT_EQ(firstOctet & 0x3, 0x2) << network.macAddress;

    EXPECT_TRUE(create("netCount=0").networks.empty());
    EXPECT_TRUE(create("netCount=zz").networks.empty());

    auto ruled = create("netCount=1&net0RuleCount=1&net0Mac=02:00:00:00:00:01&net0IpSuffix=7");
    ASSERT_EQ(ruled.networks.size(), 1u);
    EXPECT_EQ(ruled.networks[0].macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(ruled.networks[0].ipSuffix, 7);
    ASSERT_EQ(ruled.networks[0].portForwardingRules.size(), 1u);
    const auto& rule = ruled.networks[0].portForwardingRules[0];
    // The request gave a rule count and no rule fields, so the rule consists of defaults: host
    // port 8080 to guest port 80 over TCP, with an empty name.
    EXPECT_EQ(rule.hostPort, 8080);
    EXPECT_EQ(rule.guestPort, 80);
    EXPECT_EQ(rule.protocol, PortForwardingProtocol::tcp);
    EXPECT_EQ(rule.name, "");
}

TEST_F(CreatePatchParametersTest, CreationScalarsTakeTheirDefaultsAndKinds) {
    struct Case {
        std::string query;
        std::function<bool(const AdvancedCreateValues&)> holds;
    };
    // Flags come in two kinds. Entropy is on when absent or exactly "true", so "yes" turns it off;
    // rosettaCaching goes off for "false" and stays on for "no". Texts that cannot be read as a
    // number or a JSON list fall back without an error, and an unknown distro is kept as sent,
    // although a patch refuses one.
    const std::vector<Case> cases{
        {"", [](const auto& v) { return v.entropy; }},
        {"entropy=yes", [](const auto& v) { return !v.entropy; }},
        {"entropy=true", [](const auto& v) { return v.entropy; }},
        {"rosettaCaching=no", [](const auto& v) { return v.rosettaCaching; }},
        {"rosettaCaching=false", [](const auto& v) { return !v.rosettaCaching; }},
        {"headless=1", [](const auto& v) { return !v.headless; }},
        {"headless=true", [](const auto& v) { return v.headless; }},
        {"webhookUrls=not-json", [](const auto& v) { return v.webhookUrls.empty(); }},
        {"webhookUrls=%5B%22http%3A%2F%2Fa%22%5D",
         [](const auto& v) { return v.webhookUrls == std::vector<std::string>{"http://a"}; }},
        {"startupDelay=abc", [](const auto& v) { return v.startupDelay == 0; }},
        {"sshPort=2222", [](const auto& v) { return v.sshPort == 2222; }},
        {"scheduleDays=1,%20x,3",
         [](const auto& v) {
             // The query decodes to "1, x,3": the piece that is no number is dropped and the days
             // around it are kept.
             return v.scheduleDays == std::vector<std::int64_t>{1, 3};
         }},
        {"distro=Nonsense", [](const auto& v) { return v.distro == "Nonsense"; }},
    };
    // The predicates yield a bare true or false, so the query is printed to tell which case
    // failed.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(create(c.query))) << c.query;

    const auto defaults = create("");
    EXPECT_EQ(defaults.autoPauseMinutes, 3);
    EXPECT_EQ(defaults.autoPauseAction, "Pause");
    EXPECT_EQ(defaults.autoPauseBatteryLevel, 20);
    EXPECT_EQ(defaults.autoSnapshotsPrefix, "Auto");
    EXPECT_EQ(defaults.autoSnapshotsType, "Daily");
    EXPECT_EQ(defaults.autoSnapshotsMax, 5);
    EXPECT_EQ(defaults.inputKeyboard, "Mac");
    EXPECT_EQ(defaults.rosettaName, "Rosetta");
    EXPECT_EQ(defaults.sshPort, 22);
    EXPECT_TRUE(defaults.provisioningAutoLogin);
    // Name and cpu get no default, so their absence stays visible in the values.
    EXPECT_FALSE(defaults.name);
    EXPECT_FALSE(defaults.cpu);
}

TEST_F(CreatePatchParametersTest, CreationDeviceMapsCarryTheirTexts) {
    auto values = create(
        "serialCount=1&serial0Mode=File&nbdCount=1&nbd0Url=nbd%3A%2F%2Fh&cdCount=2"
        "&cd0Image=a.iso&cd0Interface=VirtIo&cd1Interface=virtio");
    ASSERT_EQ(values.serialPorts.size(), 1u);
    // These devices are kept as maps of texts, with defaults filled in for keys the request left
    // out. That is why the block device below has "false" and "5" as strings.
    EXPECT_EQ(values.serialPorts[0], (std::map<std::string, std::string>{
                                         {"mode", "File"}, {"theme", "Dark"}, {"file", ""}}));
    ASSERT_EQ(values.networkBlockDevices.size(), 1u);
    EXPECT_EQ(values.networkBlockDevices[0],
              (std::map<std::string, std::string>{{"url", "nbd://h"},
                                                  {"interface", "VirtIo"},
                                                  {"readOnly", "false"},
                                                  {"syncMode", "Full"},
                                                  {"timeout", "5"}}));
    // "VirtIo" is the accepted spelling, so the second drive's "virtio" falls back to usb. Its
    // missing image becomes an empty text.
    EXPECT_EQ(values.opticalDrives, (std::vector<AdvancedCreateValues::OpticalDrive>{
                                        {"a.iso", CDInterface::virtio}, {"", CDInterface::usb}}));
}

TEST_F(CreatePatchParametersTest, PatchAnswersOnlyTheFirstInvalidValue) {
    // The first query holds two bad values, and the answer names the distro alone. In the last one
    // network 0 has no type and passes, so the message must carry index 1.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"distro=x&inputMouse=y",
         "Invalid 'distro' value 'x'. Allowed values: macOS, Linux, Golden Gate, Tahoe, Sequoia, "
         "Sonoma, Ventura, Monterey, Ubuntu, Debian, Fedora, Alpine, Manjaro, Open Suse, Kali, "
         "NixOS, Zorin OS, Pop!_OS, Rocky, Unknown"},
        {"diskCount=1&disk0Interface=nvme",
         "Invalid 'disk0Interface' value 'nvme'. Allowed values: VirtIo, NVME"},
        {"netCount=1&net0Type=en9",
         "Invalid network source 'en9' for network 0. Run 'zelk network sources' to see valid "
         "values."},
        {"netCount=2&net1Type=en9",
         "Invalid network source 'en9' for network 1. Run 'zelk network sources' to see valid "
         "values."},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(patchError(query), envelope(message)) << query;
        auto responses = sendWith(master, "/vm/patch?name=vm1&" + query);
        ASSERT_EQ(responses.size(), 1u);
        // A refused value still answers with status 200; the error is told in the body.
        EXPECT_EQ(responses[0].status, 200u);
        EXPECT_EQ(responses[0].body, envelope(message));
    }
    // None of the refused requests may have reached the patch operation.
    EXPECT_TRUE(patched.empty());
}

TEST_F(CreatePatchParametersTest, PatchListsAreAbsentEmptyOrFilled) {
    // A patch has to tell "not mentioned" from "make it empty", so lists that the query does not
    // name stay unset.
    auto none = patch("name=vm1");
    EXPECT_FALSE(none.serialPorts);
    EXPECT_FALSE(none.networkBlockDevices);
    EXPECT_FALSE(none.networks);
    EXPECT_FALSE(none.disks);
    EXPECT_FALSE(none.opticalDrives);
    EXPECT_FALSE(none.scheduleDays);
    EXPECT_FALSE(none.entropy);

    auto emptied = patch("serialCount=0&netCount=-1&diskCount=0&cdCount=0&nbdCount=-4");
    using Maps = std::vector<std::map<std::string, std::string>>;
    // An unset optional never equals a list, so these comparisons also prove that a zero or
    // negative count produced a list that is present and empty.
    EXPECT_EQ(emptied.serialPorts, Maps{});
    EXPECT_EQ(emptied.networkBlockDevices, Maps{});
    EXPECT_EQ(emptied.networks, std::vector<Network>{});
    EXPECT_EQ(emptied.disks, std::vector<PatchValues::DiskEntry>{});
    EXPECT_EQ(emptied.opticalDrives, std::vector<PatchValues::OpticalDriveEntry>{});

    // "scheduleDays=x" names the list but holds no number, so it is set and empty. The text "{" is
    // no list of URLs and leaves webhookUrls unset, and "yes" leaves entropy unset where creation
    // would read it as false.
    auto scalars = patch(
        "scheduleDays=x&webhookUrls=%7B&newName=b&newname=c&template=T&entropy=yes"
        "&cpu=4&headless=false");
    EXPECT_EQ(scalars.scheduleDays, std::vector<std::int64_t>{});
    EXPECT_FALSE(scalars.webhookUrls);
    EXPECT_EQ(scalars.newName, "b");
    EXPECT_EQ(scalars.templateName, "T");
    EXPECT_FALSE(scalars.entropy);
    EXPECT_EQ(scalars.cpu, 4);
    EXPECT_EQ(scalars.headless, false);
    // Keys are case-sensitive: "newname" does not stand in for "newName", even when it comes
    // alone.
    EXPECT_EQ(patch("newname=c").newName, std::nullopt);

    auto filled = patch(
        "diskCount=1&disk0Uuid=D&disk0Type=Fixed&cdCount=1&cd0Existing=true"
        "&cd0Name=Install&serialCount=1&serial0Theme=Nord&netCount=1&net0Type=br0"
        "&net0RuleCount=1&net0Rule0Protocol=UDP&net0Rule0HostPort=2222");
    // Checks that the list is set before it is dereferenced; a failed ASSERT ends the test here.
    ASSERT_TRUE(filled.disks && filled.disks->size() == 1);
    EXPECT_EQ((*filled.disks)[0],
              (PatchValues::DiskEntry{"D", "", 64, DiskInterface::virtio, DiskType::fixed,
                                      CacheMode::auto_, SyncMode::full, false}));
    ASSERT_TRUE(filled.opticalDrives);
    EXPECT_EQ(
        *filled.opticalDrives,
        (std::vector<PatchValues::OpticalDriveEntry>{{"", CDInterface::usb, true, "Install"}}));
    ASSERT_TRUE(filled.serialPorts);
    EXPECT_EQ((*filled.serialPorts)[0].at("theme"), "Nord");
    ASSERT_TRUE(filled.networks && filled.networks->size() == 1);
    const Network& network = (*filled.networks)[0];
    EXPECT_EQ(network.type, "br0");
    EXPECT_EQ(network.name, "");
    ASSERT_EQ(network.portForwardingRules.size(), 1u);
    EXPECT_EQ(network.portForwardingRules[0].protocol, PortForwardingProtocol::udp);
    EXPECT_EQ(network.portForwardingRules[0].hostPort, 2222);
}

TEST_F(CreatePatchParametersTest, CountsAreBounded) {
    // The first case is one past the limit. "%2B999" decodes to "+999", and the message quotes
    // that text with its sign rather than the number read from it. Rule counts inside a network
    // have the same bound.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"diskCount=257", "Invalid 'diskCount' value '257'. Allowed values: 0 to 256"},
        {"serialCount=1000000000",
         "Invalid 'serialCount' value '1000000000'. Allowed values: 0 to 256"},
        {"nbdCount=300", "Invalid 'nbdCount' value '300'. Allowed values: 0 to 256"},
        {"cdCount=%2B999", "Invalid 'cdCount' value '+999'. Allowed values: 0 to 256"},
        {"netCount=1&net0RuleCount=257",
         "Invalid 'net0RuleCount' value '257'. Allowed values: 0 to 256"},
        {"netCount=257", "Invalid 'netCount' value '257'. Allowed values: 0 to 256"},
    };
    for (const auto& [query, message] : cases) {
        // Creation is as strict as a patch here: a count that is too large is refused, not
        // replaced by a default.
        for (const std::string path : {"/vm/advanced-create", "/vm/patch"}) {
            SCOPED_TRACE(path + "?" + query);
            auto responses = sendWith(master, path + "?name=vm1&" + query);
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(responses[0].status, 200u);
            EXPECT_EQ(responses[0].body, envelope(message));
        }
    }
    // Refusal has to come before either operation is called.
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(patched.empty());

    // Negative counts of serial ports, block devices and rules count as none.
    auto negative = create("serialCount=-2&nbdCount=-1&netCount=1&net0RuleCount=-5");
    EXPECT_TRUE(negative.serialPorts.empty());
    EXPECT_TRUE(negative.networkBlockDevices.empty());
    ASSERT_EQ(negative.networks.size(), 1u);
    EXPECT_TRUE(negative.networks[0].portForwardingRules.empty());
    using Maps = std::vector<std::map<std::string, std::string>>;
    EXPECT_EQ(patch("serialCount=-2").serialPorts, Maps{});
    // 256 is the largest count taken, matching the refusal of 257 above.
    EXPECT_EQ(create("diskCount=256&netCount=0").disks.size(), 256u);
}

TEST_F(CreatePatchParametersTest, DiskSizesMustBeUsable) {
    // Starts with the quote that closes the refused value. The limit is the largest 64-bit signed
    // number, 9223372036854775807, divided by 10^9 and rounded down: 9223372036 gigabytes still
    // fit as a byte count, while 9223372037 would be 9223372037000000000 bytes and overflow.
    const std::string allowed = "'. Allowed values: 1 to 9223372036";
    // The single disk of creation reads "disk"; "disk" + i + "Size" otherwise.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"/vm/advanced-create", "disk=0", "Invalid 'disk' value '0" + allowed},
        {"/vm/advanced-create", "diskCount=2&disk1Size=-1",
         "Invalid 'disk1Size' value '-1" + allowed},
        {"/vm/advanced-create", "diskCount=1&disk0Size=9223372037",
         "Invalid 'disk0Size' value '9223372037" + allowed},
        {"/vm/patch", "diskCount=1&disk0Size=-1", "Invalid 'disk0Size' value '-1" + allowed},
        {"/vm/patch", "diskCount=2&disk1Size=%2B0", "Invalid 'disk1Size' value '+0" + allowed},
    };
    // The message must name the key the size was read from, "disk" or the numbered one. Where disk
    // 1 is the bad one, disk 0 has no size given and passes with its default.
    for (const auto& [path, query, message] : cases) {
        SCOPED_TRACE(path + "?" + query);
        auto responses = sendWith(master, path + "?name=vm1&" + query);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].body, envelope(message));
    }
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(patched.empty());

    // The largest size is taken; text that is no integer takes the default.
    EXPECT_EQ(create("diskCount=1&disk0Size=9223372036").disks.at(0).size, 9223372036);
    EXPECT_EQ(create("disk=abc").disks.at(0).size, 64);
    // The whole text must be an integer, so "1.5" gives 64 and is not cut down to 1.
    EXPECT_EQ(patch("diskCount=1&disk0Size=1.5").disks->at(0).size, 64);
}

TEST_F(CreatePatchParametersTest, ABodyReadsLikeTheQuery) {
    const std::string items =
        "name=a&cpu=2&diskCount=2&disk1Size=10&netCount=1&net0RuleCount=1&serialCount=1&cdCount=1";
    // The same items go first in the query and then in a form body, so created[0] comes from the
    // query and created[1] from the body.
    sendWith(master, "/vm/advanced-create?" + items);
    send("POST", "/vm/advanced-create", {{"X-Auth-Token", master}}, items);
    ASSERT_EQ(created.size(), 2u);
    // Ids and the network's address are generated anew for each request, so the two results can
    // match only once these are levelled.
    EXPECT_EQ(withoutRandomParts(created[0]), withoutRandomParts(created[1]));
    EXPECT_EQ(created[1].cpu, 2);
    EXPECT_EQ(created[1].disks.at(1).size, 10);

    const std::string changes = "name=vm1&cpu=4&serialCount=0&distro=Debian";
    sendWith(master, "/vm/patch?" + changes);
    send("POST", "/vm/patch", {{"X-Auth-Token", master}}, changes);
    ASSERT_EQ(patched.size(), 2u);
    // These changes list no disks or networks, so nothing random is generated and the values
    // compare directly.
    EXPECT_EQ(patched[0], patched[1]);
    EXPECT_EQ(patched[1].distro, "Debian");
}

TEST_F(CreatePatchParametersTest, EmptyOperationSlotsAnswerUnknownEndpoint) {
    // Clears the slots filled in SetUp while the routes stay registered. The 404 below therefore
    // comes from the missing operation, not from an unknown path.
    table->operationSlots = {};
    for (const std::string uri : {"/vm/advanced-create?name=a", "/vm/patch?name=a"}) {
        auto responses = sendWith(master, uri);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 404u);
        EXPECT_EQ(responses[0].body, R"({"result":"error","message":"Unknown endpoint"})");
    }
}

}  // namespace
}  // namespace brennix::test

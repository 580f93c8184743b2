/*
 * Checks the texts that info records show for a machine's schedule, adapters, port forwarding,
 * disks and checkpoints. The plain tests call the formatting functions directly with values built
 * in memory. The fixture tests lay out real bundle folders on disk and read back the JSON record
 * filled from them, so their figures depend on which files exist at the time of each call. The
 * last one covers a snapshot whose folder holds no configuration.
 */
#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "server/routes/InfoRecords.h"
#include "stores/SnapshotManager.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

TEST(InfoRecordsTest, ScheduleTexts) {
    struct Case {
        bool enabled;
        std::vector<std::int64_t> days;
        const char* start;
        const char* stop;
        const char* expected;
    };
    // Days print in ascending order with repeats kept, so {3, 3, 1} gives "Mon, Wed, Wed"; 1 is
    // Monday and 7 is Sunday. The 9 names no day and is dropped, and a list left empty prints a
    // dash. Two spaces follow the days even when both times are empty, while the arrow needs both
    // times.
    const std::vector<Case> cases{
        {false, {1, 2}, "08:00", "18:00", "Disabled"},
        {true, {7, 1}, "08:00", "18:00", "Mon, Sun  08:00 \u2192 18:00"},
        {true, {9}, "08:00", "", "\u2014  08:00"},
        {true, {5, 1, 3}, "", "", "Mon, Wed, Fri  "},
        {true, {3, 3, 1}, "08:00", "18:00", "Mon, Wed, Wed  08:00 \u2192 18:00"},
        {true, {}, "", "18:00", "\u2014  18:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Schedule schedule;
        schedule.enabled = c.enabled;
        schedule.days = c.days;
        schedule.startTime = c.start;
        schedule.shutdownTime = c.stop;
        EXPECT_EQ(scheduleText(schedule), c.expected);
    }
}

TEST(InfoRecordsTest, AdapterAndForwardingTexts) {
    NetworkConfig lab;
    lab.name = "lab";
    lab.subnet = "192.168.70.0";
    NetworkConfig broken;
    broken.name = "broken";
    broken.subnet = "10.0";
    const std::vector<NetworkConfig> networks{lab, broken};
    struct Case {
        const char* type;
        std::int64_t suffix;
        const char* expected;
    };
    // The suffix limits are probed from both sides: 2 and 254 yield an address, while 1, 255 and
    // -1 leave it out. "Default (NAT)" matches no entry in the network list, so even suffix 20
    // adds nothing.
    for (const Case& c : std::vector<Case>{
             {"lab", 1, "eth (lab)"},
             {"lab", 255, "eth (lab)"},
             {"lab", -1, "eth (lab)"},
             {"lab", 2, "eth (lab) - 192.168.70.2"},
             {"lab", 254, "eth (lab) - 192.168.70.254"},
             {"broken", 20, "eth (broken) - Invalid Subnet"},
             {"Default (NAT)", 20, "eth (Default (NAT))"},
         }) {
        SCOPED_TRACE(c.expected);
        Network adapter;
        adapter.name = "eth";
        adapter.type = c.type;
        adapter.ipSuffix = c.suffix;
        EXPECT_EQ(networkSummary(adapter, networks), c.expected);
    }

    EXPECT_EQ(networksText({}, networks), "None");
    EXPECT_EQ(portForwardingText({}), "None");
    Network first;
    first.name = "Ethernet";
    first.type = "lab";
    // Name and protocol stay unset here: the expected text then has no label before the ports and
    // shows TCP.
    PortForwardingRule unnamed;
    unnamed.hostPort = 2222;
    unnamed.guestPort = 22;
    PortForwardingRule web;
    web.name = "web";
    web.hostPort = 8080;
    web.guestPort = 80;
    web.protocol = PortForwardingProtocol::udp;
    first.portForwardingRules = {unnamed, web};
    Network bare;
    bare.name = "Other";
    bare.type = "Default (NAT)";
    EXPECT_EQ(portForwardingText({bare}), "None");
    // An adapter without rules adds no empty segment between the semicolons, and one passed twice
    // is printed twice rather than merged.
    EXPECT_EQ(portForwardingText({first, bare, first}),
              "Ethernet: 2222\u219222/TCP, web 8080\u219280/UDP; "
              "Ethernet: 2222\u219222/TCP, web 8080\u219280/UDP");
    EXPECT_EQ(networksText({first, bare}, networks), "Ethernet (lab); Other (Default (NAT))");
}

TEST(InfoRecordsTest, ConfiguredBytesAreExactDecimalGigabytes) {
    EXPECT_EQ(decimalGigabytesInBytes(0), "0");
    EXPECT_EQ(decimalGigabytesInBytes(1), "1000000000");
    // 10000000000 times 10^9 is 10^19, past the signed 64-bit maximum of about 9.22 * 10^18, so
    // the result has to be text and must not pass through a signed 64-bit product.
    EXPECT_EQ(decimalGigabytesInBytes(10000000000), "10000000000000000000");
    EXPECT_EQ(decimalGigabytesInBytes(9223372036854775807), "9223372036854775807000000000");
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the tests that need a folder get a
// suite name of their own.
class InfoRecordsBundleTest : public MachineRouteTest {};

TEST_F(InfoRecordsBundleTest, MeasuresTheRecordsOwnBundle) {
    const fs::path bundle = folder() / "copy.zelk";
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    // Drops whatever disks the default configuration brings, so the totals below come from the
    // single 2 GB disk.
    config.disks.clear();
    Disk disk;
    disk.id = common::UUID::random();
    disk.name = "System";
    disk.size = 2;
    disk.type = DiskType::dynamic;
    config.disks.push_back(disk);
    fs::create_directories(bundle / "checkpoints");
    writeText(bundle / "checkpoints" / "checkpoints.json",
              R"([{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"c","layers":[]}])");
    writeText(bundle / "checkpoints" / ("active-" + disk.id.toString() + ".asif"),
              std::string(5000, 'x'));
    nlohmann::json record = nlohmann::json::object();
    addConfigurationInfo(record, config, bundle, {});
    EXPECT_EQ(record["diskConfiguredBytes"], "2000000000");
    // No image file was written for the disk, so its used size is zero although 2 GB are
    // configured.
    EXPECT_EQ(record["diskUsedBytes"], "0");
    EXPECT_EQ(record["disks"], "System (2 GB, VirtIo, Dynamic)");
    // Overlays count with their length, not the blocks the file system gave them.
    EXPECT_EQ(record["checkpointBytes"], "5000");
    // Byte counts are strings too, so a new key holding a JSON number would fail here.
    for (const auto& [key, value] : record.items()) EXPECT_TRUE(value.is_string()) << key;

    // A checkpoint with layers counts the files it names, and a second one without layers
    // counts the active overlays once more.
    writeText(bundle / "checkpoints" / "checkpoints.json",
              R"([{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"c","layers":[]},)"
              R"({"id":"1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"d",)"
              R"("layers":[{"overlayFilename":"layer-d.asif"},)"
              R"({"overlayFilename":"missing.asif"}]},)"
              R"({"id":"2A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"e","layers":[]}])");
    writeText(bundle / "checkpoints" / "layer-d.asif", std::string(700, 'y'));
    record = nlohmann::json::object();
    addConfigurationInfo(record, config, bundle, {});
    // 5000 for "c", 700 for "d" and 5000 for "e" make 10700; the absent missing.asif adds nothing
    // and does not spoil the sum.
    EXPECT_EQ(record["checkpointBytes"], "10700");

    fs::remove_all(bundle / "checkpoints");
    // Starting from an empty object matters here, since a checkpointBytes left from the previous
    // call would hide that the key is now omitted rather than set to "0".
    record = nlohmann::json::object();
    addConfigurationInfo(record, config, bundle, {});
    EXPECT_FALSE(record.contains("checkpointBytes"));
}

// A snapshot bundle without its configuration keeps its five base keys and says why no more.
TEST_F(InfoRecordsBundleTest, ASnapshotWithoutConfigurationHasTheFiveBaseKeysAndWhy) {
    writeMachine("vm");
    SnapshotManager store(library->openedTarget("vm"), *library);
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = "bare";
    snapshot.notes = "n";
    snapshot.auto_ = true;
    store.addSnapshot(snapshot);
    const auto shot = *store.snapshotDirectory() / bundleFolderName(snapshot.id.toString());
    // The folder exists but stays empty, so reading config.json fails and the record takes its
    // configError path.
    fs::create_directories(shot);
    // The machine text differs from the real name "vm" to show that the record repeats what the
    // caller passed.
    const nlohmann::json record = snapshotInfoDictionary(snapshot, "VM as asked", store, {});
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // nlohmann::json iterates object keys in sorted order, so this list must stay alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"auto", "configError", "createdAt", "name", "notes",
                                              "vm"}));
    EXPECT_EQ(record["auto"], "Yes");
    EXPECT_EQ(record["vm"], "VM as asked");
    const std::string why = record["configError"];
    // Only the start is compared, as the rest is the underlying reason for the failed read.
    EXPECT_TRUE(why.starts_with("Cannot read \"" + (shot / "config.json").string() + "\": "))
        << why;
}

}  // namespace
}  // namespace brennix::test

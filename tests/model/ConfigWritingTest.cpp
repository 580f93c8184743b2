/*
 * Checks the JSON that VirtualMachineConfig::toJSONText writes: its keys and their order, what is
 * left out, the form of ids and dates, and that it reads back to an equal configuration. The
 * output is parsed into a type that keeps key order, and walk() applies a check to each value in
 * the tree. A fixture file ties the reader, the writer and makeFullConfig() together, so a change
 * to one of them shows up against the others.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FullConfig.h"
#include "TestSupport.h"
#include "common/ISODate.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {
namespace {

// The file's own key order, as written.
using FileJSON = nlohmann::ordered_json;

// Binary mode keeps line endings as they are, which the byte-for-byte comparison needs. If the
// file cannot be opened, a failure is recorded and an empty string comes back; ASSERT cannot be
// used in a function that returns a value.
std::string readFixture(const std::string& name) {
    std::ifstream file(std::string(BRENNIX_MODEL_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open fixture " << name;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> keysOf(const FileJSON& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Walks every value; `visit` gets the key path and the value.
template <class Visit>
void walk(const FileJSON& value, const std::string& path, Visit&& visit) {
    // A parent is visited before its members, and paths look like config.disks[0].id.
    visit(path, value);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // The visitor is passed on as an lvalue and not forwarded, because the same one is
            // called again for each member.
            walk(member, path + "." + key, visit);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            walk(value[i], path + "[" + std::to_string(i) + "]", visit);
        }
    }
}

class ConfigWritingTest : public testing::PinnedClockTest {};

TEST_F(ConfigWritingTest, EmptyDocumentIsWrittenWithEveryKeySortedAndNoNull) {
    const std::string text = VirtualMachineConfig::fromJSONText("{}").toJSONText();
    // The default nlohmann::json sorts keys while parsing and would hide a wrong order in the
    // text.
    const FileJSON file = FileJSON::parse(text);

    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"autoSnapshots",
                                                      "bootDisk",
                                                      "cds",
                                                      "cpuMemory",
                                                      "date",
                                                      "disks",
                                                      "display",
                                                      "displayActive",
                                                      "favorite",
                                                      "general",
                                                      "inputDevice",
                                                      "installed",
                                                      "ipsw",
                                                      "linuxBootImage",
                                                      "networkBlockDevices",
                                                      "networks",
                                                      "provisioning",
                                                      "rosetta",
                                                      "schedule",
                                                      "security",
                                                      "serialPorts",
                                                      "sharedFolders",
                                                      "sound",
                                                      "ssh",
                                                      "startupShutdown",
                                                      "webhookUrls"}));

    walk(file, "config", [](const std::string& path, const FileJSON& value) {
        EXPECT_FALSE(value.is_null()) << path;
        if (value.is_object()) {
            const auto keys = keysOf(value);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << path;
        }
    });
    // This searches the raw text, so it is stricter than the walk: the word inside a string would
    // fail as well.
    EXPECT_EQ(text.find("null"), std::string::npos);

    EXPECT_FALSE(file["ipsw"].contains("interface"));
    EXPECT_FALSE(file["disks"][0].contains("path"));
    EXPECT_FALSE(file["disks"][0].contains("bookmark"));
    EXPECT_FALSE(file["security"].contains("passwordHashed"));
    // An empty list, an empty text and the -1 suffix are values and are written; only unset
    // optionals lose their key.
    EXPECT_TRUE(file["webhookUrls"].is_array());
    EXPECT_TRUE(file["webhookUrls"].empty());
    EXPECT_EQ(file["general"]["descr"], "");
    EXPECT_EQ(file["networks"][0]["ipSuffix"], -1);
    EXPECT_TRUE(std::regex_match(file["date"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")))
        << file["date"];
}

TEST_F(ConfigWritingTest, IdentifiersAreUpperCaseUUIDs) {
    const FileJSON file = FileJSON::parse(VirtualMachineConfig::fromJSONText("{}").toJSONText());
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    // The count guards the checks in the walk: if no path matched, they would all pass without
    // having looked at anything.
    int identifiers = 0;
    walk(file, "config", [&](const std::string& path, const FileJSON& value) {
        if (path.size() >= 3 && path.ends_with(".id")) {
            ++identifiers;
            EXPECT_TRUE(std::regex_match(value.get<std::string>(), uuid)) << path << " " << value;
        }
    });
    // general, the network, the disk, the optical image, the restore image, three boot files
    EXPECT_EQ(identifiers, 8);
}

TEST_F(ConfigWritingTest, UnknownKeysAndAbsentOptionalsAreLeftOut) {
    // A key the reader does not know is dropped, so loading and saving a document loses it.
    const FileJSON file = FileJSON::parse(
        VirtualMachineConfig::fromJSONText(R"({"futureKey":1,"tagColor":null,"group":null})")
            .toJSONText());
    EXPECT_FALSE(file.contains("futureKey"));
    EXPECT_FALSE(file.contains("tagColor"));
    EXPECT_FALSE(file.contains("group"));

    const FileJSON tagged = FileJSON::parse(
        VirtualMachineConfig::fromJSONText(R"({"tagColor":"","group":"g"})").toJSONText());
    EXPECT_EQ(tagged["tagColor"], "");
    EXPECT_EQ(tagged["group"], "g");
}

TEST_F(ConfigWritingTest, FullFixtureReadsAndWritesBackByteForByte) {
    const std::string text = readFixture("config-full.json");
    const auto config = VirtualMachineConfig::fromJSONText(text);
    // Equality ties the reader to makeFullConfig(), and the text comparisons tie the writer to the
    // fixture.
    EXPECT_TRUE(config == testing::makeFullConfig());
    // On a mismatch, the expected text is the fixture to check in.
    EXPECT_EQ(config.toJSONText(), text);
    // If only this line fails, the two configurations compare equal yet are written differently,
    // which points to a field that operator== does not take into account.
    EXPECT_EQ(testing::makeFullConfig().toJSONText(), text);
}

TEST_F(ConfigWritingTest, NewConfigurationReadsBackAsWritten) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    // A whole second is set because writing drops fractions, and the date read back would
    // otherwise differ.
    config.date = *common::parseISODate("2024-05-01T10:00:00Z");
    // A new configuration has its own defaults, apart from those of an empty document, which gives
    // a fixed disk, "CD/DVD" and 1920 by 1080.
    EXPECT_EQ(config.disks.at(0).type, DiskType::dynamic);
    EXPECT_EQ(config.cds.at(0).name, "CD/DVD 1");
    EXPECT_EQ(config.display, (Display{true, false, 1024, 768, 80}));

    auto readBack = VirtualMachineConfig::fromJSONText(config.toJSONText());
    // The restore image has no bus and is written without one; it reads back as USB.
    EXPECT_FALSE(config.ipsw.interface.has_value());
    EXPECT_EQ(readBack.ipsw.interface, CDInterface::usb);
    // Undoes the one expected difference, so that the comparison covers all the rest.
    readBack.ipsw.interface.reset();
    EXPECT_TRUE(readBack == config);
}

TEST_F(ConfigWritingTest, DatesAreWrittenInUTCWithWholeSeconds) {
    VirtualMachineConfig config = testing::makeFullConfig();
    // The fraction is cut off, not rounded: 10:00:00.900 is written as 10:00:00 and not as
    // 10:00:01.
    config.date = *common::parseISODate("2024-05-01T10:00:00Z") + std::chrono::milliseconds(900);
    const FileJSON file = FileJSON::parse(config.toJSONText());
    EXPECT_EQ(file["date"], "2024-05-01T10:00:00Z");
}

}  // namespace
}  // namespace brennix

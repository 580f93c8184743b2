/*
 * Feeds ready-made answers to the printers behind the detail commands and compares what they
 * write, in most cases the whole text to the byte. Each test builds a transport result, picks a
 * printer and a format, and lets a fresh CapturedOutput take the output, so no test depends on
 * another. Two helpers do the running: one for the printers that share a signature, one for the
 * config sections, which take a section name as well. The expected strings include the padding
 * before each colon, so a renamed label or a new longest label shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/api/ConfigSectionPrinter.h"
#include "cli/api/MachinePrinters.h"
#include "cli/api/ResourcePrinters.h"
#include "tests/cli/PrinterTestSupport.h"

namespace zelk {
namespace {

using testing::answer;
using testing::CapturedOutput;
using testing::ok;
using testing::transportError;

using Printer = void (*)(const TransportResult&, const std::string&, Output&);

// Returns only what went to standard output and expects standard error to stay empty, so the
// failure texts below are expected on standard output too. The check is an EXPECT because a fatal
// ASSERT cannot be used in a function that returns a value.
std::string print(Printer printer, const TransportResult& result,
                  const std::string& format = "text") {
    CapturedOutput captured;
    printer(result, format, captured.output);
    EXPECT_EQ(captured.err.str(), "");
    return captured.out.str();
}

// The values are mixed on purpose: a number, strings, lists, booleans, a null, an empty string and
// a fraction. autoStart (null), schedule (1.5) and description (empty) are the three that come out
// as a dash.
const char* kFullInfo = R"({
    "name":"web","os":"Linux","distro":"Debian","cpu":2,"memory":"4096 MB","state":"running",
    "disks":["boot.img","data.img"],"checkpointBytes":1500000000,"networks":"NAT",
    "ipAddresses":["10.0.0.2","10.0.0.3"],"portForwarding":"2222→22","favorite":true,
    "tagColor":"Blue","headless":false,"autoStart":null,"schedule":1.5,"description":"",
    "createdAt":"2025-03-01T12:00:00Z"})";

// Labels are padded to the longest one, "Port Forwarding" with 15 characters, so every colon
// stands in the same column. Checkpoint bytes are shown in decimal units: 1500000000 / 1000000000
// gives 1.5 GB, where binary units would give about 1.4.
TEST(MachinePrintersTest, InfoBlockWithEveryKey) {
    EXPECT_EQ(print(&printInfoAnswer, ok(kFullInfo)),
              "\n"
              "  Name            : web\n"
              "  OS              : Linux\n"
              "  Distro          : Debian\n"
              "  CPU             : 2\n"
              "  Memory          : 4096 MB\n"
              "  State           : running\n"
              "  Disks           : boot.img, data.img\n"
              "  Checkpoints     : 1.5 GB\n"
              "  Networks        : NAT\n"
              "  IP Address      : 10.0.0.2, 10.0.0.3\n"
              "  Port Forwarding : 2222→22\n"
              "  Favorite        : true\n"
              "  Tag Color       : Blue\n"
              "  Headless        : false\n"
              "  Auto Start      : -\n"
              "  Schedule        : -\n"
              "  Description     : -\n"
              "  Created At      : 2025-03-01T12:00:00Z\n"
              "\n");
}

// Most rows of the block show a dash when they have no value, but Checkpoints and IP Address
// disappear altogether.
TEST(MachinePrintersTest, InfoRowsThatComeAndGo) {
    struct Case {
        const char* body;
        bool checkpoints;
        bool address;
    };
    // A byte count may be a number or a string of digits. Zero, a negative number and "1.5e9" give
    // no Checkpoints row of 1.5 GB. An address list gives no row when it is empty, missing or
    // holds something other than strings, as [1] does.
    const Case cases[] = {
        {R"({"checkpointBytes":"1500000000","ipAddresses":[]})", true, false},
        {R"({"checkpointBytes":0,"ipAddresses":["a"]})", false, true},
        {R"({"checkpointBytes":"1.5e9"})", false, false},
        {R"({"checkpointBytes":-5,"ipAddresses":[1]})", false, false},
    };
    for (const Case& c : cases) {
        const std::string text = print(&printInfoAnswer, ok(c.body));
        EXPECT_EQ(text.find("Checkpoints     : 1.5 GB") != std::string::npos, c.checkpoints)
            << c.body;
        EXPECT_EQ(text.find("IP Address") != std::string::npos, c.address) << c.body;
    }
}

// Fixes the order in which an answer is judged. A transport error or a bad HTTP status is reported
// first, the status even when JSON was asked for. Then the json format echoes the body, an error
// result included, and only the text format turns that result into a message line.
TEST(MachinePrintersTest, OutcomesBeforeTheBlock) {
    struct Case {
        Printer printer;
        TransportResult result;
        std::string format;
        std::string expected;
    };
    // A body that does not have the expected shape is echoed with a line end rather than half
    // printed: HTML, a list, or statistics whose totalSessions is the number 3 instead of a
    // string. The balloon printer is more lenient: configuredMB "x" counts as 0 MB, and without a
    // balloon the target of 1 is left out. In the statistics an empty totalUptime stays empty,
    // while a missing key becomes a dash.
    const Case cases[] = {
        {&printInfoAnswer, transportError("Could not connect"), "text",
         "❌ API error: Could not connect\n"},
        {&printInfoAnswer, answer(401, R"({"result":"error","message":"Unauthorized"})"), "json",
         "❌ HTTP 401: Unauthorized\n"},
        {&printInfoAnswer, ok(R"({"result":"error","message":"VM not found"})"), "json",
         R"({"result":"error","message":"VM not found"})"
         "\n"},
        {&printInfoAnswer, ok(R"({"result":"error","message":"VM not found"})"), "text",
         "❌ VM not found\n"},
        {&printInfoAnswer, ok("<html>x</html>"), "text", "<html>x</html>\n"},
        {&printInfoAnswer, ok("[1,2]"), "text", "[1,2]\n"},
        {&printStatsAnswer, ok(R"({"name":"web","totalSessions":3})"), "text",
         R"({"name":"web","totalSessions":3})"
         "\n"},
        {&printBalloonAnswer, ok(R"({"result":"error","message":"VM not running"})"), "text",
         "❌ VM not running\n"},
        {&printBalloonAnswer, ok(R"({"hasBalloon":false,"targetMB":1})"), "text",
         "\n  Has Balloon    : no\n\n"},
        {&printBalloonAnswer, ok(R"({"hasBalloon":true,"targetMB":1024,"configuredMB":"x"})"),
         "text",
         "\n  Has Balloon    : yes\n  Target Memory  : 1024 MB\n  Configured Max : 0 MB\n\n"},
        {&printStatsAnswer,
         ok(R"({"name":"web","totalUptime":"","lastStarted":"2025-03-01 12:00"})"), "text",
         "\n  Name           : web\n  Total Uptime   : \n  Last Started   : 2025-03-01 12:00\n"
         "  Last Stopped   : -\n  Total Sessions : -\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(print(c.printer, c.result, c.format), c.expected);
}

// Statistics counted since a record that did not read was set aside say so, with where it lies.
TEST(MachinePrintersTest, StatisticsSetAsideAreSaid) {
    const std::string note =
        "The statistics recorded before could not be read; the old record was put at "
        "/b/web.zelk/stats.json.damaged.";
    // totalSessions is a string here because a number would get the whole body echoed, and the
    // rows looked for below would not exist.
    const std::string text = print(
        &printStatsAnswer,
        ok(nlohmann::json{
            {"name", "web"}, {"lastStarted", "Never"}, {"totalSessions", "0"}, {"message", note}}
               .dump()));
    EXPECT_NE(text.find("  Last Started   : Never\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Note           : " + note), std::string::npos) << text;
    // Without a message the Note row is absent, not shown with a dash.
    EXPECT_EQ(print(&printStatsAnswer, ok(R"({"name":"web"})")).find("Note"), std::string::npos);
}

TEST(MachinePrintersTest, ErrorWithoutMessageShowsTheBlock) {
    const std::string text = print(&printInfoAnswer, ok(R"({"result":"error","name":"x"})"));
    // rfind with position 0 can match only at the very start, so this is a test for how the text
    // begins.
    EXPECT_EQ(text.rfind("\n  Name            : x\n  OS              : -\n", 0), 0u);
    EXPECT_NE(text.find("  Created At      : -\n\n"), std::string::npos);
}

// Looks at standard output alone. Unlike print above, it does not check that standard error stayed
// empty.
std::string section(const TransportResult& result, const std::string& name,
                    const std::string& format = "text") {
    CapturedOutput captured;
    printConfigSectionAnswer(result, name, format, captured.output);
    return captured.out.str();
}

TEST(ConfigSectionPrinterTest, SectionsPickTheirKeys) {
    // One flat object serves all the sections, and each section takes only its own keys from it.
    // The keyboard and mouse are nested, and rosetta is a plain string where its section looks for
    // further values.
    const char* config = R"({"result":"success","cpu":1,"memorySize":2048,"memoryBalloon":true,
        "inputDevice":{"keyboard":"Mac","mouse":"Legacy"},"scheduleDays":[1,3,"x"],
        "sshUsername":"","sshPort":22,"bootDisk":"boot.img","rosetta":"flat"})";
    EXPECT_EQ(section(ok(config), "cpu"),
              "\n  CPU Cores      : 1\n  Memory (MB)    : 2048\n  Memory Balloon : true\n\n");
    EXPECT_EQ(section(ok(config), "input"), "\n  Keyboard : Mac\n  Mouse    : Legacy\n\n");
    // A top-level key that contains the dot itself, "inputDevice.mouse", is found as well as the
    // nested form.
    EXPECT_EQ(section(ok(R"({"inputDevice.mouse":"top"})"), "input"),
              "\n  Keyboard : -\n  Mouse    : top\n\n");
    EXPECT_EQ(section(ok(config), "schedule"),
              "\n  Schedule Enabled : -\n  Days             : 1, 3, x\n"
              "  Start Time       : -\n  Stop Time        : -\n\n");
    // An empty list prints as an empty value, whereas the missing keys of the same section print
    // as dashes.
    EXPECT_EQ(section(ok(R"({"scheduleDays":[]})"), "schedule").find("  Days             : \n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(section(ok(config), "boot-disk"), "\n  Boot Disk : boot.img\n\n");
    // The string "flat" supplies none of the three values, so each row falls back to a dash and
    // the string is not shown.
    EXPECT_EQ(section(ok(config), "rosetta"),
              "\n  Rosetta Enabled : -\n  Mount Name      : -\n  Caching         : -\n\n");
    const std::string ssh = section(ok(config), "ssh");
    EXPECT_NE(ssh.find("  Username           : -\n  Port               : 22\n"), std::string::npos);
    EXPECT_NE(section(ok("{}"), "startup").find("  Battery Pause Action : -\n"), std::string::npos);
}

// Section names are matched with their case, so "Cpu" is unknown. An error from the server is
// reported before the section name is judged, and the json format echoes the body without judging
// the name at all. Unlike the info block, a section turns an error without a message into "Unknown
// error".
TEST(ConfigSectionPrinterTest, UnknownSectionsAndErrors) {
    EXPECT_EQ(section(ok("{}"), "Cpu"),
              "❌ Unknown section 'Cpu'. Available: auto-snapshot, boot-disk, cpu, display, "
              "general, input, restore-image, rosetta, schedule, security, sound, ssh, "
              "startup\n");
    EXPECT_EQ(section(ok(R"({"result":"error"})"), "cpu"), "❌ Unknown error\n");
    EXPECT_EQ(section(ok(R"({"result":"error","message":"VM 'x' does not exist"})"), "nope"),
              "❌ VM 'x' does not exist\n");
    EXPECT_EQ(section(ok(R"({"cpu":2})"), "nope", "json"), "{\"cpu\":2}\n");
    EXPECT_EQ(section(answer(404, ""), "cpu"), "❌ HTTP 404: \n");
    // The count matches the 13 names listed in the message above; a new section has to change
    // both.
    EXPECT_EQ(configSectionNames().size(), 13u);
}

// These two printers leave out rows whose value is missing, empty or, for port forwarding, a dash.
// The label width follows the rows that remain: 11 for "Checkpoints" in the first case, 15 for
// "Port Forwarding" in the second. With no rows left, the two blank lines around the block still
// appear.
TEST(ResourcePrintersTest, SnapshotAndCheckpointDropEmptyRows) {
    EXPECT_EQ(print(&printSnapshotInfoAnswer,
                    ok(R"({"name":"s1","vm":"web","auto":"No","notes":"","createdAt":"today",
                          "checkpointBytes":"2000000000","portForwarding":"-"})")),
              "\n  Name        : s1\n  VM          : web\n  Auto        : No\n"
              "  Created At  : today\n  Checkpoints : 2.0 GB\n\n");
    EXPECT_EQ(
        print(&printSnapshotInfoAnswer, ok(R"({"name":"s1","portForwarding":"8080","notes":""})")),
        "\n  Name            : s1\n  Port Forwarding : 8080\n\n");
    EXPECT_EQ(print(&printSnapshotInfoAnswer, ok(R"({"notes":""})")), "\n\n");
    EXPECT_EQ(
        print(&printCheckpointInfoAnswer,
              ok(R"({"result":"success","name":"c1","date":"d","favorite":"Yes","notes":""})")),
        "\n  Name     : c1\n  Date     : d\n  Favorite : Yes\n\n");
}

// Templates and networks keep their rows: a missing value shows a dash and an empty one stays
// empty. The Checkpoints row of a template is the exception, and "0" removes it.
TEST(ResourcePrintersTest, TemplateAndNetworkKeepEveryRow) {
    const std::string templ =
        print(&printTemplateInfoAnswer, ok(R"({"name":"t","checkpointBytes":"0","notes":""})"));
    EXPECT_EQ(templ.find("Checkpoints"), std::string::npos);
    EXPECT_NE(templ.find("  Name            : t\n  Source VM       : -\n"), std::string::npos);
    EXPECT_NE(templ.find("  Notes           : \n"), std::string::npos);
    EXPECT_NE(
        print(&printTemplateInfoAnswer, ok(R"({"checkpointBytes":"2000000000"})"))
            .find("  Disks           : -\n  Checkpoints     : 2.0 GB\n  Networks        : -\n"),
        std::string::npos);
    // cpu is a number where this printer expects a string, so the body is echoed unchanged.
    EXPECT_EQ(print(&printTemplateInfoAnswer, ok(R"({"name":"t","cpu":2})")),
              R"({"name":"t","cpu":2})"
              "\n");

    const std::string network = print(&printNetworkInfoAnswer, ok(R"({"name":"n","mtu":""})"));
    EXPECT_NE(network.find("  MTU            : \n"), std::string::npos);
    EXPECT_NE(network.find("  Ext. Interface : -\n\n"), std::string::npos);
    EXPECT_EQ(print(&printNetworkInfoAnswer,
                    ok(R"({"result":"error","message":"Network 'n' does not exist"})")),
              "❌ Network 'n' does not exist\n");
}

}  // namespace
}  // namespace zelk

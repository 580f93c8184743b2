/*
 * Pins down how an HTTP request target becomes parameters and how results become reply text, by
 * comparing exact strings. On the way in, a target is split into decoded query items and the first
 * value of a name is picked, giving a text or nothing. That optional text is what the validators
 * and the name-list runner take. On the way out, envelope builders write JSON whose member order
 * and escaping count as part of the expected result. The disk tests check the one-line summaries,
 * first from a given map of allocated sizes and then from image files in a temporary directory.
 * State is shared only inside the name-list fixture, which records the calls it receives.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/Disk.h"
#include "server/http/HTTPMessage.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/QueryItem.h"
#include "server/http/RequestHandler.h"
#include "server/routes/RouteReplies.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using Text = std::optional<std::string>;

// The first item of a name decides even when it holds no value: "name&name=x" gives nothing
// instead of moving on to "x", while "name=" gives an empty text. Names are compared after
// decoding and with their case.
TEST(QueryParameterTest, ReadsTheFirstItemOfAName) {
    struct Case {
        std::string name;
        std::string uri;
        Text expected;
    };
    // Items are cut at "&" and at the first "=" before decoding, so "%2F%26%3D" arrives whole as
    // "/&=" and "a=b=c" keeps its later signs. A "+" means a space, but "%2B" has to stay a plus,
    // and a "#" ends the query.
    const Case cases[] = {
        {"name", "/vm/start?name=a%20b", "a b"},
        {"name", "/vm/start?name=a+b", "a b"},
        {"name", "/vm/start?name=a%2Bb", "a+b"},
        {"name", "/vm/start?name=+%2B+", " + "},
        {"my name", "/vm/start?my+name=1", "1"},
        {"name", "/vm/start?name&name=x", std::nullopt},
        {"name", "/vm/start?name=&name=x", ""},
        {"name", "/vm/start?name=x&name=y", "x"},
        {"Name", "/vm/start?name=x", std::nullopt},
        {"name", "/vm/start", std::nullopt},
        {"name", "/vm/start?", std::nullopt},
        {"name", "/vm/start?other=1", std::nullopt},
        {"name", "/vm/start?token=t&name=vm1", "vm1"},
        {"name", "/vm/start?name=a=b=c", "a=b=c"},
        {"a b", "/vm/start?a%20b=1", "1"},
        {"name", "/vm/start?name=caf%C3%A9", "caf\xC3\xA9"},
        {"name", "/vm/start?name=%2F%26%3D", "/&="},
        {"name", "/vm/start?name=x#name=y", "x"},
        {"webhookUrls", "/vm/create?webhookUrls=%5B%22x%22%5D", R"(["x"])"},
    };
    for (const auto& [name, uri, expected] : cases) {
        EXPECT_EQ(RequestHandler::queryParameter(name, uri), expected) << name << " of " << uri;
    }
}

// One bad escape discards the whole target, so a well-formed "token=t" is lost too. It makes no
// difference whether the fault sits before or after the token, in a name, a value or the path.
// Escapes that decode to invalid UTF-8, such as "%FF" or a lone "%C3", count as malformed as well.
TEST(QueryParameterTest, AMalformedTargetHasNoItems) {
    const std::string uris[] = {
        "/vm/start?name=%zz&token=t", "/vm/start?token=t&name=%FF", "/vm/start?token=t&name=%",
        "/vm/start?token=t&name=%4",  "/vm/st%art?token=t",         "/vm/start?token=t&%C3=1",
    };
    for (const auto& uri : uris) {
        EXPECT_EQ(RequestHandler::queryParameter("token", uri), std::nullopt) << uri;
        EXPECT_EQ(parseQueryItems(uri), std::nullopt) << uri;
    }
}

TEST(QueryParameterTest, ItemsKeepTheirOrderAndRepeats) {
    const auto items = parseQueryItems("/x?a=1&b&a=2&&c=");
    ASSERT_TRUE(items);
    // An item without "=" has no value, while "c=" has an empty one. The gap in "&&" yields no
    // item at all.
    const std::vector<QueryItem> expected{{"a", "1"}, {"b", std::nullopt}, {"a", "2"}, {"c", ""}};
    EXPECT_EQ(*items, expected);
    EXPECT_EQ(firstQueryValue(*items, "a"), "1");
    // Here "+" stays a plus: "%41" is A, "%2b" is +, the bare + is kept and "%7E" is ~. Turning
    // "+" into a space is therefore a separate step for query items, and it has to come before
    // this decoding, or an encoded plus would become a space too.
    EXPECT_EQ(percentDecode("%41%2b+%7E"), "A++~");
    EXPECT_EQ(percentDecode("%G1"), std::nullopt);
}

// The prefix must end where a character of the text ends, so equal leading bytes are not enough,
// and canonically equivalent spellings match although their bytes differ.
TEST(StringStartsWithTest, ComparesUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::string prefix;
        bool expected;
    };
    // CR followed by LF is treated differently from a letter followed by a combining mark: a
    // prefix that ends in CR still matches a text that goes on with LF. An empty prefix matches
    // every text here, including the empty one.
    const Case cases[] = {
        {"/vm/list?x=1", "/vm/list", true},
        {"/vm/listing", "/vm/list", true},
        {"/vm/lis", "/vm/list", false},
        {"/vm/list", "/vm/list", true},
        {"", "", true},
        {"/vm/list", "", true},
        {"", "/", false},
        {"/VM/list", "/vm/list", false},
        {"/vm/list?name=caf\xC3\xA9", "/vm/list", true},
        // A combining mark makes the prefix's last letter another character.
        {"/vm/list\xCC\x81?x=1", "/vm/list", false},
        {"/vm/list\r\n", "/vm/list\r", true},
        // A decomposed é (e + U+0301) and the precomposed one are the same character.
        {"/vm/cafe\xCC\x81", "/vm/caf\xC3\xA9", true},
        {"/vm/caf\xC3\xA9/x", "/vm/cafe\xCC\x81", true},
        // "e" alone is not the first character of "é".
        {"/vm/cafe\xCC\x81", "/vm/cafe", false},
        {"/vm/caf\xC3\xA9", "/vm/cafe", false},
        // A flag is one character made of two regional indicators.
        {"/x/\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "/x/\xF0\x9F\x87\xA9", false},
        {"/x/\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", "/x/\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", true},
        {"/vm/\xC3\xA9t\xC3\xA9", "/vm/\xC3\xA9", true},
        // The first bytes that differ are ASCII: the characters differ there, whatever follows
        // (a mark that joins the letter, a CR that would pair with an LF).
        {"/vm/lisx\xCC\x81", "/vm/list", false},
        {"/vm/cafx", "/vm/cafe\xCC\x81", false},
        {"/a\r\n", "/a\rx", false},
        {"/a\rx", "/a\r\n", false},
        {"/static/x", "/vm/", false},
        // Malformed bytes are compared as bytes.
        {"/vm/a\xFF", "/vm/a\xFE", false},
        {"/vm/a\xFF/b", "/vm/a\xFF", true},
    };
    for (const auto& [text, prefix, expected] : cases) {
        EXPECT_EQ(stringStartsWith(text, prefix), expected)
            << testing::PrintToString(text) << " / " << testing::PrintToString(prefix);
    }
}

// A client's address reads as the C library writes it.
TEST(IPv4TextTest, ReadsAsTheCLibraryWritesIt) {
    // The numbers are in host order with the first part in the highest byte, so 0x0A000007 begins
    // with 10 and ends with 7. The set mixes parts of one, two and three digits, and 0x0114FF00
    // has them all: 1, 20, 255 and 0.
    const std::uint32_t addresses[] = {0x00000000, 0xFFFFFFFF, 0x7F000001, 0x0A000007,
                                       0x64090A63, 0x0114FF00, 0xC0A80001, 0x090A6364};
    for (const std::uint32_t address : addresses) {
        // in_addr holds network byte order, so without htonl a little-endian machine would print
        // the four parts reversed.
        const in_addr raw{htonl(address)};
        char expected[INET_ADDRSTRLEN] = {};
        // A failed conversion stops the test, since the buffer would hold no text worth comparing.
        ASSERT_NE(inet_ntop(AF_INET, &raw, expected, sizeof expected), nullptr);
        EXPECT_EQ(ipv4Text(address), expected) << std::hex << address;
    }
}

// Runs a name list with an operation that notes each name it is given, so a test can check both
// the answer and which calls were made, in which order.
class RunForNameListTest : public ::testing::Test {
protected:
    std::string run(const Text& names) {
        return runForNameList(names, [this](const std::string& name) {
            calls.push_back(name);
            return resultMessageJSON("success", "started " + name);
        });
    }

    // Grows over all runs within one test, and a test that wants to look at a later run alone
    // clears it first. GoogleTest builds a new fixture for each test, so nothing carries over
    // between tests.
    std::vector<std::string> calls;
};

TEST_F(RunForNameListTest, NoNameLeftAnswersMissingVMName) {
    // An absent list, an empty one and one made only of commas and blanks give the same answer.
    // The non-breaking space (C2 A0) counts as blank too.
    for (const Text& names : {Text{}, Text{""}, Text{" , "}, Text{",,"}, Text{"\t,\xC2\xA0"}}) {
        EXPECT_EQ(run(names), R"({"result":"error","message":"Missing VM name"})");
    }
    // The error is given without running the operation at all.
    EXPECT_TRUE(calls.empty());
}

// A piece that is not blank is passed on as given, white space included, so that a machine whose
// name begins or ends with a space is reached by its exact name; which machine a piece stands for
// is the library's rule, tested with the routes.
TEST_F(RunForNameListTest, OneNameAnswersTheOperationsOwnText) {
    // With one name left, the operation's own text is the answer, with no "results" list around
    // it.
    EXPECT_EQ(run("a"), R"({"result":"success","message":"started a"})");
    // The trailing comma adds only an empty piece, which is dropped, so this still counts as a
    // single name.
    EXPECT_EQ(run(" \tb\xC2\xA0,"), "{\"result\":\"success\",\"message\":\"started  \\tb\xC2\xA0\"}");
    EXPECT_EQ(run("c\xE2\x80\x83"),  // em space
              "{\"result\":\"success\",\"message\":\"started c\xE2\x80\x83\"}");
    EXPECT_EQ(run("a\n"), "{\"result\":\"success\",\"message\":\"started a\\n\"}");
    EXPECT_EQ(calls,
              (std::vector<std::string>{"a", " \tb\xC2\xA0", "c\xE2\x80\x83", "a\n"}));
}

TEST_F(RunForNameListTest, SeveralNamesAnswerOneEntryEachInOrder) {
    // The text splits into "a ", " ", "b" and an empty piece. The two blank ones are dropped, and
    // the two that remain are enough to switch to the list form. "a " keeps its space in the call
    // and in its entry.
    EXPECT_EQ(run("a , ,b,"),
              R"({"results":[{"name":"a ","result":"success","message":"started a "},)"
              R"({"name":"b","result":"success","message":"started b"}]})");
    EXPECT_EQ(calls, (std::vector<std::string>{"a ", "b"}));

    calls.clear();
    // Repeats are not merged: the same name twice runs the operation twice and gives two entries.
    const auto answer = nlohmann::json::parse(run("vm1,vm1"));
    EXPECT_EQ(answer.at("results").size(), 2u);
    EXPECT_EQ(calls, (std::vector<std::string>{"vm1", "vm1"}));
}

TEST_F(RunForNameListTest, EntriesCarryTheStateOrUnexpectedError) {
    // An entry's message can come from the "state" member, as for "a". A reply with neither
    // message nor state becomes an error entry even though it says success, as for "b", and so
    // does text that is not JSON. Neither case stops the names that follow.
    const auto answer = runForNameList("a,b,c", [](const std::string& name) {
        if (name == "a") return std::string(R"({"result":"success","state":"running"})");
        if (name == "b") return std::string(R"({"result":"success","enabled":true})");
        return std::string("not json");
    });
    EXPECT_EQ(answer, R"({"results":[{"name":"a","result":"success","message":"running"},)"
                      R"({"name":"b","result":"error","message":"Unexpected error"},)"
                      R"({"name":"c","result":"error","message":"Unexpected error"}]})");
}

TEST(ResponseEnvelopeTest, WritesResultThenMessageWithEscapedSlashes) {
    struct Case {
        std::string result;
        std::string message;
        std::string expected;
    };
    // The result word is copied without a check, as "anything" shows. A byte that is not valid
    // UTF-8 becomes U+FFFD instead of making the reply fail. The text with a zero byte is built
    // with its length of 5, because a plain literal would end at the zero. "result" precedes
    // "message", which is not the sorted order.
    const Case cases[] = {
        {"error", "a/b", R"({"result":"error","message":"a\/b"})"},
        {"success", "VM started", R"({"result":"success","message":"VM started"})"},
        {"error", "say \"hi\"\\\n", R"({"result":"error","message":"say \"hi\"\\\n"})"},
        {"error", "caf\xC3\xA9 \xE2\x9C\x93",
         "{\"result\":\"error\",\"message\":\"caf\xC3\xA9 "
         "\xE2\x9C\x93\"}"},
        {"error", "bad \xFF byte", "{\"result\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
        {"error", std::string("nul\0x", 5), R"({"result":"error","message":"nul\u0000x"})"},
        {"anything", "", R"({"result":"anything","message":""})"},
    };
    for (const auto& [result, message, expected] : cases) {
        EXPECT_EQ(resultMessageJSON(result, message), expected);
    }
}

TEST(ResponseEnvelopeTest, ListAnswersSortMembersAtEveryDepth) {
    // The top level is sorted as well, so the list's key decides its place: "vms" follows
    // "result", but "networks" in the next check precedes it.
    EXPECT_EQ(listResultJSON("success", "vms", {{{"name", "a"}, {"cpu", 2}}}),
              R"({"result":"success","vms":[{"cpu":2,"name":"a"}]})");
    EXPECT_EQ(listResultJSON("success", "networks", {}), R"({"networks":[],"result":"success"})");
    // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object,
    // while {3, "u/v"} stays an array. Sorting goes by byte value, which puts "Z" before "list"
    // and "z", and array elements keep their order.
    const nlohmann::json nested = {
        {"z", {{"b", 1}, {"a", {{"y", "/"}, {"x", true}}}}}, {"Z", 0.5}, {"list", {3, "u/v"}}};
    EXPECT_EQ(listResultJSON("success", "templates", {nested}),
              R"({"result":"success","templates":[{"Z":0.5,"list":[3,"u\/v"],)"
              R"("z":{"a":{"x":true,"y":"\/"},"b":1}}]})");
}

TEST(ResponseEnvelopeTest, NonFiniteNumbersGiveTheSerializeFailure) {
    const std::string failure = R"({"result":"error","message":"Failed to serialize response"})";
    // JSON has no spelling for these values, and nlohmann's dump would by default write null for
    // them, so they have to be detected for the failure text to appear.
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        EXPECT_EQ(listResultJSON("success", "vms", {{{"cpu", value}}}), failure);
        // The first item is fine and the bad number sits in an array inside the second item's
        // object, yet the whole answer is replaced and not just that item.
        EXPECT_EQ(
            listResultJSON("success", "vms", {{{"name", "a"}}, {{"deep", {{"list", {1, value}}}}}}),
            failure);
    }
}

TEST(ValidatorTest, EveryValidatorAcceptsItsTextsAndAbsent) {
    using Validator = ValidationResult (*)(const Text&, std::string_view);
    struct Case {
        Validator validator;
        std::vector<std::string> texts;
    };
    // The order of the texts matters: the expected error message is built from it.
    const Case cases[] = {
        {parseDiskInterface, {"VirtIo", "NVME"}},
        {parseDiskType, {"Fixed", "Dynamic"}},
        {parseCacheMode, {"Auto", "Cached", "Uncached"}},
        {parseSyncMode, {"Full", "FSync", "None"}},
        {parsePortForwardProtocol, {"TCP", "UDP"}},
        {parseCDInterface, {"VirtIo", "USB"}},
        {parseSerialMode, {"Console", "File"}},
        {parseSerialTheme, {"Dark", "Light", "Dracula", "Nord", "Solarized Dark", "Monokai"}},
        {parseDistro,
         {"macOS",    "Linux",  "Golden Gate", "Tahoe",   "Sequoia", "Sonoma",  "Ventura",
          "Monterey", "Ubuntu", "Debian",      "Fedora",  "Alpine",  "Manjaro", "Open Suse",
          "Kali",     "NixOS",  "Zorin OS",    "Pop!_OS", "Rocky",   "Unknown"}},
        {parseSleepBehavior, {"Do Nothing", "Pause", "Suspend", "Shutdown", "Stop"}},
        {parseShutdownBehavior, {"Do Nothing", "Suspend", "Shutdown", "Stop"}},
        {parseWindowCloseBehavior, {"Ask", "Suspend", "Shutdown", "Stop", "Background"}},
        {parseAutoSnapshotType, {"On Start", "Daily", "Weekly", "Monthly", "On Shutdown"}},
        {parseInputDeviceType, {"Mac", "Legacy"}},
    };
    for (const auto& [validator, texts] : cases) {
        // An absent parameter passes each validator, since no value means there is nothing to
        // refuse.
        EXPECT_EQ(validator(std::nullopt, "p"), std::nullopt);
        std::string allowed;
        for (const auto& text : texts) {
            EXPECT_EQ(validator(text, "p"), std::nullopt) << text;
            // Builds the list as the error should show it, for example "VirtIo, NVME", with no
            // separator before the first text.
            allowed += (allowed.empty() ? "" : ", ") + text;
        }
        // The error lists every text in declaration order.
        const auto refusal = validator(texts.front() + "x", "p");
        // Adding "x" to the first text, as in "VirtIox", gives a value outside the list. The
        // assertion guards the dereference below.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(nlohmann::json::parse(*refusal).at("message"),
                  "Invalid 'p' value '" + texts.front() + "x'. Allowed values: " + allowed);
    }
}

// A refusal is a complete reply that can be sent as it is. The name inside it is whatever the
// caller passed as the second argument.
TEST(ValidatorTest, RefusalsAreEnvelopesWithTheValueAsReceived) {
    // Case counts: "nvme" is refused although "NVME" is allowed.
    EXPECT_EQ(parseDiskInterface("nvme", "interface"),
              R"({"result":"error","message":"Invalid 'interface' value 'nvme'. )"
              R"(Allowed values: VirtIo, NVME"})");
    EXPECT_EQ(parseCacheMode("fast", "cacheMode"),
              R"({"result":"error","message":"Invalid 'cacheMode' value 'fast'. )"
              R"(Allowed values: Auto, Cached, Uncached"})");
    // An empty text is a value like any other and is refused, unlike an absent one.
    EXPECT_EQ(parseSerialMode("", "mode"),
              R"({"result":"error","message":"Invalid 'mode' value ''. )"
              R"(Allowed values: Console, File"})");
    // The quoted value keeps its characters, but the slash and the quote are escaped when the
    // message is written as JSON.
    EXPECT_EQ(parseDiskType("a/\"b", "type"),
              R"({"result":"error","message":"Invalid 'type' value 'a\/\"b'. )"
              R"(Allowed values: Fixed, Dynamic"})");
}

TEST(WebhookUrlsParameterTest, ReadsAJSONArrayOfTexts) {
    struct Case {
        std::string uri;
        std::vector<std::string> expected;
    };
    // The first target decodes to ["x","y"]. One element that is not a text, as in ["x",1],
    // empties the whole list instead of being skipped. An absent parameter, one without a value,
    // broken JSON and a JSON value that is not an array all give the same empty list, so a caller
    // cannot tell them apart.
    const Case cases[] = {
        {"/vm/create?webhookUrls=%5B%22x%22%2C%22y%22%5D", {"x", "y"}},
        {"/vm/create?webhookUrls=%5B%5D", {}},
        {"/vm/create?webhookUrls=%5B1%5D", {}},
        {"/vm/create?webhookUrls=%5B%22x%22%2C1%5D", {}},
        {"/vm/create?webhookUrls=%7B%7D", {}},
        {"/vm/create?webhookUrls=%22x%22", {}},
        {"/vm/create?webhookUrls=garbage", {}},
        {"/vm/create?webhookUrls=", {}},
        {"/vm/create?webhookUrls", {}},
        {"/vm/create", {}},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(webhookUrlsParameter(uri), expected) << uri;
    }
}

TEST(DiskSummaryLineTest, ShowsAllocatedGigabytesOfBundleImagesOnly) {
    // Without a path the disk stands for an image inside the bundle, and giving one makes it an
    // outside image, whose line shows only the nominal size even if the map has an entry for its
    // id.
    auto disk = [](std::string name, std::int64_t size, DiskInterface interface, DiskType type,
                   std::optional<std::string> path = std::nullopt) {
        Disk d = Disk::initDefault();
        d.name = std::move(name);
        d.size = size;
        d.interface = interface;
        d.type = type;
        // An image outside the bundle: its path with that file's bookmark.
        if (path) {
            d.path = *path;
            d.bookmark = std::vector<std::uint8_t>{1, 2, 3};
        }
        return d;
    };
    struct Case {
        Disk disk;
        // Nothing and zero differ: no entry leaves the allocated part out, as in "8 GB", while an
        // entry of 0 shows "0.0 / 8 GB".
        std::optional<std::int64_t> allocated;  // the entry for the disk's id
        std::string expected;
    };
    // Sizes are decimal gigabytes: 3.2e9 bytes read in GiB would be "3.0", 2^30 bytes "1.0".
    const Case cases[] = {
        {disk("d", 20, DiskInterface::nvme, DiskType::fixed, "/srv/d.img"), 3'200'000'000,
         "d (20 GB, NVME, Fixed)"},
        {disk("Disk 1", 64, DiskInterface::virtio, DiskType::dynamic), 3'200'000'000,
         "Disk 1 (3.2 / 64 GB, VirtIo, Dynamic)"},
        {disk("System", 64, DiskInterface::virtio, DiskType::dynamic), 12'400'000'000,
         "System (12.4 / 64 GB, VirtIo, Dynamic)"},
        {disk("One", 2, DiskInterface::nvme, DiskType::dynamic), 1'073'741'824,
         "One (1.1 / 2 GB, NVME, Dynamic)"},
        {disk("Empty", 8, DiskInterface::virtio, DiskType::fixed), 0,
         "Empty (0.0 / 8 GB, VirtIo, Fixed)"},
        {disk("Scratch", 8, DiskInterface::virtio, DiskType::fixed), std::nullopt,
         "Scratch (8 GB, VirtIo, Fixed)"},
    };
    for (const auto& c : cases) {
        std::map<common::UUID, std::int64_t> sizes;
        // The entry is added only when the case has one, because indexing the map by itself would
        // create an entry of 0.
        if (c.allocated) sizes[c.disk.id] = *c.allocated;
        // Another disk's entry never counts.
        sizes[common::UUID::random()] = 7'000'000'000;
        EXPECT_EQ(diskSummaryLine(c.disk, sizes), c.expected);
    }
}

TEST(DisksSummaryTest, ReadsTheAllocatedSizeOfTheBundleImage) {
    test::TemporaryDirectory bundle;
    Disk system = Disk::initDefault();
    system.name = "System";
    // The interface is not set here, so the "VirtIo" expected below comes from initDefault.
    system.size = 64;
    system.type = DiskType::dynamic;
    // The bundle image is found by the disk's id plus ".img", not by its display name.
    const auto image = bundle / (system.id.toString() + ".img");
    // 51.2 MB allocated: "0.1" in decimal gigabytes, "0.0" if read in GiB.
    constexpr off_t kAllocated = 51'200'000;
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Reserves real blocks, which merely setting the file's length need not do. The function
    // returns its error number instead of setting errno, hence strerror(error) below.
    const int error = ::posix_fallocate(fd, 0, kAllocated);
    ::close(fd);
    if (error != 0) GTEST_SKIP() << "posix_fallocate failed: " << std::strerror(error);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // st_blocks counts units of 512 bytes whatever block size the file system uses, so 51,200,000
    // bytes are 100,000 units.
    const auto blocks = static_cast<std::int64_t>(info.st_blocks) * 512;
    // Only this range tells the two units apart: from 50,000,000 bytes on, decimal gigabytes round
    // to 0.1, and below 53,000,000 the GiB figure stays under 0.05 and rounds to 0.0. A file
    // system that reports something else makes the test skip, not fail.
    if (blocks < 50'000'000 || blocks >= 53'000'000) {
        GTEST_SKIP() << "the file system reports " << blocks << " allocated bytes";
    }
    EXPECT_EQ(disksSummary({system}, bundle.path()), "System (0.1 / 64 GB, VirtIo, Dynamic)");
}

TEST(DisksSummaryTest, JoinsOneLinePerDisk) {
    test::TemporaryDirectory bundle;
    EXPECT_EQ(disksSummary({}, bundle.path()), "None");

    Disk system = Disk::initDefault();
    system.name = "System";
    system.size = 64;
    system.type = DiskType::dynamic;
    // The unnamed stream closes at the end of this statement, so the image is written before the
    // summary reads it. Its few allocated bytes round to "0.0", which still sets it apart from a
    // disk without an image.
    std::ofstream(bundle / (system.id.toString() + ".img")) << std::string(4096, 'x');

    // No image is created for this disk, so its line has the nominal size alone and the summary
    // still succeeds.
    Disk missing = Disk::initDefault();
    missing.name = "Scratch";
    missing.size = 8;
    missing.type = DiskType::fixed;

    Disk data = Disk::initDefault();
    data.name = "Data";
    data.size = 100;
    data.interface = DiskInterface::nvme;
    data.type = DiskType::fixed;
    // Setting the path alone, with no bookmark assigned here, is enough for the line to leave out
    // the allocated part.
    data.path = "/srv/data.img";

    // Lines follow the order of the disks passed in, joined by "; ".
    EXPECT_EQ(disksSummary({system, missing, data}, bundle.path()),
              "System (0.0 / 64 GB, VirtIo, Dynamic); Scratch (8 GB, VirtIo, Fixed); "
              "Data (100 GB, NVME, Fixed)");
}

}  // namespace
}  // namespace brennix

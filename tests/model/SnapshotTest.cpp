/*
 * Checks how Snapshot records are read from and written to JSON, singly and as lists. Decoding
 * runs through tables of rows, with nlohmann's get<Snapshot>() behind the single record and
 * snapshotsFromJSONText behind the list. The rows pin that missing and null keys fall back to
 * defaults and that a value of the wrong type fails at its key path, with the date as the
 * exception. The last test fixes the exact output text and the round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RecordCases.h"
#include "model/Snapshot.h"

namespace brennix {
namespace {

using namespace testing;

// Text that is not JSON throws nlohmann's own parse error here, which runDecodeCases does not
// catch, so rows for this decoder must hold valid JSON. Broken text is covered by the list test.
Snapshot decodeSnapshot(const std::string& text) {
    return nlohmann::json::parse(text).get<Snapshot>();
}

// Shared by the rows without keys and with null keys, so both must give the same defaults. The id
// need only differ from a default-constructed UUID, and the date must fall within the window of
// the read.
void expectFallbacks(const Snapshot& snapshot, const ClockWindow& window) {
    EXPECT_NE(snapshot.id, common::UUID());
    EXPECT_EQ(snapshot.name, "");
    EXPECT_EQ(snapshot.notes, "");
    EXPECT_TRUE(window.contains(snapshot.date));
    EXPECT_FALSE(snapshot.favorite);
    EXPECT_EQ(snapshot.tagColor, std::nullopt);
    EXPECT_FALSE(snapshot.auto_);
    EXPECT_EQ(snapshot.group, std::nullopt);
}

TEST(SnapshotTest, Decoding) {
    runDecodeCases<Snapshot>(
        {
            reads<Snapshot>("every key",
                            R"({"id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","name":"Before update",
                                "notes":"clean","date":"2024-05-01T10:00:00Z","favorite":true,
                                "tagColor":"Red","auto":true,"group":"Daily","extra":[1]})",
                            [](const Snapshot& snapshot, const ClockWindow&) {
                                // The row gives the id in lower case and kIdA is upper case, so
                                // toString() must normalise it. The row's unknown key `extra` must
                                // not make the read fail.
                                EXPECT_EQ(snapshot.id.toString(), kIdA);
                                EXPECT_EQ(snapshot.name, "Before update");
                                EXPECT_EQ(snapshot.notes, "clean");
                                EXPECT_EQ(snapshot.date.instant(), date("2024-05-01T10:00:00Z"));
                                EXPECT_TRUE(snapshot.favorite);
                                EXPECT_EQ(snapshot.tagColor, "Red");
                                EXPECT_TRUE(snapshot.auto_);
                                EXPECT_EQ(snapshot.group, "Daily");
                            }),
            reads<Snapshot>("no keys", "{}", expectFallbacks),
            reads<Snapshot>("every key null",
                            R"({"id":null,"name":null,"notes":null,"date":null,"favorite":null,
                                "tagColor":null,"auto":null,"group":null})",
                            expectFallbacks),
            reads<Snapshot>("numeric date counts from 2001", R"({"date":86400.5})",
                            [](const Snapshot& snapshot, const ClockWindow&) {
                                // 86400.5 seconds from the start of 2001 is one full day (86400 s)
                                // and half a second, hence 2 January plus 500 ms.
                                EXPECT_EQ(snapshot.date.instant(), date("2001-01-02T00:00:00Z") +
                                                             std::chrono::milliseconds(500));
                            }),
            reads<Snapshot>("a date of another kind is kept as stored", R"({"date":true})",
                            [](const Snapshot& snapshot, const ClockWindow&) {
                                // A boolean date does not fail as a boolean tagColor does: the
                                // record has no instant but still carries the value for writing.
                                expectKeptAsStored(snapshot.date, true);
                            }),
            fails<Snapshot>("not an object", "[]", ""),
            fails<Snapshot>("id not a UUID", R"({"id":"snapshot-1"})", "id"),
            fails<Snapshot>("name a number", R"({"name":5})", "name"),
            fails<Snapshot>("notes an array", R"({"notes":[]})", "notes"),
            fails<Snapshot>("favorite a number", R"({"favorite":1})", "favorite"),
            fails<Snapshot>("tagColor a boolean", R"({"tagColor":false})", "tagColor"),
            fails<Snapshot>("auto a string", R"({"auto":"true"})", "auto"),
            fails<Snapshot>("group an object", R"({"group":{}})", "group"),
        },
        decodeSnapshot);
}

TEST(SnapshotTest, ListDecoding) {
    // Key paths in a list start with the index, so a bad `favorite` in the second record gives
    // [1].favorite. An empty path stands for the document as a whole, whether it is the wrong kind
    // of value or no JSON at all.
    runDecodeCases<std::vector<Snapshot>>(
        {
            reads<std::vector<Snapshot>>("records in file order", R"([{"name":"a"},{"name":"b"}])",
                                         [](const std::vector<Snapshot>& list, const ClockWindow&) {
                                             // Asserted, since indexing a shorter list below would
                                             // be out of bounds.
                                             ASSERT_EQ(list.size(), 2u);
                                             EXPECT_EQ(list[0].name, "a");
                                             EXPECT_EQ(list[1].name, "b");
                                         }),
            reads<std::vector<Snapshot>>("empty", "[]",
                                         [](const std::vector<Snapshot>& list, const ClockWindow&) {
                                             EXPECT_TRUE(list.empty());
                                         }),
            fails<std::vector<Snapshot>>("one bad record fails the list",
                                         R"([{"name":"a"},{"favorite":"no"}])", "[1].favorite"),
            fails<std::vector<Snapshot>>("an object instead of a list", R"({"name":"a"})", ""),
            fails<std::vector<Snapshot>>("not JSON", "[{", ""),
        },
        [](const std::string& text) { return snapshotsFromJSONText(text); });
}

TEST(SnapshotTest, EncodingLeavesOutAbsentKeysAndRoundTrips) {
    Snapshot snapshot;
    snapshot.id = *common::UUID::parse(kIdA);
    snapshot.name = "Before update";
    snapshot.date = date("2024-05-01T10:00:00Z");
    snapshot.auto_ = true;
    // tagColor and group are unset and so left out, while the empty notes and the false favorite
    // are still written. Keys come in alphabetical order.
    EXPECT_EQ(snapshotsToJSONText({snapshot}),
              "[\n"
              "  {\n"
              "    \"auto\": true,\n"
              "    \"date\": \"2024-05-01T10:00:00Z\",\n"
              "    \"favorite\": false,\n"
              "    \"id\": \"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\",\n"
              "    \"name\": \"Before update\",\n"
              "    \"notes\": \"\"\n"
              "  }\n"
              "]");

    Snapshot tagged = snapshot;
    tagged.tagColor = "Blue";
    // An empty group is a value and must come back as one, distinct from the unset group of the
    // first record.
    tagged.group = "";
    const auto list = std::vector<Snapshot>{snapshot, tagged};
    EXPECT_EQ(snapshotsFromJSONText(snapshotsToJSONText(list)), list);
}

}  // namespace
}  // namespace brennix

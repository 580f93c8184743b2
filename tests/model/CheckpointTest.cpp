/*
 * Checks how checkpoints are read from JSON, written back and compared. The decoding tests pass
 * runDecodeCases a table and a decoding function: a `reads` case carries checks on the decoded
 * value, a `fails` case carries the place of the bad value, such as "[0].name". Missing and null
 * keys must give the same fallbacks, while a key of the wrong type is an error, except for a date.
 * Equality leaves out date and layers, so the round trip has to compare those two by themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "RecordCases.h"
#include "model/Checkpoint.h"

namespace brennix {
namespace {

using namespace testing;

// A layer is decoded here on its own, so an error names just the key, such as "diskId". The same
// mistake inside a list is reported as "[0].layers[0].diskId" in ListDecoding.
TEST(CheckpointTest, LayerDecoding) {
    runDecodeCases<CheckpointDiskLayer>(
        {
            reads<CheckpointDiskLayer>(
                "every key",
                R"({"diskId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","overlayFilename":"x.asif",
                    "parentLayerUUID":"11111111-2222-4333-8444-555555555555"})",
                [](const CheckpointDiskLayer& layer, const ClockWindow&) {
                    EXPECT_EQ(layer.diskId.toString(), kIdA);
                    EXPECT_EQ(layer.overlayFilename, "x.asif");
                    // parse returns an optional, which is compared with the optional member
                    // directly; a missing parent layer would not match it.
                    EXPECT_EQ(layer.parentLayerUUID, common::UUID::parse(kIdB));
                }),
            reads<CheckpointDiskLayer>("no keys", "{}",
                                       [](const CheckpointDiskLayer& layer, const ClockWindow&) {
                                           // A layer without a diskId still gets one that differs
                                           // from a default UUID, so it is not left with the
                                           // default id.
                                           EXPECT_NE(layer.diskId, common::UUID());
                                           EXPECT_EQ(layer.overlayFilename, "");
                                           EXPECT_EQ(layer.parentLayerUUID, std::nullopt);
                                       }),
            reads<CheckpointDiskLayer>(
                "nulls", R"({"diskId":null,"overlayFilename":null,"parentLayerUUID":null})",
                [](const CheckpointDiskLayer& layer, const ClockWindow&) {
                    EXPECT_NE(layer.diskId, common::UUID());
                    EXPECT_EQ(layer.overlayFilename, "");
                    EXPECT_EQ(layer.parentLayerUUID, std::nullopt);
                }),
            fails<CheckpointDiskLayer>("diskId a number", R"({"diskId":7})", "diskId"),
            fails<CheckpointDiskLayer>("file name a number", R"({"overlayFilename":7})",
                                       "overlayFilename"),
            fails<CheckpointDiskLayer>("parent layer not a UUID", R"({"parentLayerUUID":"x"})",
                                       "parentLayerUUID"),
        },
        [](const std::string& text) {
            return nlohmann::json::parse(text).get<CheckpointDiskLayer>();
        });
}

// Shared by the case without keys and the case with nulls, which keeps the two in step: a fallback
// changed for one must hold for the other.
void expectFallbacks(const Checkpoint& checkpoint, const ClockWindow& window) {
    EXPECT_NE(checkpoint.id, common::UUID());
    EXPECT_EQ(checkpoint.name, "");
    EXPECT_EQ(checkpoint.notes, "");
    // The fallback date is the time of decoding, so it can only be checked against a span of time
    // and not against a fixed value.
    EXPECT_TRUE(window.contains(checkpoint.date));
    EXPECT_FALSE(checkpoint.favorite);
    EXPECT_EQ(checkpoint.tagColor, std::nullopt);
    EXPECT_TRUE(checkpoint.layers.empty());
}

TEST(CheckpointTest, ListDecoding) {
    runDecodeCases<std::vector<Checkpoint>>(
        {
            reads<std::vector<Checkpoint>>(
                "every key",
                R"([{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"clean","notes":"n",
                     "date":"2026-03-01T10:15:30Z","favorite":true,"tagColor":"Green",
                     "layers":[{"diskId":"11111111-2222-4333-8444-555555555555",
                                "overlayFilename":"B-A.asif"}]},
                    {"name":"second"}])",
                [](const std::vector<Checkpoint>& list, const ClockWindow&) {
                    // ASSERT returns from the lambda when the size is wrong, so the indexing below
                    // never goes past the end of the list.
                    ASSERT_EQ(list.size(), 2u);
                    const Checkpoint& first = list[0];
                    EXPECT_EQ(first.id.toString(), kIdA);
                    EXPECT_EQ(first.name, "clean");
                    EXPECT_EQ(first.notes, "n");
                    EXPECT_EQ(first.date.instant(), date("2026-03-01T10:15:30Z"));
                    EXPECT_TRUE(first.favorite);
                    EXPECT_EQ(first.tagColor, "Green");
                    ASSERT_EQ(first.layers.size(), 1u);
                    EXPECT_EQ(first.layers[0].diskId.toString(), kIdB);
                    EXPECT_EQ(first.layers[0].overlayFilename, "B-A.asif");
                    EXPECT_EQ(list[1].name, "second");
                }),
            reads<std::vector<Checkpoint>>(
                "no keys", "[{}]",
                [](const std::vector<Checkpoint>& list, const ClockWindow& window) {
                    ASSERT_EQ(list.size(), 1u);
                    expectFallbacks(list[0], window);
                }),
            reads<std::vector<Checkpoint>>(
                "nulls",
                R"([{"id":null,"name":null,"notes":null,"date":null,"favorite":null,
                     "tagColor":null,"layers":null}])",
                [](const std::vector<Checkpoint>& list, const ClockWindow& window) {
                    ASSERT_EQ(list.size(), 1u);
                    expectFallbacks(list[0], window);
                }),
            reads<std::vector<Checkpoint>>(
                "a date in seconds since 2001", R"([{"date":86400},{"date":-0.5}])",
                [](const std::vector<Checkpoint>& list, const ClockWindow&) {
                    ASSERT_EQ(list.size(), 2u);
                    // A number counts seconds from the start of 2001 in UTC: 86400 is one day,
                    // which gives 2 January 2001.
                    EXPECT_EQ(list[0].date.instant(), date("2001-01-02T00:00:00Z"));
                    // Negative and fractional numbers hold too: -0.5 is 500 milliseconds before
                    // the start of 2001.
                    EXPECT_EQ(list[1].date.instant(),
                              date("2001-01-01T00:00:00Z") - std::chrono::milliseconds(500));
                }),
            reads<std::vector<Checkpoint>>(
                "a date that is no date is kept as stored",
                R"([{"date":true},{"date":{}},{"date":[1]},{"date":"yesterday"}])",
                [](const std::vector<Checkpoint>& list, const ClockWindow&) {
                    // A date of the wrong type does not fail the list, unlike a name or favorite
                    // of the wrong type. The JSON value is held as it was read, whether boolean,
                    // object, array or text.
                    ASSERT_EQ(list.size(), 4u);
                    expectKeptAsStored(list[0].date, true);
                    // object() is spelled out because a default nlohmann::json is null, not an
                    // empty object.
                    expectKeptAsStored(list[1].date, nlohmann::json::object());
                    expectKeptAsStored(list[2].date, nlohmann::json::array({1}));
                    expectKeptAsStored(list[3].date, "yesterday");
                }),
            fails<std::vector<Checkpoint>>("name a number", R"([{"name":1}])", "[0].name"),
            fails<std::vector<Checkpoint>>("favorite a string", R"([{},{"favorite":"y"}])",
                                           "[1].favorite"),
            fails<std::vector<Checkpoint>>("tagColor a number", R"([{"tagColor":2}])",
                                           "[0].tagColor"),
            fails<std::vector<Checkpoint>>("layers an object", R"([{"layers":{}}])", "[0].layers"),
            fails<std::vector<Checkpoint>>("a bad layer", R"([{"layers":[{"diskId":"x"}]}])",
                                           "[0].layers[0].diskId"),
            fails<std::vector<Checkpoint>>("a wrapper object", R"({"checkpoints":[]})", ""),
            fails<std::vector<Checkpoint>>("not JSON", "", ""),
        },
        [](const std::string& text) { return checkpointsFromJSONText(text); });
}

TEST(CheckpointTest, EncodingLeavesOutAbsentKeysAndRoundTrips) {
    Checkpoint checkpoint;
    checkpoint.id = *common::UUID::parse(kIdA);
    checkpoint.name = "clean";
    checkpoint.date = date("2026-03-01T10:15:30Z");
    // The members are given in order: disk id, file name, and a parent layer that is absent.
    checkpoint.layers = {{*common::UUID::parse(kIdB), "C-B.asif", std::nullopt}};
    // The exact text is fixed: two-space indent and keys in alphabetical order. Absent optionals,
    // here tagColor and parentLayerUUID, are left out, but false and empty text are written, as
    // favorite and notes show.
    EXPECT_EQ(checkpointsToJSONText({checkpoint}),
              "[\n"
              "  {\n"
              "    \"date\": \"2026-03-01T10:15:30Z\",\n"
              "    \"favorite\": false,\n"
              "    \"id\": \"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\",\n"
              "    \"layers\": [\n"
              "      {\n"
              "        \"diskId\": \"11111111-2222-4333-8444-555555555555\",\n"
              "        \"overlayFilename\": \"C-B.asif\"\n"
              "      }\n"
              "    ],\n"
              "    \"name\": \"clean\",\n"
              "    \"notes\": \"\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(checkpointsToJSONText({}), "[]");

    // The second checkpoint has both optionals set, so the round trip covers each of them absent
    // and present.
    Checkpoint full = checkpoint;
    full.tagColor = "Red";
    full.layers[0].parentLayerUUID = common::UUID::parse(kIdC);
    const auto list = std::vector<Checkpoint>{checkpoint, full};
    const auto read = checkpointsFromJSONText(checkpointsToJSONText(list));
    EXPECT_EQ(read, list);
    ASSERT_EQ(read.size(), 2u);
    // The list comparison above would pass even if dates or layers were lost, since Checkpoint
    // equality ignores them.
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].date, list[i].date);
        EXPECT_EQ(read[i].layers, list[i].layers);
    }
}

// Each case changes one thing in a copy of base. A change to date or layers must leave the two
// equal, and a change to id, name, notes, favorite or tagColor must not.
TEST(CheckpointTest, EqualityLeavesOutDateAndLayers) {
    Checkpoint base;
    base.id = *common::UUID::parse(kIdA);
    base.name = "clean";
    base.notes = "n";
    base.date = date("2026-03-01T10:15:30Z");
    base.tagColor = "Red";
    base.layers = {{*common::UUID::parse(kIdB), "C-B.asif", std::nullopt}};
    struct Case {
        const char* name;
        std::function<void(Checkpoint&)> change;
        bool equal;
    };
    // The date case dereferences instant(), which needs a base date that holds a real point in
    // time and not a value kept as stored. The name case differs only in its first letter, so case
    // counts.
    const std::vector<Case> cases{
        {"another date", [](Checkpoint& c) { c.date = *c.date.instant() + std::chrono::hours(1); }, true},
        {"no layers", [](Checkpoint& c) { c.layers.clear(); }, true},
        {"another layer file", [](Checkpoint& c) { c.layers[0].overlayFilename = "D-B.asif"; },
         true},
        {"another id", [](Checkpoint& c) { c.id = *common::UUID::parse(kIdC); }, false},
        {"another name", [](Checkpoint& c) { c.name = "Clean"; }, false},
        {"other notes", [](Checkpoint& c) { c.notes = ""; }, false},
        {"favourite", [](Checkpoint& c) { c.favorite = true; }, false},
        {"another tag colour", [](Checkpoint& c) { c.tagColor = "Green"; }, false},
        {"no tag colour", [](Checkpoint& c) { c.tagColor.reset(); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Checkpoint changed = base;
        entry.change(changed);
        // Both operand orders and != are checked, so a comparison that looks at a field on one
        // side only would show up.
        EXPECT_EQ(changed == base, entry.equal);
        EXPECT_EQ(base == changed, entry.equal);
        EXPECT_EQ(changed != base, !entry.equal);
    }
}

}  // namespace
}  // namespace brennix

/*
 * Checks how two linked-clone records are read from and written to JSON: the ledger, which lists
 * clones, and the origin, which names a parent. Most decoding cases alter one key of a valid base
 * record and pass the text with its expected result to runDecodeCases, whose last argument is the
 * parsing function. A reads case inspects the decoded object, and a fails case names the place in
 * the document where decoding must fail. The encoding tests compare the full text, then read it
 * back and require an equal object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "RecordCases.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"

namespace brennix {
namespace {

using namespace testing;

// A ledger holding one record whose object is `record`.
std::string ledgerWith(const std::string& record) { return R"({"clones":[)" + record + "]}"; }

// Its values must stay in step with kIdA, kIdB, kIdC, the name and the date that the checks below
// compare with.
const std::string kRecord =
    R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"clone",
        "forkCheckpointId":"11111111-2222-4333-8444-555555555555",
        "diskIds":["AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"],"createdDate":"2026-03-01T10:15:30Z"})";

// kRecord with `key` replaced by `value`, or removed when `value` is empty.
std::string recordWith(const std::string& key, const std::string& value) {
    // Works on a freshly parsed copy, so kRecord stays as it is for the next case.
    auto json = nlohmann::json::parse(kRecord);
    // An empty string can mark removal because it is not valid JSON and so could not be a value.
    if (value.empty()) {
        json.erase(key);
    } else {
        // The value is JSON text, so a string has to bring its own quotes, while 3 sets a number
        // and null sets a null. Text that is not JSON throws here.
        json[key] = nlohmann::json::parse(value);
    }
    return json.dump();
}

TEST(LinkedCloneTest, LedgerDecoding) {
    // Positions count from 0, so clones[1].id lies in the second record. That record has only a
    // name, so its id must be reported ahead of the other missing keys. An empty place stands for
    // the document as a whole, as for a bare list or text that is not JSON. Here createdDate may
    // be neither missing nor null, and diskIds may not be missing.
    runDecodeCases<LinkedCloneLedger>(
        {
            reads<LinkedCloneLedger>("one record", ledgerWith(kRecord),
                                     [](const LinkedCloneLedger& ledger, const ClockWindow&) {
                                         // ASSERT leaves the lambda on a mismatch, so the index
                                         // below is not used on an empty list.
                                         ASSERT_EQ(ledger.clones.size(), 1u);
                                         const LinkedCloneRecord& record = ledger.clones[0];
                                         EXPECT_EQ(record.id.toString(), kIdA);
                                         EXPECT_EQ(record.name, "clone");
                                         EXPECT_EQ(record.forkCheckpointId.toString(), kIdB);
                                         ASSERT_EQ(record.diskIds.size(), 1u);
                                         EXPECT_EQ(record.diskIds[0].toString(), kIdC);
                                         EXPECT_EQ(record.createdDate.instant(),
                                                   date("2026-03-01T10:15:30Z"));
                                     }),
            reads<LinkedCloneLedger>("no clones, unknown keys ignored",
                                     R"({"clones":[],"version":2})",
                                     [](const LinkedCloneLedger& ledger, const ClockWindow&) {
                                         EXPECT_TRUE(ledger.clones.empty());
                                     }),
            reads<LinkedCloneLedger>(
                "numeric creation date", ledgerWith(recordWith("createdDate", "0")),
                [](const LinkedCloneLedger& ledger, const ClockWindow&) {
                    // The number 0 is the first second of 2001 in UTC. at(0) throws if the list is
                    // empty, where [0] would be undefined.
                    EXPECT_EQ(ledger.clones.at(0).createdDate.instant(), date("2001-01-01T00:00:00Z"));
                }),
            fails<LinkedCloneLedger>("clones missing", "{}", "clones"),
            fails<LinkedCloneLedger>("clones null", R"({"clones":null})", "clones"),
            fails<LinkedCloneLedger>("clones an object", R"({"clones":{}})", "clones"),
            fails<LinkedCloneLedger>("a bare list", "[]", ""),
            fails<LinkedCloneLedger>("not JSON", "{", ""),
            fails<LinkedCloneLedger>("id missing", ledgerWith(recordWith("id", "")),
                                     "clones[0].id"),
            fails<LinkedCloneLedger>("name missing", ledgerWith(recordWith("name", "")),
                                     "clones[0].name"),
            fails<LinkedCloneLedger>("fork missing", ledgerWith(recordWith("forkCheckpointId", "")),
                                     "clones[0].forkCheckpointId"),
            fails<LinkedCloneLedger>("disks missing", ledgerWith(recordWith("diskIds", "")),
                                     "clones[0].diskIds"),
            fails<LinkedCloneLedger>("date missing", ledgerWith(recordWith("createdDate", "")),
                                     "clones[0].createdDate"),
            fails<LinkedCloneLedger>("date null", ledgerWith(recordWith("createdDate", "null")),
                                     "clones[0].createdDate"),
            fails<LinkedCloneLedger>("id not a UUID", ledgerWith(recordWith("id", R"("a")")),
                                     "clones[0].id"),
            fails<LinkedCloneLedger>("name a number", ledgerWith(recordWith("name", "3")),
                                     "clones[0].name"),
            fails<LinkedCloneLedger>("a bad disk id", ledgerWith(recordWith("diskIds", R"(["x"])")),
                                     "clones[0].diskIds[0]"),
            fails<LinkedCloneLedger>("second record bad",
                                     R"({"clones":[)" + kRecord + R"(,{"name":"b"}]})",
                                     "clones[1].id"),
        },
        [](const std::string& text) { return LinkedCloneLedger::fromJSONText(text); });
}

TEST(LinkedCloneTest, LedgerEncodingRoundTrips) {
    // Filled by position. The two single UUIDs have the same type, so swapping them would compile
    // and show only in the text below.
    LinkedCloneRecord record{*common::UUID::parse(kIdA),
                             "clone",
                             *common::UUID::parse(kIdB),
                             {*common::UUID::parse(kIdC)},
                             date("2026-03-01T10:15:30Z")};
    const LinkedCloneLedger ledger{{record}};
    // Keys come out sorted at both levels, not in the order the record was filled.
    EXPECT_EQ(ledger.toJSONText(),
              "{\n"
              "  \"clones\": [\n"
              "    {\n"
              "      \"createdDate\": \"2026-03-01T10:15:30Z\",\n"
              "      \"diskIds\": [\n"
              "        \"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\"\n"
              "      ],\n"
              "      \"forkCheckpointId\": \"11111111-2222-4333-8444-555555555555\",\n"
              "      \"id\": \"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\",\n"
              "      \"name\": \"clone\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(LinkedCloneLedger::fromJSONText(ledger.toJSONText()), ledger);

    LinkedCloneRecord noDisks = record;
    noDisks.diskIds.clear();
    // An empty list has to be written as such, since the ledger reader refuses a record without
    // diskIds. Were the key left out, the lookup on this temporary object would give null and the
    // comparison would fail.
    EXPECT_EQ(nlohmann::json(noDisks)["diskIds"], nlohmann::json::array());
}

// Has no diskIds, so it serves unchanged as the case of an absent list.
const std::string kOrigin =
    R"({"parentId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","parentName":"parent",
        "forkCheckpointId":"11111111-2222-4333-8444-555555555555",
        "createdDate":"2026-03-01T10:15:30Z"})";

// Does for kOrigin what recordWith does for kRecord, with the same meaning of an empty value.
std::string originWith(const std::string& key, const std::string& value) {
    auto json = nlohmann::json::parse(kOrigin);
    if (value.empty()) {
        json.erase(key);
    } else {
        // Also adds a key that kOrigin lacks, which is how the diskIds cases get theirs.
        json[key] = nlohmann::json::parse(value);
    }
    return json.dump();
}

TEST(LinkedCloneTest, OriginDecoding) {
    // Unlike in the ledger, diskIds may be missing or null here, but a value of the wrong kind
    // still fails. parentName is refused when null.
    runDecodeCases<LinkedCloneOrigin>(
        {
            reads<LinkedCloneOrigin>("without a disk list every disk is inherited", kOrigin,
                                     [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                                         EXPECT_EQ(origin.parentId.toString(), kIdA);
                                         EXPECT_EQ(origin.parentName, "parent");
                                         EXPECT_EQ(origin.forkCheckpointId.toString(), kIdB);
                                         EXPECT_EQ(origin.createdDate.instant(),
                                                   date("2026-03-01T10:15:30Z"));
                                         EXPECT_EQ(origin.diskIds, std::nullopt);
                                     }),
            reads<LinkedCloneOrigin>("a null disk list is absent", originWith("diskIds", "null"),
                                     [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                                         EXPECT_EQ(origin.diskIds, std::nullopt);
                                     }),
            reads<LinkedCloneOrigin>("an empty disk list stays empty", originWith("diskIds", "[]"),
                                     [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                                         // An optional holding an empty vector differs from an
                                         // empty optional, so this check fails if an empty list is
                                         // read as absent.
                                         EXPECT_EQ(origin.diskIds, std::vector<common::UUID>{});
                                     }),
            reads<LinkedCloneOrigin>(
                "a disk list", originWith("diskIds", R"(["AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"])"),
                [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                    EXPECT_EQ(origin.diskIds,
                              std::vector<common::UUID>{*common::UUID::parse(kIdC)});
                }),
            reads<LinkedCloneOrigin>(
                "a date in seconds since 2001", originWith("createdDate", "86400.25"),
                [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                    // 86400.25 seconds is one day and a quarter of a second after the start of
                    // 2001, so the fraction must survive as 250 ms.
                    EXPECT_EQ(origin.createdDate.instant(),
                              date("2001-01-02T00:00:00Z") + std::chrono::milliseconds(250));
                }),
            reads<LinkedCloneOrigin>(
                "a date as text that is not ISO 8601",
                originWith("createdDate", R"("1 March 2026")"),
                [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                    // A date that cannot be understood does not fail the record; its raw value is
                    // kept instead. In this table createdDate fails only when it is missing.
                    expectKeptAsStored(origin.createdDate, nlohmann::json::parse(R"("1 March 2026")"));
                }),
            reads<LinkedCloneOrigin>(
                "a date that is a boolean", originWith("createdDate", "true"),
                [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                    expectKeptAsStored(origin.createdDate, nlohmann::json::parse(R"(true)"));
                }),
            reads<LinkedCloneOrigin>(
                "a date that is an object", originWith("createdDate", "{}"),
                [](const LinkedCloneOrigin& origin, const ClockWindow&) {
                    expectKeptAsStored(origin.createdDate, nlohmann::json::parse(R"({})"));
                }),
            fails<LinkedCloneOrigin>("parentId missing", originWith("parentId", ""), "parentId"),
            fails<LinkedCloneOrigin>("parentName missing", originWith("parentName", ""),
                                     "parentName"),
            fails<LinkedCloneOrigin>("fork missing", originWith("forkCheckpointId", ""),
                                     "forkCheckpointId"),
            fails<LinkedCloneOrigin>("date missing", originWith("createdDate", ""), "createdDate"),
            fails<LinkedCloneOrigin>("parentName null", originWith("parentName", "null"),
                                     "parentName"),
            fails<LinkedCloneOrigin>("parentId a number", originWith("parentId", "1"), "parentId"),
            fails<LinkedCloneOrigin>("disk list a string", originWith("diskIds", R"("A")"),
                                     "diskIds"),
            fails<LinkedCloneOrigin>("not an object", "[]", ""),
            fails<LinkedCloneOrigin>("not JSON", "nope", ""),
        },
        [](const std::string& text) { return LinkedCloneOrigin::fromJSONText(text); });
}

TEST(LinkedCloneTest, OriginEncodingLeavesOutAnAbsentDiskList) {
    LinkedCloneOrigin origin{*common::UUID::parse(kIdA), "parent", *common::UUID::parse(kIdB),
                             date("2026-03-01T10:15:30Z"), std::nullopt};
    // The text must hold no diskIds key at all. A null there would also read back as absent, so
    // only this comparison tells the two apart.
    EXPECT_EQ(origin.toJSONText(),
              "{\n"
              "  \"createdDate\": \"2026-03-01T10:15:30Z\",\n"
              "  \"forkCheckpointId\": \"11111111-2222-4333-8444-555555555555\",\n"
              "  \"parentId\": \"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9\",\n"
              "  \"parentName\": \"parent\"\n"
              "}");
    EXPECT_EQ(LinkedCloneOrigin::fromJSONText(origin.toJSONText()), origin);

    origin.diskIds = std::vector<common::UUID>{};
    // A dropped key would give null here, which is unequal to an empty list.
    EXPECT_EQ(nlohmann::json::parse(origin.toJSONText())["diskIds"], nlohmann::json::array());
    // If the empty list were written as absent, it would read back as no value and the two origins
    // would differ.
    EXPECT_EQ(LinkedCloneOrigin::fromJSONText(origin.toJSONText()), origin);
}

}  // namespace
}  // namespace brennix

/*
 * Puts odd date values into machine, snapshot, template, checkpoint and linked clone records, and
 * checks that the routes report them truthfully and do not rewrite them. With a record in place, a
 * test loops over the shared forms: it writes the form straight into the JSON file, reads it
 * through the answers, makes a change that has nothing to do with the date, then looks at the file
 * again. Where a route makes the record, settle must return before the file is edited by hand. The
 * forms of a test share one machine and its files, so a pass overwrites the date left by the one
 * before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "model/JSON.h"
#include "stores/TemplateManager.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A stored date in a form Brennix does not read as a date, or in one it reads but would not
// write itself: every answer says what it found (never the time of the request), and every
// write of the record keeps the stored value as it was.
struct DateForm {
    // Names the form in failure traces and doubles as the description or notes text that some
    // tests write, so labels must differ for each pass to write something new.
    const char* label;
    nlohmann::json stored;
    // What the answers give for it: the instant it holds, or (none) that it is not readable.
    std::optional<std::string> reads;
};

const std::vector<DateForm>& dateForms() {
    static const std::vector<DateForm> forms{
        {"a date without T or zone", "2026-12-01 10:00:00", std::nullopt},
        {"words", "not a date", std::nullopt},
        {"a number no date holds", 1e300, std::nullopt},
        {"a truth value", true, std::nullopt},
        {"seconds since 2001", 0, "2001-01-01T00:00:00Z"},
    };
    return forms;
}

class StoredDateRoutesTest : public MachineRouteTest {
protected:
    // The default disks are dropped before one is added, and the finished configuration then
    // replaces the whole of what writeMachine offers, so the disk added here is the only one
    // named.
    void SetUp() override {
        MachineRouteTest::SetUp();
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "base";
        config.disks.clear();
        addDiskWithImage(config, "base", 1);
        writeMachine("base", [&](VirtualMachineConfig& c) { c = config; });
    }

    // Puts `value` at `pointer` of the JSON file at `file`, the rest as Brennix writes it.
    static void storeValue(const fs::path& file, const std::string& pointer,
                           const nlohmann::json& value) {
        // The file is read, changed and written back without a lock here, so no operation may be
        // writing it meanwhile or one of the two writes could be lost.
        nlohmann::json json = nlohmann::json::parse(readText(file));
        // A pointer to a missing member creates it instead of failing, so a misspelled key would
        // leave the real date untouched.
        json[nlohmann::json::json_pointer(pointer)] = value;
        writeText(file, JSON::makeEncoder().encode(json));
    }

    // The file still holds `form` at `pointer`, as it was written there.
    static void expectKept(const fs::path& file, const std::string& pointer,
                           const DateForm& form) {
        const std::string text = readText(file);
        const auto json = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << text;
        EXPECT_EQ(json[nlohmann::json::json_pointer(pointer)], form.stored) << text;
        // The last part of the pointer is the key: "/clones/0/createdDate" gives "createdDate".
        const std::string key = pointer.substr(pointer.rfind('/') + 1);
        // Equal JSON values can be spelled differently: 1E300 equals the stored number, yet the
        // text must hold it as dump writes it, 1e+300. The search covers the whole file and is not
        // tied to the record.
        EXPECT_NE(text.find("\"" + key + "\": " + form.stored.dump()), std::string::npos) << text;
    }

    // An answer's date: the instant the form holds, or a text that says the stored value is not
    // readable and shows it, never a date of the time of reading.
    static void expectAnswered(const nlohmann::json& answer, const std::string& key,
                               const DateForm& form) {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(answer.contains(key)) << answer.dump();
        const std::string said = answer[key].get<std::string>();
        if (form.reads) {
            EXPECT_EQ(said, *form.reads) << answer.dump();
            return;
        }
        EXPECT_FALSE(common::parseISODate(said)) << "a date was answered: " << said;
        EXPECT_NE(said.find("not readable"), std::string::npos) << said;
        // The value must appear in its JSON spelling, so a string is looked for with its quotes,
        // "not a date", and the truth value as plain true.
        EXPECT_NE(said.find(form.stored.dump()), std::string::npos) << said;
    }

    void settle(const std::function<bool()>& done) {
        // The awaited result can appear while the operation still holds the machine, so both
        // conditions are needed before the next request or hand edit.
        serveUntil([&] { return done() && !MachineLocks::busyOperation("base"); }, &events);
    }

    std::vector<AppEventKind> events;
};

TEST_F(StoredDateRoutesTest, AMachineDateIsAnsweredAsStoredAndAnUnrelatedChangeKeepsIt) {
    const fs::path config = bundle("base") / "config.json";
    for (const DateForm& form : dateForms()) {
        SCOPED_TRACE(form.label);
        storeValue(config, "/date", form.stored);
        expectAnswered(call("/vm/info?name=base"), "createdAt", form);
        ASSERT_EQ(call("/vm/patch?" + curlFormQuery({{"name", "base"}, {"descr", form.label}}))
                      .value("result", ""),
                  "success");
        // Proves that the patch really rewrote the configuration; without it, an untouched file
        // would pass the check that follows.
        EXPECT_EQ(readConfig("base").general.descr, form.label);
        expectKept(config, "/date", form);
        expectAnswered(call("/vm/info?name=base"), "createdAt", form);
    }
}

TEST_F(StoredDateRoutesTest, SnapshotTemplateAndCheckpointDatesAreAnsweredAsStoredAndKept) {
    // Set before the first template request, as the wait below looks for the template through a
    // TemplateManager over the same library.
    libraryContext->storedTemplates = true;
    ASSERT_EQ(call("/vm/snapshot/create?name=base&snapshot=s1")["result"], "success");
    settle([&] { return fs::exists(snapshotListPath(folder() / "snapshots" / "base")); });
    ASSERT_EQ(call("/vm/template/create?name=base&template=t1")["result"], "success");
    settle([&] {
        // A list that could not be read counts as not there yet, so the wait goes on instead of
        // dereferencing it.
        const auto list = TemplateManager(*library).templates();
        return list && list->size() == 1;
    });
    ASSERT_EQ(call("/vm/checkpoint/create?name=base&checkpoint=c1")["result"], "success");
    settle([&] { return fs::exists(checkpointListPath(bundle("base"))); });

    const fs::path snapshots = snapshotListPath(folder() / "snapshots" / "base");
    const fs::path templates = templateListPath(folder());
    const fs::path checkpoints = checkpointListPath(bundle("base"));
    for (const DateForm& form : dateForms()) {
        SCOPED_TRACE(form.label);
        // Encoded as a form query because the labels contain spaces.
        const std::string notes = curlFormQuery({{"notes", form.label}});
        // Index 0 is the only snapshot, as s1 is the only one made; the templates and checkpoints
        // below rely on the same.
        storeValue(snapshots, "/0/date", form.stored);
        expectAnswered(call("/vm/snapshot/all?name=base")["snapshots"][0], "createdAt", form);
        expectAnswered(call("/vm/snapshot/info?name=base&snapshot=s1"), "createdAt", form);
        EXPECT_EQ(call("/vm/snapshot/update?name=base&snapshot=s1&" + notes)["result"],
                  "success");
        expectKept(snapshots, "/0/date", form);

        storeValue(templates, "/0/date", form.stored);
        expectAnswered(call("/vm/template/all")["templates"][0], "createdAt", form);
        expectAnswered(call("/vm/template/info?template=t1"), "createdAt", form);
        EXPECT_EQ(call("/vm/template/update?template=t1&" + notes)["result"], "success");
        expectKept(templates, "/0/date", form);

        storeValue(checkpoints, "/0/date", form.stored);
        // Checkpoint answers carry the date under "date", where snapshots and templates use
        // "createdAt".
        expectAnswered(call("/vm/checkpoint/list?name=base")["checkpoints"][0], "date", form);
        expectAnswered(call("/vm/checkpoint/info?name=base&checkpoint=c1"), "date", form);
        EXPECT_EQ(call("/vm/checkpoint/update?name=base&checkpoint=c1&" + notes)["result"],
                  "success");
        expectKept(checkpoints, "/0/date", form);
    }
}

TEST_F(StoredDateRoutesTest, LinkedCloneDatesAreAnsweredAsStoredAndKept) {
    ASSERT_EQ(call("/vm/checkpoint/create?name=base&checkpoint=c1")["result"], "success");
    settle([&] { return fs::exists(checkpointListPath(bundle("base"))); });
    const fs::path ledger = bundle("base") / "linked-clones.json";
    ASSERT_EQ(call("/vm/linkedclone/create?name=base&clone=web1")["result"], "success");
    settle([&] { return fs::exists(ledger); });

    // Counts the clones made so far, web1 included. The first pass raises it to 2, makes web2 and
    // waits for two records; the fifth form ends with web6 and six.
    int clones = 1;
    for (const DateForm& form : dateForms()) {
        SCOPED_TRACE(form.label);
        storeValue(ledger, "/clones/0/createdDate", form.stored);
        // The date stands in two files, the ledger of base and the origin.json of web1. Both get
        // the form, so no answer can draw a valid date from the other one.
        storeValue(bundle("web1") / "origin.json", "/createdDate", form.stored);
        expectAnswered(call("/vm/linkedclone/list?name=base")["clones"][0], "createdDate", form);
        const auto info = call("/vm/linkedclone/info?name=web1");
        expectAnswered(info, "createdDate", form);
        // The message must quote the same date text as the field. If either is missing, the
        // fallbacks make the search look for "?" or look in an empty text, and it fails.
        EXPECT_NE(info.value("message", "").find(info.value("createdDate", "?")),
                  std::string::npos)
            << info.dump();
        // Another clone writes the ledger again: the first record's date is as it was.
        const std::string next = "web" + std::to_string(++clones);
        ASSERT_EQ(call("/vm/linkedclone/create?name=base&clone=" + next)["result"], "success");
        settle([&] {
            // Parsed without exceptions, so a ledger that is not valid JSON at that moment means
            // waiting on, not a failed test.
            const auto json = nlohmann::json::parse(readText(ledger), nullptr, false);
            return !json.is_discarded() && json["clones"].size() == std::size_t(clones);
        });
        // Looks at index 0 again, which holds web1 only as long as new clones are added after the
        // existing records.
        expectKept(ledger, "/clones/0/createdDate", form);
    }
}

}  // namespace
}  // namespace brennix::test

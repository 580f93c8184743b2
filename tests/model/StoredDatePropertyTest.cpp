#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/Checkpoint.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {
namespace {

// Text of printable ASCII, so that no writer has a reason to change it.
rc::Gen<std::string> plainText() {
    return rc::gen::container<std::string>(rc::gen::inRange<char>(32, 127));
}

// Texts shaped like dates, some of them dates: a blank or "T" between day and time, a zone or
// none, fractions of a second, fields out of range.
rc::Gen<std::string> dateLikeText() {
    return rc::gen::apply(
        [](int year, int month, int day, int hour, int minute, int second,
           const std::string& separator, const std::string& zone) {
            char text[64];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d%s%02d:%02d:%02d%s", year, month, day,
                          separator.c_str(), hour, minute, second, zone.c_str());
            return std::string(text);
        },
        rc::gen::inRange(1, 9999), rc::gen::inRange(0, 14), rc::gen::inRange(0, 33),
        rc::gen::inRange(0, 25), rc::gen::inRange(0, 61), rc::gen::inRange(0, 61),
        rc::gen::element<std::string>("T", " ", "t", ""),
        rc::gen::element<std::string>("Z", "", "+02:00", "-11:30", ".123Z", "z", " UTC"));
}

rc::Gen<nlohmann::json> scalarValue() {
    const auto json = [](const auto& value) { return nlohmann::json(value); };
    return rc::gen::oneOf(
        rc::gen::map(rc::gen::arbitrary<bool>(), json),
        rc::gen::map(rc::gen::arbitrary<std::int64_t>(), json),
        rc::gen::map(rc::gen::arbitrary<std::uint64_t>(), json),
        rc::gen::map(rc::gen::suchThat(rc::gen::arbitrary<double>(),
                                       [](double value) { return std::isfinite(value); }),
                     json),
        rc::gen::map(plainText(), json), rc::gen::map(dateLikeText(), json));
}

// Any JSON value but null (a null date is a missing one): scalars, and arrays and objects of
// them.
rc::Gen<nlohmann::json> storedValue() {
    return rc::gen::oneOf(
        scalarValue(),
        rc::gen::map(rc::gen::container<std::vector<nlohmann::json>>(scalarValue()),
                     [](const std::vector<nlohmann::json>& items) {
                         nlohmann::json array = nlohmann::json::array();
                         for (const auto& item : items) array.push_back(item);
                         return array;
                     }),
        rc::gen::map(rc::gen::container<std::map<std::string, nlohmann::json>>(plainText(),
                                                                               scalarValue()),
                     [](const std::map<std::string, nlohmann::json>& members) {
                         nlohmann::json object = nlohmann::json::object();
                         for (const auto& [key, item] : members) object[key] = item;
                         return object;
                     }));
}

// A stored file with a date field: a good text, where its date is, and a read and a write of
// the whole file by the record's own reader and writer.
struct DatedFile {
    const char* name;
    std::string text;
    std::string pointer;
    std::function<std::string(const std::string&)> readAndWrite;
};

std::vector<DatedFile> datedFiles() {
    const std::string snapshot = snapshotsToJSONText({Snapshot{}});
    const std::string record = templatesToJSONText({Template{}});
    const std::string checkpoint = checkpointsToJSONText({Checkpoint{}});
    LinkedCloneLedger ledger;
    ledger.clones.push_back(LinkedCloneRecord{});
    return {
        {"config.json", VirtualMachineConfig::initDefault().toJSONText(), "/date",
         [](const std::string& text) {
             return VirtualMachineConfig::fromJSONText(text).toJSONText();
         }},
        {"snapshot.json", snapshot, "/0/date",
         [](const std::string& text) { return snapshotsToJSONText(snapshotsFromJSONText(text)); }},
        {"template.json", record, "/0/date",
         [](const std::string& text) {
             return templatesToJSONText(
                 templatesFromJSONText(text, std::chrono::system_clock::now()));
         }},
        {"checkpoints.json", checkpoint, "/0/date",
         [](const std::string& text) {
             return checkpointsToJSONText(checkpointsFromJSONText(text));
         }},
        {"linked-clones.json", ledger.toJSONText(), "/clones/0/createdDate",
         [](const std::string& text) {
             return LinkedCloneLedger::fromJSONText(text).toJSONText();
         }},
        {"origin.json", LinkedCloneOrigin{}.toJSONText(), "/createdDate",
         [](const std::string& text) { return LinkedCloneOrigin::fromJSONText(text).toJSONText(); }},
    };
}

// Whatever a file holds as a date, reading the file and writing it again gives it back as it was.
RC_GTEST_PROP(StoredDatePropertyTest, EveryStoredDateIsWrittenBackAsItWasRead, ()) {
    const nlohmann::json value = *storedValue();
    for (const DatedFile& file : datedFiles()) {
        nlohmann::json json = nlohmann::json::parse(file.text);
        const nlohmann::json::json_pointer pointer(file.pointer);
        json[pointer] = value;
        const auto written = nlohmann::json::parse(file.readAndWrite(json.dump()));
        RC_ASSERT(written.at(pointer) == value);
    }
}

}  // namespace
}  // namespace brennix

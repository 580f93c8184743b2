// The stored files a tour of every operation leaves, each put in a bad form, met by every route
// the application serves: a fixed-seed sample of the cases. bench/bad_file_tour walks them all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BadFileTour.h"

namespace brennix::test {
namespace {

// Faults the tour finds that belong to work not on this branch yet: (file, form, route) with
// the reason. Empty entries stand for any.
struct KnownFault {
    std::string file;
    std::string form;
    std::string route;
    std::string reason;
};

const std::vector<KnownFault> kKnownFaults{};

TEST(BadFileTourProcessTest, EveryRouteAnswersABadStoredFileAndLeavesTheDisksAndTheFile) {
    BadFileTourOptions options;
    options.program = BRENNIX_E2E_APP;
    options.seed = 20261217;
    options.sample = 3;
    // A request that never ends is what this looks for; one that a loaded machine makes slow is
    // not (the server answering others meanwhile is checked for each request).
    options.answerBound = std::chrono::minutes(3);
    options.skip = [](const std::string& file, const std::string& form,
                      const std::string& route) -> std::optional<std::string> {
        for (const KnownFault& fault : kKnownFaults) {
            if ((fault.file.empty() || fault.file == file) &&
                (fault.form.empty() || fault.form == form) &&
                (fault.route.empty() || fault.route == route)) {
                return fault.reason;
            }
        }
        return std::nullopt;
    };
    const BadFileTourResult result = runBadFileTour(options);

    EXPECT_TRUE(result.tourFailures.empty()) << ::testing::PrintToString(result.tourFailures);
    ASSERT_FALSE(result.routes.empty()) << "the application listed no routes";
    // The request intake answers these outside the route table, and they read a machine's files
    // (its serial log, the picture its last run left): the tour finds and sends them too.
    for (const std::string intake : {"/vm/serial/download", "/vm/screenshot"}) {
        EXPECT_TRUE(std::find(result.routes.begin(), result.routes.end(), intake) !=
                    result.routes.end())
            << intake << " was not among the routes the tour sent";
    }
    ASSERT_FALSE(result.files.empty()) << "the tour left no files";
    // The sample meets the read routes with a file they read, in a form in which it does not.
    EXPECT_FALSE(result.readJudged.empty())
        << "no case of the sample had a file that does not read in its form: the read routes' "
           "answers were judged in none";
    for (const BadFileFinding& finding : result.findings) ADD_FAILURE() << describe(finding);
    std::string walked;
    for (const BadFileCase& c : result.cases) {
        const bool judged =
            std::any_of(result.readJudged.begin(), result.readJudged.end(),
                        [&](const BadFileCase& j) { return j.file == c.file && j.form == c.form; });
        walked += "\n  " + c.file + ", " + c.form + (judged ? " (read routes judged)" : "");
    }
    RecordProperty("cases", walked);
    std::printf("walked %zu routes over:%s\n%zu requests, %zu restarts, %lld ms\n",
                result.routes.size(), walked.c_str(), result.requests, result.restarts,
                static_cast<long long>(result.elapsed.count()));
}

// The oracle that judges a read route's success over a file that does not read, by the route's
// own answers over the good file in two runs: what both runs agree on must be carried, what
// differs between them (a time, a fresh token, a list's length) is free, and more is allowed.
TEST(BadFileTourProcessTest, AReadRoutesSuccessCarriesWhatItsGoodAnswersAgreeOn) {
    using nlohmann::json;
    struct Case {
        const char* label;
        json good;
        json again;
        json bad;
        bool carried;
        std::string file = {};  // the file that does not read, named by errors
    };
    const json list{{"result", "success"}, {"vms", {"alpha", "beta"}}};
    const json entry{{"message", "alpha record 1"}, {"timestamp", "2026-12-18T02:53:15Z"}};
    json later = entry;
    later["timestamp"] = "2026-12-18T02:53:21Z";
    json other = entry;
    other["message"] = "beta record";
    const auto listingWith = [](const json& info) {
        return json{{"result", "success"}, {"vms", {json{{"name", "alpha"}, {"info", info}}}}};
    };
    const json listing = listingWith(json{{"name", "alpha"}, {"checkpointBytes", "196624"}});
    const std::vector<Case> cases{
        {"the same answer", list, list, list, true},
        {"an empty list for a listed one", list, list,
         json{{"result", "success"}, {"vms", json::array()}}, false},
        {"a list without one of its names", list, list,
         json{{"result", "success"}, {"vms", {"beta"}}}, false},
        {"a list in another order, with more", list, list,
         json{{"result", "success"}, {"vms", {"gamma", "beta", "alpha"}}}, true},
        {"a key gone", list, list, json{{"result", "success"}}, false},
        {"a value both runs agree on, changed", json{{"result", "success"}, {"enabled", true}},
         json{{"result", "success"}, {"enabled", true}},
         json{{"result", "success"}, {"enabled", false}}, false},
        {"a time that differs between the runs", json{{"logs", {entry}}}, json{{"logs", {later}}},
         json{{"logs",
               {json{{"message", "alpha record 1"}, {"timestamp", "2027-01-01T00:00:00Z"}}}}},
         true},
        {"a record the runs agree on, gone", json{{"logs", {entry}}}, json{{"logs", {later}}},
         json{{"logs", {other}}}, false},
        {"a list whose length differs between the runs, kept as long as the shorter",
         json{{"tokens", {1, 2}}}, json{{"tokens", {1}}}, json{{"tokens", {7}}}, true},
        {"a list whose length differs between the runs, emptied", json{{"tokens", {1, 2}}},
         json{{"tokens", {1}}}, json{{"tokens", json::array()}}, false},
        {"an object in place of a list", list, list,
         json{{"result", "success"}, {"vms", json::object()}}, false},
        {"a listed item's error naming the file in place of its answer", listing, listing,
         listingWith(json{{"result", "error"}, {"message", "Cannot read \"/h/checkpoints.json\""}}),
         true, "checkpoints.json"},
        {"a listed item's error naming the file in place of another error",
         listingWith(json{{"result", "error"}, {"message", "Cannot decode \"/h/config.json\""}}),
         listingWith(json{{"result", "error"}, {"message", "Cannot decode \"/h/config.json\""}}),
         listingWith(json{{"result", "error"}, {"message", "Cannot read \"/h/config.json\""}}),
         true, "config.json"},
        {"a listed item's error that does not name the file", listing, listing,
         listingWith(json{{"result", "error"}, {"message", "Failed"}}), false, "checkpoints.json"},
        {"a listed record kept with why its configuration could not be shown", listing, listing,
         listingWith(
             json{{"name", "alpha"}, {"configError", "Cannot read \"/h/checkpoints.json\""}}),
         true, "checkpoints.json"},
        {"a listed item's answer that lost a key", listing, listing,
         listingWith(json{{"name", "alpha"}}), false, "checkpoints.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(carriesGoodAnswer(c.good, c.again, c.bad, c.file), c.carried) << c.label;
    }
}

}  // namespace
}  // namespace brennix::test

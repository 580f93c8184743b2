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
    for (const BadFileFinding& finding : result.findings) ADD_FAILURE() << describe(finding);
    std::string walked;
    for (const BadFileCase& c : result.cases) walked += "\n  " + c.file + ", " + c.form;
    RecordProperty("cases", walked);
    std::printf("walked %zu routes over:%s\n%zu requests, %zu restarts, %lld ms\n",
                result.routes.size(), walked.c_str(), result.requests, result.restarts,
                static_cast<long long>(result.elapsed.count()));
}

}  // namespace
}  // namespace brennix::test

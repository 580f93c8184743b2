// A very large file (sparse: gigabytes that take no room) in place of each file of a machine's
// bundle but its disk images, met by every route the application's route table serves, named
// for that machine. A request that reads such a file whole on the thread that answers every
// request holds up the whole server: another machine's status, asked again and again while
// the request runs, must be answered within a bound each time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "MachineRoutesFixture.h"
#include "common/MainThread.h"
#include "support/CurlQuery.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reading this many bytes whole takes seconds and gigabytes of memory.
constexpr std::uintmax_t kLargeFileBytes = 3ull << 30;
// How long another request may wait while one runs: far beyond what answering it takes on a
// loaded machine, far below what a whole read of a large file takes.
constexpr auto kOtherAnswerBound = std::chrono::milliseconds(2500);
// How long a request that meets a large file may take.
constexpr auto kAnswerBound = std::chrono::seconds(120);

// The files of the bundle that are no disk image (qcow2 layers and raw images are met by the
// disk tests): relative to the bundle, links not followed.
std::vector<fs::path> bundleFilesButImages(const fs::path& bundle) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        const auto extension = entry.path().extension();
        if (extension == ".img" || extension == ".asif") continue;
        files.push_back(entry.path().lexically_relative(bundle));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Makes the file at `path` a sparse file of kLargeFileBytes that begins with what it held.
void makeLarge(const fs::path& path) { fs::resize_file(path, kLargeFileBytes); }

class LargeBundleFileProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The picture a stop leaves, beside the files the fixture gives a stopped machine.
        writeText(fixture.bundle("alpha") / "screenshot.png", "\x89PNG");
        // The route table's routes and those the request intake answers itself.
        const std::vector<std::string> lists{"BRENNIX_ROUTE_LIST", "BRENNIX_INTAKE_ROUTE_LIST"};
        for (const std::string& list : lists) {
            fixture.addEnvironment(list + "=" + (work.path() / list).string());
        }
        ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
        for (const std::string& list : lists) {
            std::istringstream lines(readText(work.path() / list));
            std::size_t listed = 0;
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) routes.push_back(line);
                ++listed;
            }
            ASSERT_GT(listed, 0u) << "the application listed nothing in " << list;
        }
        // The bundle as the application leaves it, to put back for each case.
        ASSERT_EQ(fixture.stop(), std::optional<int>(0));
        fs::copy(fixture.bundle("alpha"), work.path() / "alpha.zelk", fs::copy_options::recursive);
    }

    void putBundleBack() {
        fs::remove_all(fixture.bundle("alpha"));
        fs::copy(work.path() / "alpha.zelk", fixture.bundle("alpha"), fs::copy_options::recursive);
    }

    bool alphaListed() {
        const auto list = fixture.request("/vm/list");
        return list.body.find("\"alpha\"") != std::string::npos;
    }

    // Sends `route` for alpha and, until it is answered, beta's status again and again; a
    // failure names what was not answered in time.
    void requestWhileOthersAsk(const fs::path& file, const std::string& route) {
        const std::string target = route + "?" +
                                   curlFormQuery({{"name", "alpha"},
                                                  {"index", "0"},
                                                  {"snapshot", "s1"},
                                                  {"checkpoint", "c1"},
                                                  {"disk", "Disk 1"},
                                                  {"clone", "alpha-clone"},
                                                  {"newname", "alpha-moved"},
                                                  {"template", "alpha-template"},
                                                  {"format", "png"}});
        auto answer = std::async(std::launch::async,
                                 [&] { return fixture.requestWithin(target, kAnswerBound); });
        const auto deadline = Clock::now() + kAnswerBound;
        // A held-up application is ended at once: what holds it up may take gigabytes more.
        const auto fail = [&](const std::string& problem) {
            fixture.kill();
            FAIL() << file << " large, " << route << ": " << problem;
        };
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            const auto asked = Clock::now();
            const auto other = fixture.requestWithin("/vm/status?name=beta", kAnswerBound);
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
            if (other.status == 0) return fail("beta's status was not answered at all meanwhile");
            if (waited > kOtherAnswerBound) {
                return fail("beta's status waited " + std::to_string(waited.count()) +
                            " ms while the request ran");
            }
            if (Clock::now() > deadline) {
                return fail("not answered within " + std::to_string(kAnswerBound.count()) + " s");
            }
        }
        EXPECT_NE(answer.get().status, 0u) << file << " large, " << route << ": no answer";
    }

    TemporaryDirectory work;
    MachineRoutesFixture fixture;
    std::vector<std::string> routes;
};

TEST_F(LargeBundleFileProcessTest, EveryRouteMeetsALargeBundleFileWithoutHoldingUpTheServer) {
    const std::vector<fs::path> files = bundleFilesButImages(fixture.bundle("alpha"));
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        putBundleBack();
        makeLarge(fixture.bundle("alpha") / file);
        ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
        for (const std::string& route : routes) {
            requestWhileOthersAsk(file, route);
            if (HasFatalFailure()) return;
            // A route that took the machine away (a delete, a rename) leaves nothing for the
            // next: the bundle is put back first.
            if (!alphaListed()) {
                ASSERT_EQ(fixture.stop(), std::optional<int>(0));
                putBundleBack();
                makeLarge(fixture.bundle("alpha") / file);
                ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
            }
        }
        const auto state = fixture.request("/vm/status?name=alpha").json;
        if (state.value("state", "") != "stopped") {
            fixture.stopMachine("alpha", std::chrono::seconds(60));
        }
        ASSERT_EQ(fixture.stop(), std::optional<int>(0)) << file;
    }
}

TEST_F(LargeBundleFileProcessTest, ASerialLogTooLargeToSendWholeSaysSoAndItsEndStillShows) {
    // One byte past what the thread that answers requests reads whole.
    const fs::path log = fixture.bundle("alpha") / "serial0.log";
    fs::resize_file(log, common::kMainThreadReadLimit + 1);
    std::ofstream(log, std::ios::app) << "line before\nlast line\n";
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();

    const auto download = fixture.request("/vm/serial/download?" +
                                          curlFormQuery({{"name", "alpha"}, {"index", "0"}}));
    EXPECT_EQ(download.status, 500u);
    EXPECT_EQ(
        download.json,
        (nlohmann::json{{"result", "error"},
                        {"message", "Failed to read the serial log: Cannot read \"" + log.string() +
                                        "\": too large to read while the windows and "
                                        "requests wait (67108887 bytes; at most 67108864)"}}))
        << download.body.size() << " bytes: " << download.body.substr(0, 200);
    // The viewer's route shows the log's last whole lines, as it does for any log.
    const auto shown =
        fixture.request("/vm/serial/file?" + curlFormQuery({{"name", "alpha"}, {"index", "0"}}));
    EXPECT_EQ(shown.json.value("result", ""), "success") << shown.body.substr(0, 200);
    EXPECT_EQ(shown.json.value("content", ""), "last line\n")
        << shown.body.substr(shown.body.size() - std::min<std::size_t>(shown.body.size(), 100));
    EXPECT_TRUE(fs::exists(log));
}

}  // namespace
}  // namespace brennix::test

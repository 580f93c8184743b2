#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "support/BadFileForms.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// What a route that shows what a store holds answers when the store does not read: the store's
// failure, naming its file and why, never an empty list, a default or "does not exist".
class StoreReadFailureRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        // A settings file that does not read lets only loopback clients in.
        clientAddress = "127.0.0.1";
        for (const char* name : {"m1", "m2", "m3"}) writeMachine(name);
        storeToken("t1", {"m1"});
    }

    // The answer is the failure of `file` in `form`: an error that names the file and, where
    // the system's reason does not depend on the reader, that reason.
    static void expectFailureNaming(const nlohmann::json& answer, const std::string& file,
                                    BadFileForm form) {
        EXPECT_EQ(answer.value("result", ""), "error") << answer.dump();
        const std::string message = answer.value("message", "");
        EXPECT_NE(message.find(file), std::string::npos) << answer.dump();
        if (const auto reason = badFileFormReason(form)) {
            EXPECT_NE(message.find(*reason), std::string::npos) << answer.dump();
        }
    }

    // The answer of `uri`, parsed; a request that hangs reading `file` fails the test.
    nlohmann::json answerOver(const fs::path& file, const std::string& uri) {
        const std::string said = answersWithoutHanging(file, [&] { return call(uri).dump(); });
        return nlohmann::json::parse(said, nullptr, false);
    }

    // The bad form of the settings was kept; `stored` is put back and the library listed again.
    void putSettingsBack(const fs::path& settings, const std::string& stored) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(settings))) << "the file was not kept";
        std::error_code ignored;
        fs::remove_all(settings, ignored);
        writeText(settings, stored);
        restartLibrary();
    }

    // The routes that show the library and the token list.
    static const std::vector<std::string>& listingRoutes() {
        static const std::vector<std::string> routes{
            "/vm/list",         "/vm/all",     "/vm/info?name=m1",      "/vm/stats?name=m1",
            "/vm/logs?name=m1", "/api/tokens", "/vm/logs/clear?name=m1"};
        return routes;
    }
};

TEST_F(StoreReadFailureRoutesTest, SettingsThatDoNotReadAreTheAnswerOfEveryListing) {
    const fs::path settings = UserDefaultManager::shared().path();
    const std::string stored = readText(settings);
    for (const auto& [form, label] : displayBadFileForms()) {
        // Over the routes, a file the server itself cannot read cannot be made while it
        // authenticates; a missing file is a fresh install, below.
        if (form == BadFileForm::missing || form == BadFileForm::unreadable) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(settings, form);
        restartLibrary();
        for (const std::string& route : listingRoutes()) {
            SCOPED_TRACE(route);
            expectFailureNaming(answerOver(settings, route), "settings.json", form);
        }
        putSettingsBack(settings, stored);
    }
    // Without the file, nothing is chosen yet: no machines and no tokens, and that is no error.
    fs::remove(settings);
    restartLibrary();
    EXPECT_EQ(call("/vm/list"), nlohmann::json::parse(R"({"result":"success","vms":[]})"));
    EXPECT_EQ(call("/api/tokens"), nlohmann::json::parse(R"({"result":"success","tokens":[]})"));
}

// Settings read while there were none, then a link to nothing put in their place (dotfiles on a
// disk not mounted yet): the token list says the file does not read, as the token writes do,
// instead of answering the "none yet" it read before.
TEST_F(StoreReadFailureRoutesTest, ALinkToNothingPutWhereNoSettingsWereIsTheAnswer) {
    const fs::path settings = UserDefaultManager::shared().path();
    restartLibrary();
    fs::remove(settings);
    ASSERT_EQ(call("/api/tokens"), nlohmann::json::parse(R"({"result":"success","tokens":[]})"));
    ASSERT_FALSE(fs::exists(fs::symlink_status(settings)));
    fs::create_symlink(settings.parent_path() / "elsewhere" / "settings.json", settings);
    const auto listed = call("/api/tokens");
    EXPECT_EQ(listed.value("result", ""), "error") << listed.dump();
    EXPECT_NE(listed.value("message", "").find("settings.json"), std::string::npos)
        << listed.dump();
    // As a token write in the same state is refused.
    const auto created = call("/api/tokens/create?label=t2&vmNames=m1");
    EXPECT_EQ(created.value("result", ""), "error") << created.dump();
    EXPECT_TRUE(fs::is_symlink(settings)) << "the link was not kept";
}

// The bundles folder the settings name, gone or not a folder: the library is not empty, it could
// not be listed, and every listing says so, naming the folder; the settings keep naming it.
TEST_F(StoreReadFailureRoutesTest, ABundlesFolderThatIsGoneIsTheAnswerOfEveryListing) {
    const fs::path away = folder().parent_path() / (folder().filename().string() + ".away");
    const std::string named = readText(UserDefaultManager::shared().path());
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"gone", [&] { fs::rename(folder(), away); }, std::strerror(ENOENT)},
        {"a file",
         [&] {
             fs::rename(folder(), away);
             writeText(folder(), "");
         },
         std::strerror(ENOTDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.make();
        restartLibrary();
        for (const std::string& route : listingRoutes()) {
            if (route == "/api/tokens") continue;
            SCOPED_TRACE(route);
            const auto answer = call(route);
            EXPECT_EQ(answer.value("result", ""), "error") << answer.dump();
            const std::string message = answer.value("message", "");
            EXPECT_NE(message.find(folder().string()), std::string::npos) << answer.dump();
            EXPECT_NE(message.find(c.reason), std::string::npos) << answer.dump();
        }
        EXPECT_EQ(readText(UserDefaultManager::shared().path()), named)
            << "the settings no longer name the folder";
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        fs::rename(away, folder());
        restartLibrary();
        EXPECT_EQ(call("/vm/list").value("result", ""), "success");
    }
}

// The settings name the bundles folder by something Brennix cannot use as one: a relative path
// (as written by hand, or a bookmark of one) or a value that is no path. The setting is kept as it
// was written, and every listing says why it cannot list, naming the settings and the value.
TEST_F(StoreReadFailureRoutesTest, ABundlesFolderSettingThatIsNoAbsolutePathIsKeptAndSaid) {
    const fs::path settings = UserDefaultManager::shared().path();
    const std::string good = readText(settings);
    for (const nlohmann::json& value :
         {nlohmann::json("bundles"), nlohmann::json("./bundles"),
          nlohmann::json("YnVuZGxlcw=="), nlohmann::json(42), nlohmann::json::array()}) {
        SCOPED_TRACE(value.dump());
        nlohmann::json stored = nlohmann::json::parse(good);
        stored[std::string(BrennixManager::kBundlesFolderKey)] = value;
        writeText(settings, stored.dump(2));
        const std::string written = readText(settings);
        restartLibrary();
        for (const std::string& route : listingRoutes()) {
            if (route == "/api/tokens") continue;
            SCOPED_TRACE(route);
            const auto answer = call(route);
            EXPECT_EQ(answer.value("result", ""), "error") << answer.dump();
            const std::string message = answer.value("message", "");
            EXPECT_NE(message.find("settings.json"), std::string::npos) << message;
            EXPECT_NE(message.find("bundlesFolder"), std::string::npos) << message;
        }
        EXPECT_EQ(readText(settings), written) << "the setting was not kept";
        putSettingsBack(settings, good);
    }
}

// Without the bundles folder because the settings that name it do not read, no route answers as
// if the folder were simply not chosen: each refusal for want of the folder, or of the machine,
// names the settings file and why; what lives in the folder (the networks) and the server mode
// setting are answered with that failure, not as empty lists or the default. Every route of
// the table is asked.
TEST_F(StoreReadFailureRoutesTest,
       SettingsThatDoNotReadAreTheAnswerOfEveryRouteThatNeedsTheFolder) {
    const fs::path settings = UserDefaultManager::shared().path();
    const std::string stored = readText(settings);
    const std::string items = curlFormQuery({{"name", "m1"},
                                             {"q", "m1"},
                                             {"template", "t1"},
                                             {"snapshot", "s1"},
                                             {"checkpoint", "c1"},
                                             {"index", "0"},
                                             {"size", "1"}});
    for (const auto& [form, label] : displayBadFileForms()) {
        if (form != BadFileForm::garbage && form != BadFileForm::folder) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(settings, form);
        restartLibrary();
        std::size_t refusals = 0;
        for (const std::string& prefix : table->routedPrefixes()) {
            SCOPED_TRACE(prefix);
            const std::string message = messageOf(answerOver(settings, prefix + "?" + items));
            if (message.find(BrennixManager::kNoBundlesFolderMessage) != std::string::npos ||
                message.starts_with("VM not found")) {
                EXPECT_NE(message.find("settings.json"), std::string::npos) << message;
                ++refusals;
            }
        }
        EXPECT_GT(refusals, 0u) << "no route was refused for want of the bundles folder";
        for (const std::string route :
             {"/network/list", "/network/all", "/network/sources", "/network/info?name=net1",
              "/settings/servermode", "/vm/images", "/vm/images/browse"}) {
            SCOPED_TRACE(route);
            expectFailureNaming(answerOver(settings, route), "settings.json", form);
        }
        putSettingsBack(settings, stored);
    }
}

TEST_F(StoreReadFailureRoutesTest, ALogThatDoesNotReadIsTheAnswerOfTheLogRoute) {
    const fs::path log = LogManager::shared().logFileURL();
    std::string good;
    for (int line = 1; line <= 29; ++line) {
        good += LogEntry{now, "m1", LogType::info, "record " + std::to_string(line)}.encodeLine() +
                "\n";
    }
    for (const auto& [form, label] : displayBadFileForms(true)) {
        if (!badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        LogManager::shared().flush();
        placeBadFileForm(log, form, good);
        const std::string said = answersWithoutHanging(log, [&] {
            std::optional<WithoutPermissionOverride> restricted;
            if (form == BadFileForm::unreadable) {
                restricted.emplace(
                    log, std::vector<fs::path>{UserDefaultManager::shared().path(),
                                               common::GroupUserDefaultManager::shared().path()});
            }
            return call("/vm/logs?name=m1").dump();
        });
        const auto answer = nlohmann::json::parse(said, nullptr, false);
        switch (form) {
            case BadFileForm::missing:
            case BadFileForm::empty:
                // No log yet, or an empty one: no records, and that is no error.
                EXPECT_EQ(answer, nlohmann::json::parse(R"({"result":"success","logs":[]})"));
                break;
            case BadFileForm::garbage:
                // One line that does not decode: skipped and counted.
                EXPECT_EQ(answer.value("result", ""), "success") << said;
                EXPECT_EQ(answer["logs"].size(), 0u) << said;
                EXPECT_EQ(answer.value("undecodableLines", 0), 1) << said;
                break;
            case BadFileForm::notUTF8:
                // The line is skipped and counted; the 29 good ones are answered.
                EXPECT_EQ(answer.value("result", ""), "success") << said;
                EXPECT_EQ(answer["logs"].size(), 29u) << said;
                EXPECT_EQ(answer.value("undecodableLines", 0), 1) << said;
                break;
            default: {
                expectFailureNaming(answer, "logs.ndjson", form);
                // Clearing a log that does not read says why, and leaves it as it is.
                const std::string cleared = answersWithoutHanging(log, [&] {
                    std::optional<WithoutPermissionOverride> restricted;
                    if (form == BadFileForm::unreadable) {
                        restricted.emplace(log,
                                           std::vector<fs::path>{
                                               UserDefaultManager::shared().path(),
                                               common::GroupUserDefaultManager::shared().path()});
                    }
                    return call("/vm/logs/clear?name=m1").dump();
                });
                expectFailureNaming(nlohmann::json::parse(cleared, nullptr, false), "logs.ndjson",
                                    form);
                EXPECT_TRUE(fs::exists(fs::symlink_status(log))) << "the log was not kept";
            }
        }
        std::error_code ignored;
        fs::remove_all(log, ignored);
    }
}

TEST_F(StoreReadFailureRoutesTest, FreshStatisticsInventNoStart) {
    const fs::path stats = statsPath(bundle("m1"));
    for (const auto& [form, label] : displayBadFileForms()) {
        if (!badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(stats, form);
        const std::string said = answersWithoutHanging(stats, [&] {
            std::optional<WithoutPermissionOverride> restricted;
            if (form == BadFileForm::unreadable) {
                restricted.emplace(
                    stats, std::vector<fs::path>{UserDefaultManager::shared().path(),
                                                 common::GroupUserDefaultManager::shared().path()});
            }
            return call("/vm/stats?name=m1").dump();
        });
        const auto answer = nlohmann::json::parse(said, nullptr, false);
        // None recorded (the file was missing, or was set aside as damaged): never started.
        EXPECT_EQ(answer.value("lastStarted", ""), "Never") << said;
        EXPECT_EQ(answer.value("lastStopped", ""), "Never") << said;
        EXPECT_FALSE(answer.contains("lastStartedTimestamp")) << said;
        // A record set aside is said, with where it was put, here and in every machine's entry.
        const std::string aside = (bundle("m1") / "stats.json.damaged").string();
        nlohmann::json listed = nlohmann::json::object();
        const auto all = call("/vm/all");
        for (const auto& entry : all.value("vms", nlohmann::json::array())) {
            if (entry.value("name", "") == "m1") listed = entry.value("stats", listed);
        }
        EXPECT_EQ(listed.value("name", ""), "m1") << all.dump();
        for (const auto& shown : {answer, listed}) {
            const std::string message = shown.value("message", "");
            if (form == BadFileForm::missing) {
                EXPECT_EQ(message, "") << shown.dump();
            } else {
                EXPECT_NE(message.find("could not be read"), std::string::npos) << shown.dump();
                EXPECT_NE(message.find(aside), std::string::npos) << shown.dump();
            }
        }
        // The fresh record written says so too.
        const auto written = nlohmann::json::parse(readText(stats), nullptr, false);
        EXPECT_TRUE(written.value("lastStartedAt", nlohmann::json()).is_null()) << written.dump();
        std::error_code ignored;
        fs::remove_all(stats, ignored);
        for (const auto& entry : fs::directory_iterator(bundle("m1"))) {
            if (entry.path().filename().string().starts_with("stats.json.")) {
                fs::remove_all(entry.path(), ignored);
            }
        }
    }
}

// A date in the statistics that is there but is no date is damage, as a record that does not
// decode is: the file is set aside and nothing was recorded, never a start at the time of
// reading.
TEST_F(StoreReadFailureRoutesTest, AStatisticsDateThatIsNoDateIsDamageNeverNow) {
    const fs::path stats = statsPath(bundle("m1"));
    const fs::path aside = bundle("m1") / "stats.json.damaged";
    for (const auto& [label, date] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"a word", "garbage"},
             {"a number no date holds", 1e300},
             {"true", true},
             {"an object", nlohmann::json::object()}}) {
        SCOPED_TRACE(label);
        nlohmann::json record{{"totalUptimeSeconds", 5},
                              {"lastStartedAt", date},
                              {"lastStoppedAt", nullptr},
                              {"sessionHistory", nlohmann::json::array()}};
        writeText(stats, record.dump());
        const auto answer = call("/vm/stats?name=m1");
        EXPECT_EQ(answer.value("lastStarted", ""), "Never") << answer.dump();
        EXPECT_FALSE(answer.contains("lastStartedTimestamp")) << answer.dump();
        EXPECT_TRUE(fs::exists(aside)) << "the damaged record was not set aside";
        std::error_code ignored;
        fs::remove_all(aside, ignored);
        fs::remove_all(stats, ignored);
    }
}

// A statistics file that does not read and cannot be set aside stays where it is: the route
// answers why, not the fresh record the store keeps in memory meanwhile.
TEST_F(StoreReadFailureRoutesTest, StatisticsThatStayUnreadableAreTheAnswer) {
    const fs::path stats = statsPath(bundle("m1"));
    for (const auto& [form, label] : displayBadFileForms()) {
        if (form == BadFileForm::missing || form == BadFileForm::unreadable) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(stats, form);
        std::optional<nlohmann::json> answer;
        {
            const ImmutableEntry fixed(bundle("m1"));
            if (fixed.failure()) GTEST_SKIP() << *fixed.failure();
            answer = nlohmann::json::parse(
                answersWithoutHanging(stats, [&] { return call("/vm/stats?name=m1").dump(); }),
                nullptr, false);
        }
        expectFailureNaming(*answer, "stats.json", form);
        EXPECT_TRUE(fs::exists(fs::symlink_status(stats)));
        std::error_code ignored;
        fs::remove_all(stats, ignored);
    }
}

}  // namespace
}  // namespace brennix::test

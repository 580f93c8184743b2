#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>

#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "runtime/RuntimeMessages.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

using Alert = test::RecordingAlertPresenter::Alert;

struct Line {
    std::string source;
    LogType type = LogType::info;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* out) {
    *out << "{" << line.source << ", " << toText(line.type) << "}";
}

struct Case {
    const char* name;
    bool serverMode;
    bool remoteRequest;
    bool notice;  // the notice rule; otherwise the error rule
    bool remote;
    std::vector<Alert> alerts;
    std::vector<Line> lines;
};

class RuntimeMessagesTest : public test::CoreTestEnvironment,
                            public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        UserDefaultManager::shared().set("logs", true);
    }

    std::vector<Line> lines() {
        mainQueue.runPending();
        LogManager::shared().flush();
        std::vector<Line> result;
        std::ifstream in(LogManager::shared().logFileURL());
        for (std::string text; std::getline(in, text);) {
            if (const auto entry = LogEntry::decodeLine(text)) {
                EXPECT_EQ(entry->message, "m");
                result.push_back({entry->vmName, entry->type});
            }
        }
        return result;
    }
};

TEST_P(RuntimeMessagesTest, RoutesTheMessage) {
    const auto& c = GetParam();
    UserDefaultManager::shared().setServerMode(c.serverMode);
    {
        std::optional<RemoteRequestScope> scope;
        if (c.remoteRequest) scope.emplace();
        if (c.notice) {
            reportNotice("m");
        } else {
            reportMachineError("m", c.remote, "vm");
        }
    }
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(alerts.alerts(), c.alerts);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuntimeMessagesTest,
    ::testing::Values(
        Case{"noticeShown", false, false, true, false, {{"Information", "m", false}}, {}},
        Case{"noticeInServerMode", true, false, true, false, {}, {{"Server", LogType::info}}},
        Case{"noticeDuringRequest", false, true, true, false, {}, {{"Server", LogType::info}}},
        Case{"errorShownAndLogged",
             false,
             false,
             false,
             false,
             {{"Error", "m", true}},
             {{"vm", LogType::error}}},
        Case{"remoteError", false, false, false, true, {}, {{"vm", LogType::error}}},
        Case{"remoteErrorInServerMode", true, true, false, true, {}, {{"vm", LogType::error}}},
        Case{"errorInServerMode", true, false, false, false, {}, {{"Server", LogType::error}}},
        Case{"errorDuringRequest", false, true, false, false, {}, {{"Server", LogType::error}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brennix

// A machine's stored file that does not read, met by the real application over loopback through
// the routes that show the machine: its information is the data read or an error naming the
// file, alone and within the listing of every machine, which still lists the others.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MachineRoutesFixture.h"
#include "core/BundleLayout.h"
#include "support/BadFileForms.h"
#include "support/CurlQuery.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

const nlohmann::json* listedEntry(const nlohmann::json& all, const std::string& name) {
    if (!all.contains("vms") || !all["vms"].is_array()) return nullptr;
    for (const auto& entry : all["vms"]) {
        if (entry.value("name", std::string()) == name) return &entry;
    }
    return nullptr;
}

TEST(VMAllBadFileProcessTest, AMachinesInformationIsWhatItsFilesHoldOrAnErrorNamingTheFile) {
    MachineRoutesFixture fixture;
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP));
    const std::string info = "/vm/info?" + curlFormQuery({{"name", "delta"}});
    const auto created = fixture.request("/vm/checkpoint/create?" +
                                         curlFormQuery({{"name", "delta"}, {"checkpoint", "c1"}}));
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    const auto good = fixture.request(info);
    ASSERT_TRUE(good.json.contains("checkpointBytes")) << good.body;
    ASSERT_EQ(fixture.stop(), std::optional<int>(0));

    const fs::path list = checkpointListPath(fixture.bundle("delta"));
    const std::string held = fileText(list).value_or("");
    // Forms, and a list that decodes as JSON but holds no checkpoint.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a named pipe", [&] { placeBadFileForm(list, BadFileForm::namedPipe); }},
        {"a folder", [&] { placeBadFileForm(list, BadFileForm::folder); }},
        {"garbage", [&] { placeBadFileForm(list, BadFileForm::garbage); }},
        {"a list of what is no checkpoint", [&] { writeText(list, "[1]"); }},
    };
    for (const auto& [form, place] : cases) {
        SCOPED_TRACE(form);
        place();
        ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
        const auto alone = fixture.request(info);
        const auto all = fixture.request("/vm/all");
        ASSERT_EQ(fixture.stop(), std::optional<int>(0));
        fs::remove_all(list);
        writeText(list, held);

        // What the information of delta holds without its checkpoint list is not what it is:
        // the answer says why, naming the list.
        EXPECT_EQ(alone.json.value("result", ""), "error") << alone.body;
        EXPECT_NE(alone.json.value("message", "").find(list.string()), std::string::npos)
            << alone.body;
        ASSERT_EQ(all.json.value("result", ""), "success") << all.body;
        const nlohmann::json* delta = listedEntry(all.json, "delta");
        ASSERT_NE(delta, nullptr) << all.body;
        EXPECT_EQ(delta->value("info", nlohmann::json()), alone.json) << all.body;
        const nlohmann::json* alpha = listedEntry(all.json, "alpha");
        ASSERT_NE(alpha, nullptr) << all.body;
        EXPECT_EQ(alpha->value("info", nlohmann::json()).value("name", ""), "alpha") << all.body;
    }
}

TEST(VMAllBadFileProcessTest, ASerialLogThatDoesNotReadIsAnErrorNamingIt) {
    MachineRoutesFixture fixture;
    const fs::path log = fixture.bundle("alpha") / "serial0.log";
    ASSERT_TRUE(fileText(log)) << "alpha's serial log is not where the test looks";
    const std::string target =
        "/vm/serial/file?" + curlFormQuery({{"name", "alpha"}, {"index", "0"}});
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP));
    const auto good = fixture.request(target);
    ASSERT_EQ(good.json.value("content", ""), "hello from alpha\n") << good.body;
    const std::string held = fileText(log).value_or("");
    for (const BadFileForm form :
         {BadFileForm::folder, BadFileForm::namedPipe, BadFileForm::danglingLink}) {
        SCOPED_TRACE(static_cast<int>(form));
        placeBadFileForm(log, form);
        const auto answer = fixture.request(target);
        fs::remove_all(log);
        writeText(log, held);
        EXPECT_EQ(answer.json.value("result", ""), "error") << answer.body;
        EXPECT_NE(answer.json.value("message", "").find(log.string()), std::string::npos)
            << answer.body;
    }
    EXPECT_EQ(fixture.request(target).json.value("content", ""), "hello from alpha\n");
}

// Whether a machine is password protected is in its configuration: while that does not read,
// what the password guards is not shown, and the answer names the file.
TEST(VMAllBadFileProcessTest, WhatAPasswordGuardsStaysGuardedWhileTheConfigurationDoesNotRead) {
    MachineRoutesFixture fixture;
    const fs::path config = configFilePath(fixture.bundle("beta"));
    const std::vector<std::string> targets{
        "/vm/checkpoint/list?" + curlFormQuery({{"name", "beta"}}),
        "/vm/snapshot/list?" + curlFormQuery({{"name", "beta"}}),
        "/vm/snapshot/all?" + curlFormQuery({{"name", "beta"}}),
        "/vm/unlock/challenge?" + curlFormQuery({{"name", "beta"}}),
    };
    for (const BadFileForm form : {BadFileForm::garbage, BadFileForm::folder}) {
        SCOPED_TRACE(static_cast<int>(form));
        const std::string held = fileText(config).value_or("");
        placeBadFileForm(config, form);
        ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
        for (const std::string& target : targets) {
            const auto answer = fixture.request(target);
            EXPECT_EQ(answer.json.value("result", ""), "error") << target << ": " << answer.body;
            EXPECT_NE(answer.json.value("message", "").find(config.string()), std::string::npos)
                << target << ": " << answer.body;
        }
        ASSERT_EQ(fixture.stop(), std::optional<int>(0));
        placeBadFileForm(config, BadFileForm::missing);
        writeText(config, held);
    }
}

}  // namespace
}  // namespace brennix::test

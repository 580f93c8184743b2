// A machine's stored file that does not read, met by the real application over loopback through
// the routes that show the machine: its information is the data read or an error naming the
// file, alone and within the listing of every machine, which still lists the others.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MachineRoutesFixture.h"
#include "core/BundleLayout.h"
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
    struct Case {
        const char* form;
        std::function<void()> place;
    };
    const std::vector<Case> cases{
        {"a named pipe",
         [&] {
             fs::remove(list);
             ::mkfifo(list.c_str(), 0600);
         }},
        {"a folder",
         [&] {
             fs::remove(list);
             fs::create_directory(list);
         }},
        {"garbage", [&] { writeText(list, "\x01not it {"); }},
        {"a list of what is no checkpoint", [&] { writeText(list, "[1]"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        c.place();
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

}  // namespace
}  // namespace brennix::test

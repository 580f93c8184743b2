#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "MachineRoutesFixture.h"

namespace brennix::test {
namespace {

nlohmann::json error(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

nlohmann::json success(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

// The state routes of the real application, run in order on one instance: later tests see
// what earlier ones changed.
class StateRoutesProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new MachineRoutesFixture();
        started = fixture->start(BRENNIX_E2E_APP);
    }
    static void TearDownTestSuite() {
        fixture->stop();
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started) << "brennix did not answer: " << fixture->applicationErrors();
    }

    static nlohmann::json get(const std::string& target) { return fixture->request(target).json; }

    // Asks `target` every 200 ms until `done` holds for its answer; false after a minute.
    static bool pollUntil(const std::string& target,
                          const std::function<bool(const nlohmann::json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(get(target))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    static MachineRoutesFixture* fixture;
    static bool started;
};

MachineRoutesFixture* StateRoutesProcessTest::fixture = nullptr;
bool StateRoutesProcessTest::started = false;

TEST_F(StateRoutesProcessTest, SnapshotsOfAStoppedMachine) {
    EXPECT_EQ(get("/vm/snapshot/list?name=delta"),
              (nlohmann::json{{"result", "success"}, {"snapshots", nlohmann::json::array()}}));
    EXPECT_EQ(get("/vm/snapshot/create?name=delta&snapshot=s1&notes=first"),
              success("Creating snapshot s1 for delta"));
    EXPECT_TRUE(pollUntil("/vm/snapshot/list?name=delta", [](const nlohmann::json& answer) {
        return answer["snapshots"] == nlohmann::json::array({"s1"});
    }));
    EXPECT_EQ(get("/vm/snapshot/create?name=delta&snapshot=s1"),
              error("Snapshot 's1' already exists"));
    const auto info = get("/vm/snapshot/info?name=delta&snapshot=s1");
    EXPECT_EQ(info["notes"], "first");
    EXPECT_EQ(info["vm"], "delta");
    EXPECT_EQ(info["diskConfiguredBytes"], "1000000000");
    EXPECT_EQ(get("/vm/snapshot/info?name=beta&snapshot=x"),
              error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first."));
    EXPECT_EQ(get("/vm/snapshot/create?name=gamma&snapshot=x"),
              error("VM must not be suspended before creating a snapshot"));
}

TEST_F(StateRoutesProcessTest, HostNetworksFollowedByTheMachines) {
    EXPECT_EQ(get("/network/add?name=lab&subnet=192.168.70.0"), success("Network 'lab' created."));
    const auto sources = get("/network/sources")["sources"];
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.front(), "Default (NAT)");
    EXPECT_EQ(sources.back(), "lab");
    EXPECT_EQ(get("/vm/network/update?name=netty&net=Network%201&type=lab")["result"], "success")
        << get("/vm/network/list?name=netty");
    EXPECT_EQ(get("/network/update?oldname=lab&name=lab2"), success("Network 'lab2' updated."));
    EXPECT_EQ(get("/vm/network/list?name=netty").dump().find("lab2") != std::string::npos, true)
        << get("/vm/network/list?name=netty");
    EXPECT_EQ(get("/network/delete?name=lab2"),
              error("Network 'lab2' is in use by VM(s): netty. Remove the network from those VMs "
                    "first."));
    EXPECT_EQ(get("/network/list"),
              (nlohmann::json{{"networks", {"lab2"}}, {"result", "success"}}));
}

TEST_F(StateRoutesProcessTest, TemplatesOfAStoppedMachine) {
    EXPECT_EQ(get("/vm/checkpoint/create?name=gamma&checkpoint=A"),
              error("VM 'gamma' has no eligible dynamic disks for checkpointing"));
    EXPECT_EQ(get("/vm/template/create?name=epsilon&template=T1&notes=gold"),
              success("Creating template T1 from epsilon"));
    EXPECT_TRUE(pollUntil("/vm/template/list", [](const nlohmann::json& answer) {
        const auto& names = answer["templates"];
        return std::find(names.begin(), names.end(), "T1") != names.end();
    }));
    EXPECT_EQ(get("/vm/template/info?template=T1")["source"], "epsilon");
}

}  // namespace
}  // namespace brennix::test

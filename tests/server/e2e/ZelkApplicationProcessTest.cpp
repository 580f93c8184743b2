#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"

namespace brennix::test {
namespace {

// zelk run as the application's user against the real brennix over the fixture home: the
// local target from the shared group settings, with the application's instance socket present,
// so zelk launches nothing.
class ZelkApplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new MachineRoutesFixture();
        started_ = fixture_->start(BRENNIX_E2E_APP);
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(started_) << "brennix did not answer: " << fixture_->applicationErrors();
    }

    static zelk::testing::RunResult zelk(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), ZELK_E2E_ZELK);
        return zelk::testing::runProcess({std::move(arguments), fixture_->environment()});
    }

    static inline MachineRoutesFixture* fixture_ = nullptr;
    static inline bool started_ = false;
};

TEST_F(ZelkApplicationTest, ListShowsTheFixtureMachines) {
    const auto listed = zelk({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("NAME"), std::string::npos) << listed.out;
    for (const char* name :
         {"alpha", "beta", "gamma", "delta", "disky", "devy", "netty", "epsilon"}) {
        EXPECT_NE(listed.out.find(std::string(" ") + name + " "), std::string::npos)
            << name << " missing from\n"
            << listed.out;
    }
}

TEST_F(ZelkApplicationTest, InfoPrintsTheMachineBlock) {
    const auto info = zelk({"info", "alpha"});
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char* text :
         {"Name", "alpha", "OS", "Linux", "Port Forwarding", "Network 1: web 8080→80/TCP"}) {
        EXPECT_NE(info.out.find(text), std::string::npos) << text << " missing from\n" << info.out;
    }
}

}  // namespace
}  // namespace brennix::test

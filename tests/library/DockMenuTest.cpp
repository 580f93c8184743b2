#include <gtest/gtest.h>

#include "library/DockMenu.h"
#include "library/HelpViewActions.h"

namespace brennix::test {
namespace {

struct TestHelpView : HelpViewActions {
    void load(const std::string& topic) override { topics.push_back(topic); }
    void present() override {}
    std::vector<std::string> topics;
};

TEST(DockMenuTest, OnlyTheRegisteredHelpViewClearsItsRegistration) {
    auto& dock = DockMenu::shared();
    TestHelpView first;
    TestHelpView second;
    EXPECT_EQ(dock.helpView(), nullptr);
    dock.setHelpView(&first);
    dock.setHelpView(&second);
    // The window that was replaced goes away without taking the newer one with it.
    dock.clearHelpView(&first);
    EXPECT_EQ(dock.helpView(), &second);
    dock.clearHelpView(&second);
    EXPECT_EQ(dock.helpView(), nullptr);
}

}  // namespace
}  // namespace brennix::test

/*
 * Exercises loadConfigForChange, which finds the configuration of a machine or a template that is
 * about to be changed, or refuses with an error. The fixture fills a fake library with two
 * machines and two templates. A test changes one condition in that fake, calls load(), and then
 * checks either the loaded fields or the whole JSON error text. Several tests also read the fake's
 * record of loads and template stores, to show how far a request got.
 */
#include <gtest/gtest.h>

#include "RouteTestSupport.h"
#include "server/http/JSONEnvelope.h"
#include "server/routes/ConfigLoad.h"

namespace brennix::test {
namespace {

using Result = std::variant<ConfigLoad, ConfigLoadError>;

class ConfigLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.names = {"vm1", "vm2"};
        vm1.general.name = "vm1";
        context.configs["vm1"] = vm1;
        templateConfig.general.name = "T";
        // "NoBundle" has a configuration but no path, so a lookup finds it and then fails on the
        // bundle.
        context.templates = std::map<std::string, FakeLibraryContext::Template>{
            {"T", {templateConfig, std::filesystem::path("/library/Templates/T.zelk")}},
            {"NoBundle", {templateConfig, std::nullopt}},
        };
    }

    Result load(std::optional<std::string> name, std::optional<std::string> templ,
                bool requireStopped) {
        return loadConfigForChange(context, name, templ, requireStopped);
    }

    static std::string errorOf(const Result& result) {
        // A load that succeeds gives "(success)", which equals no envelope, so a missing refusal
        // shows up as a readable mismatch.
        auto* error = std::get_if<ConfigLoadError>(&result);
        return error ? error->response : "(success)";
    }

    static std::string envelope(const std::string& message) {
        return resultMessageJSON("error", message);
    }

    FakeLibraryContext context;
    // Kept beside the fake library so tests can compare what was loaded with what SetUp stored.
    VirtualMachineConfig vm1;
    VirtualMachineConfig templateConfig;
};

struct RefusalCase {
    std::optional<std::string> name;
    std::optional<std::string> templ;
    bool requireStopped;
    std::string message;
};

TEST_F(ConfigLoadTest, RefusesWithOneMessagePerCheck) {
    context.locked = {"vm2"};
    // The first row gives both parameters: the template wins over "vm1" even when it is empty. An
    // empty machine name counts as missing instead, "VM1" shows that case matters, and "vm2" is
    // refused for its lock even though requireStopped is false.
    const std::vector<RefusalCase> cases{
        {"vm1", "", true, "Template '' not found"},
        {std::nullopt, "Missing", false, "Template 'Missing' not found"},
        {std::nullopt, "NoBundle", true, "Template bundle not found for 'NoBundle'"},
        {std::nullopt, std::nullopt, false, "Missing name or template parameter"},
        {"", std::nullopt, false, "Missing name or template parameter"},
        {"VM1", std::nullopt, false, "VM 'VM1' does not exist"},
        {"vm2", std::nullopt, false,
         "VM 'vm2' is password protected. Run 'zelk unlock vm2' to unlock it first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(errorOf(load(c.name, c.templ, c.requireStopped)), envelope(c.message));
    }
}

TEST_F(ConfigLoadTest, WithoutAMainWindowNothingIsAvailable) {
    context.mainWindow = false;
    EXPECT_EQ(errorOf(load("vm1", std::nullopt, false)), envelope("App not available"));
    EXPECT_EQ(errorOf(load(std::nullopt, "T", false)), envelope("App not available"));
    // The refusal comes before any configuration is read.
    EXPECT_TRUE(context.loads.empty());
}

TEST_F(ConfigLoadTest, TemplatesAreNotFoundWhileTemplatesAreUnavailable) {
    // Empties the optional itself, which is not the same as a library with no templates, yet the
    // answer is that of an unknown name.
    context.templates.reset();
    EXPECT_EQ(errorOf(load(std::nullopt, "T", true)), envelope("Template 'T' not found"));
}

TEST_F(ConfigLoadTest, ChangesNeedAStoppedMachineWithoutSuspendState) {
    context.states["vm1"] = MachineState::running;
    EXPECT_EQ(errorOf(load("vm1", std::nullopt, true)),
              envelope("VM must be stopped before making configuration changes"));
    EXPECT_TRUE(std::holds_alternative<ConfigLoad>(load("vm1", std::nullopt, false)));

    // Stopped again first, so that the next refusal can only come from the suspend state.
    context.states["vm1"] = MachineState::stopped;
    context.suspended = {"vm1"};
    EXPECT_EQ(errorOf(load("vm1", std::nullopt, true)),
              envelope("VM must not be suspended before making configuration changes"));
    EXPECT_TRUE(std::holds_alternative<ConfigLoad>(load("vm1", std::nullopt, false)));
}

TEST_F(ConfigLoadTest, AnUnreadableConfigurationIsReportedByTheStore) {
    // The name stays listed, so the existence check passes and the read itself fails.
    context.configs.erase("vm1");
    EXPECT_EQ(errorOf(load("vm1", std::nullopt, false)),
              envelope("Failed to load config for 'vm1': Cannot read \"vm1\": no such machine"));
    ASSERT_EQ(context.loads.size(), 1u);
    EXPECT_EQ(context.loads[0], std::make_pair(std::string("vm1"), false));
}

TEST_F(ConfigLoadTest, LoadsAMachineWithItsBundle) {
    // No state was set for "vm1", so the fake's default must pass the requireStopped check.
    auto result = load("vm1", std::nullopt, true);
    auto* loaded = std::get_if<ConfigLoad>(&result);
    ASSERT_TRUE(loaded) << errorOf(result);
    EXPECT_EQ(loaded->config, vm1);
    EXPECT_EQ(loaded->bundleURL, std::filesystem::path("/library/vm1.zelk"));
    EXPECT_FALSE(loaded->isTpl);
    EXPECT_FALSE(loaded->tplMgr);
    EXPECT_EQ(loaded->identifier, "vm1");
}

TEST_F(ConfigLoadTest, LoadsATemplateWithoutStateChecks) {
    // A template is never locked, running or suspended, whatever a machine of that name is.
    context.names.push_back("T");
    context.locked = {"T"};
    context.states["T"] = MachineState::running;
    context.suspended = {"T"};
    auto result = load(std::nullopt, "T", true);
    auto* loaded = std::get_if<ConfigLoad>(&result);
    ASSERT_TRUE(loaded) << errorOf(result);
    EXPECT_EQ(loaded->config, templateConfig);
    EXPECT_EQ(loaded->bundleURL, std::filesystem::path("/library/Templates/T.zelk"));
    EXPECT_TRUE(loaded->isTpl);
    EXPECT_TRUE(loaded->tplMgr);
    EXPECT_EQ(loaded->identifier, "T");
    // The template's configuration did not come through the machine loads.
    EXPECT_TRUE(context.loads.empty());
    // A fresh store for every call.
    load(std::nullopt, "T", true);
    // One store for the load at the top of the test and one for the repeat.
    EXPECT_EQ(context.templateStoresMade, 2);
}

}  // namespace
}  // namespace brennix::test

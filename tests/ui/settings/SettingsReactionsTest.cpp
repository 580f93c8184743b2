/*
 * Checks what follows from writing a setting: which hook runs, what the server is told to do, and
 * which value ends up stored. Apart from the check of the defaults, each test builds reactions
 * with makeReactions, writes keys through settings() and compares the recorded calls. Hook calls
 * land in the fixture's `calls`, server calls in server.calls and permission requests in
 * probe.calls. The lists keep growing during a test, so they are cleared wherever only the next
 * write matters.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/settings/SettingsFixture.h"
#include "support/TestFiles.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix::test {
namespace {

class SettingsReactionsTest : public SettingsFixture {
protected:
    // Reactions recording every hook as "name value".
    std::unique_ptr<SettingsReactions> makeReactions(HostFeatures features = HostFeatures::linuxHost(),
                                                     PermissionProbe* probe = nullptr) {
        // The hooks capture the fixture, so the reactions must be gone before it is; the tests
        // keep them in locals, which end first. refreshRunningState carries no value and is
        // recorded by its name alone.
        SettingsReactionHooks hooks;
        hooks.setLaunchAtLogin = [this](bool on) { record("launchAtLogin", on); };
        hooks.setStatusItem = [this](bool on) { record("statusItem", on); };
        hooks.refreshRunningState = [this] { calls.push_back("refreshRunningState"); };
        hooks.setSearchIndex = [this](bool on) { record("searchIndex", on); };
        hooks.setUsbListening = [this](bool on) { record("usbListening", on); };
        return std::make_unique<SettingsReactions>(settings(), ui->services, &server, probe,
                                                   features, hooks);
    }

    void record(const std::string& name, bool on) {
        calls.push_back(name + (on ? " on" : " off"));
    }

    std::vector<std::string> calls;
};

// A default can be stated in the key table and in the registered defaults, and a read of an
// untouched store must agree with both.
TEST_F(SettingsReactionsTest, KeyTableDefaultsAgreeWithTheRegisteredDefaults) {
    const auto& registered = UserDefaultManager::registeredDefaults();
    auto expectBool = [&](const SettingKey<bool>& key) {
        SCOPED_TRACE(std::string(key.name));
        EXPECT_EQ(settings().value(key), key.defaultValue);
        // A key without a registered default is no failure; only its read value is checked then.
        // The JSON comparison also checks the type, since true and 1 are not equal there.
        if (auto found = registered.find(key.name); found != registered.end()) {
            EXPECT_EQ(found->second, nlohmann::json(key.defaultValue));
        }
    };
    for (const auto* key :
         {&SettingsKeys::notifications, &SettingsKeys::logs, &SettingsKeys::screenshotBackground,
          &SettingsKeys::favorites, &SettingsKeys::tagColors, &SettingsKeys::windowBorderTag,
          &SettingsKeys::widgetEnabled, &SettingsKeys::groups, &SettingsKeys::launchAtLogin,
          &SettingsKeys::menuBarIcon, &SettingsKeys::modernScreenCapture,
          &SettingsKeys::webStreamHiDPI, &SettingsKeys::schedulerEnabled,
          &SettingsKeys::minimizeOnClose, &SettingsKeys::spotlightIndex, &SettingsKeys::cliServer,
          &SettingsKeys::externalAccess, &SettingsKeys::safeSnapshotRestore,
          &SettingsKeys::usbPassthroughEnabled, &SettingsKeys::httpsEnabled,
          &SettingsKeys::hasSeenOnboarding}) {
        expectBool(*key);
    }
    for (const auto* key : {&SettingsKeys::maxLogFileSize, &SettingsKeys::httpPort,
                            &SettingsKeys::vmSwitcherKeyCode, &SettingsKeys::vmSwitcherModifiers}) {
        SCOPED_TRACE(std::string(key->name));
        EXPECT_EQ(settings().value(*key), key->defaultValue);
        if (auto found = registered.find(key->name); found != registered.end()) {
            EXPECT_EQ(found->second, nlohmann::json(key->defaultValue));
        }
    }
    EXPECT_EQ(settings().value(SettingsKeys::virtIoMount), "macOS");
    EXPECT_EQ(SettingsKeys::vmSwitcherModifiers.defaultValue, 786432);
    // The group keys live in group.json, which the group store filled with its defaults.
    for (auto name : {"httpPort", "cliServer", "httpsEnabled", "cliToken"}) {
        EXPECT_TRUE(SettingsKeys::isGroupKey(name)) << name;
    }
    // Reads the file itself rather than asking group(), which shows that the defaults were really
    // written to disk.
    const auto groupFile = nlohmann::json::parse(readText(group().path()));
    EXPECT_EQ(groupFile.at("httpPort"), 49152);
    EXPECT_EQ(groupFile.at("cliServer"), true);
    // The port read above came from the group store; the main store holds no object for it.
    EXPECT_FALSE(store().objectExists("httpPort"));
    // An appearance that names no case reads as System.
    ASSERT_TRUE(store().set("appearance", "Sepia").success);
    EXPECT_EQ(store().appearance(), AppAppearance::system);
}

TEST_F(SettingsReactionsTest, EachKeyRunsItsReactionOnceWhoeverWritesIt) {
    auto reactions = makeReactions();
    EXPECT_TRUE(calls.empty()) << "nothing runs when the window opens";

    struct Case {
        std::function<void()> write;
        std::vector<std::string> expected;
    };
    // Its own instance on the file behind store(), so its write can reach settings() only by way
    // of that file.
    UserDefaultManager second(store().path());
    // The cases share one store and run in order. The last one depends on the one before it: the
    // first write of true records "usbListening on", the second finds true already stored and
    // records nothing.
    const std::vector<Case> cases = {
        {[&] { settings().set(SettingsKeys::launchAtLogin, true); }, {"launchAtLogin on"}},
        {[&] { settings().set(SettingsKeys::favorites, false); }, {"refreshRunningState"}},
        {[&] { settings().set(SettingsKeys::groups, true); }, {"refreshRunningState"}},
        {[&] { settings().set(SettingsKeys::menuBarIcon, false); }, {"statusItem off"}},
        {[&] { settings().set(SettingsKeys::spotlightIndex, true); }, {"searchIndex on"}},
        {[&] { settings().set(SettingsKeys::usbPassthroughEnabled, true); }, {"usbListening on"}},
        // The same value again is no change.
        {[&] { settings().set(SettingsKeys::usbPassthroughEnabled, true); }, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        calls.clear();
        cases[i].write();
        EXPECT_EQ(calls, cases[i].expected);
    }

    // A second store writing the same file, as another program would.
    calls.clear();
    QSignalSpy changed(&settings(), &SettingsKeys::changed);
    ASSERT_TRUE(second.set("tagColors", false).success);
    // The change from the file arrives through the event loop, unlike the writes above, whose
    // calls are there as soon as set returns. The wait fails after five seconds without a signal.
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(calls, std::vector<std::string>{"refreshRunningState"});
}

// Both ends of the port range, 40000 and 50000, are kept, while one step outside either gives
// 49152. For the log size, 0 and negative numbers become 20, and 1 is the smallest size kept.
TEST_F(SettingsReactionsTest, PortAndLogSizeOutsideTheirRangesAreReplaced) {
    auto reactions = makeReactions();
    const std::pair<int, int> ports[] = {
        {39999, 49152}, {50001, 49152}, {80, 49152}, {40000, 40000}, {50000, 50000}};
    for (const auto& [typed, stored] : ports) {
        // Starts each row from a valid port that is in no row. Without it, the 49152 left by the
        // row for 39999 would let the row for 50001 pass even if its write had no effect.
        settings().set(SettingsKeys::httpPort, 45000);
        settings().set(SettingsKeys::httpPort, typed);
        EXPECT_EQ(group().httpPort(), stored) << typed;
    }
    const std::pair<int, int> sizes[] = {{0, 20}, {-5, 20}, {1, 1}, {3, 3}, {500, 500}};
    for (const auto& [typed, stored] : sizes) {
        // The same precaution with 30, which differs from the replacement 20 and from each size
        // tried.
        settings().set(SettingsKeys::maxLogFileSize, 30);
        settings().set(SettingsKeys::maxLogFileSize, typed);
        EXPECT_EQ(store().integerForKey("maxLogFileSize"), stored) << typed;
    }
    // A port change alone restarts nothing.
    EXPECT_TRUE(server.calls.empty());
}

TEST_F(SettingsReactionsTest, ServerSwitchAndExternalAccessRestartTheServer) {
    auto reactions = makeReactions();
    QSignalSpy cleared(reactions.get(), &SettingsReactions::allowlistCleared);
    settings().set(SettingsKeys::httpPort, 49160);
    settings().set(SettingsKeys::cliServer, false);
    EXPECT_EQ(server.calls, std::vector<std::string>{"stop"});
    settings().set(SettingsKeys::cliServer, true);
    // Switching on stops the server before starting it, even though it was stopped already: one
    // stop from switching off, then a stop and a start. The start uses 49160, the port stored
    // earlier without any server call.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"stop", "stop", "start 49160"}));

    // External access on and off while the server runs: the allowlist goes with it.
    server.calls.clear();
    settings().set(SettingsKeys::externalAccess, true);
    settings().set(SettingsKeys::ipAllowlistEnabled, true);
    settings().setAllowlist({"10.0.0.5"});
    // Switching external access off turns the allowlist off, empties it, emits allowlistCleared
    // once and restarts the server. The two allowlist writes before it add no calls, so the list
    // holds just the two restarts, one for on and one for off.
    settings().set(SettingsKeys::externalAccess, false);
    EXPECT_FALSE(store().boolForKey("ipAllowlistEnabled"));
    EXPECT_EQ(store().stringArrayForKey("ipAllowlist"), std::vector<std::string>{});
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(server.calls,
              (std::vector<std::string>{"stop", "start 49160", "stop", "start 49160"}));

    // With the server off the same change does nothing.
    settings().set(SettingsKeys::cliServer, false);
    settings().set(SettingsKeys::externalAccess, true);
    settings().set(SettingsKeys::ipAllowlistEnabled, true);
    settings().setAllowlist({"10.0.0.5"});
    // Cleared only now, because switching the server off above records a stop of its own.
    server.calls.clear();
    settings().set(SettingsKeys::externalAccess, false);
    EXPECT_TRUE(server.calls.empty());
    EXPECT_TRUE(store().boolForKey("ipAllowlistEnabled"));
    EXPECT_EQ(settings().allowlist(), std::vector<std::string>{"10.0.0.5"});
}

TEST_F(SettingsReactionsTest, ScreenCaptureProbeRunsOnlyWhereThereIsAPermission) {
    FakePermissionProbe probe;
    // Not granted beforehand and refused when asked, the combination that takes the reaction down
    // its longest path.
    probe.screenGranted = false;
    probe.screenAnswer = false;
    {
        // This host: no permission to ask for, the key is only stored.
        auto reactions = makeReactions(HostFeatures::linuxHost(), &probe);
        settings().set(SettingsKeys::modernScreenCapture, true);
        EXPECT_TRUE(probe.calls.empty());
        EXPECT_TRUE(store().boolForKey("modernScreenCapture"));
        // Back to false so that the next write of true is a change again; writing a value that is
        // already stored triggers no reaction. The block then ends these reactions, leaving the
        // ones built below to react alone.
        settings().set(SettingsKeys::modernScreenCapture, false);
    }
    auto features = HostFeatures::linuxHost();
    features.screenCapturePermission = true;
    auto reactions = makeReactions(features, &probe);
    settings().set(SettingsKeys::modernScreenCapture, true);
    // With the permission missing, the write of true leads to a request; the refusal opens the
    // privacy pane, puts the key back to false and reports the message through the services.
    EXPECT_EQ(probe.calls,
              (std::vector<std::string>{"requestScreenCapture", "open screenCapture"}));
    EXPECT_FALSE(store().boolForKey("modernScreenCapture"));
    ASSERT_FALSE(ui->services.calls.empty());
    EXPECT_NE(ui->services.calls.back().find("Screen Recording is disabled."), std::string::npos);

    // Granted: nothing asked, the key stays on.
    probe.calls.clear();
    // screenAnswer is still false, so a request made by mistake would show up both in probe.calls
    // and as a key switched back off.
    probe.screenGranted = true;
    settings().set(SettingsKeys::modernScreenCapture, true);
    EXPECT_TRUE(probe.calls.empty());
    EXPECT_TRUE(store().boolForKey("modernScreenCapture"));
}

TEST_F(SettingsReactionsTest, UsbListeningOnlyWithTheFeature) {
    auto features = HostFeatures::linuxHost();
    // The write is the one that records "usbListening on" with the unchanged Linux features.
    // Without the feature the hook stays silent, but the value is still stored.
    features.usbPassthrough = false;
    auto reactions = makeReactions(features);
    settings().set(SettingsKeys::usbPassthroughEnabled, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(store().boolForKey("usbPassthroughEnabled"));
}

}  // namespace
}  // namespace brennix::test

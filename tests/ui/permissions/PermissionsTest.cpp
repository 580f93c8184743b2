#include <gtest/gtest.h>

#include <QTest>

#include "ui/components/WindowKinds.h"
#include "ui/permissions/view/PermissionsView.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/settings/SettingsFixture.h"

namespace brennix::test {
namespace {

class PermissionsTest : public SettingsFixture {};

TEST_F(PermissionsTest, EachStateShowsItsControls) {
    FakePermissionProbe probe;
    const std::pair<MicrophoneStatus, QStringList> microphone[] = {
        {MicrophoneStatus::notDetermined, {"Request"}},
        {MicrophoneStatus::authorized, {"Granted"}},
        {MicrophoneStatus::restricted, {"Open Settings"}},
        {MicrophoneStatus::denied, {"Open Settings"}},
    };
    for (const auto& [status, controls] : microphone) {
        probe.microphone = status;
        PermissionsView view(settings(), probe);
        EXPECT_EQ(view.microphoneControls(), controls) << int(status);
    }
    probe.screenGranted = false;
    PermissionsView notGranted(settings(), probe);
    EXPECT_EQ(notGranted.screenControls(), (QStringList{"Request", "Open Settings"}));
    probe.screenGranted = true;
    PermissionsView granted(settings(), probe);
    EXPECT_EQ(granted.screenControls(), QStringList{"Granted"});
}

TEST_F(PermissionsTest, RefreshStoresModernCaptureOnlyWhenGranted) {
    FakePermissionProbe probe;
    probe.screenGranted = false;
    PermissionsView view(settings(), probe);
    settings().set(SettingsKeys::modernScreenCapture, false);
    view.refreshStatus();
    EXPECT_FALSE(store().boolForKey("modernScreenCapture"));
    probe.screenGranted = true;
    view.refreshStatus();
    EXPECT_TRUE(store().boolForKey("modernScreenCapture"));
    // Never stored back to false by a refresh.
    probe.screenGranted = false;
    view.refreshStatus();
    EXPECT_TRUE(store().boolForKey("modernScreenCapture"));
}

TEST_F(PermissionsTest, RequestsRefreshTheRows) {
    FakePermissionProbe probe;
    probe.microphone = MicrophoneStatus::notDetermined;
    probe.screenGranted = false;
    PermissionsView view(settings(), probe);
    // The person allows the microphone in the prompt.
    probe.microphone = MicrophoneStatus::authorized;
    view.requestMicrophoneAccess();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view.microphoneControls() == QStringList{"Granted"}; }));

    // Screen capture: refreshed half a second after the request.
    probe.screenAnswer = true;
    view.requestScreenRecordingAccess();
    probe.screenGranted = true;
    EXPECT_EQ(view.screenControls(), (QStringList{"Request", "Open Settings"}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view.screenControls() == QStringList{"Granted"}; }, 3000));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"requestMicrophone", "requestScreenCapture"}));
}

TEST_F(PermissionsTest, TheHostGrantsBothAndTheWindowOpensOnce) {
    router.setFactory("permissions-view", [this](const auto&) -> QWidget* {
        return new PermissionsWindow(settings());
    });
    auto* first = router.open("permissions-view", "permissions");
    auto* second = router.open("permissions-view", "permissions");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->windowTitle(), "Permissions");
    EXPECT_EQ(first->size(), QSize(460, 240));
    auto* window = dynamic_cast<PermissionsWindow*>(first);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->view()->microphoneControls(), QStringList{"Granted"});
    EXPECT_EQ(window->view()->screenControls(), QStringList{"Granted"});
    EXPECT_TRUE(store().boolForKey("modernScreenCapture")) << "shown: refreshed";
}

}  // namespace
}  // namespace brennix::test

/*
 * Checks the permissions view and window against probes that stand in for the computer. A fake
 * probe drives microphone and screen states directly, while HostPermissionProbe works out its
 * answers from environment variables and UNIX sockets, given by a FixtureHost or taken from the
 * real process. The view reads its probe when it is made and again on a refresh or after a
 * request, so tests change the probe first and then look for the new controls. The help pages are
 * compared with the texts the window really shows, and one test uses a real listening socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "common/AtomicFile.h"
#include "support/TemporaryDirectory.h"
#include "ui/components/WindowKinds.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/permissions/view/PermissionsView.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/settings/SettingsFixture.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

class PermissionsTest : public SettingsFixture {};

// A new view is made for each state, because a view keeps showing what it read until it is
// refreshed. Restricted and denied lead to the same control: neither can be asked for again from
// here.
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
    // Without a grant both ways are offered, the request and the settings; with it only the status
    // remains.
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
    // Stored after the view is made, so a true value found later can only come from a refresh.
    settings().set(SettingsKeys::modernScreenCapture, false);
    view.refreshStatus();
    EXPECT_FALSE(store().boolForKey("modernScreenCapture"));
    // From here a refresh switches the setting on. The last step takes the grant away again and
    // expects the stored value to stay true, so the setting goes one way only.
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
    // The probe already says authorized, but the row still shows what was read when the view was
    // made. It changes only once the answer to the request has led to a refresh, which may come
    // after this call returns, hence the wait.
    view.requestMicrophoneAccess();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view.microphoneControls() == QStringList{"Granted"}; }));

    // Screen capture: refreshed half a second after the request.
    probe.screenAnswer = true;
    // The grant is set just after the request, and the row must still show the old controls on the
    // next line. That proves the refresh is delayed and does not happen inside the call.
    view.requestScreenRecordingAccess();
    probe.screenGranted = true;
    EXPECT_EQ(view.screenControls(), (QStringList{"Request", "Open Settings"}));
    // The limit of 3000 ms leaves ample room for the half-second delay on a slow computer.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view.screenControls() == QStringList{"Granted"}; }, 3000));
    // Each request reached the probe exactly once and in this order.
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"requestMicrophone", "requestScreenCapture"}));
}

// A host whose environment and UNIX sockets the test sets; the sockets can change meanwhile.
struct FixtureHost {
    std::map<std::string, std::string> environment;
    // Shared with the probes made from this host, so a socket added or removed later is seen by a
    // probe that already exists.
    std::shared_ptr<std::set<std::filesystem::path>> sockets =
        std::make_shared<std::set<std::filesystem::path>>();

    // The two callbacks differ in what they hold: the environment is copied and stays as it was at
    // this call, the socket set is shared and can still change. Neither refers to the FixtureHost
    // itself, so the returned probe may outlive it.
    HostProbe probe() const {
        HostProbe host;
        host.environmentVariable = [environment = environment](const std::string& name) {
            const auto found = environment.find(name);
            // An unset variable gives no value, which keeps it apart from one set to empty text.
            return found == environment.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
        };
        host.isSocket = [sockets = sockets](const std::filesystem::path& path) {
            return sockets->contains(path);
        };
        return host;
    }
};

// The permissions window as the Tools menu opens it, over `probe`.
PermissionsWindow* openPermissions(WindowRouter& router, SettingsKeys& settings,
                                   PermissionProbe& probe) {
    // The factory stays in the router after this function returns and refers to the caller's
    // settings and probe, so both must exist whenever it runs. Setting it on each call makes a new
    // window use the current probe.
    router.setFactory("permissions-view", [&](const auto&) -> QWidget* {
        return new PermissionsWindow(settings, &probe);
    });
    // A widget of another type, or none, gives null here, and callers check for that before using
    // the window.
    auto* window = dynamic_cast<PermissionsWindow*>(router.open("permissions-view", "permissions"));
    if (window != nullptr) QCoreApplication::processEvents();
    return window;
}

// A missing label gives a text such as "(no microphoneDetail)", so the failed comparison names the
// label instead of crashing on null.
QString labelText(const QWidget& view, const char* name) {
    auto* label = view.findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QString("(no %1)").arg(name);
}

// Runs the window over several hosts and checks the status and the explaining text of both rows.
// The microphone row depends on the host; the screen row must read the same on each of them.
TEST_F(PermissionsTest, OnThisHostEachRowSaysWhatTheComputerGivesItsFeature) {
    struct Case {
        const char* host;
        std::map<std::string, std::string> environment;
        std::set<std::filesystem::path> sockets;
        QString microphone;
        QString detail;
    };
    const QString found = "VMs hear the microphone through the sound server at ";
    const QString none = "No PulseAudio or PipeWire server found: VMs hear no microphone.";
    // Without PULSE_SERVER the socket is looked for at pulse/native under the runtime folder. In
    // the second case both variables are set and the path after "unix:" is the one reported. A
    // "tcp:" server has no local socket, so it counts as not available, just like a runtime folder
    // without a socket.
    const Case cases[] = {
        {"a desktop session's sound server",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/run/user/1000/pulse/native"},
         "Available",
         found + "/run/user/1000/pulse/native."},
        {"the server PULSE_SERVER names",
         {{"PULSE_SERVER", "unix:/srv/sound/socket"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/srv/sound/socket"},
         "Available",
         found + "/srv/sound/socket."},
        {"a runtime folder without a sound server",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {},
         "Not Available",
         none},
        {"a network server only (QEMU is given no sound then)",
         {{"PULSE_SERVER", "tcp:sound.example:4713"}},
         {},
         "Not Available",
         none},
        {"no session", {}, {}, "Not Available", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Only the environment is given, so the socket set comes from its default initializer:
        // each host starts with an empty set of its own.
        FixtureHost host{c.environment};
        *host.sockets = c.sockets;
        HostPermissionProbe probe(host.probe());
        // Starts from false, so the check at the end of the loop would notice a value stored by
        // opening the window.
        settings().set(SettingsKeys::modernScreenCapture, false);
        auto* window = openPermissions(router, settings(), probe);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), "Permissions");
        EXPECT_EQ(window->size(), QSize(460, 240));
        EXPECT_EQ(window->view()->microphoneControls(), QStringList{c.microphone});
        EXPECT_EQ(labelText(*window, "microphoneDetail"), c.detail);
        // Nothing of this computer's screen is captured: nothing to ask and nothing to check.
        EXPECT_EQ(window->view()->screenControls(), QStringList{"Not needed on Linux"});
        EXPECT_EQ(labelText(*window, "screenRecordingDetail"),
                  "VM displays come from QEMU; this computer's screen is never captured.");
        // Opening the window reads: with no permission to follow, the setting stays as it was.
        EXPECT_FALSE(store().boolForKey("modernScreenCapture")) << "shown: stored";
        // The window points to this round's probe, which ends with the loop body. Deleting it also
        // lets the router make a new window for the next host, since it returns an open one for
        // the same id.
        delete window;
    }
}

// The help page describes the window this computer shows: every name it sets in bold is a row,
// a status or a control the window shows in one of the host's states, and every one of those is
// named there. The recording page asks for no permission.
TEST_F(PermissionsTest, TheHelpPagesDescribeTheWindowThisComputerShows) {
    const std::filesystem::path site = BRENNIX_TEST_HELP_SITE_DIR;
    // A page that cannot be read becomes empty text and fails on the next line. Otherwise an empty
    // set of names would pass the first comparison below.
    const std::string page = test::fileText(site / "permissions.html").value_or("");
    ASSERT_FALSE(page.empty());
    std::set<std::string> named;
    // Takes the text between the tags up to the next "<", so bold text with another tag inside it
    // is not matched. Group 1 is the text alone.
    const std::regex bold("<b>([^<]*)</b>");
    // The iterator refers to both the page and the expression, so these have to be named variables
    // that outlive the loop.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), bold);
         it != std::sregex_iterator(); ++it) {
        named.insert((*it)[1].str());
    }
    std::set<std::string> shown;
    // One host with a sound server and one without bring up both microphone statuses. The texts of
    // both are gathered into one set, because no single window shows all the names the help uses.
    const std::pair<const char*, std::set<std::filesystem::path>> hosts[] = {
        {"a sound server", {"/run/user/1000/pulse/native"}},
        {"no sound server", {}},
    };
    for (const auto& [what, sockets] : hosts) {
        SCOPED_TRACE(what);
        FixtureHost host{{{"XDG_RUNTIME_DIR", "/run/user/1000"}}};
        *host.sockets = sockets;
        HostPermissionProbe probe(host.probe());
        auto* window = openPermissions(router, settings(), probe);
        ASSERT_NE(window, nullptr);
        QStringList texts = window->view()->microphoneControls() + window->view()->screenControls();
        // Bold labels carry the names that count; a plain label, such as an explaining sentence,
        // is not collected unless it is among the controls.
        for (auto* label : window->findChildren<QLabel*>()) {
            if (label->font().bold()) texts << label->text();
        }
        for (auto* button : window->findChildren<QAbstractButton*>()) texts << button->text();
        for (const QString& text : texts) {
            // A button without text would otherwise add an empty name that the help could not
            // contain.
            if (!text.isEmpty()) shown.insert(text.toStdString());
        }
        delete window;
    }
    // The two loops compare in both directions: a name left in the help after a control is gone
    // fails here, and a new control the help does not mention fails in the next loop.
    for (const std::string& name : named) {
        EXPECT_TRUE(shown.contains(name))
            << "the help names \"" << name << "\", which the window does not show";
    }
    for (const std::string& text : shown) {
        EXPECT_TRUE(named.contains(text)) << "the help does not name \"" << text << "\"";
    }
    const std::string recording = test::fileText(site / "recordvideo.html").value_or("");
    ASSERT_FALSE(recording.empty());
    // The recording page must not speak of a permission in this form, and must say outright that
    // none is needed.
    EXPECT_EQ(recording.find("permission ("), std::string::npos) << recording;
    EXPECT_NE(recording.find("Recording needs no permission"), std::string::npos) << recording;
}

// Follows one open window while the sound server comes and goes, using the socket set that the
// host shares with its probe.
TEST_F(PermissionsTest, RefreshStatusChecksTheSoundServerAgain) {
    FixtureHost host{{{"XDG_RUNTIME_DIR", "/run/user/1000"}}};
    HostPermissionProbe probe(host.probe());
    auto* window = openPermissions(router, settings(), probe);
    ASSERT_NE(window, nullptr);
    // One window for the id.
    EXPECT_EQ(router.open("permissions-view", "permissions"), window);
    window->show();
    EXPECT_EQ(window->view()->microphoneControls(), QStringList{"Not Available"});
    // The sound server starts; a click on Refresh Status finds it.
    host.sockets->insert("/run/user/1000/pulse/native");
    auto* refresh = window->findChild<QToolButton*>("refreshStatus");
    ASSERT_NE(refresh, nullptr);
    // Clicks the real button instead of calling refreshStatus(), so the connection between the two
    // is tested as well.
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(window->view()->microphoneControls(), QStringList{"Available"});
    // The status has to go back too, which shows that a server found once is not remembered.
    host.sockets->clear();
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(window->view()->microphoneControls(), QStringList{"Not Available"});
}

TEST_F(PermissionsTest, TheApplicationsProbeFindsARealSoundServerSocket) {
    // A runtime folder of our own with a listening socket where a sound server puts its own.
    TemporaryDirectory runtime;
    std::filesystem::create_directories(runtime.path() / "pulse");
    const auto socketPath = runtime.path() / "pulse" / "native";
    // A real socket is needed because this probe gets no callbacks from the test and looks at the
    // file system and environment itself.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to be shorter than the fixed array, not just as long, since strcpy also writes
    // the closing zero byte. A long temporary folder fails here instead of writing past the end.
    ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket file at the path.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Null stands for a variable that was not set before, which has to be removed again and not
    // set to empty text.
    const auto restore = [](const char* name, const char* value) {
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    // The value is copied into a string right away, because changing the environment may
    // invalidate the pointer getenv returns.
    const char* runtimeBefore = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> runtimeSaved =
        runtimeBefore ? std::optional<std::string>(runtimeBefore) : std::nullopt;
    const char* pulseBefore = std::getenv("PULSE_SERVER");
    const std::optional<std::string> pulseSaved =
        pulseBefore ? std::optional<std::string>(pulseBefore) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::unsetenv("PULSE_SERVER");

    // Made only after the runtime folder points to the test's own and PULSE_SERVER is gone, so a
    // sound server of the computer running the test cannot decide the result.
    HostPermissionProbe probe;
    PermissionsView view(settings(), probe);
    EXPECT_EQ(view.microphoneControls(), QStringList{"Available"});
    ::close(listener);
    // Closing a UNIX socket leaves its file behind, so the file has to be removed before the
    // refresh can find nothing there.
    std::filesystem::remove(socketPath);
    view.refreshStatus();
    EXPECT_EQ(view.microphoneControls(), QStringList{"Not Available"});

    // The environment belongs to the whole process, so later tests would otherwise look in a
    // folder that is gone.
    restore("XDG_RUNTIME_DIR", runtimeSaved ? runtimeSaved->c_str() : nullptr);
    restore("PULSE_SERVER", pulseSaved ? pulseSaved->c_str() : nullptr);
}

}  // namespace
}  // namespace brennix::test

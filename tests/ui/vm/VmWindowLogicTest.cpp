/*
 * Checks the rules behind a machine's window as pure functions: which content it shows, its title,
 * what closing does, where the picture is drawn, the border, and when and how automatic pausing
 * acts and is reported. Most tests run a table of inputs through one function; times, battery
 * levels and sizes are passed in as values, so no real clock or screen is involved. The last tests
 * drive QtInputTranslator, which turns Qt keys, buttons, wheel steps and positions into input
 * events. It remembers what is held down, so there the order of calls matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <limits>

#include "ui/vm/model/AutoPauseRules.h"
#include "ui/vm/model/QtInputTranslator.h"
#include "ui/vm/model/VmWindowLogic.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using S = MachineState;
using C = VmContent;

TEST(VmWindowLogic, ContentFollowsFlagsThenManagerThenState) {
    struct Case {
        VmContentInputs inputs;
        VmContent content;
    };
    // Fields that aren't named keep their defaults in these initialisers. The tables rely on
    // startable being true by default: a stopped machine with a manager gets the start overlay.
    const VmContentInputs running{.hasManager = true, .state = S::running};
    // The rows also fix the order of the later checks. Snapshotting doesn't hide the display of a
    // running machine, and a machine that can't be started shows pleaseWait even while
    // snapshotting. Starting, error, saving and restoring share one content.
    const Case cases[] = {
        // The busy flags win over everything, in their order.
        {{.showStarting = true, .showResuming = true, .hasManager = true, .state = S::running},
         C::starting},
        {{.showResuming = true, .showSuspending = true}, C::resuming},
        {{.showSuspending = true, .hasManager = true, .state = S::stopped}, C::suspending},
        {{.hasManager = false, .state = S::running}, C::placeholder},
        // A failed build shows why, with the way to the configuration; a start under way still
        // shows as such.
        {{.hasManager = false, .state = S::stopped, .buildFailed = true}, C::buildFailed},
        {{.showStarting = true, .hasManager = false, .buildFailed = true}, C::starting},
        {running, C::display},
        {{.showSnapshotting = true, .hasManager = true, .state = S::running}, C::display},
        {{.showSnapshotting = true, .hasManager = true, .state = S::stopped}, C::snapshotting},
        {{.hasManager = true, .state = S::stopped}, C::startOverlay},
        {{.hasManager = true, .state = S::paused}, C::startOverlay},
        {{.hasManager = true, .state = S::paused, .startable = false}, C::pleaseWait},
        {{.showSnapshotting = true, .hasManager = true, .state = S::stopped, .startable = false},
         C::pleaseWait},
        {{.hasManager = true, .state = S::starting}, C::changingState},
        {{.hasManager = true, .state = S::error}, C::changingState},
        {{.hasManager = true, .state = S::saving}, C::changingState},
        {{.hasManager = true, .state = S::restoring}, C::changingState},
    };
    for (const auto& [inputs, content] : cases) {
        EXPECT_EQ(selectVmContent(inputs), content)
            << "state " << static_cast<int>(inputs.state) << " manager " << inputs.hasManager;
    }
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(vmContentText(C::starting), "Starting...");
    EXPECT_STREQ(vmContentText(C::resuming), "Resuming...");
    EXPECT_STREQ(vmContentText(C::suspending), "Suspending...");
    EXPECT_STREQ(vmContentText(C::snapshotting), "Snapshotting...");
    EXPECT_STREQ(vmContentText(C::pleaseWait), "Please wait...");
    EXPECT_STREQ(vmContentText(C::placeholder), "Starting Virtual Machine...");
    EXPECT_STREQ(vmContentText(C::changingState), "Changing state of Virtual Machine...");
}

TEST(VmWindowLogic, TitleShowsTheUptimeOfARunningMachine) {
    // A fixed moment, 20000 days after the clock's epoch, so that the uptime doesn't depend on
    // when the test runs.
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
    struct Case {
        std::optional<std::string> name;
        MachineState state;
        // Empty means that no start time is known. A negative value puts the start after now.
        std::optional<std::chrono::system_clock::duration> startedAgo;
        std::string title;
    };
    // Uptime is cut to whole minutes, not rounded: 59 min 59 s gives 59m, and 2 h 5 min 30 s gives
    // 2h 5m. From 60 minutes on the hours appear, even with 0m. Any positive time counts, so 400
    // ms already gives 0m, while zero or a start in the future leaves the bare name.
    const Case cases[] = {
        {std::nullopt, S::running, 10min, "Virtual Machine"},
        {"Ubuntu", S::running, std::nullopt, "Ubuntu"},
        {"Ubuntu", S::running, 59min + 59s, "Ubuntu \u2014 59m"},
        {"Ubuntu", S::running, 60min, "Ubuntu \u2014 1h 0m"},
        {"Ubuntu", S::running, 2h + 5min + 30s, "Ubuntu \u2014 2h 5m"},
        {"Ubuntu", S::running, 30s, "Ubuntu \u2014 0m"},
        {"Ubuntu", S::running, 400ms, "Ubuntu \u2014 0m"},
        {"Ubuntu", S::running, 0s, "Ubuntu"},
        {"Ubuntu", S::running, -5min, "Ubuntu"},
        {"Ubuntu", S::paused, 2h, "Ubuntu"},
        {"Ubuntu", S::stopped, 2h, "Ubuntu"},
    };
    for (const auto& c : cases) {
        std::optional<std::chrono::system_clock::time_point> started;
        // Turns the age into a time point: with -5min the start lies five minutes after now.
        if (c.startedAgo) started = now - *c.startedAgo;
        EXPECT_EQ(vmWindowTitle(c.name, c.state, started, now), c.title);
    }
}

TEST(VmWindowLogic, CloseDecisionByAttachStateAndBehaviour) {
    using B = WindowCloseBehavior;
    using D = VmCloseDecision;
    struct Case {
        bool background;
        bool hasName;
        MachineState state;
        std::optional<B> behavior;
        D decision;
    };
    // The checks run in an order. In the background the window closes at once, even without a
    // name. In the foreground an absent name leads to the question, even when stopped. A named,
    // stopped machine closes whatever the behaviour says. Otherwise the behaviour decides, and
    // none set means ask. Starting counts as not stopped, so stop is carried out there.
    const Case cases[] = {
        {false, true, S::stopped, B::stop, D::close},
        {false, true, S::stopped, std::nullopt, D::close},
        {true, true, S::running, B::ask, D::close},
        {true, false, S::running, B::stop, D::close},
        // Without a name the window never closes at once.
        {false, false, S::stopped, B::ask, D::ask},
        {false, true, S::running, std::nullopt, D::ask},
        {false, true, S::running, B::ask, D::ask},
        {false, true, S::paused, B::suspend, D::suspend},
        {false, true, S::running, B::shutdown, D::shutdown},
        {false, true, S::starting, B::stop, D::stop},
        {false, true, S::running, B::background, D::close},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideVmClose(c.background, c.hasName, c.state, c.behavior), c.decision)
            << c.background << c.hasName << static_cast<int>(c.state);
    }
    EXPECT_STREQ(vmCloseQuestion(true),
                 "Close this window? The VM will continue running in the background.");
    EXPECT_STREQ(vmCloseQuestion(false),
                 "Are you sure you want to stop the Virtual Machine and Close the Window?");
}

TEST(VmWindowLogic, LetterboxKeepsTheAspectRatioCentred) {
    // The smaller of the two scales wins: 1000 / 640 is 1.5625 and 600 / 480 is 1.25, so the frame
    // becomes 800 x 600. The 200 left over in width are split into 100 on each side.
    EXPECT_EQ(letterboxRect(QSize(640, 480), QSizeF(1000, 600)), QRectF(100, 0, 800, 600));
    // Here the width limits: the scale is 1, and (960 - 480) / 2 puts the top at 240.
    EXPECT_EQ(letterboxRect(QSize(640, 480), QSizeF(640, 960)), QRectF(0, 240, 640, 480));
    EXPECT_EQ(letterboxRect(QSize(800, 600), QSizeF(400, 300)), QRectF(0, 0, 400, 300));
    // A zero side in either size gives an empty rectangle, as there is no ratio or no room to work
    // with. The pointer mapping gets no events from such a frame.
    EXPECT_TRUE(letterboxRect(QSize(0, 480), QSizeF(100, 100)).isEmpty());
    EXPECT_TRUE(letterboxRect(QSize(640, 480), QSizeF(0, 100)).isEmpty());
}

TEST(VmWindowLogic, TheScreenAreaShrinksWithItsAspectRatioToFitTheDesktop) {
    struct Case {
        const char* label;
        QSize wanted;
        QSize chrome;
        QSize available;
        QSize area;
    };
    // The chrome is taken off the desktop first, then the area shrinks by the smaller scale. For
    // "too tall" 1080 - 60 leaves 1020, and 1920 x 1020 / 1080 is about 1813. For "too wide and
    // tall" 1592 x 932 is left; 932 / 1142 is the smaller scale and gives about 1573 in width. An
    // area that fits isn't enlarged. With no room left the result is 1 x 1, and a zero screen size
    // gives a default QSize, which is invalid.
    const Case cases[] = {
        {"fits", {1024, 768}, {0, 60}, {1600, 1000}, {1024, 768}},
        {"fits exactly", {1600, 940}, {0, 60}, {1600, 1000}, {1600, 940}},
        {"too tall", {1920, 1080}, {0, 60}, {1920, 1080}, {1813, 1020}},
        {"too wide and tall", {1928, 1142}, {8, 68}, {1600, 1000}, {1573, 932}},
        {"full HD on 1280x1024", {1920, 1080}, {0, 64}, {1280, 1024}, {1280, 720}},
        {"chrome larger than the desktop", {800, 600}, {50, 900}, {1000, 800}, {1, 1}},
        {"no screen size", {0, 600}, {0, 60}, {1600, 1000}, {}},
    };
    for (const auto& c : cases) {
        const QSize area = fittedScreenArea(c.wanted, c.chrome, c.available);
        EXPECT_EQ(area, c.area) << c.label << ": " << area.width() << "x" << area.height();
    }
}

TEST(VmWindowLogic, BorderColourAndVisibility) {
    // Used as it stands when the colour is absent, empty or unreadable.
    const RgbColor fallback{0.45, 0.55, 0.45, 1};
    EXPECT_EQ(vmBorderColor(std::nullopt), fallback);
    EXPECT_EQ(vmBorderColor(""), fallback);
    EXPECT_EQ(vmBorderColor("not a colour"), fallback);
    // Colours are drawn towards the middle: a full channel becomes 0.75 and an empty one 0.25. The
    // extra parentheses are needed because the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(vmBorderColor("#FF0000"), (RgbColor{0.75, 0.25, 0.25, 1}));
    EXPECT_EQ(vmBorderColor("#000000"), (RgbColor{0.25, 0.25, 0.25, 1}));
    // The border shows only with the first flag set and the other two clear; each line after this
    // one changes a single flag.
    EXPECT_TRUE(vmBorderShown(true, false, false));
    EXPECT_FALSE(vmBorderShown(false, false, false));
    EXPECT_FALSE(vmBorderShown(true, true, false));
    EXPECT_FALSE(vmBorderShown(true, false, true));
}

TEST(AutoPauseRules, BatteryFirstThenInactivity) {
    using B = SleepBehavior;
    using K = AutoPauseDecision::Kind;
    StartupShutdown rules;
    rules.autoPauseEnabled = true;
    rules.autoPauseMinutes = 1;
    rules.autoPauseAction = B::suspend;
    rules.autoPauseBatteryEnabled = true;
    rules.autoPauseBatteryLevel = 20;
    // Differs from the inactivity action, so a result tells by its action as well as its reason
    // which rule was applied.
    rules.autoPauseBatteryAction = B::doNothing;
    struct Case {
        std::optional<int> battery;
        std::int64_t idle;
        bool startable;
        bool running;
        AutoPauseDecision decision;
    };
    // Idle time is in seconds and the limit in minutes: one minute is reached at 60 but not at 59.
    // A battery of 20 meets the threshold of 20, while 21 leaves the decision to inactivity.
    // Without a battery value only inactivity counts, and a machine that isn't running gets no
    // action.
    const Case cases[] = {
        // At or below the threshold the battery rule wins, even with "Do Nothing".
        {20, 600, true, true, {K::apply, B::doNothing, "battery"}},
        {5, 0, true, true, {K::apply, B::doNothing, "battery"}},
        {21, 60, true, true, {K::apply, B::suspend, "inactivity"}},
        {std::nullopt, 59, true, true, {}},
        {std::nullopt, 60, true, true, {K::apply, B::suspend, "inactivity"}},
        {std::nullopt, 600, true, false, {}},
        // A guest still to be installed ends the checks.
        {5, 600, false, true, {K::endTimer, B::doNothing, ""}},
    };
    for (const auto& c : cases) {
        // The fifth value is the same in every row, so the table says nothing about its effect.
        AutoPauseInputs inputs{rules, c.battery, c.idle, c.startable, true, c.running};
        EXPECT_EQ(checkAutoPause(inputs), c.decision) << c.idle;
    }
    // A huge number of minutes never comes due (no overflow).
    rules.autoPauseBatteryEnabled = false;
    // Multiplied by 60, this value doesn't fit into 64 bits; wrapped round it would be -60, and
    // any idle time would look due. The idle time below is close to the largest possible, so a
    // plain comparison is tested at its limit.
    rules.autoPauseMinutes = std::numeric_limits<std::int64_t>::max() / 2;
    EXPECT_EQ(checkAutoPause({rules, std::nullopt, std::numeric_limits<std::int64_t>::max() - 1,
                              true, true, true}),
              AutoPauseDecision{});
}

TEST(AutoPauseRules, NotificationAndNoticeTexts) {
    using B = SleepBehavior;
    // Only the battery reason with a real action gives a notification; inactivity and doNothing
    // give nullopt below. The last argument is the level that the text quotes.
    EXPECT_EQ(autoPauseNotification(B::pause, "battery", "Ubuntu", 15),
              (std::pair<std::string, std::string>{
                  "VM Paused",
                  "The VM 'Ubuntu' was paused because the host battery level fell below 15%."}));
    EXPECT_EQ(autoPauseNotification(B::suspend, "battery", "U", 15)->first, "VM Suspended");
    EXPECT_EQ(autoPauseNotification(B::shutdown, "battery", "U", 15)->first, "VM Shut Down");
    EXPECT_EQ(autoPauseNotification(B::stop, "battery", "U", 15)->second,
              "The VM 'U' was stopped because the host battery level fell below 15%.");
    EXPECT_EQ(autoPauseNotification(B::pause, "inactivity", "U", 15), std::nullopt);
    EXPECT_EQ(autoPauseNotification(B::doNothing, "battery", "U", 15), std::nullopt);

    // Shared middle of the notices. It breaks off after "Auto " because the next word depends on
    // the action: Pause or Suspend.
    const std::string resume = " Click anywhere or press a key to resume. You can change the Auto ";
    EXPECT_EQ(autoPauseNotice(std::string("inactivity"), false, 20),
              (std::pair<std::string, std::string>{
                  "Auto Paused", "This virtual machine was paused to save system resources due to "
                                 "inactivity." + resume + "Pause settings in Configuration."}));
    // The flag chooses between the paused and the suspended wording, in the title, the first
    // sentence and the name of the settings. The level appears only in the battery text.
    EXPECT_EQ(autoPauseNotice(std::string("battery"), true, 20),
              (std::pair<std::string, std::string>{
                  "Auto Suspended",
                  "This virtual machine was suspended to save system resources because the host "
                  "battery level fell below 20%." + resume + "Suspend settings in Configuration."}));
    // Without a reason the first sentence simply ends after "resources".
    EXPECT_EQ(autoPauseNotice(std::nullopt, false, 20).second,
              "This virtual machine was paused to save system resources." + resume +
                  "Pause settings in Configuration.");
}

TEST(QtInputTranslator, KeysByEvdevCodeWithTheQtKeyAsFallback) {
    struct Case {
        std::optional<int> evdev;
        int qtKey;
        std::string qcode;
    };
    // The code names the physical key, so Shift+1, which Qt reports as Key_Exclam, is still "1",
    // and the two Shift keys can be told apart although Qt gives both the same key. The fallback
    // also leads to a physical key: Key_Question becomes "slash".
    const Case cases[] = {
        {30, Qt::Key_A, "a"},          {2, Qt::Key_Exclam, "1"},
        {28, Qt::Key_Return, "ret"},   {57, Qt::Key_Space, "spc"},
        {42, Qt::Key_Shift, "shift"},  {54, Qt::Key_Shift, "shift_r"},
        {97, Qt::Key_Control, "ctrl_r"}, {100, Qt::Key_AltGr, "alt_r"},
        {125, Qt::Key_Meta, "meta_l"}, {103, Qt::Key_Up, "up"},
        {111, Qt::Key_Delete, "delete"}, {88, Qt::Key_F12, "f12"},
        {96, Qt::Key_Enter, "kp_enter"}, {41, Qt::Key_QuoteLeft, "grave_accent"},
        // The evdev code wins over the layout's key: a French "a" key is evdev Q.
        {16, Qt::Key_A, "q"},
        // No scan code (offscreen, Wayland): the Qt key.
        {std::nullopt, Qt::Key_H, "h"}, {std::nullopt, Qt::Key_5, "5"},
        {std::nullopt, Qt::Key_F1, "f1"}, {std::nullopt, Qt::Key_Return, "ret"},
        {std::nullopt, Qt::Key_Question, "slash"}, {std::nullopt, Qt::Key_Escape, "esc"},
        // An unknown evdev code falls back too.
        {240, Qt::Key_B, "b"},
    };
    for (const auto& c : cases) {
        // A new translator for each row, so that no key held from an earlier row plays a part.
        QtInputTranslator translator;
        const auto events = translator.key(c.evdev, c.qtKey, true);
        ASSERT_EQ(events.size(), 1u) << c.qcode;
        EXPECT_EQ(events[0], InputEvent::key(c.qcode, true));
    }
    QtInputTranslator translator;
    // With neither a code nor a known Qt key there is nothing to send, and the result is empty.
    EXPECT_TRUE(translator.key(std::nullopt, Qt::Key_unknown, true).empty());
    // X11 key codes lie 8 above the evdev codes: 38 - 8 = 30, the code of "a" in the table above.
    // At 8 and below no valid code is left.
    EXPECT_EQ(QtInputTranslator::evdevFromXcbScanCode(38), 30);
    EXPECT_EQ(QtInputTranslator::evdevFromXcbScanCode(8), std::nullopt);
    EXPECT_EQ(QtInputTranslator::evdevFromXcbScanCode(0), std::nullopt);
}

TEST(QtInputTranslator, ReleasesOnlyWhatItPressedAndAllOfItOnRequest) {
    QtInputTranslator translator;
    // A release without a press before it is dropped, for keys and buttons alike.
    EXPECT_TRUE(translator.key(30, Qt::Key_A, false).empty());
    EXPECT_TRUE(translator.button(Qt::LeftButton, false).empty());
    translator.key(29, Qt::Key_Control, true);
    translator.key(30, Qt::Key_A, true);
    translator.button(Qt::RightButton, true);
    // The release removes "a" from what is held, so releaseAll below must not send it a second
    // time.
    EXPECT_EQ(translator.key(30, Qt::Key_A, false),
              std::vector<InputEvent>{InputEvent::key("a", false)});
    EXPECT_TRUE(translator.holdsAnything());
    // Keys come before buttons here, and the comparison fixes that order.
    EXPECT_EQ(translator.releaseAll(),
              (std::vector<InputEvent>{InputEvent::key("ctrl", false),
                                       InputEvent::button("right", false)}));
    EXPECT_FALSE(translator.holdsAnything());
    // The first call emptied the record, so a second one has nothing to send.
    EXPECT_TRUE(translator.releaseAll().empty());
}

TEST(QtInputTranslator, ButtonsWheelAndPointerOverTheDrawnFrame) {
    QtInputTranslator translator;
    EXPECT_EQ(translator.button(Qt::LeftButton, true),
              std::vector<InputEvent>{InputEvent::button("left", true)});
    EXPECT_EQ(translator.button(Qt::MiddleButton, true),
              std::vector<InputEvent>{InputEvent::button("middle", true)});
    // Buttons without a counterpart are ignored and not mapped to another one.
    EXPECT_TRUE(translator.button(Qt::BackButton, true).empty());
    // The wheel is sent as a button, pressed and released in one go, so it leaves nothing held
    // down.
    EXPECT_EQ(translator.wheel(QPoint(0, 120)),
              (std::vector<InputEvent>{InputEvent::button("wheel-up", true),
                                       InputEvent::button("wheel-up", false)}));
    // The sign alone gives the direction. Even a step of 15, far below the 120 of a usual wheel
    // notch, makes one full click.
    EXPECT_EQ(translator.wheel(QPoint(0, -15)),
              (std::vector<InputEvent>{InputEvent::button("wheel-down", true),
                                       InputEvent::button("wheel-down", false)}));
    // Sideways movement produces no events.
    EXPECT_TRUE(translator.wheel(QPoint(120, 0)).empty());

    // A 4:3 frame letterboxed in a 1000 × 600 view is drawn at x 100 ... 900.
    const QRectF frame = letterboxRect(QSize(640, 480), QSizeF(1000, 600));
    struct Case {
        QPointF position;
        int x;
        int y;
    };
    // Positions are taken relative to the drawn frame and spread over 0 to 32767. For x = 500 that
    // is (500 - 100) / 800, one half, giving 16384; x = 300 is one quarter and gives 8192. The y
    // values work the same way over the height of 600.
    const Case cases[] = {
        {{100, 0}, 0, 0},
        {{900, 600}, 32767, 32767},
        {{500, 300}, 16384, 16384},
        // Positions on the black bars or outside the view are clamped to the frame's edge.
        {{20, 300}, 0, 16384},
        {{990, -40}, 32767, 0},
        {{300, 150}, 8192, 8192},
    };
    // Each position gives two events, x before y.
    for (const auto& c : cases) {
        EXPECT_EQ(translator.pointer(c.position, frame),
                  (std::vector<InputEvent>{InputEvent::absolute(InputEvent::Axis::x, c.x),
                                           InputEvent::absolute(InputEvent::Axis::y, c.y)}))
            << c.position.x() << "," << c.position.y();
    }
    // An empty frame has no width or height to divide by, so no position is sent.
    EXPECT_TRUE(translator.pointer({10, 10}, QRectF()).empty());
}

}  // namespace
}  // namespace brennix::test

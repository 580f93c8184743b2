/*
 * Boots a test guest in its machine window, then talks to it over the serial console and records
 * its screen to a video file. The fixture prepares the guest's config on disk first, then builds
 * the guest runtime and registers the machine and terminal windows with one router. Both tests
 * begin by waiting for a first screen frame and go on polling through the runtime, so slow and
 * fast boots are treated alike. They are skipped when the guest is not built.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/AtomicFile.h"
#include "library/BrennixManager.h"
#include "platform/video/VideoRecorder.h"
#include "runtime/TerminalPipes.h"
#include "runtime/VirtualMachineManager.h"
#include "support/CommandOutput.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/terminal/model/TerminalScreen.h"
#include "ui/terminal/view/TerminalWidget.h"
#include "ui/terminal/view/TerminalWindow.h"
#include "ui/vm/model/RecordingControl.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/MachineView.h"
#include "ui/vm/view/VideoView.h"
#include "ui/vm/view/VmWindow.h"
#include "support/TestFiles.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGuest = "Console Guest";
constexpr auto kRunLimit = test::kTestGuestBootLimit;


// Ends every line with a newline, the last one too, so a search for "\nhi\n" matches a whole line
// and not a part of one.
std::string screenText(const TerminalWindow& window) {
    std::string all;
    const TerminalScreen& screen = window.terminal()->screen();
    for (std::size_t i = 0; i < screen.lineCount(); ++i) all += screen.lineUtf8(i) + "\n";
    return all;
}

// The test guest in its machine window, with its serial console and its screen recording.
class ConsoleAndRecordingGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // A skip here leaves guests and ui null. TearDown still runs after it, which works because
        // resetting an empty unique_ptr does nothing.
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kGuest, false)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        auto config = VirtualMachineConfig::fromJSONText(
            *test::fileText(bundle(kGuest) / "config.json"));
        // Both settings go to disk before the runtime and the windows are created, so whatever
        // loads the config later finds them.
        config.displayActive = true;
        config.startupShutdown.windowCloseBehavior = WindowCloseBehavior::stop;
        ASSERT_TRUE(common::writeFileAtomically(bundle(kGuest) / "config.json", config.toJSONText())
                        .success);
        guests = std::make_unique<TestGuestRuntime>(*library, bundles.path(), mainQueue,
                                                    std::vector<std::string>{kGuest});
        ui = std::make_unique<TestUiContext>(*library, router);
        registerVmWindow(router, ui->context);
        registerTerminalWindow(router, ui->context);
    }

    // The guests go first, then the windows, and ui last, because the windows were registered with
    // ui's context. The menu manager is shared, so hooks left in it would outlast this test.
    void TearDown() override {
        guests.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    [[nodiscard]] bool runUntil(const std::function<bool()>& done) {
        return guests->runUntil(done, kRunLimit);
    }

    // Returns null both when the router gives no VmWindow and when no frame arrives within the run
    // limit. The machine view must also be the window's current content, and the frame source is
    // tested before it is asked for a frame.
    VmWindow* openRunningGuest() {
        auto* window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kGuest)));
        if (window == nullptr) return nullptr;
        MachineView& view = window->machineView();
        const bool shown = runUntil([&] {
            return window->currentContent() == &view && view.frameSource() &&
                   view.frameSource()->latestFrame() != nullptr;
        });
        return shown ? window : nullptr;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<TestGuestRuntime> guests;
    TemporaryDirectory saved;
};

TEST_F(ConsoleAndRecordingGuestTest, TheConsoleReplaysTheBootAndEchoesTypedInput) {
    VmWindow* machineWindow = openRunningGuest();
    ASSERT_NE(machineWindow, nullptr) << "the window never showed the guest's screen";
    const auto pipes = machineWindow->model().manager()->terminalPipes().front();
    // The marker is already in the pipe's history before the terminal window exists, so the
    // console can show it further down only by replaying that history.
    ASSERT_TRUE(runUntil([&] {
        return pipes->outputHistory().find("BRENNIX_TEST_GUEST_READY") != std::string::npos;
    }));

    auto* console = qobject_cast<TerminalWindow*>(
        router.open(TerminalWindow::kWindowId, nlohmann::json{{"name", kGuest}, {"index", 0}}));
    ASSERT_NE(console, nullptr);
    // The index in the request counts from 0 and the title from 1, so index 0 reads "Terminal 1".
    EXPECT_EQ(console->windowTitle().toStdString(), std::string("Terminal 1 of ") + kGuest);
    ASSERT_NE(console->terminal(), nullptr);
    EXPECT_TRUE(runUntil([&] {
        return screenText(*console).find("BRENNIX_TEST_GUEST_READY") != std::string::npos;
    })) << screenText(*console);

    console->terminal()->setFocus();
    QTest::keyClicks(console->terminal(), "echo h\"\"i");
    QTest::keyClick(console->terminal(), Qt::Key_Return);
    // The command line holds h""i; only the guest's answer reads hi on a line of its own.
    EXPECT_TRUE(runUntil([&] { return screenText(*console).find("\nhi\n") != std::string::npos; }))
        << screenText(*console);
}

TEST_F(ConsoleAndRecordingGuestTest, AFiveSecondRecordingAtTenFramesASecond) {
    VmWindow* window = openRunningGuest();
    ASSERT_NE(window, nullptr) << "the window never showed the guest's screen";
    // Taken before the recording starts; its width and height give the video size expected below.
    const auto frame = window->machineView().frameSource()->latestFrame();

    // The first call brings up the sheet with the recording's settings. The second one, further
    // down, ends the recording.
    window->toggleRecording();
    auto* sheet = window->findChild<VideoView*>();
    ASSERT_NE(sheet, nullptr);
    sheet->fpsField()->setText("10");
    sheet->recordButton()->click();
    ASSERT_TRUE(window->isRecording());
    const auto started = std::chrono::steady_clock::now();
    // The wait runs through the guest runtime instead of sleeping, and the 10 s limit leaves
    // double the 5 s it needs.
    ASSERT_TRUE(
        guests->runUntil([&] { return std::chrono::steady_clock::now() - started >= 5s; }, 10s));

    const fs::path target = saved.path() / "guest.mov";
    // The answer for the save panel has to be queued before the recording is stopped, because
    // stopping it asks for the target.
    ui->services.panelAnswers.push_back(target);
    window->toggleRecording();
    // The file is looked for only once the recorder is gone, not right after the stop.
    ASSERT_TRUE(runUntil([&] { return !window->recordingControl().hasRecorder(); }));
    ASSERT_TRUE(fs::exists(target)) << (ui->services.calls.empty() ? "" : ui->services.calls.back());

    if (!haveProgram("ffprobe")) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    const std::string facts = commandOutput("ffprobe -v error -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames -count_frames "
                                  "-of csv=p=0 '" + target.string() + "'");
    // Odd sizes are rounded down to even ones, so 1023 becomes 1023 - 1 = 1022. H.264 video with
    // the usual halved colour planes needs even sides.
    const std::string size = std::to_string(frame->width - frame->width % 2) + "," +
                             std::to_string(frame->height - frame->height % 2);
    // A result of 0 from rfind at position 0 means the text starts this way. The closing comma
    // stops a height of 800 from matching 8000.
    EXPECT_EQ(facts.rfind("h264," + size + ",", 0), 0u) << facts;
    // The frame count is the last field, and atoi stops at the line's end.
    const int frames = std::atoi(facts.substr(facts.rfind(',') + 1).c_str());
    // Ten frames a second for 5 s make 50; the range allows for late frames and for the time
    // around start and stop.
    EXPECT_GE(frames, 40) << facts;
    EXPECT_LE(frames, 55) << facts;
    // Decodes the whole video and throws the result away; at this log level ffmpeg prints errors
    // only.
    EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + target.string() + "' -f null -"), "");
}

}  // namespace
}  // namespace brennix::test

/*
 * Runs a recording from a machine's window end to end: a frame is published to a source the test
 * holds, the recording sheet starts a recorder, and the finished movie is opened again with
 * FFmpeg. The recorder writes on a thread of its own, so the tests poll its frame count against a
 * deadline, while its final report is delivered through a main queue that the test has to drain by
 * hand. The path answering the save panel is queued before the recording stops. The tests also
 * cover the menu entries, a machine that stops while it is recorded, and the cursor option with
 * the pointer position it depends on.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/display/ManualFrameSource.h"
#include "platform/video/VideoRecorder.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ManualMachineQueue.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/StandInMachines.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/vm/model/RecordingControl.h"
#include "ui/vm/view/MachineView.h"
#include "ui/vm/view/VideoView.h"
#include "ui/vm/view/VmWindow.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = UiLibraryFixture::kUbuntu;

// Four bytes a pixel, all set to 120. The cast comes first so that the product is computed in
// size_t and not in int; 641 by 481 gives 308,321 pixels and 1,233,284 bytes.
Framebuffer grey(int width, int height) {
    Framebuffer frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(static_cast<std::size_t>(width) * height * 4, 120);
    return frame;
}

// A machine window over a stand-in machine whose screen is a frame source the test feeds.
class VmWindowRecordingTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        library->loadItems();
        installStandInMachines(*library, machineQueue);
        ui = std::make_unique<TestUiContext>(*library, router);
        registerVmWindow(router, ui->context,
                         [this](const std::shared_ptr<Machine>&) -> std::shared_ptr<FrameSource> {
                             // Whatever machine is asked for, the window gets this one shared
                             // source, so a frame a test publishes reaches whichever window is
                             // open.
                             return frames;
                         });
    }
    // The windows go before the context they were built with. The drain between the two runs what
    // their destruction left in the queues while that context still exists.
    void TearDown() override {
        deleteUiTopLevelWindows();
        drain();
        ui.reset();
        UiLibraryTest::TearDown();
    }
    // Handling an event can queue work and running that work can post events, so both are done in
    // turn. Four rounds bound the loop; work that needs more hops waits for the next call.
    void drain() {
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::processEvents();
            drainQueues(mainQueue, *machineQueue);
        }
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<ManualMachineQueue> machineQueue = std::make_shared<ManualMachineQueue>();
    std::shared_ptr<ManualFrameSource> frames = std::make_shared<ManualFrameSource>();
    TemporaryDirectory saved;
};

TEST_F(VmWindowRecordingTest, RecordThenStopSavesAMovieOfTheMachinesScreen) {
    auto* window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kName)));
    ASSERT_NE(window, nullptr);
    drain();
    // Both sides are odd. The movie comes out one pixel smaller each way, 640 by 480, which the
    // stream's size shows at the end of the test.
    frames->publish(grey(641, 481));
    QSignalSpy changes(window, &VmWindow::recordingChanged);

    window->toggleRecording();
    auto* sheet = window->findChild<VideoView*>();
    ASSERT_NE(sheet, nullptr);
    // The toggle opened the sheet without recording anything yet; the recording begins with this
    // button.
    sheet->recordButton()->click();
    EXPECT_TRUE(window->isRecording());
    ASSERT_EQ(changes.count(), 1);
    EXPECT_TRUE(changes.at(0).at(0).toBool());
    const auto* recorder =
        dynamic_cast<const FramebufferRecorder*>(window->recordingControl().recorder());
    ASSERT_NE(recorder, nullptr);
    // Copied while the recorder exists, because the path is looked at again after the window has
    // let the recorder go.
    const fs::path temporary = recorder->url();
    EXPECT_EQ(temporary.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(temporary.extension(), ".mov");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // One frame was published and three are awaited, so the recorder has to go on writing the
    // picture it has. Its count moves without the queues being drained, and yielding gives its
    // thread a turn.
    while (recorder->framesWritten() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GE(recorder->framesWritten(), 3) << "the recorder wrote too few frames in 20 s";

    const fs::path target = saved.path() / "kept.mov";
    ui->services.panelAnswers.push_back(target);
    window->toggleRecording();
    EXPECT_FALSE(window->isRecording());
    ASSERT_EQ(changes.count(), 2);
    // The recorder finishes the movie on its own thread and reports on the main queue.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (window->recordingControl().hasRecorder() && std::chrono::steady_clock::now() < until) {
        drain();
    }
    EXPECT_FALSE(window->recordingControl().hasRecorder());
    EXPECT_FALSE(fs::exists(temporary));
    ASSERT_TRUE(fs::exists(target)) << (ui->services.calls.empty() ? "" : ui->services.calls.back());
    EXPECT_EQ(ui->services.calls.back(),
              "fileSuccess|" + target.string() + "|Video recording saved successfully!|true");

    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_open_input(&format, target.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    EXPECT_EQ(format->streams[0]->codecpar->width, 640);
    EXPECT_EQ(format->streams[0]->codecpar->height, 480);
    // Every frame written before the stop is in the movie.
    int pictures = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        // Packets of other streams are skipped, so the count is of video packets. Each packet's
        // data has to be released before the next read reuses the packet.
        if (packet->stream_index == 0) ++pictures;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    EXPECT_GE(pictures, 3);
    avformat_close_input(&format);
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(VmWindowRecordingTest, TheMenusRecordVideoAndStopRecordingRunTheToolbarsRecording) {
    auto* window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kName)));
    ASSERT_NE(window, nullptr);
    window->show();
    drain();
    frames->publish(grey(320, 240));

    QAction* record = openMenuEntry(*window, "Virtual Machine", "screenRecord");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->text(), "Record Video");
    EXPECT_TRUE(record->isEnabled());
    // The two entries exclude each other: a null result means the menu does not hold the entry in
    // the present state.
    EXPECT_EQ(openMenuEntry(*window, "Virtual Machine", "stopRecord"), nullptr);
    record->trigger();
    auto* sheet = window->findChild<VideoView*>();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->recordButton(), Qt::LeftButton);
    ASSERT_TRUE(window->isRecording());
    const auto* recorder =
        dynamic_cast<const FramebufferRecorder*>(window->recordingControl().recorder());
    ASSERT_NE(recorder, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recorder->framesWritten() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GE(recorder->framesWritten(), 1) << "the recorder wrote no frame in 20 s";

    // The menu is opened anew, since its entries changed when the recording began.
    QAction* stop = openMenuEntry(*window, "Virtual Machine", "stopRecord");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), "Stop Recording");
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_EQ(openMenuEntry(*window, "Virtual Machine", "screenRecord"), nullptr);
    const fs::path target = saved.path() / "from the menu.mov";
    ui->services.panelAnswers.push_back(target);
    stop->trigger();
    EXPECT_FALSE(window->isRecording());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (window->recordingControl().hasRecorder() && std::chrono::steady_clock::now() < until) {
        drain();
    }
    EXPECT_FALSE(window->recordingControl().hasRecorder()) << "the movie was not finished in 20 s";
    EXPECT_TRUE(fs::exists(target)) << (ui->services.calls.empty() ? "" : ui->services.calls.back());
    EXPECT_NE(openMenuEntry(*window, "Virtual Machine", "screenRecord"), nullptr);
}

TEST_F(VmWindowRecordingTest, AMachineThatStopsEndsItsRecordingAndLeavesNoMovieBehind) {
    // The window may delete itself once its machine has stopped. The tracking pointer then turns
    // null, where a plain one would dangle.
    QPointer<VmWindow> window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kName)));
    ASSERT_NE(window, nullptr);
    drain();
    frames->publish(grey(320, 240));
    window->openRecordingSheet();
    auto* sheet = window->findChild<VideoView*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->showCursorToggle(), nullptr);
    sheet->recordButton()->click();
    ASSERT_TRUE(window->isRecording());
    // A copy of the path, needed after both the recorder and the window are gone.
    const auto movie = window->recordingControl().movieFile();
    ASSERT_TRUE(movie);

    window->pause();
    drain();
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isRecording());

    // The stop ends the recording; the window then closes with its machine, and nobody is left
    // to save the movie.
    window->stop();
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The null check stands first because a drain inside the loop can destroy the window, after
    // which nothing may be called through the pointer.
    while (!window.isNull() && window->recordingControl().hasRecorder() &&
           std::chrono::steady_clock::now() < until) {
        drain();
    }
    EXPECT_TRUE(window.isNull() || !window->isRecording());
    // Sixteen more rounds in all, so that work still queued when the window went has run before
    // the file is looked for.
    for (int round = 0; round < 4; ++round) drain();
    EXPECT_FALSE(fs::exists(*movie));
}

TEST_F(VmWindowRecordingTest, ShowCursorIsOfferedWithTheNewerCaptureAndFollowsThePointer) {
    auto* window = qobject_cast<VmWindow*>(router.open("vm-view", nlohmann::json(kName)));
    ASSERT_NE(window, nullptr);
    drain();
    frames->publish(grey(640, 480));
    window->resizeMachineView(640, 480);
    drain();

    // The pointer's place over the screen, as a share of its size.
    MachineView& view = window->machineView();
    EXPECT_FALSE(view.pointerTrack()->position());
    const QRectF frame = view.frameRect();
    ASSERT_FALSE(frame.isEmpty());
    // A quarter of the way across the frame and half of the way down, measured from the frame's
    // own corner, so the track must report 0.25 and 0.5 whatever size the frame has in the view.
    const QPointF point(frame.left() + frame.width() / 4, frame.top() + frame.height() / 2);
    QMouseEvent move(QEvent::MouseMove, point, view.mapToGlobal(point), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &move);
    ASSERT_TRUE(view.pointerTrack()->position());
    EXPECT_DOUBLE_EQ(view.pointerTrack()->position()->x, 0.25);
    EXPECT_DOUBLE_EQ(view.pointerTrack()->position()->y, 0.5);

    for (const bool modern : {false, true}) {
        ASSERT_TRUE(ui->context.settings.set(SettingsKeys::modernScreenCapture, modern).success);
        window->openRecordingSheet();
        auto* sheet = window->findChild<VideoView*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->showCursorToggle() != nullptr, modern);
        if (modern) {
            sheet->showCursorToggle()->setChecked(true);
            EXPECT_TRUE(window->recordingControl().settings().showCursor);
        }
        // The sheet is deleted by hand so that the lookup in the next round finds the newly opened
        // sheet and not this one.
        delete sheet;
    }
}

}  // namespace
}  // namespace brennix::test

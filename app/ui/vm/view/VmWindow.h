#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/components/model/ActiveMachineView.h"
#include "ui/vm/model/VmWindowOperations.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace brennix {

class DisplayWindow;
class FrameSource;
class InputDecoder;
class LoaderView;
class Machine;
class MachineView;
class VirtualMachineManager;
class RecordingControl;
class VmBorderFrame;
class VmDropTarget;
class VmToolbar;
class VmWindowModel;
class WindowRouter;
struct UiContext;

// Where a machine window gets the frames of a machine's screen.
using VmFrameSourceProvider =
    std::function<std::shared_ptr<FrameSource>(const std::shared_ptr<Machine>& machine)>;

// The window of one machine: the machine's screen while it runs, a busy indicator while it
// changes state, the play button while it is stopped or paused. It binds to the machine's
// run-time manager when first shown and hands the machine back when it closes.
class VmWindow : public QMainWindow, public ActiveMachineView, public VmWindowOperations {
    Q_OBJECT
public:
    static constexpr int kTitleRefreshMs = 60'000;
    // How long after a resize, a full-screen change or a setting change the frame is redrawn.
    static constexpr int kBorderUpdateDelayMs = 200;
    // The width of a failed build's reason, wrapped over as many lines as it needs.
    static constexpr int kBuildFailureWidth = 440;
    // A screenshot is taken this long after it was asked for.
    static constexpr int kScreenshotDelayMs = 300;
    // The background screenshots into the bundle: the first after the start, then repeatedly.
    static constexpr int kFirstScreenshotMs = 60'000;
    static constexpr int kRecurringScreenshotMs = 300'000;
    // How many serial port and hot-plugged disk items of the menu are bound.
    static constexpr std::size_t kMenuListBindings = 32;

    // `frames` empty: the machine's own framebuffer.
    VmWindow(UiContext& context, std::optional<std::string> name, VmFrameSourceProvider frames = {},
             QWidget* parent = nullptr);
    ~VmWindow() override;

    VmWindowModel& model() const { return *model_; }
    MachineView& machineView() const { return *machineView_; }
    // The widget the content area shows now.
    QWidget* currentContent() const;
    QString contentText() const;
    QToolButton* playButton() const { return playButton_; }
    // The page of a failed build: its reason, "Configure" and "Try Again".
    QWidget* buildFailedPage() const { return buildFailedPage_; }
    QLabel* buildFailureText() const { return buildFailureText_; }
    QPushButton* configureButton() const { return configureButton_; }
    QPushButton* retryButton() const { return retryButton_; }
    QLabel* autoPauseTitle() const { return autoPauseTitle_; }
    QLabel* autoPauseText() const { return autoPauseText_; }
    VmBorderFrame& borderFrame() const { return *border_; }
    void refreshTitle();

    // ActiveMachineView and VmWindowOperations.
    std::string machineName() const override;
    void startVM() override { start(); }
    void restartVM() override { restart(); }
    void shutdownVM() override { shutdown(); }
    void stopVM() override { stop(); }
    void pauseVM() override { pause(); }
    void takeSnapshot() override;
    void openSnapshots() override;
    void openConfiguration() override;
    // The machine's checkpoints window, where the host offers checkpoints.
    void openCheckpoints();
    // The name of this window's machine while it still bears it; otherwise why not is reported
    // and there is none (the windows it opens would be another machine's).
    std::optional<std::string> ownName();
    MachineMenuState menuState() const override;

    void start() override;
    void stop() override;
    void shutdown() override;
    void restart() override;
    void pause() override;
    void suspend() override;
    void resizeMachineView(int width, int height) override;
    int machineViewWidth() const override;
    int machineViewHeight() const override;
    void setAlwaysOnTop(bool on) override;
    bool isAlwaysOnTop() const override { return alwaysOnTop_; }
    // What a screen stream of this window captures.
    const std::shared_ptr<DisplayWindow>& displayWindow() const { return displayWindow_; }
    bool isRecordingVideo() const override { return recordingVideo_; }
    // The recording started or ended: the toolbar switches its screenshot group.
    void setRecordingVideo(bool recording);

    VmToolbar& toolbar() const { return *toolbar_; }
    VmDropTarget& dropTarget() const { return *dropTarget_; }

    // The latest frame of the machine's screen, 0.3 s from now, to the file (PNG, replacing it
    // only once the new one is complete) or to the clipboard; with `makeThumbnail` also the
    // bundle's "thumbnail.png" at a third of the size. Nothing without a frame.
    void takeScreenshot(std::optional<std::filesystem::path> file, bool makeThumbnail,
                        std::function<void()> completion = {});
    void screenshotToClipboard();
    void screenshotToFile();
    // One background screenshot into the bundle ("screenshot.png" and "thumbnail.png").
    void saveBundleScreenshot();
    void startScreenshotTimers();
    void stopScreenshotTimers();
    bool hasScreenshotTimers() const {
        return firstScreenshotTimer_.isActive() || recurringScreenshotTimer_.isActive();
    }

    // Screen recording: the toolbar's record button calls toggleRecording(), which opens the
    // "Record Video" sheet when nothing is recorded and stops the recording otherwise (the
    // movie is then offered in a save panel). recordingChanged follows isRecording().
    void toggleRecording() override;
    void openRecordingSheet();
    void stopRecording();
    bool isRecording() const;
    RecordingControl& recordingControl();

signals:
    void recordingChanged(bool recording);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bindManager();
    void makeBuildFailedPage();
    // Shrinks the window to the screen without its panels and moves it inside, when it is not.
    void keepOnScreen();
    // With "modernScreenCapture": the web screen streams this window, and screenshots come from
    // the stream while it has a frame.
    void installStreamHooks(const std::shared_ptr<VirtualMachineManager>& manager);
    void connectScreen();
    void scheduleBorderUpdate();
    // What follows the model's attaching a manager: the border, and the window size and web
    // stream of a machine whose display is the host window's. Nothing without a manager.
    void prepareAttachedManager();
    void applyBorder();
    void unbindManager();
    void updateContent();
    // Brings the screen to the size last asked for, once the window's layout has settled.
    void correctMachineViewSize();

    UiContext& context_;
    VmFrameSourceProvider frames_;
    VmWindowModel* model_ = nullptr;
    VmBorderFrame* border_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* placeholder_ = nullptr;
    LoaderView* loader_ = nullptr;
    MachineView* machineView_ = nullptr;
    QWidget* startOverlay_ = nullptr;
    QToolButton* playButton_ = nullptr;
    QLabel* autoPauseTitle_ = nullptr;
    QLabel* autoPauseText_ = nullptr;
    QWidget* autoPauseNotice_ = nullptr;
    QLabel* changingState_ = nullptr;
    QWidget* buildFailedPage_ = nullptr;
    QLabel* buildFailureText_ = nullptr;
    QPushButton* configureButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QTimer titleTimer_;
    QTimer firstScreenshotTimer_;
    QTimer recurringScreenshotTimer_;
    std::unique_ptr<InputDecoder> decoder_;
    std::shared_ptr<DisplayWindow> displayWindow_;
    bool alwaysOnTop_ = false;
    bool opened_ = false;
    std::optional<QSize> pendingViewSize_;
    bool correcting_ = false;
    VmToolbar* toolbar_ = nullptr;
    VmDropTarget* dropTarget_ = nullptr;
    bool recordingVideo_ = false;
    // The USB lists of the menu bar's last build, which its USB entries refer to.
    UsbMenuLists menuBarUsb_;
    std::unique_ptr<RecordingControl> recording_;
};

// Opens a VmWindow for "vm-view" with the machine's name as its value.
void registerVmWindow(WindowRouter& router, UiContext& context, VmFrameSourceProvider frames = {});

}  // namespace brennix

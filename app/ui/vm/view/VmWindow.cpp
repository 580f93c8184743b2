/*
 * Shows one virtual machine in a window: a stack of pages of which one is visible at a time,
 * picked from the window model's content. Commands come in from the menu, the toolbar, the page
 * buttons and the close event and go to the model, which acts back on the window through a table
 * of callbacks. When the model binds a manager, the window hangs its capture, input, resolution
 * and stream hooks on it, all of them routed to the machine view. The model is opened by a queued
 * call after the first show and torn down on an accepted close and in the destructor.
 */
#include "ui/vm/view/VmWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <span>

#include "common/AtomicFile.h"
#include "core/BrennixVersion.h"
#include "core/GlobalHotkeyManager.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/TextUtilities.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/RgbColor.h"
#include "model/Snapshot.h"
#include "platform/display/FramebufferSource.h"
#include "platform/display/ScreenshotEncoders.h"
#include "platform/image/RasterImage.h"
#include "runtime/InputDecoders.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/components/LoaderView.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/UsbMenuEntries.h"
#include "ui/vm/model/AutoPauseRules.h"
#include "ui/vm/model/RecordingControl.h"
#include "ui/vm/model/ReviewCounter.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/MachineView.h"
#include "ui/vm/view/VideoView.h"
#include "ui/vm/view/VmBorderFrame.h"
#include "ui/vm/view/VmDropTarget.h"
#include "ui/vm/view/VmToolbar.h"

namespace brennix {
namespace {

// The play button over the machine's last screenshot, faded.
class StartOverlay : public QWidget {
public:
    explicit StartOverlay(QWidget* parent) : QWidget(parent) {}
    // A null image is a valid argument: it clears the picture, and painting then leaves the
    // overlay with its button alone.
    void setBackground(QImage image) {
        background_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (background_.isNull()) return;
        QPainter painter(this);
        painter.setOpacity(0.3);
        // The picture is stretched to the widget's rectangle, so its proportions follow the window
        // and not the image.
        painter.drawImage(rect(), background_);
    }

private:
    QImage background_;
};

// The window as a screen stream sees it: a number of its own and the frames its view shows.
class VmDisplayWindow : public DisplayWindow {
public:
    explicit VmDisplayWindow(MachineView* view) : number_(nextNumber()), view_(view) {}
    std::uint64_t windowNumber() const override { return number_; }
    std::shared_ptr<FrameSource> frameSource() const override {
        // The guarded pointer turns null when the view is destroyed, so a stream that still shares
        // this object gets no source instead of a dangling view.
        return view_ ? view_->frameSource() : nullptr;
    }

private:
    // The counter is raised before it is returned, so the first window gets 1 and the second 2; 0
    // is not handed out. Being atomic, it gives distinct numbers whichever thread asks.
    static std::uint64_t nextNumber() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    const std::uint64_t number_;
    QPointer<MachineView> view_;
};

}  // namespace

// The order of construction matters. The pages come first because the model's callbacks use them;
// the model comes before the menus, whose first build reads its state, and before the toolbar,
// which reads it too.
VmWindow::VmWindow(UiContext& context, std::optional<std::string> name,
                   VmFrameSourceProvider frames, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      frames_(std::move(frames)),
      decoder_(std::make_unique<InputDecoder>()) {
    // From here on frames_ can be called without a check: a caller that passes no provider gets
    // the machine's own framebuffer.
    if (!frames_) {
        frames_ = [](const std::shared_ptr<Machine>& machine) -> std::shared_ptr<FrameSource> {
            return FramebufferSource::forMachine(machine);
        };
    }
    if (const WindowKind* kind = findWindowKind("vm-view")) WindowFrame::applyFrame(*this, *kind);

    auto* central = new VmBorderFrame(this);
    border_ = central;
    auto* layout = new QVBoxLayout(central);
    // resizeMachineView reads these margins back when it works out how much room the window needs
    // around the screen.
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(central);
    layout->addWidget(stack_);
    setCentralWidget(central);

    placeholder_ = new QLabel(tr("Starting Virtual Machine..."), stack_);
    placeholder_->setAlignment(Qt::AlignCenter);
    QFont titleFont = placeholder_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    placeholder_->setFont(titleFont);
    loader_ = new LoaderView(QString(), stack_);
    machineView_ = new MachineView(stack_);
    startOverlay_ = new StartOverlay(stack_);
    auto* overlayLayout = new QVBoxLayout(startOverlay_);
    overlayLayout->setSpacing(12);
    overlayLayout->addStretch();
    playButton_ = new QToolButton(startOverlay_);
    playButton_->setIcon(SymbolIcon::icon("play.fill"));
    playButton_->setIconSize(QSize(100, 100));
    playButton_->setAutoRaise(true);
    playButton_->setToolTip(tr("Start the Virtual Machine"));
    overlayLayout->addWidget(playButton_, 0, Qt::AlignCenter);
    // The notice of an automatic pause sits on the window's colour, readable over the faded
    // picture of the machine.
    auto* notice = new QWidget(startOverlay_);
    notice->setAutoFillBackground(true);
    auto* noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setSpacing(6);
    autoPauseTitle_ = new QLabel(notice);
    autoPauseText_ = new QLabel(notice);
    for (QLabel* label : {autoPauseTitle_, autoPauseText_}) {
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        noticeLayout->addWidget(label);
    }
    notice->hide();
    autoPauseNotice_ = notice;
    QFont headline = autoPauseTitle_->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.2);
    autoPauseTitle_->setFont(headline);
    autoPauseText_->setWordWrap(true);
    autoPauseText_->setFixedWidth(360);
    overlayLayout->addSpacing(6);
    overlayLayout->addWidget(notice, 0, Qt::AlignCenter);
    overlayLayout->addStretch();
    connect(playButton_, &QToolButton::clicked, this, [this] { start(); });
    changingState_ = new QLabel(tr("Changing state of Virtual Machine..."), stack_);
    changingState_->setAlignment(Qt::AlignCenter);
    changingState_->setMargin(16);
    // This has to run before the loop below, which puts buildFailedPage_ into the stack.
    makeBuildFailedPage();
    // The casts give the braced list one element type; with mixed pointer types the loop would not
    // compile.
    for (QWidget* page : {static_cast<QWidget*>(placeholder_), static_cast<QWidget*>(loader_),
                          static_cast<QWidget*>(machineView_), startOverlay_,
                          static_cast<QWidget*>(changingState_), buildFailedPage_}) {
        stack_->addWidget(page);
    }
    stack_->setCurrentWidget(placeholder_);
    // Made once per window, so each stream attached to it sees the same window number.
    displayWindow_ = std::make_shared<VmDisplayWindow>(machineView_);

    // The model reaches the window only through these callbacks. They capture `this` unguarded
    // because the model is a child of the window and goes with it.
    VmWindowModel::Host host;
    host.close = [this] { close(); };
    // The manager passed in is ignored: bindManager takes it from the model, so the model must
    // already hold it when it makes this call, or nothing is bound.
    host.bind = [this](const std::shared_ptr<VirtualMachineManager>&) { bindManager(); };
    host.unbind = [this] { unbindManager(); };
    host.started = [this] {
        connectScreen();
        startScreenshotTimers();
    };
    host.stopped = [this] {
        stopScreenshotTimers();
        // A machine that stopped ends its recording, which is then saved as usual.
        const auto& manager = model_->manager();
        // Tests recording_ itself, since recordingControl() would create a control just to stop
        // it. A callback that arrives in another state than stopped, with the manager still there,
        // leaves the recording running.
        if (recording_ && (!manager || manager->state() == MachineState::stopped)) stopRecording();
    };
    host.machineStopped = [this] { setAlwaysOnTop(false); };
    host.enterFullScreen = [this] { showFullScreen(); };
    host.now = [this] { return context_.services.now(); };
    host.batteryLevel = [this] { return context_.services.battery(); };
    host.notify = [this](const std::string& title, const std::string& body) {
        context_.services.notify(title, body);
    };
    host.countOperation = [] {
        ReviewCounter(UserDefaultManager::shared(), std::string(kAppVersion)).noteProcessComplete();
    };
    model_ = new VmWindowModel(context_.manager, std::move(name), std::move(host), this);
    connect(model_, &VmWindowModel::changed, this, &VmWindow::updateContent);
    // The name in the signal is dropped: a change of any machine triggers an update, and
    // updateContent reads whatever it needs from the model.
    connect(&context_.library, &LibraryModel::runStateChanged, this,
            [this](const QString&) { updateContent(); });
    context_.events.subscribe(this, [this](const AppEvent& event) { model_->handleEvent(event); });

    // The menu callbacks below are handed to the shared menu manager, so they hold a guarded
    // pointer and do nothing once the window is gone.
    QPointer<VmWindow> self(this);
    auto& binder = TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        const MachineMenuState state = self->menuState();
        // Kept from the same state that builds the menu. A detach entry carries only a place in
        // these lists, so it must be looked up in the lists the user saw, not in fresh ones whose
        // order may differ.
        self->menuBarUsb_ = state.usb;
        if (auto menu = machineWindowMenu(state)) {
            // Built again each time it opens: the USB lists change while the machine runs.
            menu->rebuildOnShow = true;
            return {*menu};
        }
        return {};
    });
    const std::pair<const char*, void (VmWindow::*)()> actions[] = {
        {"start", &VmWindow::start},         {"restart", &VmWindow::restart},
        {"shutdown", &VmWindow::shutdown},   {"stop", &VmWindow::stop},
        {"pause", &VmWindow::pause},         {"createSnapshot", &VmWindow::takeSnapshot},
        {"snapshots", &VmWindow::openSnapshots}, {"config", &VmWindow::openConfiguration},
        {"screenshotFile", &VmWindow::screenshotToFile},
        {"screenshotClipboard", &VmWindow::screenshotToClipboard},
    };
    for (const auto& [id, action] : actions) {
        // The init capture copies the member pointer, so the callback does not depend on the local
        // table, which is gone when the constructor returns.
        binder.bind("Virtual Machine", id, [self, action = action](const MenuItemSpec&) {
            if (self) (self->*action)();
        });
    }
    // The same recording the toolbar starts and stops.
    binder.bind("Virtual Machine", "screenRecord", [self](const MenuItemSpec&) {
        if (self) self->openRecordingSheet();
    });
    binder.bind("Virtual Machine", "stopRecord", [self](const MenuItemSpec&) {
        if (self) self->stopRecording();
    });
    // The disk and serial port items reach the toolbar's operations; each list item carries
    // its index.
    binder.bind("Virtual Machine", "attachCD", [self](const MenuItemSpec&) {
        if (self) self->toolbar_->attachDisk(false);
    });
    binder.bind("Virtual Machine", "attachDisk", [self](const MenuItemSpec&) {
        if (self) self->toolbar_->attachDisk(true);
    });
    // The USB entries name a host device by registry id, or an attached one by its place in
    // the lists of the menu's last build.
    for (const bool attach : {true, false}) {
        binder.bind("Virtual Machine", attach ? "USBAttach*" : "USBDetach*",
                    [self, attach](const MenuItemSpec& item) {
                        const auto manager = self ? self->model_->manager() : nullptr;
                        // An entry without data, or a manager that went away after the menu was
                        // built, makes the click do nothing.
                        if (!manager || !item.data) return;
                        if (attach) {
                            attachUsbFromMenu(*manager, *item.data);
                        } else {
                            detachUsbFromMenu(*manager, self->menuBarUsb_, *item.data);
                        }
                    });
    }
    // The lists change while the machine runs but binding happens once, so ids Serial0, Detach0
    // and so on are bound ahead up to kMenuListBindings. The handlers act on the index in the
    // item's data, not on the number in the id.
    for (std::size_t index = 0; index < kMenuListBindings; ++index) {
        binder.bind("Virtual Machine", "Serial" + std::to_string(index),
                    [self](const MenuItemSpec& item) {
                        if (self && item.data) self->toolbar_->openSerialPort(*item.data);
                    });
        binder.bind("Virtual Machine", "Detach" + std::to_string(index),
                    [self](const MenuItemSpec& item) {
                        if (self && item.data) self->toolbar_->ejectDisk(*item.data);
                    });
    }
    // The first build comes after the bindings above, with model_ already in place for the state
    // it reads.
    binder.rebuild();

    connect(&context_.settings, &SettingsKeys::changed, this, [this](const QString& key) {
        // The key is built from a bare pointer and read up to its terminating zero, so the
        // setting's name has to be zero-terminated.
        if (key == QLatin1String(SettingsKeys::windowBorderTag.name.data())) scheduleBorderUpdate();
    });

    // The two timers form a chain: the single shot saves the first picture and then starts the
    // recurring one. Pictures are therefore requested kFirstScreenshotMs after the start and every
    // kRecurringScreenshotMs after that, until stopScreenshotTimers ends both.
    firstScreenshotTimer_.setSingleShot(true);
    firstScreenshotTimer_.setInterval(kFirstScreenshotMs);
    connect(&firstScreenshotTimer_, &QTimer::timeout, this, [this] {
        saveBundleScreenshot();
        recurringScreenshotTimer_.start();
    });
    recurringScreenshotTimer_.setInterval(kRecurringScreenshotMs);
    connect(&recurringScreenshotTimer_, &QTimer::timeout, this, &VmWindow::saveBundleScreenshot);

    // Input anywhere in this window counts as activity for the automatic pause.
    qApp->installEventFilter(this);

    // setRecordingVideo uses toolbar_ without a check, so no recording may be reported before this
    // point; setAlwaysOnTop does check it.
    toolbar_ = new VmToolbar(context_, *this);
    addToolBar(Qt::TopToolBarArea, toolbar_->bar());
    toolbar_->refresh();
    dropTarget_ = new VmDropTarget(context_, *this);

    // The title is read again on a timer as well as in updateContent, so a change in the model's
    // title that comes without a signal still reaches the window.
    titleTimer_.setInterval(kTitleRefreshMs);
    connect(&titleTimer_, &QTimer::timeout, this, &VmWindow::refreshTitle);
    titleTimer_.start();
    refreshTitle();
}

// A window that was closed has already been torn down in closeEvent, so tearDown must accept a
// second call.
VmWindow::~VmWindow() {
    // The teardown needs the view still bound; it runs before the children go.
    model_->tearDown();
}

// A window without a machine name gives an empty string; code that has to tell the two apart asks
// model_->name().
std::string VmWindow::machineName() const { return model_->name().value_or(""); }

QWidget* VmWindow::currentContent() const { return stack_->currentWidget(); }

// Only the loader, the placeholder and the state change page report their text. The other pages
// give an empty string, including the failed build page, although it shows labels.
QString VmWindow::contentText() const {
    if (stack_->currentWidget() == loader_) return loader_->text();
    if (stack_->currentWidget() == placeholder_) return placeholder_->text();
    if (stack_->currentWidget() == changingState_) return changingState_->text();
    return {};
}

void VmWindow::refreshTitle() { setWindowTitle(QString::fromStdString(model_->title())); }

// Keeps no state between calls: each run reads the model again, fills the page that fits and then
// raises it. It can therefore be connected to any signal that may affect the window.
void VmWindow::updateContent() {
    const VmContent content = model_->content();
    switch (content) {
        case VmContent::placeholder: stack_->setCurrentWidget(placeholder_); break;
        case VmContent::display:
            stack_->setCurrentWidget(machineView_);
            // Keys should reach the guest as soon as its screen appears. A window in the
            // background does not take the focus here; changeEvent sets it once the window is
            // activated.
            if (isActiveWindow()) machineView_->setFocus(Qt::OtherFocusReason);
            break;
        case VmContent::startOverlay: {
            QImage background;
            const auto& name = model_->name();
            // The background stays null without a name, with the setting off or with no stored
            // picture. The null image is still passed on, so a picture from an earlier call does
            // not linger.
            if (name && context_.settings.value(SettingsKeys::screenshotBackground)) {
                if (const auto image = context_.manager.bundleImage(*name, "screenshot")) {
                    background = imageOfRaster(*image);
                }
            }
            // startOverlay_ is assigned once, in the constructor, with a StartOverlay, which is
            // what makes the unchecked cast valid.
            static_cast<StartOverlay*>(startOverlay_)->setBackground(std::move(background));
            const bool autoPaused = model_->isAutoPaused();
            if (autoPaused) {
                const auto manager = model_->manager();
                // The text depends on the reason, on whether the named machine has a saved suspend
                // state, and on the configured battery level; without a manager that level is
                // passed as 0.
                const auto [title, text] = autoPauseNotice(
                    model_->autoPauseReason(), name && context_.manager.hasSuspendState(*name),
                    manager ? manager->config().startupShutdown.autoPauseBatteryLevel : 0);
                autoPauseTitle_->setText(QString::fromStdString(title));
                autoPauseText_->setText(QString::fromStdString(text));
                // A wrapped label gets its full height only when asked for it.
                autoPauseText_->setMinimumHeight(
                    autoPauseText_->heightForWidth(autoPauseText_->width()));
            }
            autoPauseNotice_->setVisible(autoPaused);
            stack_->setCurrentWidget(startOverlay_);
            break;
        }
        case VmContent::changingState: stack_->setCurrentWidget(changingState_); break;
        case VmContent::buildFailed: {
            const std::string& reason = model_->buildFailure();
            buildFailureText_->setText(reason.empty() ? tr("The log of this machine may say more.")
                                                      : QString::fromStdString(reason));
            // A wrapped label gets its full height only when asked for it.
            buildFailureText_->setMinimumHeight(
                buildFailureText_->heightForWidth(kBuildFailureWidth));
            stack_->setCurrentWidget(buildFailedPage_);
            break;
        }
        // The remaining contents share the loader and differ only in their text. A value added to
        // VmContent lands here too, without a compiler warning about a missing case.
        default:
            loader_->setText(QString::fromUtf8(vmContentText(content)));
            stack_->setCurrentWidget(loader_);
            break;
    }
    refreshTitle();
    // What the menu offers depends on the machine's state, so it is rebuilt along with the page.
    // The window may have no binder, hence the check.
    if (auto* binder = TopMenuManager::binderFor(this)) binder->rebuild();
}

void VmWindow::connectScreen() {
    const auto manager = model_->manager();
    if (!manager) return;
    // A new emulator serves a new screen: the view lets go of the source and takes it again,
    // which connects it anew.
    const auto& machine = manager->virtualMachine();
    machineView_->bind(machine, frames_(machine), manager->config().display.host);
}

// The manager is shared and can outlive the window, so each hook checks its guarded pointer first.
// A screenshot asked for without a window or a frame source still completes, with no data, so that
// the caller is not left waiting.
void VmWindow::bindManager() {
    const auto manager = model_->manager();
    if (!manager) return;
    connectScreen();

    QPointer<VmWindow> guard(this);
    manager->captureScreenshotPng = [guard](ImageDataCompletion completion) {
        const auto source = guard ? guard->machineView_->frameSource() : nullptr;
        if (!source) {
            completion(std::nullopt);
            return;
        }
        captureHeadlessWindowPNG(std::nullopt, *source, std::move(completion));
    };
    manager->captureScreenshotJpeg = [guard](double quality, ImageDataCompletion completion) {
        const auto source = guard ? guard->machineView_->frameSource() : nullptr;
        if (!source) {
            completion(std::nullopt);
            return;
        }
        // JPEG cannot store transparency, so opaque black is passed in the place where the PNG
        // capture passes no colour.
        captureHeadlessWindowJPEG(RgbColor{0, 0, 0, 1}, *source, std::move(completion), quality);
    };
    manager->captureScreenshotRaster = [guard](RasterCompletion completion) {
        const auto source = guard ? guard->machineView_->frameSource() : nullptr;
        if (!source) {
            completion(std::nullopt);
            return;
        }
        captureHeadlessWindowRaster(RgbColor{0, 0, 0, 1}, *source, std::move(completion));
    };
    // The completion, which may be empty, is called whether or not there was a source or an image.
    // It tells that the attempt is over, not that the file exists.
    manager->captureWebScreenshot = [guard](const std::filesystem::path& file,
                                            VirtualMachineManager::Hook completion) {
        const auto source = guard ? guard->machineView_->frameSource() : nullptr;
        if (!source) {
            if (completion) completion();
            return;
        }
        captureHeadlessWindowPNG(
            std::nullopt, *source,
            [file, completion](std::optional<std::vector<std::uint8_t>> data) {
                if (data) {
                    common::writeFileAtomically(
                        file, std::string_view(reinterpret_cast<const char*>(data->data()),
                                               data->size()));
                }
                if (completion) completion();
            });
    };
    // One decoder serves the messages of a binding, and unbindManager resets it so that the next
    // binding starts afresh. An empty message is dropped before it reaches the decoder; others are
    // viewed as bytes in place, without a copy.
    manager->injectInput = [guard](const std::string& message) {
        if (!guard || message.empty()) return;
        guard->machineView_->sendInput(guard->decoder_->decodeInputMessage(std::span(
            reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
    };
    // The hooks are stored in the manager itself, so a shared pointer captured in one would form a
    // cycle and keep the manager alive for good.
    std::weak_ptr<VirtualMachineManager> weak = manager;
    manager->setDisplayResolution = [guard, weak](int width, int height) {
        if (!guard) return;
        // The window may end up smaller than asked to fit the desktop, while the guest still gets
        // the full size. Asking for 3840 by 2160 on a smaller desktop gives a scaled view of a
        // 3840 by 2160 guest screen.
        guard->resizeMachineView(width, height);
        if (const auto live = weak.lock()) live->setDisplaySize(width, height);
    };
    // This has to come last: installStreamHooks wraps the capture and resolution hooks assigned
    // above and would otherwise wrap whatever the manager held before.
    if (context_.settings.value(SettingsKeys::modernScreenCapture)) installStreamHooks(manager);
}

// Adds the start and stop hooks of the stream and puts a layer over the existing capture and
// resolution hooks. Each call wraps what it finds, so a second call without fresh hooks from
// bindManager would stack the layers.
void VmWindow::installStreamHooks(const std::shared_ptr<VirtualMachineManager>& manager) {
    QPointer<VmWindow> guard(this);
    std::weak_ptr<VirtualMachineManager> weak = manager;
    manager->startWebStream = [guard, weak] {
        const auto live = weak.lock();
        if (guard && live) live->attachScreenStream(guard->displayWindow_);
    };
    // Needs no window, so a stream can still be stopped after the window has gone.
    manager->stopWebStream = [weak] {
        if (const auto live = weak.lock()) live->stopWindowStream();
    };
    // The stream's frame first; without one, the view's own capture.
    manager->captureScreenshotJpeg = [weak, plain = manager->captureScreenshotJpeg](
                                         double quality, ImageDataCompletion completion) {
        const auto live = weak.lock();
        if (!live) {
            plain(quality, std::move(completion));
            return;
        }
        // The fallback is called with a completion alone, so the quality is bound into it here;
        // otherwise the plain capture would not know which one was asked for.
        live->captureFromWindowStream(
            quality,
            [plain, quality](ImageDataCompletion fallback) { plain(quality, std::move(fallback)); },
            std::move(completion));
    };
    // The capture copies the current hook before the assignment replaces it, so `plain` is the
    // view's own capture and not this lambda calling itself. PNG has no quality setting, hence the
    // nullopt below.
    manager->captureScreenshotPng = [weak, plain = manager->captureScreenshotPng](
                                        ImageDataCompletion completion) {
        const auto live = weak.lock();
        if (!live) {
            plain(std::move(completion));
            return;
        }
        live->captureFromWindowStream(std::nullopt, plain, std::move(completion));
    };
    // The stream captures the guest's screen alone, without a title bar above it.
    manager->setDisplayResolution = [weak, previous = manager->setDisplayResolution](int width,
                                                                                    int height) {
        // The earlier hook resizes the window and the guest first. A running stream is then told
        // the requested size, not the possibly smaller size the window was fitted to.
        previous(width, height);
        const auto live = weak.lock();
        if (live && live->windowStream()) live->windowStream()->updateCaptureSize(width, height);
    };
}

// A call with the current value returns at once, which spares the window a needless hide and show.
void VmWindow::setAlwaysOnTop(bool on) {
    if (alwaysOnTop_ == on) return;
    alwaysOnTop_ = on;
    // Read before the flag changes, since setWindowFlag hides a visible window and the answer
    // would then be false.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Changing a flag hides the window; it comes back where it was.
    if (shown) show();
    if (toolbar_ != nullptr) toolbar_->refresh();
}

// Undoes only the window's side of the binding. The hooks stay on the manager and find out for
// themselves, through the guard and the view's frame source, whether there is anything to capture.
void VmWindow::unbindManager() {
    machineView_->unbind();
    decoder_->reset();
}

// Sizes the window so that the guest's screen gets the given area; sizes of zero or less are
// ignored. For 1024 by 768 with no margins, a menu bar 24 high and a toolbar 40 high, `around` is
// 0 by 64 and the window becomes 1024 by 832, provided that fits the desktop.
void VmWindow::resizeMachineView(int width, int height) {
    if (width <= 0 || height <= 0) return;
    // Everything around the screen: the menu bar, the toolbar, the frame's margins and the
    // window manager's decorations.
    const QMargins margins = centralWidget()->layout()->contentsMargins();
    // isHidden is asked instead of isVisible because a bar in a window that is not on screen yet
    // is not visible but will still take its room. The size hint is used because such a bar may
    // have no final height yet.
    int barHeight = menuWidget() && !menuWidget()->isHidden()
                        ? menuWidget()->sizeHint().height()
                        : 0;
    if (toolbar_ && !toolbar_->bar()->isHidden()) barHeight += toolbar_->bar()->sizeHint().height();
    const QSize around(margins.left() + margins.right(),
                       margins.top() + margins.bottom() + barHeight);
    // resize() counts the window without its decorations, so these enter the fit against the
    // desktop below but not the new size.
    const QSize decorations = frameGeometry().size() - geometry().size();
    // A guest screen larger than the desktop is shown scaled down, in a window that fits.
    QScreen* shownOn = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // With no screen at all the rectangle stays empty, and the requested size is then used
    // unscaled.
    const QRect available = shownOn != nullptr ? shownOn->availableGeometry() : QRect();
    const QSize area =
        available.isEmpty()
            ? QSize(width, height)
            : fittedScreenArea(QSize(width, height), around + decorations, available.size());
    // Set before the resize, because resizeEvent looks at it to decide whether to queue a
    // correction.
    pendingViewSize_ = area;
    resize(area + around);
    keepOnScreen();
    // Applies the layout now, so that the stack has its new size for a caller that reads
    // machineViewWidth() right after.
    if (auto* layout = this->layout()) layout->activate();
}

void VmWindow::keepOnScreen() { WindowFrame::keepOnScreen(*this); }

// Runs queued after a resize and compares the area wanted with the one obtained. If 1024 by 768
// was wanted and the stack measures 1024 by 760, the window grows by 8 in height. Several calls
// may be queued; the first clears pendingViewSize_ and the rest return at once.
void VmWindow::correctMachineViewSize() {
    if (!pendingViewSize_ || correcting_) return;
    // The screen fills the content area whichever page shows, so the area is measured.
    const QSize delta = *pendingViewSize_ - stack_->size();
    // One correction for what the window manager or a late layout changed, then it is done.
    pendingViewSize_.reset();
    if (delta.isNull()) return;
    correcting_ = true;
    resize(size() + delta);
    keepOnScreen();
    if (auto* layout = this->layout()) layout->activate();
    correcting_ = false;
}

// Calls are not merged: each one queues its own run. The extra runs are harmless to the size, as
// applyBorder resizes only when the frame appears or disappears. A pending run is dropped if the
// window is destroyed.
void VmWindow::scheduleBorderUpdate() {
    QTimer::singleShot(kBorderUpdateDelayMs, this, &VmWindow::applyBorder);
}

void VmWindow::applyBorder() {
    std::optional<std::string> tag;
    if (const auto manager = model_->manager(); manager && manager->config().tagColor) {
        tag = manager->config().tagColor->str();
    }
    const RgbColor color = vmBorderColor(tag);
    // Must be read before apply(), which may flip it; the comparison afterwards decides whether
    // the window has to change size.
    const bool wasShown = border_->isFrameShown();
    border_->apply(vmBorderShown(context_.settings.value(SettingsKeys::windowBorderTag),
                                 isFullScreen(), isMaximized()),
                   QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                                    static_cast<float>(color.blue)));
    // The frame takes its width from the window, not from the machine's screen.
    if (wasShown != border_->isFrameShown() && !isFullScreen() && !isMaximized()) {
        // The frame takes room on both sides, so a frame 4 wide would add 8 to the width and the
        // height when shown and take 8 away when hidden. In full screen or maximized the size is
        // not the window's to choose, and this is skipped.
        const int change = (border_->isFrameShown() ? 2 : -2) * VmBorderFrame::kWidth;
        // The minimum follows too: one brought down to the content's need to fit the screen
        // would otherwise let the window shrink below the content with its frame.
        setMinimumSize((minimumSize() + QSize(change, change)).expandedTo(minimumSizeHint()));
        resize(size() + QSize(change, change));
        keepOnScreen();
    }
}

void VmWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    scheduleBorderUpdate();
    if (pendingViewSize_) {
        // Queued because the stack has not been laid out for the new size yet, and resizing from
        // inside a resize event would nest.
        QMetaObject::invokeMethod(this, &VmWindow::correctMachineViewSize, Qt::QueuedConnection);
    }
}

// Together with the height, this is the size the recording control is given through its viewSize
// hook. It is taken from the stack, so it holds whichever page is showing.
int VmWindow::machineViewWidth() const { return stack_->width(); }
int VmWindow::machineViewHeight() const { return stack_->height(); }

// Called through the recording control's changed hook. The menu is not rebuilt here; menuState
// picks up the flag the next time the menu is built, which happens when it opens.
void VmWindow::setRecordingVideo(bool recording) {
    recordingVideo_ = recording;
    toolbar_->refresh();
}

void VmWindow::start() {
    // Noted before the start, which may create the manager. If it did, the border, the window size
    // and the web stream that the first showing had to leave out are set up afterwards.
    const bool hadManager = model_->manager() != nullptr;
    model_->start();
    // A start after a failed build may have built the manager only now.
    if (!hadManager) prepareAttachedManager();
}
void VmWindow::stop() { model_->stop(); }
void VmWindow::shutdown() { model_->shutdown(); }
void VmWindow::restart() { model_->restart(); }
void VmWindow::pause() { model_->pause(); }
void VmWindow::suspend() { model_->suspend(); }

// Works after a short delay on the frame and the model as they are then. Without a file the
// picture goes to the clipboard; with one it is written as PNG. The completion runs only after
// that file was written: not for the clipboard, a missing frame, a busy machine or a failed write.
void VmWindow::takeScreenshot(std::optional<std::filesystem::path> file, bool makeThumbnail,
                              std::function<void()> completion) {
    QTimer::singleShot(kScreenshotDelayMs, this, [this, file = std::move(file), makeThumbnail,
                                                  completion = std::move(completion)] {
        const auto source = machineView_->frameSource();
        const auto frame = source ? source->latestFrame() : nullptr;
        if (!frame) return;
        const RasterImage image = frame->toRasterImage();
        if (!file) {
            context_.services.copyImage(imageOfRaster(image));
            QApplication::beep();
            return;
        }
        // The bundle's pictures are written only while no other operation holds the machine
        // (a snapshot may be copying the bundle right after a stop); they are skipped then.
        std::optional<MachineOperation> busy;
        // Declared outside this block so that the hold lasts to the end of the callback and covers
        // both the picture and the thumbnail. A file chosen by the user takes no hold.
        if (makeThumbnail && model_->name()) {
            busy.emplace(*model_->name(), MachineLocks::kSavingScreenshot);
            if (!*busy) return;
        }
        if (!writePNG(image, *file).success) return;
        if (makeThumbnail && model_->name()) {
            if (const auto bundle = context_.manager.bundleURL(*model_->name())) {
                // The thumbnail is a third of the frame each way, cut down to whole pixels: 1920
                // by 1080 gives 640 by 360, and 1000 by 500 gives 333 by 166.
                writePNG(resized(image, static_cast<int>(image.width / 3.0),
                                 static_cast<int>(image.height / 3.0)),
                         *bundle / "thumbnail.png");
            }
        }
        if (completion) completion();
    });
}

// The manager is needed only for the log line; the capture is requested either way and ends
// quietly if there is no frame.
void VmWindow::screenshotToClipboard() {
    if (const auto manager = model_->manager()) {
        LogManager::shared().log(manager->config().general.name.str(), LogType::info,
                                 "Capturing screenshot to clipboard");
    }
    takeScreenshot(std::nullopt, false);
}

void VmWindow::screenshotToFile() {
    const auto manager = model_->manager();
    if (!manager) return;
    const std::string vmName = manager->config().general.name.str();
    const auto file =
        context_.services.choosePNGSave(vmName + "_Screenshot " + captureTimestampString() + ".png", {});
    if (!file) return;
    LogManager::shared().log(vmName, LogType::info, "Capturing screenshot to file " + file->string());
    // The path is copied into the callback because the local `file` is gone by the time the
    // delayed capture finishes.
    takeScreenshot(*file, false, [this, file = *file] {
        context_.services.fileSuccess(file, "Screenshot saved successfully!", true);
    });
}

// The conditions are checked on each tick and not only when the timers start, so switching the
// setting or the machine's screenshot option off ends the pictures while the timer goes on.
void VmWindow::saveBundleScreenshot() {
    const auto manager = model_->manager();
    const auto& name = model_->name();
    if (!name || !manager || !manager->config().security.screenshot ||
        !context_.settings.value(SettingsKeys::screenshotBackground)) {
        return;
    }
    // The new picture replaces the old one only once it is complete.
    if (const auto bundle = context_.manager.bundleURL(*name)) {
        // The `true` does more than add a thumbnail: it also makes the capture hold the machine
        // while it writes into the bundle.
        takeScreenshot(*bundle / "screenshot.png", true);
    }
}

// With the option off at this moment no timer starts, so switching it on later takes effect at the
// machine's next start.
void VmWindow::startScreenshotTimers() {
    const auto manager = model_->manager();
    if (!manager || !manager->config().security.screenshot ||
        !context_.settings.value(SettingsKeys::screenshotBackground)) {
        return;
    }
    // A start that follows another without a stop would otherwise keep the recurring timer running
    // beside the first shot.
    stopScreenshotTimers();
    firstScreenshotTimer_.start();
}

// A capture that takeScreenshot has already delayed is not cancelled by this; it can still fire
// shortly afterwards.
void VmWindow::stopScreenshotTimers() {
    firstScreenshotTimer_.stop();
    recurringScreenshotTimer_.stop();
}

namespace {
constexpr const char* kSnapshotNotAllowed =
    "Snapshotting is not allowed for this Virtual Machine since the disks are located outside of "
    "Virtual Machine bundle";
}  // namespace

// Refuses with a message when the disks do not allow a snapshot, or when the machine is suspended
// or paused. Only then does it open the sheet, with a record prepared but not yet taken; without a
// name or a target it does nothing.
void VmWindow::takeSnapshot() {
    const auto& name = model_->name();
    const auto target = model_->target();
    if (!name || !target) return;
    if (const auto refusal =
            common::refusalUnless(context_.manager.isSnapshotAllowed(*name), kSnapshotNotAllowed)) {
        context_.services.report(*refusal, true);
        return;
    }
    // Both tests are needed: a saved suspend state can exist while the machine is not running, and
    // a paused machine need not have one.
    if (context_.manager.hasSuspendState(*name) || model_->machineState() == MachineState::paused) {
        context_.services.report("Please resume & stop the virtual machine before creating a snapshot.",
                                 true);
        return;
    }
    // A fresh record each time.
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = "Snapshot " + *name;
    snapshot.date = context_.services.now();
    // The sheet takes the snapshot of this window's machine, or refuses once another bears its
    // name.
    context_.router.openSheet("snapshot-sheet", *target, {{"snapshot", snapshot}, {"edit", false}},
                              this);
}

// Gives the name only while the manager still accepts this window's target; otherwise it reports
// the refusal and returns nothing. The callers open other windows by name alone, so without this
// check they could open a different machine that has taken over the name. A missing target returns
// nothing without a message.
std::optional<std::string> VmWindow::ownName() {
    const auto target = model_->target();
    if (!target) return std::nullopt;
    if (const auto refusal = context_.manager.targetRefusal(*target)) {
        context_.services.report(*refusal, true);
        return std::nullopt;
    }
    return target->name();
}

void VmWindow::openSnapshots() {
    const auto name = ownName();
    if (!name) return;
    if (const auto refusal =
            common::refusalUnless(context_.manager.isSnapshotAllowed(*name), kSnapshotNotAllowed)) {
        context_.services.report(*refusal, true);
        return;
    }
    context_.router.open("snapshots-view", *name);
}

void VmWindow::openCheckpoints() {
    // With the feature off the request ends here without a message.
    if (!context_.features.checkpoints) return;
    const auto name = ownName();
    if (!name) return;
    if (const auto refusal =
            common::refusalUnless(context_.manager.supportsCheckpoints(*name),
                                  "Checkpoints require at least one dynamic disk inside the VM bundle")) {
        context_.services.report(*refusal, true);
        return;
    }
    context_.router.open("checkpoints-view", *name);
}

void VmWindow::makeBuildFailedPage() {
    buildFailedPage_ = new QWidget(stack_);
    buildFailedPage_->setObjectName("buildFailed");
    auto* column = new QVBoxLayout(buildFailedPage_);
    column->setSpacing(12);
    column->addStretch();
    auto* icon = new QLabel(buildFailedPage_);
    showTintedSymbol(*icon, "exclamationmark.triangle.fill", QPalette::WindowText, 48);
    column->addWidget(icon, 0, Qt::AlignCenter);
    auto* title =
        new QLabel(QString::fromUtf8(vmContentText(VmContent::buildFailed)), buildFailedPage_);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.3);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title, 0, Qt::AlignCenter);
    buildFailureText_ = new QLabel(buildFailedPage_);
    buildFailureText_->setObjectName("buildFailure");
    buildFailureText_->setWordWrap(true);
    buildFailureText_->setAlignment(Qt::AlignCenter);
    // Lets the user select and copy the reason of the failure.
    buildFailureText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // updateContent works out the label's height from this same constant; if the two differed, a
    // wrapped reason would be cut off or leave a gap.
    buildFailureText_->setFixedWidth(kBuildFailureWidth);
    column->addWidget(buildFailureText_, 0, Qt::AlignCenter);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    configureButton_ = new QPushButton(tr("Configure"), buildFailedPage_);
    configureButton_->setToolTip(tr("Open the configuration of this machine"));
    configureButton_->setDefault(true);
    retryButton_ = new QPushButton(tr("Try Again"), buildFailedPage_);
    buttons->addWidget(configureButton_);
    buttons->addWidget(retryButton_);
    buttons->addStretch();
    column->addLayout(buttons);
    column->addStretch();
    connect(configureButton_, &QPushButton::clicked, this, [this] { openConfiguration(); });
    // The same path as the play button, so a manager that is built only on this attempt still gets
    // its window size and border.
    connect(retryButton_, &QPushButton::clicked, this, [this] { start(); });
}

void VmWindow::openConfiguration() {
    if (const auto name = ownName()) context_.router.open("config-view", *name);
}

// Collects in one value what the menu is built from. The fields that come from the manager keep
// their defaults without one, so the menu can be built for a machine that is not running.
MachineMenuState VmWindow::menuState() const {
    MachineMenuState state;
    state.name = model_->name();
    state.machineState = static_cast<int>(model_->machineState());
    state.hasManager = model_->manager() != nullptr;
    if (const auto manager = model_->manager()) {
        state.screenshot = manager->config().security.screenshot;
        state.screenRecord = manager->config().security.screenRecord;
        state.recording = recordingVideo_;
        // The order has to stay that of the manager's list, because the menu hands back a place in
        // it, which ejectDisk then uses; the serial ports below work the same way.
        for (const auto& disk : manager->usbDevices()) state.usbDiskPaths.push_back(disk.path);
        for (const auto& port : manager->config().serialPorts) {
            state.serialPortNames.push_back(port.name.str());
        }
        if (context_.features.usbPassthrough) {
            state.usb = runtimeUsbMenuLists(context_.manager, *manager);
        }
    }
    state.features = context_.features;
    // These facts are looked up by name, so they are filled in for a machine without a manager as
    // well.
    if (state.name) {
        state.hasSuspendState = context_.manager.hasSuspendState(*state.name);
        state.snapshotAllowed = context_.manager.isSnapshotAllowed(*state.name);
    }
    return state;
}

void VmWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Show events come more than once, for example after setAlwaysOnTop hides the window and shows
    // it again; the machine must be opened only the first time.
    if (opened_) return;
    opened_ = true;
    TopMenuManager::shared().setActiveView(this);
    // The window is on screen: bind to the machine and start it, after this event returns.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Opening may create the manager, which the preparation then needs; the page is chosen
            // last, from the state the two leave behind.
            model_->open();
            prepareAttachedManager();
            updateContent();
        },
        Qt::QueuedConnection);
}

// Sets up the window for a manager that has just been attached: the border, then the size from the
// configuration, then the stream. With display.host off only the border is scheduled. Without a
// manager it does nothing, and start() calls it again once there is one.
void VmWindow::prepareAttachedManager() {
    const auto manager = model_->manager();
    if (!manager) return;
    scheduleBorderUpdate();
    if (!manager->config().display.host) return;
    resizeMachineView(static_cast<int>(manager->config().display.width),
                      static_cast<int>(manager->config().display.height));
    // Web viewers already watching get this window's stream.
    if (manager->webDisplayRefCount() >= 1 && !manager->windowStream() &&
        manager->startWebStream) {
        // Reached only with a viewer waiting, no stream running and the hook present. bindManager
        // installs the hook only when modernScreenCapture is on.
        manager->startWebStream();
    }
}

// Installed on the application, so it sees the events of other windows too and has to sort them
// out by widget. Events are passed on untouched, except for a key press taken by a global hotkey.
bool VmWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::MouseMove:
        case QEvent::Wheel: {
            // Qt delivers input to the native window object before the widget. That object is not
            // a QWidget, so the cast skips it and one press is not noted there as well.
            auto* widget = qobject_cast<QWidget*>(watched);
            if (!widget || widget->window() != this) break;
            if (event->type() == QEvent::KeyPress) {
                // The switcher's shortcut works over the machine too; the guest never sees it.
                const auto key = keyEventFromQt(*static_cast<QKeyEvent*>(event));
                if (key && GlobalHotkeyManager::shared().handleKeyEvent(*key)) {
                    // The press counts as activity, but with the flag that moves and wheel turns
                    // carry. Returning true then ends its delivery.
                    model_->noteInput(false);
                    return true;
                }
            }
            // Presses of a button or a key are noted with true, moves and wheel turns with false,
            // so the model can tell the two kinds apart.
            model_->noteInput(event->type() == QEvent::MouseButtonPress ||
                              event->type() == QEvent::KeyPress);
            break;
        }
        default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void VmWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        // Full screen shows the machine alone.
        if (menuWidget()) menuWidget()->setVisible(!isFullScreen());
        scheduleBorderUpdate();
    }
    // This event comes both when the window gains and when it loses activation; only the gain
    // makes its menu the current one and gives the keyboard back to the guest's screen.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        if (stack_->currentWidget() == machineView_) machineView_->setFocus(Qt::ActiveWindowFocusReason);
    }
}

// Closing may mean suspending, shutting down or stopping the machine. In those cases the event is
// refused, the model is given the task and the window stays; the model can close it later through
// its close callback, which leads here again.
void VmWindow::closeEvent(QCloseEvent* event) {
    // Once the model is torn down there is nothing left to decide, so the user is not asked again.
    if (model_->isTornDown()) {
        event->accept();
        return;
    }
    const auto manager = model_->manager();
    std::optional<WindowCloseBehavior> behavior;
    // Without a manager the behaviour stays empty, which is passed on as such instead of as a
    // default choice.
    if (manager) behavior = manager->config().startupShutdown.windowCloseBehavior;
    const VmCloseDecision decision =
        decideVmClose(model_->attachMode() == VmWindowModel::AttachMode::background,
                      model_->name().has_value(), model_->machineState(), behavior);
    switch (decision) {
        case VmCloseDecision::close: break;
        case VmCloseDecision::ask: {
            // Nobody is there to answer in server mode: the window stays.
            if (UserDefaultManager::shared().serverMode()) {
                event->ignore();
                return;
            }
            QMessageBox box(QMessageBox::Warning, windowTitle(),
                            QString::fromUtf8(vmCloseQuestion(
                                model_->attachMode() == VmWindowModel::AttachMode::headless)),
                            QMessageBox::Ok | QMessageBox::Cancel, this);
            box.setWindowModality(Qt::ApplicationModal);
            box.setDefaultButton(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Cancel);
            fitAlertToText(box);
            if (box.exec() != QMessageBox::Ok) {
                event->ignore();
                return;
            }
            break;
        }
        case VmCloseDecision::suspend:
            model_->suspend(false);
            event->ignore();
            return;
        case VmCloseDecision::shutdown:
            model_->shutdown();
            event->ignore();
            return;
        case VmCloseDecision::stop:
            model_->stop();
            event->ignore();
            return;
    }
    event->accept();
    // The timers stop before the teardown, so that none fires on a torn-down model while the
    // closed window waits to be deleted.
    titleTimer_.stop();
    stopScreenshotTimers();
    model_->tearDown();
}

// Created on first use and not replaced afterwards, so a reference to it stays good as long as the
// window does. The hooks ask the view and the model each time they are called, so they follow a
// change of manager.
RecordingControl& VmWindow::recordingControl() {
    if (!recording_) {
        RecordingControl::Hooks hooks;
        hooks.frameSource = [this] { return machineView_->frameSource(); };
        hooks.viewSize = [this] { return std::pair<int, int>{machineViewWidth(), machineViewHeight()}; };
        hooks.pointer = [this]() -> std::shared_ptr<const PointerTrack> {
            return machineView_->pointerTrack();
        };
        hooks.machineName = [this]() -> std::optional<std::string> {
            const auto& manager = model_->manager();
            if (!manager) return std::nullopt;
            return std::string(manager->config().general.name);
        };
        // The flag and the toolbar are updated before the signal goes out, so whoever receives it
        // already finds the new state in the window.
        hooks.changed = [this](bool recording) {
            setRecordingVideo(recording);
            emit recordingChanged(recording);
        };
        recording_ = std::make_unique<RecordingControl>(context_.services, std::move(hooks));
    }
    return *recording_;
}

// Does not go through recordingControl(), so asking does not create a control.
bool VmWindow::isRecording() const { return recording_ && recording_->isRecording(); }

void VmWindow::toggleRecording() {
    if (isRecording()) {
        stopRecording();
    } else {
        openRecordingSheet();
    }
}

// Stopping with nothing ever recorded creates the control and calls stop() on it, so that call has
// to accept an idle control.
void VmWindow::stopRecording() { recordingControl().stop(); }

void VmWindow::openRecordingSheet() {
    RecordingControl& control = recordingControl();
    // Asks for a recorder and not for a running recording: as long as one exists, no second sheet
    // opens whose settings would compete with it.
    if (control.hasRecorder()) return;
    control.prepareSettings();
    // The pointer is drawn into the movie only with the newer capture on.
    const bool showCursorRow = context_.settings.value(SettingsKeys::modernScreenCapture);
    // The callback can hold a plain reference because the control lives in this window, which is
    // also the sheet's parent. Recording starts from that callback and not from this method.
    auto* sheet = new VideoView(control.settings(), showCursorRow, [&control] { control.start(); },
                                this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// The context is captured by reference and has to outlive the factory; the frame provider is
// copied into the factory and from there into each window.
void registerVmWindow(WindowRouter& router, UiContext& context, VmFrameSourceProvider frames) {
    router.setFactory("vm-view", [&context, frames](const std::optional<nlohmann::json>& value)
                                     -> QWidget* {
        std::optional<std::string> name;
        // A missing value, or one that is not a string, gives a window without a machine name
        // instead of an error.
        if (value && value->is_string()) name = value->get<std::string>();
        auto* window = new VmWindow(context, std::move(name), frames);
        // The window is made without a parent, so closing it is what frees it.
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window;
    });
}

}  // namespace brennix

#pragma once

namespace brennix {

// What the machine window's menus, toolbar and popovers ask of it. Main thread.
class VmWindowOperations {
public:
    virtual ~VmWindowOperations() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    virtual void restart() = 0;
    virtual void pause() = 0;
    virtual void suspend() = 0;
    // Sizes the window so that the machine's screen gets exactly `width` × `height`.
    virtual void resizeMachineView(int width, int height) = 0;
    virtual int machineViewWidth() const = 0;
    virtual int machineViewHeight() const = 0;
    // Keeps the window above the others; a stop of the machine turns it off again.
    virtual void setAlwaysOnTop(bool on) = 0;
    virtual bool isAlwaysOnTop() const = 0;
    // Screen recording: starts one (asking for its settings first) or stops the one running.
    virtual void toggleRecording() = 0;
    virtual bool isRecordingVideo() const = 0;
};

}  // namespace brennix

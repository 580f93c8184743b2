#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/video/VideoRecorder.h"
#include "ui/vm/model/VideoSettings.h"

namespace brennix {

class FrameSource;
class Services;

// A machine window's screen recording: the settings the sheet edits, the recorder writing a
// temporary "<UUID>.mov", and what happens to the movie at the end: a failure is reported and
// the file removed; a finished movie is offered in a save panel and moved where the user
// chooses, or removed when the panel is cancelled. A movie that finishes after the window's
// machine or the window itself has gone is removed. Main thread.
class RecordingControl {
public:
    using RecorderFactory = std::function<std::unique_ptr<VideoRecorder>(
        const std::filesystem::path& url, const RecordingOptions& options,
        RecordingCompletion completion)>;

    struct Hooks {
        // The screen to record; none when the machine shows nothing.
        std::function<std::shared_ptr<FrameSource>()> frameSource;
        // The machine view's size, for the sheet's values.
        std::function<std::pair<int, int>()> viewSize;
        // The attached machine's name; none while no manager is attached.
        std::function<std::optional<std::string>()> machineName;
        // Where the pointer is over the machine view, drawn into the movie with "Show Cursor";
        // none: no pointer is drawn.
        std::function<std::shared_ptr<const PointerTrack>()> pointer;
        // After each change of isRecording().
        std::function<void(bool recording)> changed;
        // Default: a FramebufferRecorder over frameSource().
        RecorderFactory makeRecorder;
        // Default: the temporary folder, a new UUID, ".mov".
        std::function<std::filesystem::path()> temporaryFile;
    };

    RecordingControl(Services& services, Hooks hooks);
    // A recording still running is discarded.
    ~RecordingControl();
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    VideoSettings& settings() { return settings_; }
    // Fresh values for the sheet: the view's size, 30 frames a second, automatic size.
    void prepareSettings();
    // Starts a recording with the current settings.
    void start();
    // Ends a running recording; the movie is finished by the recorder and then saved. Nothing
    // when none runs.
    void stop();
    bool isRecording() const { return recording_; }
    // A recording runs or is still being finished.
    bool hasRecorder() const { return recorder_ != nullptr; }
    // The recorder of the current recording, if any.
    const VideoRecorder* recorder() const { return recorder_.get(); }
    // The movie file of the current recording.
    std::optional<std::filesystem::path> movieFile() const;

    // The recorder's end, on the main thread.
    void finished(const std::optional<std::string>& message);

private:
    struct Token {
        RecordingControl* control = nullptr;
    };

    void setRecording(bool recording);

    Services& services_;
    Hooks hooks_;
    VideoSettings settings_;
    std::unique_ptr<VideoRecorder> recorder_;
    bool recording_ = false;
    std::shared_ptr<Token> token_;
};

// Moves `from` to `to`, replacing the file there (a folder is refused), across file systems too
// (a copy beside `to` takes its name, then `from` is removed);
// the error text when it fails, `from` then staying where it was.
std::optional<std::string> moveReplacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

}  // namespace brennix

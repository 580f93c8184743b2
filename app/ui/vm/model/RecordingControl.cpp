/*
 * Runs one screen recording at a time, from the settings to a saved or removed movie. Starting
 * builds a recorder on a temporary file; stopping only asks it to finish, and its completion is
 * posted to the main queue, where the end is handled. Between the stop and that report the
 * recorder is still held although nothing counts as recording, which keeps a second start out. A
 * shared token tells a late completion whether the control still exists.
 */
#include "ui/vm/model/RecordingControl.h"

#include <system_error>

#include "common/UUID.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/TextUtilities.h"
#include "platform/display/FrameSource.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// Tries a plain rename first, since that replaces the target in one step; only a cross-device
// error leads to the copy, and other errors are returned with `from` untouched.
std::optional<std::string> moveReplacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    // The rename replaces a file (or a link, never what it leads to) whole and refuses a folder.
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return std::nullopt;
    if (error != std::errc::cross_device_link) return error.message();
    // Across file systems the movie is copied beside `to` first, then takes its name.
    error.clear();
    // The copy sits in the target's own folder so that the second rename stays within one file
    // system. For "a.mov" it is named ".a.mov.<UUID>", so a half-written copy never appears under
    // the chosen name.
    const std::filesystem::path copy =
        to.parent_path() / ("." + to.filename().string() + "." + common::UUID::random().toString());
    std::filesystem::copy_file(from, copy, error);
    if (!error) std::filesystem::rename(copy, to, error);
    // Catches a failed copy as well as a failed second rename; either way the partial copy goes
    // and `from` is kept.
    if (error) {
        removeQuietly(copy);
        return error.message();
    }
    // The movie is already in place here, so a source that cannot be removed does not turn the
    // move into a failure.
    removeQuietly(from);
    return std::nullopt;
}

RecordingControl::RecordingControl(Services& services, Hooks hooks)
    : services_(services), hooks_(std::move(hooks)), token_(std::make_shared<Token>(Token{this})) {
    // Captures a copy of the frame source hook rather than `this`; it is called anew for each
    // recorder, and without it the recorder gets a null source.
    if (!hooks_.makeRecorder) {
        hooks_.makeRecorder = [frames = hooks_.frameSource](const std::filesystem::path& url,
                                                           const RecordingOptions& options,
                                                           RecordingCompletion completion) {
            return std::make_unique<FramebufferRecorder>(frames ? frames() : nullptr, url, options,
                                                         std::move(completion));
        };
    }
    if (!hooks_.temporaryFile) {
        hooks_.temporaryFile = [] {
            return std::filesystem::temp_directory_path() /
                   (common::UUID::random().toString() + ".mov");
        };
    }
}

// Clears the token first, so that a completion arriving from now on removes its file instead of
// calling into a destroyed control. The path is read before the recorder is reset, and the file is
// removed after it.
RecordingControl::~RecordingControl() {
    token_->control = nullptr;
    if (recorder_) {
        const auto file = recorder_->url();
        recorder_->stop(true);
        recorder_.reset();
        removeQuietly(file);
    }
}

void RecordingControl::prepareSettings() {
    // Without a view size hook the settings get 0 by 0, which canStartRecording() refuses.
    const auto [width, height] = hooks_.viewSize ? hooks_.viewSize() : std::pair<int, int>{0, 0};
    settings_ = freshVideoSettings(width, height);
}

std::optional<std::filesystem::path> RecordingControl::movieFile() const {
    if (!recorder_) return std::nullopt;
    return recorder_->url();
}

void RecordingControl::setRecording(bool recording) {
    if (recording_ == recording) return;
    // The flag changes before the hook runs, so a hook that asks isRecording() sees the new value.
    recording_ = recording;
    if (hooks_.changed) hooks_.changed(recording);
}

void RecordingControl::start() {
    // After stop() `recording_` is already false while `recorder_` is still finishing; testing
    // both keeps the unfinished recorder from being replaced.
    if (recording_ || recorder_) return;
    const auto url = hooks_.temporaryFile();
    if (const auto name = hooks_.machineName ? hooks_.machineName() : std::nullopt) {
        LogManager::shared().log(*name, LogType::info,
                                 "Starting video recording to path " + url.string());
    }
    RecordingOptions options;
    options.fps = settings_.fps;
    // With the automatic type the width and height in `settings_` are not passed on, and the
    // options keep their defaults.
    if (settings_.resolutionType == ResolutionType::custom) {
        options.width = settings_.width;
        options.height = settings_.height;
    }
    if (settings_.showCursor && hooks_.pointer) options.pointer = hooks_.pointer();
    // The recorder ends on its own thread; its report comes back here, or removes the movie
    // when this control is gone.
    const std::weak_ptr<Token> weak = token_;
    // Captures the path by value, because the movie may have to be removed when there is no
    // control left to ask. The token is looked at only inside the posted task, on the main queue.
    auto completion = [weak, url](const std::optional<std::string>& message) {
        MainQueue::shared().post([weak, url, message] {
            const auto token = weak.lock();
            if (token && token->control) {
                token->control->finished(message);
            } else {
                removeQuietly(url);
            }
        });
    };
    recorder_ = hooks_.makeRecorder(url, options, std::move(completion));
    // The state is announced before the recorder starts, so a completion caused by the start
    // itself is handled after it and can set the state back.
    setRecording(true);
    recorder_->start();
}

void RecordingControl::stop() {
    if (!recording_) return;
    setRecording(false);
    // The recorder stays in `recorder_` until finished() takes it, as its completion still has to
    // arrive.
    if (recorder_) recorder_->stop(false);
}

void RecordingControl::finished(const std::optional<std::string>& message) {
    // Needed for a recorder that ends without stop(), such as on an error; after a stop() it
    // changes nothing.
    setRecording(false);
    if (!recorder_) return;
    // Emptying `recorder_` lets a new recording start while the save panel is open. The pointer
    // becomes shared because the callback below captures it, and a std::function needs a copyable
    // target.
    std::shared_ptr<VideoRecorder> recorder = std::move(recorder_);
    const auto file = recorder->url();
    const auto name = hooks_.machineName ? hooks_.machineName() : std::nullopt;
    if (!name) {
        // Nobody is left to save the movie.
        removeQuietly(file);
        return;
    }
    if (message) {
        services_.report(*message, true, *name);
        removeQuietly(file);
        return;
    }
    // The callback captures the services and not `this`, since the control may be gone by the time
    // the user answers the panel.
    Services& services = services_;
    services.chooseMovieSave(
        *name + " Video " + captureTimestampString() + ".mov",
        [&services, recorder, file, name = *name](std::optional<std::filesystem::path> target) {
            if (!target) {
                removeQuietly(file);
                return;
            }
            // When the move fails the temporary movie stays where it was, so the recording is not
            // lost with the error.
            if (auto error = moveReplacing(file, *target)) {
                services.report("Failed to save video file: " + *error, true, name);
                return;
            }
            LogManager::shared().log(name, LogType::info,
                                     "Video saved successfully to " + target->string());
            services.fileSuccess(*target, "Video recording saved successfully!", true);
        });
}

}  // namespace brennix

#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/display/FrameSource.h"

namespace brennix {

class MovieWriter;

// How a recording ends: nothing when the movie was written, else the reason. Called on the
// recorder's own thread (or the caller's, for a failure at start).
using RecordingCompletion = std::function<void(const std::optional<std::string>& message)>;

// A screen recording into a movie file.
class VideoRecorder {
public:
    virtual ~VideoRecorder() = default;
    virtual const std::filesystem::path& url() const = 0;
    virtual void start() = 0;
    // Ends the recording; the movie is finished on the recorder's own thread, which then calls
    // the completion unless `silent`. Returns at once; a second stop does nothing.
    virtual void stop(bool silent) = 0;
};

// Where the pointer was last seen over a screen, as fractions of the screen's width and height
// (0 at the left or top edge, 1 at the right or bottom). Written by the view that sees the
// pointer, read by recorders; any thread.
class PointerTrack {
public:
    struct Position {
        double x = 0;
        double y = 0;
    };

    // Fractions outside 0…1 are clamped.
    void moveTo(double x, double y);
    // None until the pointer has been over the screen.
    std::optional<Position> position() const;

private:
    mutable std::mutex mutex_;
    std::optional<Position> position_;
};

// Draws a small arrow pointer with its tip at pixel (`x`, `y`) of `frame`: white with a black
// outline, clipped at the frame's edges.
void drawPointerArrow(Framebuffer& frame, int x, int y);

struct RecordingOptions {
    // The movie's size; none: the size of the first frame. Odd sides are rounded down.
    std::optional<int> width;
    std::optional<int> height;
    int fps = 30;
    // When set, each recorded frame shows an arrow where the pointer was last seen.
    std::shared_ptr<const PointerTrack> pointer;
};

// Records a machine's screen from its frame source: while running it takes the newest frame
// `fps` times a second on its own thread and appends it to the movie, time-stamped from the
// start. A frame that comes while the encoder is still busy with an earlier one is skipped,
// never queued. A failure while recording ends the recording at once and is reported then.
class FramebufferRecorder final : public VideoRecorder {
public:
    FramebufferRecorder(std::shared_ptr<FrameSource> source, std::filesystem::path url,
                        RecordingOptions options, RecordingCompletion completion);
    ~FramebufferRecorder() override;

    const std::filesystem::path& url() const override { return url_; }
    // Acquires the source and starts the sampling thread. A frame rate or size that cannot be
    // recorded ends the recording at once with its reason.
    void start() override;
    void stop(bool silent) override;
    // Blocks until the recording thread has ended (its completion has run).
    void waitUntilFinished();

    // How many frames went into the movie so far.
    std::int64_t framesWritten() const { return framesWritten_.load(); }

private:
    void run();
    void complete(const std::optional<std::string>& message);

    std::shared_ptr<FrameSource> source_;
    std::filesystem::path url_;
    RecordingOptions options_;
    RecordingCompletion completion_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool silent_ = false;
    bool started_ = false;
    std::mutex joinMutex_;
    std::atomic<std::int64_t> framesWritten_{0};
    std::thread thread_;
};

}  // namespace brennix

/*
 * Records a screen by sampling its newest frame at a fixed rate on a dedicated thread and
 * appending it to a movie writer, with a pointer arrow drawn in on request. `start` checks the
 * options, acquires the source and launches the thread; `stop` only sets a flag and wakes it. The
 * thread opens the writer at the first usable frame, finishes the movie, releases the source and
 * then reports the result. One mutex guards the start, stop and silent flags, and a second one
 * serialises joining.
 */
#include "platform/video/VideoRecorder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "platform/video/MovieWriter.h"
#include "platform/video/VideoEncoder.h"

namespace brennix {

namespace {

// The arrow, tip at the top left: 'X' outline, '.' fill, anything else left alone.
constexpr std::array<std::string_view, 17> kPointerArrow = {
    "X",
    "XX",
    "X.X",
    "X..X",
    "X...X",
    "X....X",
    "X.....X",
    "X......X",
    "X.......X",
    "X........X",
    "X.....XXXXX",
    "X..X..X",
    "X.X X..X",
    "XX  X..X",
    "X    X..X",
    "     X..X",
    "      XX",
};

}  // namespace

void PointerTrack::moveTo(double x, double y) {
    std::lock_guard lock(mutex_);
    // The position and its presence change together under the lock, so a reader cannot see a new x
    // with an old y.
    position_ = Position{std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

std::optional<PointerTrack::Position> PointerTrack::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void drawPointerArrow(Framebuffer& frame, int x, int y) {
    const auto needed = static_cast<std::size_t>(frame.width) * frame.height * 4;
    // Checked once up front, so the pixel index below stays inside the buffer after the per-pixel
    // clipping.
    if (frame.width < 1 || frame.height < 1 || frame.pixels.size() < needed) return;
    for (int row = 0; row < static_cast<int>(kPointerArrow.size()); ++row) {
        const int py = y + row;
        if (py < 0 || py >= frame.height) continue;
        const auto line = kPointerArrow[static_cast<std::size_t>(row)];
        for (int column = 0; column < static_cast<int>(line.size()); ++column) {
            const int px = x + column;
            const char mark = line[static_cast<std::size_t>(column)];
            if (px < 0 || px >= frame.width || (mark != 'X' && mark != '.')) continue;
            const std::uint8_t value = mark == 'X' ? 0 : 255;
            // Rows are packed without padding: in a frame 1280 wide, pixel (10, 2) starts at byte
            // (2 × 1280 + 10) × 4 = 10280. The fourth byte is left as it was.
            auto* pixel = &frame.pixels[(static_cast<std::size_t>(py) * frame.width + px) * 4];
            pixel[0] = value;
            pixel[1] = value;
            pixel[2] = value;
        }
    }
}

FramebufferRecorder::FramebufferRecorder(std::shared_ptr<FrameSource> source,
                                         std::filesystem::path url, RecordingOptions options,
                                         RecordingCompletion completion)
    : source_(std::move(source)),
      url_(std::move(url)),
      options_(options),
      completion_(std::move(completion)) {}

FramebufferRecorder::~FramebufferRecorder() {
    // Has no effect on a recording already stopped, so an earlier non-silent stop still gets its
    // completion before the join returns.
    stop(true);
    waitUntilFinished();
}

void FramebufferRecorder::complete(const std::optional<std::string>& message) {
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        silent = silent_;
    }
    // Called after the lock is released, so the completion may call `stop`.
    if (!silent && completion_) completion_(message);
}

void FramebufferRecorder::start() {
    {
        std::lock_guard lock(mutex_);
        // A recorder runs once. If `stop` came first, nothing starts and the completion is not
        // called.
        if (started_ || stopping_) return;
        started_ = true;
    }
    if (options_.fps <= 0 || (options_.width && *options_.width <= 0) ||
        (options_.height && *options_.height <= 0)) {
        {
            std::lock_guard lock(mutex_);
            // Marks the recording as over, so a later `stop` returns early.
            stopping_ = true;
        }
        complete("The recording size or frame rate is not valid.");
        return;
    }
    // Paired with the release at the end of `run`, which is reached however the loop ends.
    if (source_) source_->acquire();
    thread_ = std::thread([this] { run(); });
}

void FramebufferRecorder::stop(bool silent) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        silent_ = silent;
    }
    wake_.notify_all();
}

void FramebufferRecorder::waitUntilFinished() {
    std::lock_guard lock(joinMutex_);
    // Joining twice is an error, so the mutex lets one caller join while others wait and then find
    // nothing to join. Not for use in the completion, which runs on the thread being joined.
    if (thread_.joinable()) thread_.join();
}

void FramebufferRecorder::run() {
    using Clock = std::chrono::steady_clock;
    // Whole microseconds: 30 frames a second give 33333.
    const auto interval = std::chrono::microseconds(1'000'000 / options_.fps);
    const auto start = Clock::now();
    std::unique_ptr<MovieWriter> writer;
    std::optional<std::string> failure;
    auto next = start;
    std::int64_t lastSlot = -1;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The first deadline is the start itself, so the first sample is taken at once. A stop
            // ends the wait early and wins over a deadline already passed.
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        }
        // A tick missed while encoding is not made up: the next one is a whole interval on.
        const auto now = Clock::now();
        next += interval;
        if (next <= now) next = now + interval;
        const auto frame = source_ ? source_->latestFrame() : nullptr;
        // No picture yet is not a failure; the next tick tries again.
        if (!frame || frame->width < 1 || frame->height < 1) continue;
        if (!writer) {
            std::string error;
            // The size is fixed here by the options or this first frame, whatever size later
            // frames have.
            writer = MovieWriter::open(url_, options_.width.value_or(frame->width),
                                       options_.height.value_or(frame->height), options_.fps,
                                       error);
            if (!writer) {
                failure = error;
                break;
            }
        }
        // Times sit on the frame-rate grid, counted from the start on the monotonic clock: a
        // late tick keeps its place in time, and one that falls in the slot of the frame
        // before is skipped.
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start);
        // Rounds to the nearest slot. With an interval of 33333, 34000 µs gives 50666 / 33333 = 1,
        // and 45000 µs gives 61666 / 33333 = 1 as well, so the second is skipped.
        const std::int64_t slot = (elapsed.count() + interval.count() / 2) / interval.count();
        if (slot <= lastSlot) continue;
        lastSlot = slot;
        const Framebuffer* picture = frame.get();
        Framebuffer withPointer;
        if (const auto pointer = options_.pointer ? options_.pointer->position() : std::nullopt) {
            // The source's frame is shared and read-only, so the arrow goes onto a copy.
            withPointer = *frame;
            drawPointerArrow(withPointer,
                             std::min(static_cast<int>(pointer->x * frame->width), frame->width - 1),
                             std::min(static_cast<int>(pointer->y * frame->height),
                                      frame->height - 1));
            picture = &withPointer;
        }
        if (auto error = writer->append(*picture, slot * interval.count())) {
            failure = error;
            break;
        }
        framesWritten_ = writer->framesWritten();
    }
    if (!failure) {
        // Without a writer no usable frame ever arrived, so even an ordinary stop reports an
        // error.
        failure = writer ? writer->finish()
                         : std::optional<std::string>(
                               "Unknown error occurred while finishing recording.");
    } else if (writer) {
        (void)writer->finish();
    }
    // The writer is destroyed before the completion runs, so that callback does not meet a writer
    // still open on the file.
    writer.reset();
    if (source_) source_->release();
    complete(failure);
}

}  // namespace brennix

/*
 * Checks movie recording at three levels: the writer that encodes frames handed to it, the
 * recorder that samples a frame source in the background, and the routine that paints a pointer
 * arrow into a frame. Synthetic frames go in, and the finished file is opened again with
 * libavformat, so the tests judge what a player would see rather than the writer's own account.
 * The writer must be finished, and a recorder stopped and waited for, before its movie is read.
 * Recorder tests collect completions under a lock and poll with a deadline, because frames and
 * failures arrive while the test thread is running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/display/ManualFrameSource.h"
#include "platform/video/MovieWriter.h"
#include "platform/video/VideoRecorder.h"
#include "support/CommandOutput.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A picture with a moving bar, so that consecutive frames differ.
Framebuffer testFrame(int width, int height, int step) {
    Framebuffer frame;
    frame.width = width;
    frame.height = height;
    // Four bytes a pixel. The cast comes first so that the whole product is computed as size_t
    // rather than int.
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* pixel = &frame.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            // The bar is 20 pixels wide and moves 7 to the left each step, wrapping at the edge.
            // At width 321, step 0 covers x 0 to 19, and step 1 covers 0 to 12 and 314 to 320.
            const bool bar = (x + step * 7) % width < 20;
            // Outside the bar the colour follows the position, wrapping at 256, so neighbouring
            // pixels differ and the encoder has real detail to work on.
            pixel[0] = bar ? 250 : static_cast<std::uint8_t>(x % 256);
            pixel[1] = bar ? 250 : static_cast<std::uint8_t>(y % 256);
            pixel[2] = 80;
        }
    }
    return frame;
}

// The defaults stay in place when a file opens but does not hold exactly one readable stream, so
// such a movie fails the value checks and not the check for presence.
struct MovieFacts {
    std::string codec;
    int width = 0;
    int height = 0;
    int packets = 0;
};

// What libavformat reads back from a movie.
std::optional<MovieFacts> readMovie(const fs::path& path) {
    AVFormatContext* format = nullptr;
    // A failed open leaves no context behind, so there is nothing to close on this return.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    MovieFacts facts;
    // Exactly one stream is accepted: a movie with an extra track would come back with empty
    // facts.
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVCodecParameters* parameters = format->streams[0]->codecpar;
        facts.codec = avcodec_get_name(parameters->codec_id);
        facts.width = parameters->width;
        facts.height = parameters->height;
        AVPacket* packet = av_packet_alloc();
        // Packets are counted as stored, without decoding. The loop ends on a read error as well
        // as at the end of the file, so a truncated movie shows up as a low count.
        while (av_read_frame(format, packet) >= 0) {
            ++facts.packets;
            // Each packet read holds a reference to its data, which has to be dropped before the
            // packet is reused.
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return facts;
}



// GoogleTest builds a new fixture for each test, so each gets its own folder and file names cannot
// clash between tests.
class MovieWriterTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder;
};

TEST_F(MovieWriterTest, WritesAnH264MovMovieRoundedToEvenSizes) {
    const fs::path movie = folder.path() / "movie.mov";
    std::string error;
    auto writer = MovieWriter::open(movie, 321, 241, 30, error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_EQ(writer->width(), 320);
    EXPECT_EQ(writer->height(), 240);
    for (int i = 0; i < 30; ++i) {
        // Times are in microseconds: 33'333 apart matches 30 frames a second, and the last frame
        // lies at 29 * 33'333 = 966'657.
        ASSERT_EQ(writer->append(testFrame(321, 241, i), i * 33'333), std::nullopt);
    }
    // Finishing has to come before the file is read, because a movie without its completed index
    // cannot be opened.
    EXPECT_EQ(writer->finish(), std::nullopt);

    const auto facts = readMovie(movie);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->width, 320);
    EXPECT_EQ(facts->height, 240);
    // A loose bound on stored packets. The exact count of 30 is checked below, where ffprobe is
    // there to decode them.
    EXPECT_GE(facts->packets, 25);

    // Skipping leaves the test here, after the checks that need only the library have run.
    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    // With -count_frames the stream is decoded to count it, and p=0 drops the section name, which
    // leaves just the four values in one line.
    EXPECT_EQ(test::commandOutput("ffprobe -v error -show_entries stream=codec_name,width,height,nb_read_frames "
                  "-count_frames -of csv=p=0 '" + movie.string() + "'"),
              "h264,320,240,30\n");
    // Decodes cleanly, and the index is at the front.
    EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + movie.string() + "' -f null -"), "");
    // The trace goes to standard error, hence the redirection. grep stops at the first match, so
    // the output names whichever of the two boxes comes first in the file.
    EXPECT_EQ(test::commandOutput("ffprobe -v trace '" + movie.string() +
                  "' 2>&1 | grep -m1 -o \"type:'moov'\\|type:'mdat'\""),
              "type:'moov'\n");
}

// The requested 161 becomes 160, while 120 is already even. The source changes from 640 by 480 to
// 100 by 75 after six frames, so one movie covers both shrinking and enlarging.
TEST_F(MovieWriterTest, ScalesFramesOfAnotherSizeAndTimesStayIncreasing) {
    const fs::path movie = folder.path() / "custom.mov";
    std::string error;
    auto writer = MovieWriter::open(movie, 161, 120, 10, error);
    ASSERT_NE(writer, nullptr) << error;
    for (int i = 0; i < 12; ++i) {
        const int width = i < 6 ? 640 : 100;
        // Two frames at the same moment still get distinct times.
        ASSERT_EQ(writer->append(testFrame(width, width * 3 / 4, i), (i / 2) * 100'000),
                  std::nullopt);
    }
    EXPECT_EQ(writer->finish(), std::nullopt);
    const auto facts = readMovie(movie);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 160);
    EXPECT_EQ(facts->height, 120);
    EXPECT_EQ(facts->packets, 12);
}

TEST_F(MovieWriterTest, ReportsFilesThatCannotBeOpenedAndMoviesWithoutFrames) {
    std::string error;
    // The parent folder does not exist, so opening fails with the system's own message in error.
    EXPECT_EQ(MovieWriter::open(folder.path() / "missing" / "movie.mov", 320, 240, 30, error),
              nullptr);
    EXPECT_EQ(error, "No such file or directory");
    // A width of 1 rounds down to 0, which leaves no picture to encode, so open must refuse it.
    EXPECT_EQ(MovieWriter::open(folder.path() / "tiny.mov", 1, 240, 30, error), nullptr);

    auto empty = MovieWriter::open(folder.path() / "empty.mov", 320, 240, 30, error);
    ASSERT_NE(empty, nullptr);
    // Opening succeeds without any frame; it is finish that turns an empty movie into an error.
    EXPECT_EQ(empty->finish(), "Unknown error occurred while finishing recording.");
}

// Completions collected under a lock.
struct Outcomes {
    // The callback keeps a pointer to this object, so it must outlive the recorder. The tests
    // declare it first, which makes it the later of the two to be destroyed.
    RecordingCompletion handler() {
        return [this](const std::optional<std::string>& message) {
            std::lock_guard lock(mutex);
            messages.push_back(message);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while the recorder may
    // still be adding to the original.
    std::vector<std::optional<std::string>> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> messages;
};

TEST_F(MovieWriterTest, TheRecorderSamplesTheSourceUntilStoppedAndReportsOnce) {
    auto source = std::make_shared<ManualFrameSource>();
    // This is the only frame published. The five or more frames in the movie come from ticks that
    // take the same picture again.
    source->publish(testFrame(199, 101, 0));
    Outcomes outcomes;
    const fs::path movie = folder.path() / "recording.mov";
    FramebufferRecorder recorder(source, movie, RecordingOptions{std::nullopt, std::nullopt, 50, nullptr},
                                 outcomes.handler());
    recorder.start();
    // The deadline turns a stuck recorder into a failed check instead of a hang. At 50 frames a
    // second, five frames need only about a tenth of a second.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each tick takes the newest frame, a new one or not.
    while (recorder.framesWritten() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    recorder.stop(false);
    // A second stop must be harmless: the single entry expected below shows that it brings no
    // second completion.
    recorder.stop(false);
    // Both the completion and the file are only settled after this wait.
    recorder.waitUntilFinished();
    EXPECT_EQ(outcomes.all(), (std::vector<std::optional<std::string>>{std::nullopt}));
    // The recorder has to give back its hold on the source once the recording is over.
    EXPECT_EQ(source->acquireCount(), 0);
    const auto facts = readMovie(movie);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->width, 198);
    EXPECT_EQ(facts->height, 100);
    // A lower bound, because more ticks may pass between the last poll and the stop.
    EXPECT_GE(facts->packets, 5);
}

TEST_F(MovieWriterTest, SilentStopsAndFailuresOfTheRecorder) {
    // Nothing is published yet, so the first two recordings run without a picture.
    auto source = std::make_shared<ManualFrameSource>();
    {
        // Silent: no completion, even without a frame.
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "silent.mov", {}, outcomes.handler());
        recorder.start();
        recorder.stop(true);
        recorder.waitUntilFinished();
        EXPECT_TRUE(outcomes.all().empty());
    }
    {
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "none.mov", {}, outcomes.handler());
        recorder.start();
        recorder.stop(false);
        recorder.waitUntilFinished();
        // The same steps as above, but not silent: a recording without frames now reports the
        // error that the writer gives for an empty movie.
        EXPECT_EQ(outcomes.all(), (std::vector<std::optional<std::string>>{
                                      "Unknown error occurred while finishing recording."}));
    }
    {
        // From here on the source has a frame, which the recorder needs before it tries to open
        // its file.
        source->publish(testFrame(64, 48, 0));
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "gone" / "movie.mov", {},
                                     outcomes.handler());
        recorder.start();
        // The file is opened with the first frame; its failure ends the recording at once.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // No stop is requested before this loop, so a completion that arrives here was caused by
        // the failure alone.
        while (outcomes.all().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(outcomes.all(),
                  (std::vector<std::optional<std::string>>{"No such file or directory"}));
        recorder.stop(false);
        recorder.waitUntilFinished();
        // Stopping a recording that has already failed must not report it a second time.
        EXPECT_EQ(outcomes.all().size(), 1u);
    }
    {
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "zero.mov",
                                     RecordingOptions{std::nullopt, std::nullopt, 0, nullptr},
                                     outcomes.handler());
        recorder.start();
        recorder.stop(false);
        // With a frame rate of 0 there is still exactly one completion, and it must have arrived
        // by the time stop returns, as nothing is waited for here.
        EXPECT_EQ(outcomes.all().size(), 1u);
    }
}

TEST(PointerArrowTest, DrawsAnOutlinedArrowAtTheTipClippedAtTheEdges) {
    // Mid grey is neither the 0 of the outline nor the 255 of the fill, so a painted pixel can be
    // told from an untouched one.
    const auto grey = [](int width, int height) {
        Framebuffer frame;
        frame.width = width;
        frame.height = height;
        frame.pixels.assign(static_cast<std::size_t>(width) * height * 4, 128);
        return frame;
    };
    // Reads the first of the four bytes only, which is enough for black, white and grey.
    // Coordinates must lie inside the frame, as they are not checked.
    const auto at = [](const Framebuffer& frame, int x, int y) {
        return frame.pixels[(static_cast<std::size_t>(y) * frame.width + x) * 4];
    };
    Framebuffer frame = grey(40, 30);
    drawPointerArrow(frame, 10, 5);
    // The given point is the tip itself. From (10, 5) the left edge runs straight down, still
    // outline 13 rows lower, and the fill starts to its right.
    EXPECT_EQ(at(frame, 10, 5), 0) << "the tip";
    EXPECT_EQ(at(frame, 10, 18), 0) << "the left edge";
    EXPECT_EQ(at(frame, 11, 7), 255) << "the fill";
    EXPECT_EQ(at(frame, 13, 14), 255);
    EXPECT_EQ(at(frame, 9, 5), 128) << "left of the tip";
    EXPECT_EQ(at(frame, 12, 5), 128) << "right of the tip";
    EXPECT_EQ(at(frame, 30, 5), 128);
    EXPECT_EQ(at(frame, 10, 25), 128) << "below the arrow";

    // At the bottom right corner only the tip fits; past the edges nothing is drawn.
    Framebuffer corner = grey(40, 30);
    // (39, 29) is the last pixel of a 40 by 30 frame, so everything but the tip has to be clipped.
    drawPointerArrow(corner, 39, 29);
    EXPECT_EQ(at(corner, 39, 29), 0);
    Framebuffer untouched = grey(40, 30);
    drawPointerArrow(untouched, 40, 30);
    drawPointerArrow(untouched, -20, -20);
    // Compares with a fresh frame instead of sampling points, so a stray pixel anywhere would be
    // noticed.
    EXPECT_EQ(untouched, grey(40, 30));
}

TEST_F(MovieWriterTest, TheRecorderDrawsThePointerWhereItWasLastSeen) {
    // A black screen; the pointer at three quarters across, half way down.
    Framebuffer black;
    black.width = 64;
    black.height = 48;
    black.pixels.assign(64 * 48 * 4, 0);
    auto source = std::make_shared<ManualFrameSource>();
    source->publish(black);
    auto pointer = std::make_shared<PointerTrack>();
    // There is no position until the pointer has first moved.
    EXPECT_FALSE(pointer->position());
    // Positions are fractions of the picture, held between 0 and 1: 1.5 becomes 1 and -1 becomes
    // 0.
    pointer->moveTo(1.5, -1);
    EXPECT_EQ(pointer->position()->x, 1.0) << "clamped";
    EXPECT_EQ(pointer->position()->y, 0.0);
    // On the 64 by 48 screen this puts the tip at 0.75 * 64 = 48 and 0.5 * 48 = 24.
    pointer->moveTo(0.75, 0.5);
    Outcomes outcomes;
    const fs::path movie = folder.path() / "pointer.mov";
    RecordingOptions options;
    options.fps = 50;
    options.pointer = pointer;
    FramebufferRecorder recorder(source, movie, options, outcomes.handler());
    recorder.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recorder.framesWritten() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Not an ASSERT, so that after a timeout the test still goes on to stop the recorder.
    EXPECT_GE(recorder.framesWritten(), 1) << "the recorder wrote no frame in 20 s";
    recorder.stop(false);
    recorder.waitUntilFinished();
    ASSERT_EQ(outcomes.all(), (std::vector<std::optional<std::string>>{std::nullopt}));
    // The arrow must be drawn on a copy, because the source's frame is shared with whoever else
    // reads it.
    EXPECT_EQ(source->latestFrame()->pixels, black.pixels) << "the source's frame is left alone";

    // The first picture of the movie: white inside the arrow below (48, 24), black elsewhere.
    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_open_input(&format, movie.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    // Copies the stream's setup data as well. A MOV file usually keeps the H.264 parameter sets
    // there and not in the packets, and the decoder cannot start without them.
    avcodec_parameters_to_context(decoder, format->streams[0]->codecpar);
    ASSERT_GE(avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    bool decoded = false;
    while (!decoded && av_read_frame(format, packet) >= 0) {
        // The decoder takes its own reference to the data, so the packet can be released straight
        // away. It may want several packets before it yields a picture, hence the loop.
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        decoded = avcodec_receive_frame(decoder, picture) == 0;
    }
    if (!decoded) {
        // A null packet marks the end of the stream and makes the decoder give out pictures it was
        // holding back, which matters for a movie this short.
        avcodec_send_packet(decoder, nullptr);
        decoded = avcodec_receive_frame(decoder, picture) == 0;
    }
    ASSERT_TRUE(decoded);
    // Plane 0 holds the brightness. Rows are linesize bytes apart, which may be more than the
    // width because of padding.
    const auto luma = [&](int x, int y) { return picture->data[0][y * picture->linesize[0] + x]; };
    // (51, 33) is 3 right of and 9 below the tip, the same offset as the filled pixel (13, 14) in
    // the arrow test. The limits are wide because compression is lossy.
    EXPECT_GT(luma(51, 33), 180) << "inside the arrow";
    EXPECT_LT(luma(20, 24), 40) << "away from it";
    EXPECT_LT(luma(40, 10), 40);
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
}

}  // namespace
}  // namespace brennix

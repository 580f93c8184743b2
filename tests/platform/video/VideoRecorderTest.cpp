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
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* pixel = &frame.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool bar = (x + step * 7) % width < 20;
            pixel[0] = bar ? 250 : static_cast<std::uint8_t>(x % 256);
            pixel[1] = bar ? 250 : static_cast<std::uint8_t>(y % 256);
            pixel[2] = 80;
        }
    }
    return frame;
}

struct MovieFacts {
    std::string codec;
    int width = 0;
    int height = 0;
    int packets = 0;
};

// What libavformat reads back from a movie.
std::optional<MovieFacts> readMovie(const fs::path& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    MovieFacts facts;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVCodecParameters* parameters = format->streams[0]->codecpar;
        facts.codec = avcodec_get_name(parameters->codec_id);
        facts.width = parameters->width;
        facts.height = parameters->height;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            ++facts.packets;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return facts;
}



class MovieWriterTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder;
};

TEST_F(MovieWriterTest, WritesAnH264QuickTimeMovieRoundedToEvenSizes) {
    const fs::path movie = folder.path() / "movie.mov";
    std::string error;
    auto writer = MovieWriter::open(movie, 321, 241, 30, error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_EQ(writer->width(), 320);
    EXPECT_EQ(writer->height(), 240);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(writer->append(testFrame(321, 241, i), i * 33'333), std::nullopt);
    }
    EXPECT_EQ(writer->finish(), std::nullopt);

    const auto facts = readMovie(movie);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->width, 320);
    EXPECT_EQ(facts->height, 240);
    EXPECT_GE(facts->packets, 25);

    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    EXPECT_EQ(test::commandOutput("ffprobe -v error -show_entries stream=codec_name,width,height,nb_read_frames "
                  "-count_frames -of csv=p=0 '" + movie.string() + "'"),
              "h264,320,240,30\n");
    // Decodes cleanly, and the index is at the front.
    EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + movie.string() + "' -f null -"), "");
    EXPECT_EQ(test::commandOutput("ffprobe -v trace '" + movie.string() +
                  "' 2>&1 | grep -m1 -o \"type:'moov'\\|type:'mdat'\""),
              "type:'moov'\n");
}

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
    EXPECT_EQ(MovieWriter::open(folder.path() / "missing" / "movie.mov", 320, 240, 30, error),
              nullptr);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(MovieWriter::open(folder.path() / "tiny.mov", 1, 240, 30, error), nullptr);

    auto empty = MovieWriter::open(folder.path() / "empty.mov", 320, 240, 30, error);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->finish(), "Unknown error occurred while finishing recording.");
}

// Completions collected under a lock.
struct Outcomes {
    RecordingCompletion handler() {
        return [this](const std::optional<std::string>& message) {
            std::lock_guard lock(mutex);
            messages.push_back(message);
        };
    }
    std::vector<std::optional<std::string>> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> messages;
};

TEST_F(MovieWriterTest, TheRecorderSamplesTheSourceUntilStoppedAndReportsOnce) {
    auto source = std::make_shared<ManualFrameSource>();
    source->publish(testFrame(199, 101, 0));
    Outcomes outcomes;
    const fs::path movie = folder.path() / "recording.mov";
    FramebufferRecorder recorder(source, movie, RecordingOptions{std::nullopt, std::nullopt, 50},
                                 outcomes.handler());
    recorder.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each tick takes the newest frame, a new one or not.
    while (recorder.framesWritten() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    recorder.stop(false);
    recorder.stop(false);
    recorder.waitUntilFinished();
    EXPECT_EQ(outcomes.all(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(source->acquireCount(), 0);
    const auto facts = readMovie(movie);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->width, 198);
    EXPECT_EQ(facts->height, 100);
    EXPECT_GE(facts->packets, 5);
}

TEST_F(MovieWriterTest, SilentStopsAndFailuresOfTheRecorder) {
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
        EXPECT_EQ(outcomes.all(), (std::vector<std::optional<std::string>>{
                                      "Unknown error occurred while finishing recording."}));
    }
    {
        source->publish(testFrame(64, 48, 0));
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "gone" / "movie.mov", {},
                                     outcomes.handler());
        recorder.start();
        // The file is opened with the first frame; its failure ends the recording at once.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (outcomes.all().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(outcomes.all(),
                  (std::vector<std::optional<std::string>>{"No such file or directory"}));
        recorder.stop(false);
        recorder.waitUntilFinished();
        EXPECT_EQ(outcomes.all().size(), 1u);
    }
    {
        Outcomes outcomes;
        FramebufferRecorder recorder(source, folder.path() / "zero.mov",
                                     RecordingOptions{std::nullopt, std::nullopt, 0},
                                     outcomes.handler());
        recorder.start();
        recorder.stop(false);
        EXPECT_EQ(outcomes.all().size(), 1u);
    }
}

}  // namespace
}  // namespace brennix

// Encoding rate of the screen's H.264 encoder on one thread against the ffmpeg program with
// the same settings, over 300 frames of synthetic 1920 × 1080 screen content. Five alternating
// runs each; medians. Goal: ours at least 0.9 × ffmpeg's frames per second. Then the
// end-to-end latency of a frame through the screen socket (ScreenLatency.cpp); "latency" as
// the only argument runs that half alone; "jpeg-bytes" measures what the screen page receives of
// a text console in JPEG mode (ScreenJpegBytes.cpp).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ScreenLatency.h"
#include "platform/video/VideoEncoder.h"

namespace {

using brennix::Framebuffer;
using brennix::VideoCodec;
using brennix::VideoEncoderCore;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
// Odd, so that `median` finds a true middle value.
constexpr int kRuns = 5;

// Cuts the rectangle to the frame, so parts outside are skipped and one wholly outside draws
// nothing. The right and lower ends are exclusive. The row stride is `kWidth`, so the frame must
// have that width. The fourth byte is left alone.
void fill(Framebuffer& frame, int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g,
          std::uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(kHeight, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(kWidth, x0 + w); ++x) {
            auto* p = &frame.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
}

}  // namespace

namespace brennix::bench {

// A dark desktop, 60 rows of text-like glyph blocks, a 400 × 300 window scrolling one line a
// frame and a 64 × 64 square moving 8 pixels a frame.
Framebuffer screenFrame(int index) {
    // The pixels start as zeros and `fill` leaves the fourth byte at 0, which fits the rgb0 layout
    // ffmpeg is told to read.
    Framebuffer frame{kWidth, kHeight, static_cast<std::uint64_t>(index) + 1,
                      std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * kHeight * 4)};
    fill(frame, 0, 0, kWidth, kHeight, 28, 32, 40);
    for (int row = 0; row < 60; ++row) {
        for (int glyph = 0; glyph < 150; ++glyph) {
            // Leaves gaps like those between words: row 0 skips glyphs 0, 5, 10, row 1 skips 1, 6,
            // 11. It does not depend on `index`, so the desktop text stands still.
            if ((row * 7 + glyph * 13) % 5 == 0) continue;
            fill(frame, 20 + glyph * 12, 10 + row * 17, 8, 11, 200, 200, 190);
        }
    }
    const int wx = 700, wy = 300;
    fill(frame, wx, wy, 400, 300, 240, 240, 240);
    for (int line = 0; line < 25; ++line) {
        const int source = line + index;
        for (int glyph = 0; glyph < 30; ++glyph) {
            if ((source * 11 + glyph * 5) % 4 == 0) continue;
            fill(frame, wx + 8 + glyph * 12, wy + 4 + line * 12, 8, 9, 30, 30, 30);
        }
    }
    // Drawn last, over the text. The remainder keeps the square inside the picture: it reaches x =
    // 1848 at index 231 and starts again at 0 with 232.
    fill(frame, (index * 8) % (kWidth - 64), 900, 64, 64, 220, 60, 40);
    return frame;
}

}  // namespace brennix::bench

namespace {

using brennix::bench::screenFrame;

// User plus system time. For `RUSAGE_CHILDREN` the system counts a child once it has been waited
// for, which `std::system` does before it returns.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double fps = 0;
    double cpuMsPerFrame = 0;
    std::size_t bytes = 0;
};

// Encodes all frames with a fresh encoder, created before the clocks start. `frames` must hold at
// least `kFrames` pictures.
Run ours(const std::vector<Framebuffer>& frames) {
    auto core = VideoEncoderCore::create(VideoCodec::h264, kWidth, kHeight, 30);
    if (!core) {
        std::cerr << "the H.264 encoder cannot be created\n";
        std::exit(1);
    }
    Run run;
    const double cpu = cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // Time stamps are in microseconds, 33,333 apart for 30 frames a second. Packets are
        // counted and dropped, so no writing enters the time.
        for (const auto& packet : core->encodeFrame(frames[i], i * 33'333, false)) {
            run.bytes += packet.data.size();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.fps = kFrames / seconds;
    run.cpuMsPerFrame = (cpuSeconds(RUSAGE_SELF) - cpu) * 1000 / kFrames;
    return run;
}

// Runs the same job in a child process; its time includes starting the program, reading the input
// and writing the output.
Run ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output) {
    // Raw video has no header, so layout, size and rate must be given and must match
    // `screenFrame`. The quotes keep the shell from splitting the paths, and `-y` lets each run
    // overwrite the last output.
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -threads 1 -filter_threads 1 -f rawvideo -pix_fmt rgb0 "
        "-s 1920x1080 -r 30 -i '" + input.string() +
        "' -c:v libx264 -preset superfast -tune zerolatency -profile:v main -level 4.0 "
        "-b:v 4147200 -maxrate 4147200 -bufsize 4147200 -g 120 -bf 0 -x264-params forced-idr=1 "
        "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
        "-pix_fmt yuv420p -f h264 -y '" + output.string() + "'";
    Run run;
    // The counter sums all children so far; the difference below leaves this run's share.
    const double cpu = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "ffmpeg failed\n";
        std::exit(1);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.fps = kFrames / seconds;
    run.cpuMsPerFrame = (cpuSeconds(RUSAGE_CHILDREN) - cpu) * 1000 / kFrames;
    run.bytes = std::filesystem::file_size(output);
    return run;
}

// Picks the middle of the sorted copy, index 2 of 5 values. The values must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "latency") return brennix::bench::runScreenLatency();
    if (argc == 2 && std::string(argv[1]) == "jpeg-bytes") {
        return brennix::bench::runScreenJpegBytes();
    }
    // Asked after the two modes above, which therefore run without ffmpeg installed.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        std::cerr << "bench/video_encode needs the ffmpeg program (apt-get install ffmpeg)\n";
        return 1;
    }
    // The process id keeps two benchmarks running at once from sharing files.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("brennix-video-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto input = folder / "frames.rgb0";
    const auto output = folder / "out.h264";

    std::vector<Framebuffer> frames;
    // All frames stay in memory for `ours`, about 2.5 GB, and the same bytes go to the file for
    // ffmpeg.
    frames.reserve(kFrames);
    {
        // The scope closes the file, and so flushes it, before it is read below.
        std::ofstream file(input, std::ios::binary);
        for (int i = 0; i < kFrames; ++i) {
            frames.push_back(screenFrame(i));
            file.write(reinterpret_cast<const char*>(frames.back().pixels.data()),
                       static_cast<std::streamsize>(frames.back().pixels.size()));
        }
    }
    // Read once so that both read the frames from memory.
    {
        std::ifstream file(input, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        // The last piece is shorter than 1 MB; `read` takes its bytes, then reports failure, which
        // ends the loop.
        while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }

    std::vector<double> ourFps, ourCpu, theirFps, theirCpu;
    std::size_t ourBytes = 0, theirBytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Taking turns lets a slow change in the machine's load touch both sides alike.
        const auto a = ours(frames);
        const auto b = ffmpeg(input, output);
        ourFps.push_back(a.fps);
        ourCpu.push_back(a.cpuMsPerFrame);
        theirFps.push_back(b.fps);
        theirCpu.push_back(b.cpuMsPerFrame);
        // Sizes are those of the last run, unlike the times, which go into medians.
        ourBytes = a.bytes;
        theirBytes = b.bytes;
    }
    std::filesystem::remove_all(folder);

    // The bytes the bit rate allows for the clip: 4,147,200 / 8 = 518,400 a second, times 10
    // seconds, is 5,184,000. An output of 2,592,000 bytes would print as 0.50 x target.
    const double target = 4'147'200.0 / 8 * kFrames / 30;
    const double ratio = median(ourFps) / median(theirFps);
    std::printf("H.264 1920x1080, %d frames, preset superfast, one thread, medians of %d runs\n",
                kFrames, kRuns);
    std::printf("ours:   %.1f frames/s, %.2f CPU ms/frame, %zu bytes (%.2f x target)\n",
                median(ourFps), median(ourCpu), ourBytes, ourBytes / target);
    std::printf("ffmpeg: %.1f frames/s, %.2f CPU ms/frame, %zu bytes (%.2f x target)\n",
                median(theirFps), median(theirCpu), theirBytes, theirBytes / target);
    std::printf("ratio ours/ffmpeg: %.2f (goal >= 0.90): %s\n", ratio,
                ratio >= 0.9 ? "met" : "NOT met");

    // HEVC, without a goal.
    auto hevc = VideoEncoderCore::create(VideoCodec::hevc, kWidth, kHeight, 30);
    // Skipped without an error when no HEVC encoder can be created.
    if (hevc) {
        std::size_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 60; ++i) {
            for (const auto& packet : hevc->encodeFrame(frames[i], i * 33'333, false)) {
                bytes += packet.data.size();
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("HEVC (ultrafast, 60 frames): %.1f frames/s, %zu bytes\n", 60 / seconds, bytes);
    }
    std::printf("\n");
    // Runs after the encoding figures are taken, so the server does not disturb them.
    const int latency = brennix::bench::runScreenLatency();
    // A missed goal answers 2, whatever the latency half returned.
    return ratio >= 0.9 ? latency : 2;
}

// Bytes per second of the screen socket's JPEG pictures for a 1024 × 768 text console, as the
// screen page receives them: idle (only the cursor blinks, five changes a second) and
// scrolling (a new line every 100 ms), each for 5 s: at the server's starting quality (1.0,
// what a client gets that asks for none), with the page's 0.7 asked in a message once the socket
// is open (the first pictures may come before it arrives), and with 0.7 asked in the socket's
// address as the page does (from the first picture on). The first picture's size is printed.
// The server in-process, over a machine that gives its screen either as a JPEG (every change
// sends the whole picture) or as pixels (only the changed parts follow the first picture).
//
// Run: build/test/bench/video_encode_bench jpeg-bytes

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ScreenLatency.h"
#include "core/MainQueue.h"
#include "core/SharedInstance.h"
#include "platform/image/RasterImage.h"
#include "server/http/HTTPServer.h"
#include "server/http/HTTPTestSupport.h"
#include "server/sockets/LiveSockets.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/WebSocketTestClient.h"

namespace brennix::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = test::WebSocketTestClient::Kind;

constexpr int kConsoleWidth = 1024;
constexpr int kConsoleHeight = 768;
constexpr int kColumns = kConsoleWidth / 8;
constexpr int kRows = kConsoleHeight / 16;
constexpr auto kMeasured = std::chrono::seconds(5);

// 64 glyph-like 8 × 16 cells: strokes that run on for a few rows, as letters do.
const std::vector<std::uint16_t>& glyphs() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> rows;
        unsigned bits = 12345;
        for (int glyph = 0; glyph < 64; ++glyph) {
            std::uint16_t row = 0;
            for (int y = 0; y < 16; ++y) {
                bits = bits * 1103515245u + 12345u;
                if (y < 3 || y > 12) {
                    row = 0;
                } else if (y == 3 || (bits >> 16) % 3 == 0) {
                    row = static_cast<std::uint16_t>((bits >> 8) & 0x7E);
                }
                rows.push_back(row);
            }
        }
        return rows;
    }();
    return table;
}

// Light grey text on black: lines `firstLine` on of a log, each line's length and letters drawn
// from its number, and a block cursor on the last row when `cursor` is on.
RasterImage consolePicture(int firstLine, bool cursor) {
    RasterImage image;
    image.width = kConsoleWidth;
    image.height = kConsoleHeight;
    image.rgba.assign(static_cast<std::size_t>(kConsoleWidth) * kConsoleHeight * 4, 0);
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    auto set = [&](int x, int y, std::uint8_t level) {
        auto* p = &image.rgba[(static_cast<std::size_t>(y) * kConsoleWidth + x) * 4];
        p[0] = p[1] = p[2] = level;
    };
    const auto& table = glyphs();
    for (int row = 0; row < kRows - 1; ++row) {
        const unsigned line = static_cast<unsigned>(firstLine + row);
        const int length = static_cast<int>(10 + (line * 2654435761u >> 7) % 70);
        for (int column = 0; column < length; ++column) {
            const unsigned letter = (line * 31 + static_cast<unsigned>(column) * 17) * 2246822519u;
            if ((letter >> 20) % 6 == 0) continue;  // a space
            const std::size_t glyph = (letter >> 24) % 64;
            for (int y = 0; y < 16; ++y) {
                const std::uint16_t bits = table[glyph * 16 + static_cast<std::size_t>(y)];
                for (int x = 0; x < 8; ++x) {
                    if ((bits >> x) & 1) set(column * 8 + x, row * 16 + y, 0xAA);
                }
            }
        }
    }
    if (cursor) {
        for (int y = 14; y < 16; ++y) {
            for (int x = 0; x < 8; ++x) set(x, (kRows - 1) * 16 + y, 0xAA);
        }
    }
    return image;
}

// What the console shows `elapsed` into the run.
RasterImage pictureAt(bool scrolling, Clock::duration elapsed) {
    using std::chrono::milliseconds;
    const auto tenths = std::chrono::duration_cast<milliseconds>(elapsed).count() / 100;
    const bool cursor = (std::chrono::duration_cast<milliseconds>(elapsed).count() / 200) % 2 == 0;
    return consolePicture(scrolling ? static_cast<int>(tenths) : 0, cursor);
}

// Bytes per second of the pictures received in `kMeasured`.
struct QualityAsked {
    const char* what;
    const char* query;    // added to the socket's address
    const char* message;  // sent once the socket is open; none: nothing
};

double bytesPerSecond(unsigned short port, bool scrolling, const QualityAsked& asked,
                      Clock::time_point& started, bool& scrollingFlag) {
    test::WebSocketTestClient client(port, std::string("/ws/screen/vm?token=W") + asked.query);
    if (!client.connected()) {
        std::cerr << "the screen socket did not open\n";
        std::exit(1);
    }
    if (asked.message) client.sendText(asked.message);
    scrollingFlag = scrolling;
    started = Clock::now();
    std::size_t bytes = 0;
    std::size_t pictures = 0;
    std::size_t first = 0;
    const auto end = started + kMeasured;
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        const auto message = client.next(left);
        if (!message) break;
        if (message->kind != Kind::binary) continue;
        bytes += message->data.size();
        if (pictures++ == 0) first = message->data.size();
    }
    const double seconds = std::chrono::duration<double>(kMeasured).count();
    std::printf("    %zu pictures, %.1f KB each on average, the first %.1f KB\n", pictures,
                pictures ? static_cast<double>(bytes) / static_cast<double>(pictures) / 1000 : 0.0,
                static_cast<double>(first) / 1000);
    return static_cast<double>(bytes) / seconds;
}

}  // namespace

int runScreenJpegBytes() {
    BenchEnvironment environment;
    auto& queue = environment.queue();

    auto started = std::make_shared<Clock::time_point>(Clock::now());
    auto scrolling = std::make_shared<bool>(false);
    auto machine = std::make_shared<test::FakeLiveMachine>("W");
    machine->setJpegHook([started, scrolling](double quality, ImageDataCompletion completion) {
        completion(encodeJPEG(pictureAt(*scrolling, Clock::now() - *started), quality));
    });
    const auto pixels = [started, scrolling](RasterCompletion completion) {
        completion(pictureAt(*scrolling, Clock::now() - *started));
    };
    const auto context = runningMachineContext(machine);

    ServerHooks hooks;
    LiveSocketOptions options;
    options.screen.timerQueue = std::make_shared<ScreenTimerQueue>();
    installLiveSockets(hooks, context, options);
    {
        HTTPServer server(hooks, context);
        test::MainQueuePump pump(queue);
        server.start(0);
        server.waitForControlQueue();
        std::printf("screen socket JPEG bytes, 1024x768 text console, 5 s each\n");
        const QualityAsked qualities[] = {
            {"quality 1.0", "", nullptr},
            {"quality 0.7 in a message", "", R"({"quality":0.7})"},
            {"quality 0.7 in the address", "&quality=0.7", nullptr},
        };
        for (const bool patched : {false, true}) {
            std::printf(patched ? " the machine's pixels (changed parts after the first picture):\n"
                                : " the machine's JPEG (whole pictures):\n");
            machine->setRasterHook(patched ? test::FakeLiveMachine::RasterHook(pixels) : nullptr);
            for (const bool scroll : {false, true}) {
                for (const auto& asked : qualities) {
                    std::printf("  %s, %s:\n", scroll ? "scrolling" : "idle", asked.what);
                    const double rate =
                        bytesPerSecond(server.boundPort(), scroll, asked, *started, *scrolling);
                    std::printf("    %.0f KB/s\n", rate / 1000);
                }
            }
        }
        server.stop();
    }
    options.screen.timerQueue->stop();
    return 0;
}

}  // namespace brennix::bench

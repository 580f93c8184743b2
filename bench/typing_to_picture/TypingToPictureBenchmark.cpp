// From a keystroke to the first picture of the guest's screen that shows it. The test guest
// runs with the keyboard, screen and framebuffer reader a machine gets by default, its text
// console (tty1) echoing what is typed, its cursor blinking. Keys go to it through a
// QemuMachine as the screen page's input does, and once the machine has taken a key the
// framebuffer reader is told, as the machine's displays tell it. A picture shows the key when
// the glyph rows of the text cells (the upper three quarters of each 16-pixel row, where the
// blinking underline cursor never is) changed since the picture before the key.
//
//   typing_to_picture_bench [--keys N] [--without-nudge] [GUEST_DIR]
//
// Two rounds of N keys (default 40): on an idle screen, a key every 1 to 3 seconds; then on a
// busy screen, the top line rewritten all the time, a key every 0.3 to 0.6 seconds. Prints the
// median, 95th percentile and worst of each. --without-nudge leaves the framebuffer reader
// untold, as before it was told of input.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchGuest.h"
#include "platform/display/FramebufferSource.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuMachine.h"

namespace brennix {
namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCellHeight = 16;
constexpr int kGlyphRows = 12;
// The busy screen's moving text stays above this line.
constexpr int kBusyRows = 2 * kCellHeight;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// Watches the frames for the first one that differs from a baseline in the glyph rows.
class PictureWatch {
public:
    void frame(const std::shared_ptr<const Framebuffer>& frame) {
        std::lock_guard lock(mutex_);
        latest_ = frame;
        if (!baseline_ || shownAt_ || !frame) return;
        if (differs(*baseline_, *frame)) {
            shownAt_ = Clock::now();
            changed_.notify_all();
        }
    }

    // From now on, waits for a picture unlike the latest one.
    bool arm() {
        std::lock_guard lock(mutex_);
        baseline_ = latest_;
        shownAt_.reset();
        return baseline_ != nullptr;
    }

    std::optional<Clock::time_point> waitShown(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return shownAt_.has_value(); });
        const auto shown = shownAt_;
        baseline_.reset();
        return shown;
    }

private:
    static bool differs(const Framebuffer& before, const Framebuffer& after) {
        if (before.width != after.width || before.height != after.height) return true;
        const auto row = static_cast<std::size_t>(before.width) * 4;
        for (int y = kBusyRows; y < before.height; ++y) {
            if (y % kCellHeight >= kGlyphRows) continue;
            const auto at = static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y));
            if (!std::equal(before.pixels.begin() + at,
                            before.pixels.begin() + at + static_cast<std::ptrdiff_t>(row),
                            after.pixels.begin() + at)) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const Framebuffer> latest_;
    std::shared_ptr<const Framebuffer> baseline_;
    std::optional<Clock::time_point> shownAt_;
};

struct Options {
    int keys = 40;
    bool nudge = true;
    const char* guest = nullptr;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--keys" && index + 1 < argc) {
            options.keys = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--without-nudge") {
            options.nudge = false;
        } else {
            options.guest = argv[index];
        }
    }
    return options;
}

struct Round {
    std::vector<double> latencies;
    int missed = 0;
};

int run(const Options& options) {
    const auto guest = findTestGuest(options.guest, BRENNIX_DEFAULT_GUEST_DIR);
    if (!guest) return 1;
    const auto host = currentHostCapabilities();
    const auto serial = makeSerialPair();
    auto spec = keyboardGuestSpec(*guest, "quiet brennix.hold brennix.keys", {serial.guest});
    auto queue = std::make_shared<MachineQueue>("bench");
    auto machine = std::make_shared<QemuMachine>(spec, queue, host, "Typing");
    const auto started = performOnQueue(
        *queue, [&](MachineCompletion done) { machine->start({}, std::move(done)); });
    if (!started.success) {
        std::fprintf(stderr, "start failed: %s\n", started.message.c_str());
        return 1;
    }
    auto screen =
        std::make_shared<FramebufferSource>([machine] { return machine->displaySocketPath(); });
    PictureWatch watch;
    screen->addFrameListener([&watch](const auto& frame) { watch.frame(frame); });
    screen->acquire();

    std::string console;
    const auto waitFor = [&](const std::string& text) {
        return readUntilText(serial.host, console, text);
    };
    const auto shell = [&](const std::string& command) { return writeText(serial.host, command); };
    if (!waitFor("BRENNIX_TEST_GUEST_READY")) {
        std::fprintf(stderr, "the guest did not come up:\n%s\n", console.c_str());
        return 1;
    }
    shell(
        "while ! grep -qs 'USB Keyboard' /sys/class/input/event*/device/name; do sleep 0.1; "
        "done; echo KEYBOARD''-UP\n");
    if (!waitFor("KEYBOARD-UP")) {
        std::fprintf(stderr, "the guest has no keyboard:\n%s\n", console.c_str());
        return 1;
    }

    const auto sendKey = [&](const std::string& qcode, bool down) {
        queue->async([machine, screen, qcode, down, nudge = options.nudge] {
            machine->sendInput({InputEvent::key(qcode, down)}, [screen, nudge](const Outcome&) {
                if (nudge) screen->inputSent();
            });
        });
    };
    std::mt19937 random(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    const auto typeRound = [&](Clock::duration least, Clock::duration most) {
        Round round;
        std::uniform_int_distribution<long> pause(
            std::chrono::duration_cast<std::chrono::milliseconds>(least).count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(most).count());
        for (int key = 0; key < options.keys; ++key) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            if (key > 0 && key % 40 == 0) {
                // A new line now and then; its scrolling is not measured.
                sendKey("ret", true);
                sendKey("ret", false);
                std::this_thread::sleep_for(500ms);
            }
            if (!watch.arm()) {
                std::fprintf(stderr, "no picture yet\n");
                return round;
            }
            const std::string qcode(1, letters[static_cast<std::size_t>(key) % letters.size()]);
            const auto sent = Clock::now();
            sendKey(qcode, true);
            const auto shown = watch.waitShown(5s);
            sendKey(qcode, false);
            if (shown) {
                round.latencies.push_back(milliseconds(*shown - sent));
                if (round.latencies.back() > 200) {
                    std::fprintf(stderr, "key %d (%s) shown after %.0f ms\n", key, qcode.c_str(),
                                 round.latencies.back());
                }
            } else {
                ++round.missed;
                std::fprintf(stderr, "key %d (%s) not shown within 5 s\n", key, qcode.c_str());
            }
        }
        sendKey("ret", true);
        sendKey("ret", false);
        return round;
    };
    const auto report = [](const char* name, const Round& round) {
        std::printf(
            "%s: %zu keys, keystroke -> picture: median %.0f ms, p95 %.0f ms, max %.0f ms"
            "; not shown within 5 s: %d\n",
            name, round.latencies.size(), percentile(round.latencies, 0.5),
            percentile(round.latencies, 0.95), percentile(round.latencies, 1.0), round.missed);
    };

    // Typing goes on below the top lines, which the busy round keeps changing.
    shell("printf '\\033[2J\\033[20;1H' >/dev/tty1; echo CLEARED''-UP\n");
    waitFor("CLEARED-UP");
    // The guest's first key may come before its console is ready for it: one key, unmeasured,
    // until it shows.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!watch.arm()) {
            std::this_thread::sleep_for(500ms);
            continue;
        }
        sendKey("x", true);
        sendKey("x", false);
        if (watch.waitShown(2s)) {
            std::fprintf(stderr, "the guest's console answered key %d of the warm-up\n",
                         attempt + 1);
            break;
        }
    }
    const Round idle = typeRound(1s, 3s);
    // The top line is rewritten all the time; the cursor goes back where it was.
    shell(
        "(while :; do printf '\\033[s\\033[1;1H%s\\033[u' \"$(cat /proc/uptime)\"; "
        "sleep 0.03; done >/dev/tty1) & echo BUSY''-UP\n");
    waitFor("BUSY-UP");
    const Round busy = typeRound(300ms, 600ms);

    screen->release();
    performOnQueue(*queue, [&](MachineCompletion done) { machine->stop(std::move(done)); });
    std::printf("framebuffer reader told of input: %s\n", options.nudge ? "yes" : "no");
    report("idle screen", idle);
    report("busy screen", busy);
    return 0;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) { return brennix::run(brennix::parse(argc, argv)); }

// Typing into a guest on a loaded host. The test guest runs with the keyboard, screen and
// VNC reader a machine gets by default, its text console full of text; keys go to it through a
// QemuMachine the way the screen page sends them (each key-down and each key-up a message of
// its own), while busy threads load the host. Prints:
//   - for each key-up, the time from its arrival at the machine to the input-send-event that
//     carries it (median, 95th percentile, worst), and the most events waiting at once;
//   - the emulator's keyboard events dropped because its queue was full (its trace);
//   - what the guest's keyboard device reported (presses, releases, repeats, the longest time
//     a key was held) and the lines the guest read against the lines typed.
//
//   typing_under_load_bench [--busy N] [--lines N] [--interval-ms K] [--hold-ms H]
//                           [--step-ms S] [GUEST_DIR]
//
// Defaults: 16 busy threads, 10 lines of 40 characters, a key every 8 ms held 4 ms (a browser
// driven by a script, or a paste). A fast typist is about --interval-ms 80 --hold-ms 130 (keys
// overlap). --step-ms replaces the pacer's step interval.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// When each key event arrived at the machine and when the monitor command carrying it left.
class InputLog {
public:
    void arrived(const InputEvent& event) {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({event.down, Clock::now()});
        deepest_ = std::max(deepest_, arrivals_.size() - sent_.size());
    }

    void sent(const nlohmann::json& arguments) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& event : arguments.value("events", nlohmann::json::array())) {
            if (event.value("type", "") == "key") sent_.push_back(now);
        }
    }

    void answered(Clock::duration roundTrip) {
        std::lock_guard lock(mutex_);
        roundTrips_.push_back(milliseconds(roundTrip));
    }

    struct Figures {
        std::vector<double> keyUpWaits;
        std::vector<double> roundTrips;
        std::size_t deepest = 0;
        std::size_t unsent = 0;
    };

    Figures figures() const {
        std::lock_guard lock(mutex_);
        Figures figures;
        figures.deepest = deepest_;
        figures.roundTrips = roundTrips_;
        // The machine keeps the order: the n-th key event sent is the n-th one that arrived.
        for (std::size_t index = 0; index < arrivals_.size(); ++index) {
            if (index >= sent_.size()) {
                ++figures.unsent;
                continue;
            }
            if (!arrivals_[index].down) {
                figures.keyUpWaits.push_back(milliseconds(sent_[index] - arrivals_[index].at));
            }
        }
        return figures;
    }

private:
    struct Arrival {
        bool down;
        Clock::time_point at;
    };
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::vector<Clock::time_point> sent_;
    std::vector<double> roundTrips_;
    std::size_t deepest_ = 0;
};

class TimingChannel : public QmpChannel {
public:
    TimingChannel(std::shared_ptr<QmpChannel> inner, InputLog& log)
        : inner_(std::move(inner)), log_(log) {}

    void execute(const std::string& command, const nlohmann::json& arguments, ReplyHandler handler,
                 int descriptor) override {
        if (command != "input-send-event") {
            inner_->execute(command, arguments, std::move(handler), descriptor);
            return;
        }
        log_.sent(arguments);
        inner_->execute(command, arguments,
                        [this, sent = Clock::now(), handler = std::move(handler)](
                            const MachineCommandReply& reply) {
                            log_.answered(Clock::now() - sent);
                            handler(reply);
                        },
                        descriptor);
    }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<QmpChannel> inner_;
    InputLog& log_;
};

// The system's backend, with the emulator tracing its keyboard's dropped events into a file
// and the monitor's input commands timed.
class TimingBackend : public QemuMachineBackend {
public:
    TimingBackend(InputLog& log, std::filesystem::path traceFile)
        : inner_(QemuMachineBackend::system()), log_(log), traceFile_(std::move(traceFile)) {}

    std::filesystem::path createRunFolder() override { return inner_->createRunFolder(); }
    void removeRunFolder(const std::filesystem::path& folder) override {
        inner_->removeRunFolder(folder);
    }
    int openBridgeTap(const std::filesystem::path& helper, const std::string& bridge) override {
        return inner_->openBridgeTap(helper, bridge);
    }
    std::shared_ptr<EmulatorProcess> launch(MachineQueue& queue, ChildSetup setup,
                                            std::string logName,
                                            ProcessExitHandler onExit) override {
        for (const char* argument : {"-trace", "hid_kbd_queue_full", "-D"}) {
            setup.arguments.push_back(argument);
        }
        setup.arguments.push_back(traceFile_.string());
        return inner_->launch(queue, std::move(setup), std::move(logName), std::move(onExit));
    }
    std::shared_ptr<QmpChannel> connectMonitor(MachineQueue& queue,
                                               const std::filesystem::path& socket,
                                               QmpChannel::EventHandler events,
                                               QmpChannel::ReadyHandler ready) override {
        return std::make_shared<TimingChannel>(
            inner_->connectMonitor(queue, socket, std::move(events), std::move(ready)), log_);
    }
    Outcome bindIntoNamespace(int pidfd, const std::filesystem::path& source,
                              const std::filesystem::path& target, bool readOnly) override {
        return inner_->bindIntoNamespace(pidfd, source, target, readOnly);
    }
    Outcome unmountInNamespace(int pidfd, const std::filesystem::path& target) override {
        return inner_->unmountInNamespace(pidfd, target);
    }
    std::chrono::milliseconds inputStepInterval() const override {
        return stepInterval ? *stepInterval : inner_->inputStepInterval();
    }

    std::optional<std::chrono::milliseconds> stepInterval;

private:
    std::shared_ptr<QemuMachineBackend> inner_;
    InputLog& log_;
    std::filesystem::path traceFile_;
};

struct Options {
    int busy = 16;
    int lines = 10;
    int intervalMs = 8;
    int holdMs = 4;
    int stepMs = -1;
    const char* guest = nullptr;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const auto number = [&] {
            if (index + 1 >= argc) {
                std::fprintf(stderr, "%s needs a number\n", argument.c_str());
                std::exit(64);
            }
            return std::atoi(argv[++index]);
        };
        if (argument == "--busy") {
            options.busy = number();
        } else if (argument == "--lines") {
            options.lines = number();
        } else if (argument == "--interval-ms") {
            options.intervalMs = number();
        } else if (argument == "--step-ms") {
            options.stepMs = number();
        } else if (argument == "--hold-ms") {
            options.holdMs = number();
        } else {
            options.guest = argv[index];
        }
    }
    return options;
}

std::string qcodeOf(char c) {
    if (c == ' ') return "spc";
    return std::string(1, c);
}

// The evdev records the guest read from its keyboard (struct input_event on x86-64, six
// 32-bit words a line as od printed them).
struct KeyRecord {
    double seconds;
    int code;
    int value;
};

std::vector<KeyRecord> parseKeyRecords(const std::string& text) {
    std::vector<KeyRecord> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        unsigned long w[6];
        int count = 0;
        while (count < 6 && words >> w[count]) ++count;
        if (count != 6) continue;
        const int type = static_cast<int>(w[4] & 0xffff);
        if (type != 1) continue;
        records.push_back({static_cast<double>(w[0]) + static_cast<double>(w[2]) / 1e6,
                           static_cast<int>(w[4] >> 16), static_cast<int>(w[5])});
    }
    return records;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

int run(const Options& options) {
    const auto guest = findTestGuest(options.guest, BRENNIX_DEFAULT_GUEST_DIR);
    if (!guest) return 1;
    const auto host = currentHostCapabilities();
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("typing-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const auto traceFile = scratch / "trace.log";

    InputLog log;
    const auto serial = makeSerialPair();
    auto spec = keyboardGuestSpec(*guest, "quiet brennix.hold brennix.keys", {serial.guest});
    auto queue = std::make_shared<MachineQueue>("bench");
    auto backend = std::make_shared<TimingBackend>(log, traceFile);
    if (options.stepMs >= 0) backend->stepInterval = std::chrono::milliseconds(options.stepMs);
    auto machine = std::make_shared<QemuMachine>(spec, queue, host, "Typing", backend);
    const auto started =
        performOnQueue(*queue, [&](MachineCompletion done) { machine->start({}, std::move(done)); });
    if (!started.success) {
        std::fprintf(stderr, "start failed: %s\n", started.message.c_str());
        return 1;
    }
    // The screen is read as the background display reads it.
    FramebufferSource screen([machine] { return machine->displaySocketPath(); });
    screen.acquire();

    std::string console;
    const auto waitFor = [&](const std::string& text) {
        return readUntilText(serial.host, console, text);
    };
    const auto shell = [&](const std::string& command) { return writeText(serial.host, command); };
    if (!waitFor("BRENNIX_TEST_GUEST_READY")) {
        std::fprintf(stderr, "the guest did not come up:\n%s\n", console.c_str());
        return 1;
    }
    // The keyboard's event device is recorded; the screen fills with text.
    shell(
        "while ! grep -qs 'USB Keyboard' /sys/class/input/event*/device/name; do sleep 0.1; done; "
        "for d in /sys/class/input/event*; do case \"$(cat $d/device/name)\" in *'USB Keyboard'*) "
        "cat /dev/input/${d##*/} >/tmp/kbd & ;; esac; done; "
        "i=0; while [ $i -lt 60 ]; do echo "
        "'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam'; "
        "i=$((i+1)); done >/dev/tty1; echo FILL''ED\n");
    if (!waitFor("FILLED")) {
        std::fprintf(stderr, "the guest did not fill its screen:\n%s\n", console.c_str());
        return 1;
    }
    console.clear();

    std::atomic<bool> loaded{true};
    std::vector<std::thread> busy;
    for (int index = 0; index < options.busy; ++index) {
        busy.emplace_back([&loaded] {
            volatile std::uint64_t spin = 0;
            while (loaded.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }

    const std::string words = "the quick brown fox jumps over the lazy dog ";
    std::vector<std::string> typed;
    const auto send = [&](InputEvent event) {
        queue->async([&log, machine, event]() mutable {
            log.arrived(event);
            machine->sendInput({std::move(event)}, [](const Outcome&) {});
        });
    };
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    const auto hold = std::chrono::milliseconds(options.holdMs);
    auto next = Clock::now();
    const auto typedStart = next;
    for (int line = 0; line < options.lines; ++line) {
        std::string text;
        for (std::size_t index = 0; index < 40; ++index) {
            text += words[(static_cast<std::size_t>(line) * 7 + index) % words.size()];
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        typed.push_back(text);
        for (const char c : text + "\n") {
            const auto qcode = c == '\n' ? std::string("ret") : qcodeOf(c);
            // The pace is the typist's, not a wait for an outcome.
            std::this_thread::sleep_until(next);
            send(InputEvent::key(qcode, true));
            std::this_thread::sleep_until(next + hold);
            send(InputEvent::key(qcode, false));
            next += interval;
        }
    }
    const auto typedTime = Clock::now() - typedStart;
    // Every line typed comes back, or the guest lost an Enter: the reading ends either way.
    std::size_t received = 0;
    readUntil(
        serial.host, console,
        [&](const std::string& text) {
            std::size_t count = 0;
            for (auto at = text.find("KEY:"); at != std::string::npos; at = text.find("KEY:", at + 1)) {
                if (text.find('\n', at) != std::string::npos) ++count;
            }
            received = count;
            return count >= typed.size();
        },
        std::chrono::seconds(30 + options.lines * 10));
    loaded = false;
    for (auto& thread : busy) thread.join();
    const auto figures = log.figures();
    const std::string typingOutput = console;

    console.clear();
    shell("od -An -v -tu4 -w24 /tmp/kbd; echo EVDEV''-END\n");
    waitFor("EVDEV-END");
    const auto records = parseKeyRecords(console);

    screen.release();
    performOnQueue(*queue, [&](MachineCompletion done) { machine->stop(std::move(done)); });

    std::size_t dropped = 0;
    {
        std::ifstream trace(traceFile);
        for (std::string line; std::getline(trace, line);) {
            if (line.find("hid_kbd_queue_full") != std::string::npos) ++dropped;
        }
    }
    std::filesystem::remove_all(scratch);

    // The guest's view: presses, releases, repeats, the longest hold.
    std::size_t presses = 0, releases = 0, repeats = 0, pressedTwice = 0;
    double longestHold = 0;
    std::map<int, double> down;
    // Gaps between the keyboard reports the guest read, while keys were still coming.
    std::vector<double> gaps;
    for (std::size_t index = 1; index < records.size(); ++index) {
        const double gap = (records[index].seconds - records[index - 1].seconds) * 1000;
        if (gap > 0) gaps.push_back(gap);
    }
    for (const auto& record : records) {
        if (record.value == 1) {
            ++presses;
            if (down.count(record.code) != 0) ++pressedTwice;
            down[record.code] = record.seconds;
        } else if (record.value == 0) {
            ++releases;
            if (const auto found = down.find(record.code); found != down.end()) {
                longestHold = std::max(longestHold, (record.seconds - found->second) * 1000);
                down.erase(found);
            }
        } else {
            ++repeats;
        }
    }

    // The guest's lines against the typed ones.
    std::vector<std::string> got;
    for (auto at = typingOutput.find("KEY:"); at != std::string::npos;
         at = typingOutput.find("KEY:", at + 1)) {
        const auto end = typingOutput.find('\n', at);
        if (end == std::string::npos) break;
        auto text = typingOutput.substr(at + 4, end - at - 4);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        got.push_back(text);
    }
    std::size_t exact = 0;
    for (std::size_t index = 0; index < typed.size(); ++index) {
        if (index < got.size() && got[index] == typed[index]) {
            ++exact;
        } else {
            std::printf("  typed \"%s\"\n    got \"%s\"\n", typed[index].c_str(),
                        index < got.size() ? got[index].c_str() : "(nothing)");
        }
    }
    std::printf("busy threads %d, key every %d ms held %d ms, %zu lines typed in %.1f s\n",
                options.busy, options.intervalMs, options.holdMs, typed.size(),
                milliseconds(typedTime) / 1000);
    std::printf("key-up arrival -> input-send-event: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                percentile(figures.keyUpWaits, 0.5), percentile(figures.keyUpWaits, 0.95),
                percentile(figures.keyUpWaits, 1.0));
    std::printf("most key events waiting at once: %zu; never sent: %zu\n", figures.deepest,
                figures.unsent);
    std::printf("input-send-event answered in: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                percentile(figures.roundTrips, 0.5), percentile(figures.roundTrips, 0.95),
                percentile(figures.roundTrips, 1.0));
    std::printf("guest time between keyboard reports: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                percentile(gaps, 0.5), percentile(gaps, 0.95), percentile(gaps, 1.0));
    std::printf("emulator keyboard queue full (events dropped): %zu\n", dropped);
    std::printf("guest keyboard: %zu presses, %zu releases, %zu repeats, %zu pressed again "
                "unreleased, %zu held at the end, longest hold %.0f ms\n",
                presses, releases, repeats, pressedTwice, down.size(), longestHold);
    std::printf("lines the guest read: %zu of %zu, exact %zu\n", received, typed.size(), exact);
    return 0;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) { return brennix::run(brennix::parse(argc, argv)); }

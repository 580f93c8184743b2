#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "cli/utils/OutputFormatter.h"

namespace zelk {

namespace {

constexpr std::string_view kHideCursorAndClear = "\x1b[?25l\x1b[2J";
constexpr std::string_view kRestoreScreen = "\x1b[?25h\x1b[2J\x1b[H";

// A left and a right part separated by enough blanks to end the right part at `width`, and by
// none when they do not fit.
std::string spread(const std::string& left, const std::string& right, std::size_t width) {
    const std::size_t used = graphemeCount(left) + graphemeCount(right);
    return left + std::string(used < width ? width - used : 0, ' ') + right;
}

}  // namespace

std::string watchFrame(const std::vector<WatchEntry>& entries, std::int64_t interval,
                       const std::string& timeText) {
    const MachineTableWidths widths = machineTableWidths(entries);
    const std::size_t width = widths.total();
    const std::string separator = machineTableSeparator(widths);

    std::vector<std::string> lines;
    lines.push_back(spread("Brennix Monitor", "Updated: " + timeText, width));
    lines.push_back(separator);
    lines.push_back(machineTableHeader(widths, kWatchTitles));
    lines.push_back(separator);
    for (const WatchEntry& entry : entries) lines.push_back(machineTableRow(entry, widths));
    lines.push_back(separator);
    lines.push_back(spread(machineCountText(entries.size()),
                           "Press q to quit · interval: " + std::to_string(interval) + "s", width));
    // Why the server could not read a machine, under the table.
    for (const std::string& line : machineProblemLines(entries)) lines.push_back(line);

    std::string frame = "\x1b[H";
    for (const std::string& line : lines) frame += "\x1b[2K" + line + "\n";
    frame += "\x1b[J";
    return frame;
}

void renderWatchTable(const std::vector<WatchEntry>& entries, std::int64_t interval,
                      Output& output) {
    output.out() << watchFrame(entries, interval,
                               formatLocalTimestamp(std::chrono::system_clock::now()))
                 << std::flush;
}

void readQuitKeys(const std::shared_ptr<WatchFlag>& flag, int fd) {
    while (flag->value.load()) {
        unsigned char byte = 0;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        // End of input or a read error: no key can arrive any more.
        if (count != 1) return;
        if (byte == 3 || byte == 27 || byte == 'q' || byte == 'Q') {
            flag->value.store(false);
            return;
        }
    }
}

void runWatchPasses(std::int64_t interval, WatchFlag& flag, Output& output,
                    const WatchHooks& hooks) {
    // Ten ticks of 0.1 s per second; a tick count beyond int64 is cut to its largest value.
    const std::int64_t ticks = interval > std::numeric_limits<std::int64_t>::max() / 10
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : interval * 10;
    while (flag.value.load()) {
        if (const auto entries = hooks.fetch()) {
            hooks.render(*entries);
        } else {
            output.out() << "\x1b[H\x1b[2K❌ Could not reach Brennix API\n" << std::flush;
        }
        for (std::int64_t tick = 0; tick < ticks && flag.value.load(); ++tick) hooks.tick();
    }
}

namespace {

// The terminal as it was before the monitor, for the signal handlers.
termios gSavedAttributes{};
bool gHaveSavedAttributes = false;

constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Gives the terminal back, then lets the signal take its default action. Only async-signal-safe
// calls.
extern "C" void restoreTerminalOnSignal(int signal) {
    ssize_t ignored = ::write(STDOUT_FILENO, kRestoreScreen.data(), kRestoreScreen.size());
    (void)ignored;
    if (gHaveSavedAttributes) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedAttributes);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
}

// Raw single-byte input without echo while it lives, and the restoring handlers.
class RawTerminal {
public:
    RawTerminal() {
        gHaveSavedAttributes = ::tcgetattr(STDIN_FILENO, &gSavedAttributes) == 0;
        if (gHaveSavedAttributes) {
            termios raw = gSavedAttributes;
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        struct sigaction action {};
        action.sa_handler = &restoreTerminalOnSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t index = 0; index < std::size(kRestoredSignals); ++index) {
            ::sigaction(kRestoredSignals[index], &action, &previous_[index]);
        }
    }

    ~RawTerminal() {
        for (std::size_t index = 0; index < std::size(kRestoredSignals); ++index) {
            ::sigaction(kRestoredSignals[index], &previous_[index], nullptr);
        }
        if (gHaveSavedAttributes) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedAttributes);
        gHaveSavedAttributes = false;
    }

    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    struct sigaction previous_[std::size(kRestoredSignals)]{};
};

}  // namespace

void runWatchLoop(const ResolvedConfig& cfg, std::int64_t interval, Output& output) {
    // The screen comes back before the terminal attributes do, as the handlers do it.
    struct ScreenRestore {
        Output& output;
        ~ScreenRestore() { output.out() << kRestoreScreen << std::flush; }
    };
    const RawTerminal terminal;
    output.out() << kHideCursorAndClear << std::flush;
    const ScreenRestore screen{output};

    auto flag = std::make_shared<WatchFlag>();
    std::thread(readQuitKeys, flag, STDIN_FILENO).detach();

    WatchHooks hooks;
    hooks.fetch = [&cfg] { return fetchWatchEntries(cfg); };
    hooks.render = [&output, interval](const std::vector<WatchEntry>& entries) {
        renderWatchTable(entries, interval, output);
    };
    hooks.tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    runWatchPasses(interval, *flag, output, hooks);
}

}  // namespace zelk

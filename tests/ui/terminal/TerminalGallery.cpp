// Shows the serial console or the text viewer over a stand-in machine, for screenshots and for
// trying the windows by hand (not a test).
//
//   terminal-gallery --terminal [--theme <name>] [--dark]
//   terminal-gallery --text-file [--dark]
//   terminal-gallery --no-port [--dark]
//   terminal-gallery --video-sheet [--dark]
//
// The console's "guest" echoes what is typed, answers "echo <text>" with the text and shows a
// prompt, like a shell on a serial line. The program ends when its window closes.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "runtime/TerminalPipes.h"
#include "runtime/VirtualMachineManager.h"
#include "support/LibrarySetup.h"
#include "support/ManualMachineQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/StandInMachines.h"
#include "ui/components/QtMainQueue.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/terminal/view/TerminalWindow.h"
#include "ui/textviewer/view/TextFileWindow.h"
#include "ui/vm/view/VideoView.h"

namespace brennix {
namespace {

constexpr const char* kMachine = "Ubuntu";

// Used twice in main: sent raw to the console, and stripped of colour for the log file. The
// stripping skips from each ESC to the next 'm', so a sequence added here has to end in 'm'.
const char* const kBootLog =
    "\x1b[0m[    0.000000] Linux version 6.8.0-45-generic (buildd@lcy02-amd64-075)\r\n"
    "[    0.000000] Command line: BOOT_IMAGE=/vmlinuz root=/dev/vda2 console=ttyS0\r\n"
    "[    0.412210] Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled\r\n"
    "[\x1b[0;32m  OK  \x1b[0m] Started \x1b[0;1;39mJournal Service\x1b[0m.\r\n"
    "[\x1b[0;32m  OK  \x1b[0m] Reached target \x1b[0;1;39mLocal File Systems\x1b[0m.\r\n"
    "[\x1b[0;32m  OK  \x1b[0m] Started \x1b[0;1;39mOpenSSH server daemon\x1b[0m.\r\n"
    "[\x1b[0;1;31mFAILED\x1b[0m] Failed to start \x1b[0;1;39mSnap Daemon\x1b[0m.\r\n"
    "         See 'systemctl status snapd.service' for details.\r\n"
    "[\x1b[0;33m WARN \x1b[0m] Clock skew detected; docs: https://example.org/clock\r\n"
    "\r\nUbuntu 24.04.1 LTS ubuntu ttyS0\r\n\r\n"
    "ubuntu login: root\r\nPassword: \r\n"
    "\x1b[1;32mroot@ubuntu\x1b[0m:\x1b[1;34m~\x1b[0m# ls --color\r\n"
    "\x1b[1;34mbin\x1b[0m  \x1b[1;34metc\x1b[0m  notes.txt  \x1b[1;32mrun.sh\x1b[0m  "
    "\x1b[1;36mlib64\x1b[0m  \x1b[30;43mshared\x1b[0m\r\n";

const char* const kPrompt = "\x1b[1;32mroot@ubuntu\x1b[0m:\x1b[1;34m~\x1b[0m# ";

// A line-discipline stand-in on the guest's end: echoes typing, runs "echo".
class FakeShell {
public:
    // The lambda captures this, so the shell has to stay where it was built; main holds it by
    // unique_ptr. Input is handled while Qt serves events.
    explicit FakeShell(int fd) : fd_(fd), notifier_(fd, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readInput(); });
    }
    void send(const std::string& bytes) const { (void)::write(fd_, bytes.data(), bytes.size()); }

private:
    // Works byte by byte and keeps the unfinished line in line_, so a command split over several
    // reads still runs whole. Typing "echo hi" and Return echoes the seven characters, then sends
    // a line break, "hi", another line break and the prompt.
    void readInput() {
        char buffer[256];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\r') {
                std::string reply = "\r\n";
                // rfind with position 0 is a prefix test, and substr(5) drops "echo " with its
                // blank. Any other line, a bare "echo" too, gets just a new line and the prompt.
                if (line_.rfind("echo ", 0) == 0) reply += line_.substr(5) + "\r\n";
                send(reply + kPrompt);
                line_.clear();
            } else if (c == 0x7f) {
                // With nothing typed the key is ignored, so it cannot rub out the prompt.
                // Otherwise "\b \b" steps back, blanks the cell and steps back again.
                if (!line_.empty()) {
                    line_.pop_back();
                    send("\b \b");
                }
            } else if (c == 0x03) {
                send("^C\r\n" + std::string(kPrompt));
                line_.clear();
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                // The cast above matters where char is signed: the bytes of a UTF-8 letter would
                // be negative and fail the test. Control characters not handled above, such as
                // Tab, are dropped.
                line_ += c;
                send(std::string(1, c));
            }
        }
    }

    int fd_;
    QSocketNotifier notifier_;
    std::string line_;
};

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) {
    using namespace brennix;
    std::string mode;
    bool dark = false;
    TerminalTheme theme = TerminalTheme::dark;
    // The last mode given wins. An unknown option, or --theme without a name after it, clears the
    // mode and so ends in the usage message and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--terminal" || arg == "--text-file" || arg == "--no-port" ||
            arg == "--video-sheet") {
            mode = arg;
        } else if (arg == "--dark") {
            dark = true;
        } else if (arg == "--theme" && i + 1 < argc) {
            theme = fromText<TerminalTheme>(argv[++i]).value_or(TerminalTheme::dark);
        } else {
            mode.clear();
            break;
        }
    }
    if (mode.empty()) {
        std::cerr << "usage: terminal-gallery --terminal [--theme Name] | --text-file | --no-port"
                     " [--dark]\n";
        return 2;
    }

    // The environment points into the temporary directory before QApplication and the library
    // exist, so code that looks up these variables later does not see the user's own folders.
    test::TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
    const auto bundles = home.path() / "bundles";
    SerialPort port;
    port.name = "Console";
    port.mode = mode == "--text-file" ? SerialMode::file : SerialMode::console;
    port.file = (bundles / (std::string(kMachine) + ".zelk") / "serial.log").string();
    port.theme = theme;
    // The config gets exactly one serial port, so index 0 is the console and index 1, which
    // --no-port asks for, does not exist.
    test::writeMachineConfig(bundles / (std::string(kMachine) + ".zelk"), kMachine,
                             [&port](VirtualMachineConfig& c) { c.serialPorts = {port}; });
    {
        // The block closes the stream, and with it flushes the log, before any window reads the
        // file.
        std::ofstream log(port.file, std::ios::binary);
        std::string text = kBootLog;
        std::string plain;
        // The log file holds what the guest wrote, without the colour sequences.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b') {
                while (i < text.size() && text[i] != 'm') ++i;
                // i now stands on the 'm', and the loop's ++i steps past it: "\x1b[0;32m  OK"
                // leaves "  OK".
                continue;
            }
            if (text[i] != '\r') plain += text[i];
        }
        log << plain;
    }

    QApplication app(argc, argv);
    SymbolIcon::installFallbackTheme();
    applyAppearance(dark ? AppAppearance::dark : AppAppearance::light);
    test::storeBundlesFolder(bundles);
    QtMainQueue mainQueue;
    MainQueue::install(&mainQueue);
    // ui is built from library and router, so it is declared after them: it is made last and
    // destroyed first.
    struct Gallery {
        BrennixManager library;
        WindowRouter router;
        test::TestUiContext ui{library, router};
    } gallery;
    gallery.library.loadItems();
    auto machineQueue = std::make_shared<test::ManualMachineQueue>();
    test::installStandInMachines(gallery.library, std::make_shared<test::ManualMachineQueue>());
    registerTerminalWindow(gallery.router, gallery.ui.context);
    registerTextFileWindow(gallery.router, gallery.ui.context);

    std::unique_ptr<FakeShell> shell;
    std::shared_ptr<TerminalPipes> pipes;
    std::shared_ptr<VirtualMachineManager> manager;
    if (mode != "--text-file") {
        manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            gallery.library.makeVirtualMachineManager(kMachine, OperationSource::ui));
        int ends[2];
        // One pair carries both directions: what the shell writes to ends[1] comes out at ends[0],
        // and the other way round. With a null manager no pair is made.
        if (manager == nullptr || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            std::cerr << "terminal-gallery: no stand-in machine\n";
            return 1;
        }
        pipes = std::make_shared<TerminalPipes>(port, ends[0]);
        manager->setTerminalPipes({pipes});
        shell = std::make_unique<FakeShell>(ends[1]);
        // The boot output is history by the time the window opens.
        shell->send(kBootLog);
        shell->send(kPrompt);
        // Serves Qt's events in slices of at most 10 ms until the whole boot log is in the
        // history. The prompt is not waited for and may still reach the window as live output.
        while (pipes->outputHistory().size() < std::string(kBootLog).size()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    QWidget* window = nullptr;
    VideoSettings videoSettings = freshVideoSettings(1280, 800);
    if (mode == "--video-sheet") {
        auto* sheet = new VideoView(videoSettings, true, [] {}, nullptr);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowTitle("Record Video");
        sheet->show();
        window = sheet;
    } else if (mode == "--text-file") {
        window = gallery.router.open(TextFileWindow::kWindowId,
                                     nlohmann::json{{"name", kMachine}, {"fileName", "serial.log"}});
    } else {
        window = gallery.router.open(TerminalWindow::kWindowId,
                                     nlohmann::json{{"name", kMachine},
                                                    {"index", mode == "--no-port" ? 1 : 0}});
    }
    if (window == nullptr) return 1;
    if (mode != "--video-sheet") {
        window->resize(mode == "--text-file" ? 1024 : 760, mode == "--text-file" ? 768 : 500);
    }
    // Waits for the window's destruction, not just its closing; the video sheet is set to delete
    // itself on close for this reason.
    QObject::connect(window, &QObject::destroyed, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    // --text-file has no manager. The pipes are taken from it while the shell and the main queue
    // still exist; the queue is then uninstalled because it is a local that dies with main.
    if (manager) manager->setTerminalPipes({});
    MainQueue::install(nullptr);
    return status;
}

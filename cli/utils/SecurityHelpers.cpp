#include "cli/utils/SecurityHelpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/utils/ExitNow.h"
#include "common/AtomicFile.h"
#include "common/CredentialCipher.h"
#include "common/Digest.h"
#include "common/UTF8.h"

namespace zelk {

namespace {

// The terminal state that a signal handler writes back; set only while a prompt runs.
termios savedAttributes{};
volatile sig_atomic_t savedFd = -1;

constexpr std::array<int, 3> kRestoringSignals{SIGINT, SIGTERM, SIGHUP};

extern "C" void restoreTerminalAndReraise(int signalNumber) {
    if (savedFd >= 0) tcsetattr(savedFd, TCSANOW, &savedAttributes);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

std::string readPasswordSecurely(std::string_view prompt, Output& output, int inputFd) {
    output.out() << prompt << std::flush;

    termios original{};
    const bool isTerminal = tcgetattr(inputFd, &original) == 0;
    std::array<struct sigaction, kRestoringSignals.size()> previous{};
    if (isTerminal) {
        savedAttributes = original;
        savedFd = inputFd;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndReraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
            sigaction(kRestoringSignals[i], &action, &previous[i]);
        }
        termios silent = original;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(inputFd, TCSANOW, &silent);
    }

    // Byte by byte, so that nothing after the line is taken from the input. The end of the
    // input ends the line too: piped text without a final line end is the whole password.
    std::string line;
    while (true) {
        char c = 0;
        const ssize_t count = read(inputFd, &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            line.clear();
            break;
        }
        if (count == 0 || c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (isTerminal) {
        tcsetattr(inputFd, TCSANOW, &original);
        savedFd = -1;
        for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
            sigaction(kRestoringSignals[i], &previous[i], nullptr);
        }
    }
    output.out() << '\n' << std::flush;
    return line;
}

std::optional<std::string> computeUnlockHMAC(std::string_view password, std::string_view nonce) {
    if (!brennix::common::isValidUTF8(password) || !brennix::common::isValidUTF8(nonce)) {
        return std::nullopt;
    }
    const auto key = brennix::common::sha256(password);
    return brennix::common::hmacSHA256Hex(key, nonce);
}

std::string readKeyFile(const std::string& path) {
    const auto refuse = [&path](const std::string& reason) {
        return ValidationError("Cannot read key file '" + path + "': " + reason);
    };

    // A FIFO named by mistake is refused instead of waited on. One byte more than the bound
    // tells a larger file.
    const brennix::common::FileRead read =
        brennix::common::readRegularFileUpTo(path, kMaxKeyFileSize + 1);
    if (!read.content) {
        throw refuse(read.error == EISDIR ? std::string("not a regular file") : read.failure);
    }
    const std::string& text = *read.content;
    if (text.size() > kMaxKeyFileSize) throw refuse("larger than 1 MiB");
    if (!brennix::common::isValidUTF8(text)) throw refuse("not valid UTF-8 text");
    return text;
}

}  // namespace zelk

#include "cli/commands/ShellCommand.h"

// clang-format off
#include <cstdio>
#include <editline/readline.h>
// clang-format on
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>

#include "cli/api/ConfigResolver.h"
#include "cli/api/OpenSSLStart.h"
#include "cli/utils/AppLauncher.h"
#include "cli/utils/ExitNow.h"

namespace zelk {

namespace {

constexpr std::string_view kMask = "********";
// Erase the screen, then move the cursor to the top left corner.
constexpr std::string_view kClearScreen = "\x1B[2J\x1B[H";

volatile sig_atomic_t interruptedPrompt = 0;

extern "C" void noteInterruptedPrompt(int) { interruptedPrompt = 1; }

// One byte of the prompt's input, or nothing at the end of input or once SIGINT came. SIGINT
// stays blocked except while waiting in ppoll, so a Ctrl-C that lands while the line editor is
// busy between two reads is seen before the next wait instead of being lost in a blocking read.
std::optional<unsigned char> nextPromptByte(int fd) {
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    std::optional<unsigned char> byte;
    while (interruptedPrompt == 0) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ppoll(&ready, 1, nullptr, &previous);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) break;
        unsigned char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got == 1) byte = c;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return byte;
}

// The line editor's character source: one character decoded with the C locale's character
// type, EOF at the end of input or when Ctrl-C abandons the prompt.
extern "C" int readPromptCharacter(FILE* stream) {
    const int fd = fileno(stream);
    std::mbstate_t state{};
    while (true) {
        const std::optional<unsigned char> byte = nextPromptByte(fd);
        if (!byte) return EOF;
        const char c = static_cast<char>(*byte);
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, &c, 1, &state);
        if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of this character
        if (used == static_cast<std::size_t>(-1)) return 0xFFFD;
        return static_cast<int>(wide);
    }
}

// libedit decodes what is typed with the character type of the C locale: the environment's
// when it speaks UTF-8, else C.UTF-8, since every text of the client is UTF-8.
void prepareLineEditor() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    std::setlocale(LC_CTYPE, "");
    if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
    // SIGINT at the prompt is the shell's own business (below); libedit leaves it alone.
    rl_catch_signals = 0;
    rl_getc_function = readPromptCharacter;
}

// One line from libedit. Ctrl-C at the prompt drops what was typed and prompts again; while a
// command runs, SIGINT keeps the handling it had before.
std::optional<std::string> readEditedLine(Output& output) {
    prepareLineEditor();
    while (true) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = noteInterruptedPrompt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the interrupted wait ends the prompt
        interruptedPrompt = 0;
        sigaction(SIGINT, &action, &previous);
        std::unique_ptr<char, decltype(&std::free)> line(readline("zelk> "), &std::free);
        sigaction(SIGINT, &previous, nullptr);
        if (interruptedPrompt != 0) {
            output.out() << '\n' << std::flush;
            continue;
        }
        if (!line) return std::nullopt;
        return std::string(line.get());
    }
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isBlankOrTab(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlankOrTab(line.back())) line.remove_suffix(1);
    return line;
}

// The connection every line of the shell runs with.
std::vector<std::string> connectionArguments(const ResolvedConfig& cfg) {
    std::vector<std::string> arguments{"--server", cfg.host, "--port", std::to_string(cfg.port),
                                       "--token",  cfg.token};
    if (cfg.secure) arguments.emplace_back("--secure");
    if (cfg.trustCertificate) arguments.emplace_back("--trust-certificate");
    return arguments;
}

void printMessage(std::string message, Output& output) {
    if (message.empty()) return;
    if (message.back() != '\n') message += '\n';
    output.out() << message << std::flush;
}

}  // namespace

CommandSpec shellCommand() {
    CommandSpec command;
    command.name = "shell";
    command.groups = {OptionGroup::Remote};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
        ensureAppRunning(cfg, output);
        // A line may add options of its own, --secure among them: OpenSSL starts whole at once.
        prepareOpenSSLForTls();
        output.line("zelk shell (" + cfg.host + ":" + std::to_string(cfg.port) +
                    "). Type 'help' or 'exit'.");
        const ShellIO io{[&output] { return readEditedLine(output); },
                         [](const std::string& line) { add_history(line.c_str()); }};
        runShellLoop(commandTable(), connectionArguments(cfg), cfg.token, io, output);
    };
    return command;
}

std::vector<std::string> shellSplit(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    for (const char c : line) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ' ') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> shellArguments(const std::vector<std::string>& words,
                                        const std::vector<std::string>& connection) {
    if (!words.empty() && (words.front() == "help" || words.front().rfind('-', 0) == 0)) {
        return words;
    }
    std::vector<std::string> arguments = words;
    arguments.insert(arguments.end(), connection.begin(), connection.end());
    return arguments;
}

std::string maskSecret(std::string_view text, std::string_view secret) {
    std::string result(text);
    if (secret.empty()) return result;
    for (std::size_t at = result.find(secret); at != std::string::npos;
         at = result.find(secret, at + kMask.size())) {
        result.replace(at, secret.size(), kMask);
    }
    return result;
}

void runShellLoop(const CommandSpec& root, const std::vector<std::string>& connection,
                  const std::string& token, const ShellIO& io, Output& output) {
    while (const auto read = io.readLine()) {
        const std::string_view line = trimmed(*read);
        if (line.empty()) continue;
        if (line == "exit" || line == "quit") return;
        if (line == "clear") {
            output.out() << kClearScreen << std::flush;
            continue;
        }
        io.addHistory(*read);

        const ParsedCommandLine parsed =
            parseCommandLine(root, shellArguments(shellSplit(line), connection));
        if (parsed.command == nullptr) {
            // Help and version texts hold no token; a usage error may quote the line.
            printMessage(
                parsed.status == kExitSuccess ? parsed.message : maskSecret(parsed.message, token),
                output);
            continue;
        }
        try {
            parsed.command->run(parsed.result, output);
        } catch (const ValidationError& error) {
            printMessage(maskSecret(usageErrorText(error.what(), parsed.usage), token), output);
        } catch (const ExitNow&) {
            throw;
        } catch (const std::exception& error) {
            printMessage(maskSecret(std::string("Error: ") + error.what(), token), output);
        }
    }
}

}  // namespace zelk

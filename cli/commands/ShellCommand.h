#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"

namespace zelk {

// "shell", the root's default subcommand: resolves the connection once, then runs every line it
// reads as a command line of `zelk` with that connection. A session in which a command reported
// a failure (the server was not reached or answered an error) ends with the failure status, so
// that lines piped into it are checked like separate runs.
CommandSpec shellCommand();

// The words of one shell line. Blanks separate words; a double or single quote opens quotes that
// only the same quote closes, and quotes are dropped; tabs and backslashes are ordinary
// characters; quotes still open at the end are closed; words left empty are dropped.
std::vector<std::string> shellSplit(std::string_view line);

// The arguments parsed for a line's words: the words alone when the first is "help" or an
// option, else the words followed by the connection arguments.
std::vector<std::string> shellArguments(const std::vector<std::string>& words,
                                        const std::vector<std::string>& connection);

// `text` with every occurrence of `secret` replaced by "********" (unchanged for an empty
// secret).
std::string maskSecret(std::string_view text, std::string_view secret);

// What the loop reads from and records to: libedit in the program, a script in tests.
struct ShellIO {
    // The next line without its line end; nothing at the end of input.
    std::function<std::optional<std::string>()> readLine;
    std::function<void(const std::string& line)> addHistory;
};

// The read-run loop of the shell over `root`, until the end of input, "exit" or "quit". Parse
// and run errors are printed on standard output with `token` masked; an ExitNow of a command
// leaves the loop and ends the process.
void runShellLoop(const CommandSpec& root, const std::vector<std::string>& connection,
                  const std::string& token, const ShellIO& io, Output& output);

}  // namespace zelk

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// The start of every command run that talks to the server: the `remote` options resolved into a
// connection, then the local application checked and launched when the target is local. Either
// step may end the process (ExitNow).
ResolvedConfig connectCommand(const ParseResult& result, Output& output);

// The URL of `path` with `items` on the connection; a ValidationError with `failure` when none
// can be built.
std::string requireURL(const ResolvedConfig& cfg, std::string_view path,
                       const std::vector<QueryItem>& items, std::string_view failure);

inline constexpr std::string_view kAPIURLFailure = "Failed to construct API URL";

// The URL of an action whose unbuildable URL is a failure of the run rather than of the command
// line: prints "❌ Failed to construct API URL" and ends the process (ExitNow 1).
std::string requireActionURL(const ResolvedConfig& cfg, std::string_view path,
                             const std::vector<QueryItem>& items, Output& output);
inline constexpr std::string_view kURLFailure = "Failed to construct URL";

// The text of a positional or option the parser requires; empty when it is absent.
std::string requiredText(const ParseResult& result, const std::string& name);

// "update" of a machine's checkpoints or snapshots (`resource` is the word: "checkpoint",
// "snapshot"): GET /vm/<resource>/update with "name" and `resource`, then "newname" when
// "--new-name" has at least one character, then "notes" whenever "--notes" was given, empty too.
CommandSpec renameOrNotesCommand(std::string_view resource);

// A "--<longName>" option taking a text, with an optional default.
OptionSpec textOption(std::string longName, std::string help,
                      std::optional<std::string> defaultValue = std::nullopt);

// The "--notes" option of the commands that store notes with what they make (default empty).
OptionSpec notesOption(std::string help);

// The installer images the help gives as examples, one of each kind of reference: the alias,
// the display name and the file name of the built-in image for this build's architecture
// (`ubuntu, "Ubuntu 26.04 LTS", Ubuntu_26.04_amd64.iso`).
std::string imageExamples();

// The help text of the machine name argument of most commands.
inline constexpr std::string_view kVMNameHelp = "VM name";

}  // namespace zelk

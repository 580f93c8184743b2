/*
 * Holds the steps that command `run` functions share: connecting, building a URL or giving up, and
 * reading parsed texts, along with builders for common options and the "update" command. A typical
 * run calls connectCommand, builds its URL from the returned configuration and then sends the
 * request. The two URL helpers differ only in how they fail.
 */
#include "cli/commands/CommandSupport.h"

#include <cctype>

#include "cli/api/ConfigResolver.h"
#include "cli/utils/AppLauncher.h"
#include "cli/utils/ExitNow.h"
#include "common/HostWords.h"

namespace zelk {

ResolvedConfig connectCommand(const ParseResult& result, Output& output) {
    const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
    ensureAppRunning(cfg, output);
    return cfg;
}

std::string requireURL(const ResolvedConfig& cfg, std::string_view path,
                       const std::vector<QueryItem>& items, std::string_view failure) {
    auto url = apiURL(cfg, path, items);
    if (!url) throw ValidationError(std::string(failure));
    // The optional is about to go away, so its string is moved out instead of copied.
    return std::move(*url);
}

std::string requireActionURL(const ResolvedConfig& cfg, std::string_view path,
                             const std::vector<QueryItem>& items, Output& output) {
    auto url = apiURL(cfg, path, items);
    if (!url) {
        output.line("❌ " + std::string(kAPIURLFailure));
        // The line above is already flushed, so the message is out before the exit. It does not
        // mark the Output as failed; the status travels in ExitNow.
        throw ExitNow{kExitFailure};
    }
    return std::move(*url);
}

CommandSpec renameOrNotesCommand(std::string_view resource) {
    // An owned copy, since the `run` lambda below keeps the word after the caller's view may be
    // gone.
    const std::string word(resource);
    std::string title = word;
    // Needs a non-empty word. The cast to unsigned char is there because std::toupper is undefined
    // for negative values other than EOF. "snapshot" becomes "Snapshot".
    title.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(title.front())));
    return CommandSpec{
        .name = "update",
        .abstract = "Update " + word + " name or notes.",
        .positionals = {{"name", std::string(kVMNameHelp)}, {word, title + " name"}},
        .groups = {OptionGroup::Remote},
        .options = {OptionSpec{.longName = "new-name",
                               .kind = OptionKind::Text,
                               .defaultValue = "",
                               .help = "New " + word + " name"},
                    OptionSpec{.longName = "notes", .kind = OptionKind::Text, .help = "New notes"}},
        .run = [word](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectCommand(result, output);
            // `word` is both the positional's name and the query key, so for "snapshot" the items
            // start as name=web, snapshot=s1.
            std::vector<QueryItem> items{{"name", requiredText(result, "name")},
                                         {word, requiredText(result, word)}};
            // An empty new name renames nothing; empty notes clear the notes.
            const std::string newName = result.text("new-name").value_or(std::string());
            if (!newName.empty()) items.push_back({"newname", newName});
            // "--notes" has no default, so an absent option differs from an empty one. With a
            // default of "", each rename would also clear the notes.
            if (const auto notes = result.text("notes")) items.push_back({"notes", *notes});
            callAPI(requireURL(cfg, "/vm/" + word + "/update", items, kAPIURLFailure), cfg.token,
                    output);
        }};
}

OptionSpec textOption(std::string longName, std::string help,
                      std::optional<std::string> defaultValue) {
    return OptionSpec{.longName = std::move(longName),
                      .kind = OptionKind::Text,
                      .defaultValue = std::move(defaultValue),
                      .help = std::move(help)};
}

// Here the default is empty, so leaving the option out and giving an empty text mean the same.
OptionSpec notesOption(std::string help) {
    return textOption("notes", std::move(help), "");
}

std::string imageExamples() {
    return "ubuntu, \"Ubuntu 26.04 LTS\", Ubuntu_26.04_" +
           std::string(brennix::common::kImageArchitecture) + ".iso";
}

// Falls back to an empty text instead of throwing, so a misspelled `name` goes unreported here.
std::string requiredText(const ParseResult& result, const std::string& name) {
    return result.text(name).value_or(std::string());
}

}  // namespace zelk

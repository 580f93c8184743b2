/*
 * Turns one parsed command line into calls on the hooks, the main window and the shortcut
 * commands. Arguments are handled first, then the search result, then the action, so one launch
 * can do several of these. The reply is given here, unless a known action hands it on to
 * runShortcutCommand.
 */
#include "lifecycle/LaunchRequests.h"

#include "common/UUID.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "lifecycle/ControlURL.h"

namespace brennix {

void LaunchRequests::handle(const CommandLineOptions& options, const std::filesystem::path& cwd,
                            bool forwarded, std::function<bool()> isCancelled,
                            std::function<void(ShortcutReply)> reply) {
    for (const auto& argument : options.arguments) {
        auto url = parseURL(argument);
        // A control link is used up here even when no handler is set, so it can't be taken for a
        // file path below.
        if (url && url->scheme == kControlScheme) {
            if (hooks_.controlURLs != nullptr) hooks_.controlURLs->handleControlURL(argument);
            continue;
        }
        // A relative argument is resolved against the `cwd` handed in, since a forwarded request
        // may come from another directory than this process's own.
        const std::filesystem::path path = std::filesystem::path(argument).is_absolute()
                                               ? std::filesystem::path(argument)
                                               : cwd / argument;
        // The file URL of the path: the folder names and the bundle's extension.
        if (path.lexically_normal().string().find("zelk") != std::string::npos &&
            hooks_.openImport) {
            hooks_.openImport(path.lexically_normal());
        }
    }
    if (options.searchResult) {
        if (MainWindowActions* view = DockMenu::shared().mainView()) {
            view->openSearchResult(*options.searchResult);
        }
    }
    if (options.action) {
        auto action = fromText<ShortcutAction>(*options.action);
        // Arguments and a search result have already taken effect when an unknown action is
        // answered with code 2.
        if (!action) {
            reply({"Unknown action " + *options.action, 2});
            return;
        }
        ShortcutCommand command{*action, options.vmName, std::nullopt};
        if (options.vmId) command.vmId = common::UUID::parse(*options.vmId);
        runShortcutCommand(command, std::move(isCancelled), std::move(reply));
        return;
    }
    // `hidden` counts as an argument here, so a forwarded hidden launch leaves the window where it
    // is.
    const bool noArgument = options.arguments.empty() && !options.searchResult && !options.hidden;
    if (forwarded && noArgument && hooks_.showMainWindow) hooks_.showMainWindow();
    reply({"", 0});
}

}  // namespace brennix

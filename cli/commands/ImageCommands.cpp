/*
 * Defines the `images` group, whose commands list, download, add, cancel and delete images through
 * requests to the "/vm/images" routes. Each run first goes through connectImagesCommand for the
 * connection and the permission check, then builds its URL with requireURL and hands it to a
 * printer or a plain API call. The three report commands share one builder and differ in route and
 * printer. No state is kept between runs; the specs carry all that a run needs.
 */
#include "cli/commands/ImageCommands.h"

#include "cli/api/CatalogPrinters.h"
#include "cli/api/DownloadProgress.h"
#include "cli/commands/CommandSupport.h"
#include "common/HostWords.h"

namespace zelk {

namespace {

// Every images command first makes sure the token may manage images.
ResolvedConfig connectImagesCommand(const ParseResult& result, Output& output) {
    const ResolvedConfig cfg = connectCommand(result, output);
    // The check needs the resolved connection, so it follows connectCommand. Commands obtain their
    // configuration through this function, which places the check ahead of their own request.
    checkTokenPermission("images", cfg, output);
    return cfg;
}

using ImagesPrinter = void (*)(const std::string& url, const std::string& token,
                               const std::string& format, Output& output);

// "list", "browse" and "status": one request without items, printed in the chosen format.
CommandSpec imagesReportCommand(std::string_view name, std::string_view abstract,
                                std::string_view path, ImagesPrinter printer) {
    // The designated initializers here and below have to follow the order in which CommandSpec
    // declares its members; C++ rejects them in any other order. The path is copied into a
    // std::string for the closure, because the view passed in need not outlive this call.
    return CommandSpec{
        .name = std::string(name),
        .abstract = std::string(abstract),
        .groups = {OptionGroup::Remote, OptionGroup::Output},
        .run = [path = std::string(path), printer](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            // The format comes from the Output option group declared above, so a command built
            // here needs that group for its run to work as intended.
            printer(requireURL(cfg, path, {}, kAPIURLFailure), cfg.token,
                    outputOptions(result).format, output);
        }};
}

// The query is a required positional and is sent under "q", whether it is an alias or a display
// name; telling the two apart is not done here.
CommandSpec imagesGetCommand() {
    return CommandSpec{
        .name = "get",
        .abstract =
            "Download an image by alias or name. Run 'zelk images browse' to see all "
            "available aliases and names.",
        .positionals = {{"query", "Alias or display name of the image (e.g. " + imageExamples() +
                                      ", \"My Custom ISO\")"}},
        .groups = {OptionGroup::Remote},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            const std::string url = requireURL(
                cfg, "/vm/images/get", {{"q", requiredText(result, "query")}}, kAPIURLFailure);
            // Takes the whole configuration besides the URL and token, unlike the plain callAPI
            // used by the other commands that change something.
            callAPIDownloadStart(url, cfg.token, cfg, output);
        }};
}

// Name, URL and type are marked required, so the run reads them with requiredText, while the file
// name is optional and read with text().
CommandSpec imagesAddCommand() {
    return CommandSpec{
        .name = "add",
        .abstract = "Add a custom download entry to the image catalog.",
        .groups = {OptionGroup::Remote},
        .options = {OptionSpec{.longName = "name",
                               .kind = OptionKind::Text,
                               .required = true,
                               .help = "Display name for the entry (e.g. \"Alpine Virtual\")"},
                    OptionSpec{.longName = "url",
                               .kind = OptionKind::Text,
                               .required = true,
                               .help = "Direct download URL for the ISO or IPSW"},
                    OptionSpec{.longName = "type",
                               .kind = OptionKind::Text,
                               .required = true,
                               .help = std::string("OS type: linux or macos. ") +
                                       brennix::common::kMacGuestsUnsupported,
                               .choices = {"linux", "macos"}},
                    OptionSpec{.longName = "file",
                               .kind = OptionKind::Text,
                               .help = "Override the filename on disk (auto-detected from URL if "
                                       "omitted)"}},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            std::vector<QueryItem> items{{"name", requiredText(result, "name")},
                                         {"url", requiredText(result, "url")},
                                         {"type", requiredText(result, "type")}};
            // The item is added only when the option was given. Leaving it out, instead of sending
            // empty text, is what stands for the automatic file name promised in the help.
            if (const auto file = result.text("file")) items.push_back({"file", *file});
            callAPI(requireURL(cfg, "/vm/images/add", items, kAPIURLFailure), cfg.token, output);
        }};
}

// By default the request names just the catalog entry; removing the file as well has to be asked
// for with the flag.
CommandSpec imagesRemoveCommand() {
    return CommandSpec{
        .name = "remove",
        .abstract = "Remove a custom catalog entry by alias or name.",
        .positionals = {{"query",
                         "Alias or name of the custom entry to remove (e.g. custom-a1b2c3d4 or "
                         "\"My Custom ISO\")"}},
        .groups = {OptionGroup::Remote},
        .options = {OptionSpec{.longName = "delete-file",
                               .kind = OptionKind::Flag,
                               .help = "Also delete the downloaded ISO/IPSW file from disk"}},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            std::vector<QueryItem> items{{"q", requiredText(result, "query")}};
            // This flag is sent as "1", unlike the flags of the configuration commands, which
            // collectItems sends as "true". Without the flag there is no deleteFile item at all.
            if (result.flag("delete-file")) items.push_back({"deleteFile", "1"});
            callAPI(requireURL(cfg, "/vm/images/remove", items, kAPIURLFailure), cfg.token, output);
        }};
}

// Without a query, "cancel" shows what could be cancelled.
CommandSpec imagesCancelCommand() {
    return CommandSpec{
        .name = "cancel",
        .abstract =
            "Cancel an active image download by alias or name. Omit to list active "
            "downloads.",
        .positionals = {{"query",
                         "Alias or name of the image to cancel (e.g. ubuntu or \"Ubuntu 26.04 "
                         "LTS\")",
                         false}},
        .groups = {OptionGroup::Remote},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            // The positional is declared with `false` as its last field, which makes it optional,
            // so it is read with text() and not with requiredText.
            const auto query = result.text("query");
            if (!query) {
                // The same route and printer as `images status`, but the format is fixed to "text"
                // because this command does not have the Output group and so offers no choice of
                // format.
                callAPIImagesStatus(requireURL(cfg, "/vm/images/status", {}, kAPIURLFailure),
                                    cfg.token, "text", output);
                return;
            }
            // Reached only with a query: `images cancel ubuntu` sends q=ubuntu to the cancel
            // route.
            callAPI(requireURL(cfg, "/vm/images/cancel", {{"q", *query}}, kAPIURLFailure),
                    cfg.token, output);
        }};
}

// Works on the downloaded file, whereas "remove" works on a custom catalog entry and touches the
// file only with "--delete-file".
CommandSpec imagesDeleteCommand() {
    return CommandSpec{
        .name = "delete",
        .abstract = "Delete a downloaded ISO or IPSW file by alias or name.",
        .positionals = {{"query",
                         "Alias or name of the image to delete (e.g. " + imageExamples() + ")"}},
        .groups = {OptionGroup::Remote},
        .run = [](const ParseResult& result, Output& output) {
            const ResolvedConfig cfg = connectImagesCommand(result, output);
            callAPI(requireURL(cfg, "/vm/images/delete", {{"q", requiredText(result, "query")}},
                               kAPIURLFailure),
                    cfg.token, output);
        }};
}

}  // namespace

CommandSpec imagesCommand() {
    CommandSpec group;
    group.name = "images";
    // `images` without a subcommand runs "list", so this text must match the name of one of the
    // commands below.
    group.defaultSubcommand = "list";
    // Each printer passed to imagesReportCommand must have the ImagesPrinter signature. It has to
    // suit the answer of the route beside it, since the builder connects the two without looking
    // at the data.
    group.subcommands = {
        imagesReportCommand("list", "List ISO and IPSW images available in the Brennix directory.",
                            "/vm/images", callAPIImages),
        imagesReportCommand("browse",
                            std::string("Show all available macOS IPSW and Linux ISO images "
                                        "(built-in and custom) with download status. ") +
                                brennix::common::kMacGuestsUnsupported,
                            "/vm/images/browse", callAPIImagesBrowse),
        imagesGetCommand(),
        imagesReportCommand("status", "Show active image downloads.", "/vm/images/status",
                            callAPIImagesStatus),
        imagesAddCommand(),
        imagesRemoveCommand(),
        imagesCancelCommand(),
        imagesDeleteCommand(),
    };
    return group;
}

}  // namespace zelk

/*
 * Builds the root commands that work on virtual machines, from listing and lifecycle actions to
 * status, addresses and screenshots. Small factories make the commands that differ in a word, a
 * route or a printer, and vmCommands gathers them in a fixed order. Each run resolves its
 * connection first, then sends a request or hands the configuration to a helper that does. The
 * functions at the end hold the text and parsing rules apart from the network: splitting names,
 * reading addresses from an answer, writing the quality and naming the image.
 */
#include "cli/commands/VMCommands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "cli/api/ConfigResolver.h"
#include "cli/api/MachinePrinters.h"
#include "cli/commands/CommandSupport.h"
#include "cli/utils/AppLauncher.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"
#include "common/UTF8.h"

namespace zelk {

namespace {

// For the commands that accept a list; those that take a single machine use kVMNameHelp.
constexpr std::string_view kNamesHelp = "VM name(s), comma-separated (e.g. VM1,VM2)";

// Each word is both the command name and the action sent. The size is part of the type: lowering
// the number of words without changing it would leave an empty action at the end.
constexpr std::array<std::string_view, 7> kLifecycleActions{
    "start", "stop", "shutdown", "pause", "resume", "suspend", "restart"};

// One command of the root that takes a machine name.
CommandSpec machineCommand(std::string_view name, std::vector<OptionGroup> groups,
                           std::string_view nameHelp) {
    // Leaves the abstract and the run body unset; callers add at least the run body.
    CommandSpec command;
    command.name = std::string(name);
    command.groups = std::move(groups);
    command.positionals = {{"name", std::string(nameHelp)}};
    return command;
}

// The seven lifecycle commands share this body: the name goes to "/vm/<action>" as typed, and
// the server splits a list at its commas.
CommandSpec lifecycleCommand(std::string_view action) {
    CommandSpec command = machineCommand(action, {OptionGroup::Remote}, kNamesHelp);
    command.run = [action = std::string(action)](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        callSimpleVMCommand(action, requiredText(result, "name"), cfg, output);
    };
    return command;
}

// The number of names left after splitting picks the request. "VM1," holds one name and gets the
// single-machine printer; "VM1,VM2" holds two and goes out as typed, and so does ",", which holds
// none.
CommandSpec statusCommand() {
    CommandSpec command = machineCommand("status", {OptionGroup::Remote}, kNamesHelp);
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string argument = requiredText(result, "name");
        const std::vector<std::string> names = statusNames(argument);
        if (names.size() != 1) {
            callSimpleVMCommand("status", argument, cfg, output);
            return;
        }
        // Sends the trimmed name instead of the argument, so a stray space or comma does not
        // become part of it.
        const std::string url =
            requireURL(cfg, "/vm/status", {{"name", names.front()}}, kAPIURLFailure);
        callAPIStatus(url, cfg.token, output);
    };
    return command;
}

using DetailPrinter = void (*)(const std::string& url, const std::string& token,
                               const std::string& format, Output& output);

// Info and stats differ only in name, route and printer, and the shared printer signature is what
// lets them use one body.
CommandSpec detailCommand(std::string_view name, std::string_view path, DetailPrinter printer) {
    CommandSpec command =
        machineCommand(name, {OptionGroup::Remote, OptionGroup::Output}, kVMNameHelp);
    command.run = [path = std::string(path), printer](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url =
            requireURL(cfg, path, {{"name", requiredText(result, "name")}}, kAPIURLFailure);
        printer(url, cfg.token, outputOptions(result).format, output);
    };
    return command;
}

CommandSpec ipCommand() {
    CommandSpec command = machineCommand("ip", {OptionGroup::Remote}, kVMNameHelp);
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url =
            requireURL(cfg, "/vm/info", {{"name", requiredText(result, "name")}}, kAPIURLFailure);
        // There is no route of its own for addresses: the "/vm/info" answer is fetched with the
        // short timeout, and printIPAnswer picks the addresses out of it.
        printIPAnswer(sendRequest({url, cfg.token, "GET", kShortRequestTimeout}), output);
    };
    return command;
}

// Has to agree with the "0.85" default declared as text in the option below.
constexpr double kDefaultQuality = 0.85;

CommandSpec screenshotCommand() {
    CommandSpec command = machineCommand("screenshot", {OptionGroup::Remote}, kVMNameHelp);
    command.options = {
        OptionSpec{.longName = "output",
                   .kind = OptionKind::Text,
                   .help = "Output file path (default: <name>-<timestamp>.png/.jpg)",
                   .completesFiles = true},
        OptionSpec{.longName = "format",
                   .kind = OptionKind::Text,
                   .defaultValue = "png",
                   .help = "Image format: png or jpeg (default: png)",
                   .choices = {"png", "jpeg"}},
        OptionSpec{.longName = "quality",
                   .kind = OptionKind::Double,
                   .defaultValue = "0.85",
                   .help = "JPEG quality 0.1-1.0 (default: 0.85, jpeg only)"},
    };
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string name = requiredText(result, "name");
        const std::string format = result.text("format").value_or("png");
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // The format comes from "--format" alone, so an output path ending in ".jpg" does not by
        // itself ask for a JPEG.
        const std::string path =
            result.text("output").value_or(defaultScreenshotPath(name, format, seconds));

        std::vector<QueryItem> items{{"name", name}, {"format", format}};
        // PNG requests carry no quality item, even when "--quality" was typed.
        if (format == "jpeg") {
            items.push_back({"quality", screenshotQualityText(
                                            result.number("quality").value_or(kDefaultQuality))});
        }
        const std::string url = requireURL(cfg, "/vm/screenshot", items, kAPIURLFailure);
        callAPIScreenshot(url, cfg.token, path, output);
    };
    return command;
}

}  // namespace

CommandSpec listCommand() {
    CommandSpec command;
    command.name = "list";
    command.groups = {OptionGroup::Remote, OptionGroup::Output};
    command.run = [](const ParseResult& result, Output& output) {
        // The configuration is resolved before the app check, which needs it as its argument.
        const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
        ensureAppRunning(cfg, output);
        printVMList(cfg, outputOptions(result).format, output);
    };
    return command;
}

CommandSpec watchCommand() {
    CommandSpec command;
    command.name = "watch";
    command.groups = {OptionGroup::Remote};
    command.options = {OptionSpec{.longName = "interval",
                                  .kind = OptionKind::Integer,
                                  .defaultValue = "2",
                                  .help = "Refresh interval in seconds (default: 2)"}};
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
        ensureAppRunning(cfg, output);
        // The fallback repeats the option's declared default of 2 seconds.
        runWatchLoop(cfg, result.integer("interval").value_or(2), output);
    };
    return command;
}

// Returns fourteen separate commands for the root rather than a group: list and watch, the seven
// lifecycle actions, then status, info, ip, stats and screenshot.
std::vector<CommandSpec> vmCommands() {
    std::vector<CommandSpec> commands{listCommand(), watchCommand()};
    for (const std::string_view action : kLifecycleActions) {
        commands.push_back(lifecycleCommand(action));
    }
    commands.push_back(statusCommand());
    commands.push_back(detailCommand("info", "/vm/info", &callAPIInfo));
    commands.push_back(ipCommand());
    commands.push_back(detailCommand("stats", "/vm/stats", &callAPIStats));
    commands.push_back(screenshotCommand());
    return commands;
}

// Splits at commas, trims each part and drops empty ones. In "VM1, VM2" the first comma is at 3;
// the next search finds none, so the end, 8, closes " VM2" and start becomes 9, which ends the
// loop.
std::vector<std::string> statusNames(std::string_view argument) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The equal case is allowed so that a trailing comma is harmless: start then equals the size,
    // the part is empty and is dropped.
    while (start <= argument.size()) {
        const std::size_t comma = std::min(argument.find(',', start), argument.size());
        std::string name =
            brennix::common::trimmedWhiteSpace(argument.substr(start, comma - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = comma + 1;
    }
    return names;
}

void printIPAnswer(const TransportResult& result, Output& output) {
    // Without a response the answer is a null value, which fails the object test below just as a
    // body holding no JSON object does.
    const nlohmann::json answer =
        result.response ? parseJSONBody(result.response->body) : nlohmann::json();
    if (!answer.is_object()) {
        output.failure("❌ Failed to connect");
        return;
    }
    // An error answer is settled before the addresses are looked at, so its message is not
    // replaced by the advice about booting.
    if (jsonText(answer, "result") == "error") {
        output.failure("❌ " + jsonText(answer, "message").value_or("Error"));
        return;
    }
    if (const nlohmann::json* addresses = jsonMember(answer, "ipAddresses");
        addresses != nullptr && addresses->is_array() && !addresses->empty() &&
        std::all_of(addresses->begin(), addresses->end(),
                    [](const nlohmann::json& address) { return address.is_string(); })) {
        // The checks above guarantee text here; get would throw on another type. An empty list is
        // turned away too, so that the user gets an explanation instead of no output.
        for (const nlohmann::json& address : *addresses) output.line(address.get<std::string>());
        return;
    }
    // A missing state counts as "unknown" and gets the booting message. Neither case is a failure,
    // so both go out as ordinary lines.
    if (jsonText(answer, "state").value_or("unknown") == "stopped") {
        output.line("VM is not running");
    } else {
        output.line("No IP address found (VM may still be booting)");
    }
}

// Writes the shortest digits that read back as the same number, with a point whatever the locale:
// 0.85 stays "0.85", while 1 comes out as "1" and becomes "1.0".
std::string screenshotQualityText(double quality) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), quality);
    // to_chars writes no terminating zero, so the text is cut at the end pointer it returns.
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    // Text that already has a point, an exponent or a special value is left alone, since ".0"
    // after "1e+30" would not be a number.
    for (const std::string_view marker : {".", "e", "inf", "nan"}) {
        if (text.find(marker) != std::string::npos) return text;
    }
    return text + ".0";
}

std::string defaultScreenshotPath(std::string_view name, std::string_view format,
                                  std::int64_t seconds) {
    // "web", "jpeg" and 1700000000 give "web-1700000000.jpg"; a format other than "jpeg" ends in
    // ".png".
    return std::string(name) + "-" + std::to_string(seconds) + (format == "jpeg" ? ".jpg" : ".png");
}

}  // namespace zelk

/*
 * Builds the "token" command tree and prints the token list as a table. The builders start from a
 * common base, add their positionals and options, and set a run body that connects, builds a URL
 * from the typed values and sends the request with a fitting HTTP method. Changing commands leave
 * the answer to the general API callers, while the list passes its transport result to
 * printTokenTable. That function checks the answer's shape first, then turns the records into
 * finished text, and only then prints, because the column widths depend on all the rows.
 */
#include "cli/commands/TokenCommands.h"

#include <algorithm>

#include "cli/commands/CommandSupport.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"
#include "common/Counted.h"
#include "common/ISODate.h"
#include "common/UTF8.h"

namespace zelk {

namespace {

// Shared by update and the four commands made by tokenVerbCommand, which name their token in the
// same way.
constexpr std::string_view kTokenIdHelp = "Token ID (from zelk token list)";
constexpr std::string_view kTemplatesHelp =
    "Grant access to Templates tab (requires --scope admin and --vms *)";
constexpr std::string_view kNetworksHelp =
    "Grant access to Networks tab (requires --scope admin and --vms *)";
constexpr std::string_view kImagesHelp =
    "Grant access to Images tab (requires --scope admin and --vms *)";

// The status the token list gives a stored record that does not read.
constexpr std::string_view kUnreadableStatus = "Unreadable";

// Fixed widths, in graphemes, for the columns whose size does not follow the data; the label and
// VM columns are measured in printTokenTable instead.
constexpr std::size_t kIdentifierWidth = 38;
constexpr std::size_t kScopeWidth = 12;
// "yyyy-MM-dd HH:mm:ss" and two spaces.
constexpr std::size_t kExpiryWidth = 21;

// Create and update both add these flags. Their long names have to match the list in
// appendPermissions, which looks them up by name.
std::vector<OptionSpec> permissionFlags() {
    return {
        OptionSpec{
            .longName = "templates", .kind = OptionKind::Flag, .help = std::string(kTemplatesHelp)},
        OptionSpec{
            .longName = "networks", .kind = OptionKind::Flag, .help = std::string(kNetworksHelp)},
        OptionSpec{
            .longName = "images", .kind = OptionKind::Flag, .help = std::string(kImagesHelp)},
    };
}

// The flags only ever grant: each one given sends "1", an absent one sends nothing.
void appendPermissions(const ParseResult& result, std::vector<QueryItem>& items) {
    // One word serves as the option name and as the query key, so "--images" becomes images=1. A
    // new permission needs an entry here and one in permissionFlags.
    for (const char* permission : {"templates", "networks", "images"}) {
        if (result.flag(permission)) items.push_back({permission, "1"});
    }
}

// The common start of the token commands. It leaves out the Output group, so none of them offers
// an output format; callers add positionals, options and the run body.
CommandSpec tokenSubcommand(std::string_view name, std::string_view abstract) {
    CommandSpec command;
    command.name = std::string(name);
    command.abstract = std::string(abstract);
    command.groups = {OptionGroup::Remote};
    return command;
}

CommandSpec tokenListCommand() {
    CommandSpec command = tokenSubcommand("list", "List all scoped tokens.");
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url = requireURL(cfg, "/api/tokens", {}, kAPIURLFailure);
        // The transport result is passed on unchecked, because printTokenTable reports a failed
        // request itself.
        printTokenTable(sendRequest({url, cfg.token}), output);
    };
    return command;
}

// With only "--label ci" the request carries label=ci, vmNames=* and scope=operator, and no
// expiresOn item at all.
CommandSpec tokenCreateCommand() {
    CommandSpec command = tokenSubcommand("create", "Create a new scoped token.");
    command.options = {
        OptionSpec{.longName = "label",
                   .kind = OptionKind::Text,
                   .required = true,
                   .help = "Human-readable label for this token"},
        OptionSpec{.longName = "vms",
                   .kind = OptionKind::Text,
                   .defaultValue = "*",
                   .help = "Comma-separated VM names, or * for all VMs (default)"},
        OptionSpec{.longName = "scope",
                   .kind = OptionKind::Text,
                   .defaultValue = "operator",
                   .help = "operator (default) or admin",
                   .choices = {"operator", "admin"}},
        OptionSpec{.longName = "expires",
                   .kind = OptionKind::Text,
                   .help = "Expiry date (yyyy-MM-dd) — omit for no expiry"},
    };
    // The loop keeps the returned vector alive until it ends, so its elements can be moved out.
    for (OptionSpec& flag : permissionFlags()) command.options.push_back(std::move(flag));
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        std::vector<QueryItem> items{{"label", requiredText(result, "label")},
                                     {"vmNames", result.text("vms").value_or("*")},
                                     {"scope", result.text("scope").value_or("operator")}};
        // Sent only when typed: leaving the item out is how a token without an expiry is asked
        // for.
        if (const auto expires = result.text("expires")) items.push_back({"expiresOn", *expires});
        appendPermissions(result, items);
        callAPI(requireURL(cfg, "/api/tokens/create", items, kAPIURLFailure), cfg.token, output);
    };
    return command;
}

// Unlike in create, the options have no default values. A default would be sent with every update
// and overwrite a setting the user did not mention.
CommandSpec tokenUpdateCommand() {
    CommandSpec command =
        tokenSubcommand("update", "Update a token's label, VM scope, access level, or expiry.");
    command.positionals = {{"tokenId", std::string(kTokenIdHelp)}};
    command.options = {
        OptionSpec{
            .longName = "label", .kind = OptionKind::Text, .help = "New label for this token"},
        OptionSpec{.longName = "vms",
                   .kind = OptionKind::Text,
                   .help = "New comma-separated VM names, or * for all VMs"},
        OptionSpec{.longName = "scope",
                   .kind = OptionKind::Text,
                   .help = "New access level: operator or admin",
                   .choices = {"operator", "admin"}},
        OptionSpec{.longName = "expires",
                   .kind = OptionKind::Text,
                   .help = "New expiry date (yyyy-MM-dd) — pass empty string to clear expiry"},
    };
    for (OptionSpec& flag : permissionFlags()) command.options.push_back(std::move(flag));
    command.run = [](const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        std::vector<QueryItem> items{{"tokenId", requiredText(result, "tokenId")}};
        // Pairs of option name and query key: "--vms" is sent as vmNames and "--expires" as
        // expiresOn. Only the first entry spells out std::pair; it fixes the element type the
        // other braces convert to.
        for (const auto& [option, item] : {std::pair{"label", "label"},
                                           {"vms", "vmNames"},
                                           {"scope", "scope"},
                                           {"expires", "expiresOn"}}) {
            // Tests whether the option was given, not whether it has text, so "--expires ''" still
            // sends an empty expiresOn, which is the way to clear the date.
            if (const auto value = result.text(option)) items.push_back({item, *value});
        }
        appendPermissions(result, items);
        callAPIWithMethod(requireURL(cfg, "/api/tokens/update", items, kAPIURLFailure), cfg.token,
                          "PUT", output);
    };
    return command;
}

// rotate, revoke, disable and enable: one identifier, one method.
CommandSpec tokenVerbCommand(std::string_view name, std::string_view abstract,
                             std::string_view method) {
    // The name is both the command word and the last part of the route: "revoke" with "DELETE"
    // becomes a DELETE to "/api/tokens/revoke". Renaming the command would therefore change the
    // route too.
    CommandSpec command = tokenSubcommand(name, abstract);
    command.positionals = {{"tokenId", std::string(kTokenIdHelp)}};
    // Both texts are copied into the closure, since the views passed in need not live until the
    // command runs.
    command.run = [path = "/api/tokens/" + std::string(name), method = std::string(method)](
                      const ParseResult& result, Output& output) {
        const ResolvedConfig cfg = connectCommand(result, output);
        const std::string url =
            requireURL(cfg, path, {{"tokenId", requiredText(result, "tokenId")}}, kAPIURLFailure);
        callAPIWithMethod(url, cfg.token, method, output);
    };
    return command;
}

// The finished cells of one table line. Rows are collected before printing because the widest
// label and VM list set the width of their columns for every line.
struct TokenRow {
    std::string identifier;
    std::string label;
    std::string machines;
    std::string scope;
    std::string expires;
    // For an unreadable record this also carries the reason, when the server gave one.
    std::string status;
};

// The VM names joined by commas, so ["VM1","VM2"] becomes "VM1,VM2". A missing list, or one with a
// single entry that is not text, gives an empty cell rather than a partial list that would look
// complete.
std::string machinesText(const nlohmann::json& token) {
    const nlohmann::json* names = jsonMember(token, "vmNames");
    if (names == nullptr || !names->is_array()) return {};
    std::string joined;
    for (const nlohmann::json& name : *names) {
        if (!name.is_string()) return {};
        if (!joined.empty()) joined += ',';
        joined += name.get<std::string>();
    }
    return joined;
}

// When the token stops working, in this computer's time; "Never" for a token without an expiry.
std::string expiryText(const nlohmann::json& token) {
    const auto text = jsonText(token, "expiresAt");
    if (!text) return "Never";
    const auto date = brennix::common::parseISODate(*text);
    // A date that does not parse is shown as the server wrote it, so the information is not lost.
    return date ? formatLocalTimestamp(*date) : *text;
}

}  // namespace

CommandSpec tokenCommand() {
    CommandSpec token;
    token.name = "token";
    token.subcommands = {
        tokenListCommand(),
        tokenCreateCommand(),
        tokenUpdateCommand(),
        tokenVerbCommand(
            "rotate", "Rotate (regenerate) a token's secret. Old secret stops working immediately.",
            "POST"),
        tokenVerbCommand("revoke", "Permanently delete a scoped token.", "DELETE"),
        tokenVerbCommand("disable", "Disable a token without deleting it.", "POST"),
        tokenVerbCommand("enable", "Re-enable a disabled token.", "POST"),
    };
    return token;
}

void printTokenTable(const TransportResult& result, Output& output) {
    // Used for a request without a response and for an answer of the wrong shape; the second
    // normally has no transport error to quote, hence the fallback text.
    const auto fail = [&] {
        output.failure("❌ Failed to load tokens: " + result.error.value_or("unknown error"));
    };
    // Has to come first, because the next line reads the response's body.
    if (!result.response) return fail();
    const nlohmann::json answer = parseJSONBody(result.response->body);
    // A list the server could not read is said with its reason, never shown as no tokens.
    if (const auto message = jsonText(answer, "message");
        jsonText(answer, "result") == "error" && message) {
        return output.failure("❌ Failed to load tokens: " + *message);
    }
    // The order matters: the pointer, then the array type, then its elements. One element that is
    // not an object rejects the whole answer, so the row loop can take every token as an object.
    const nlohmann::json* tokens = jsonMember(answer, "tokens");
    if (tokens == nullptr || !tokens->is_array() ||
        !std::all_of(tokens->begin(), tokens->end(),
                     [](const nlohmann::json& token) { return token.is_object(); })) {
        return fail();
    }
    // An empty array passes the check above, as all_of is true for no elements, and is a normal
    // answer rather than a failure.
    if (tokens->empty()) {
        output.line("No scoped tokens.");
        return;
    }

    std::vector<TokenRow> rows;
    // The smallest widths still hold the headings with a gap: "LABEL" needs 5 + 2 and "VMs" 3 + 2.
    // A label of 11 graphemes widens its column to 13.
    std::size_t labelWidth = 8;
    std::size_t machinesWidth = 6;
    for (const nlohmann::json& token : *tokens) {
        // Every cell as text a terminal shows and does not obey: a control character stored
        // before they were refused (or sent by any server) is written out, never sent raw.
        const auto cell = [&](const char* key) {
            // A key without text gives an empty cell instead of dropping the row.
            return brennix::common::printableText(jsonText(token, key).value_or(""));
        };
        TokenRow row{cell("tokenId"),
                     cell("label"),
                     brennix::common::printableText(machinesText(token)),
                     cell("scope"),
                     brennix::common::printableText(expiryText(token)),
                     cell("status")};
        // A record that does not read has no expiry to show: it says why it does not read.
        if (jsonText(token, "status") == kUnreadableStatus) {
            // Without this, a record lacking "expiresAt" would read "Never", as if it were a valid
            // token without an expiry.
            row.expires.clear();
            if (const auto reason = jsonText(token, "reason")) {
                row.status += ": " + brennix::common::printableText(*reason);
            }
        }
        // Measured on the printable text, in graphemes rather than bytes, so that escapes and
        // accented letters keep the columns aligned. It has to happen before the row is moved away
        // below.
        labelWidth = std::max(labelWidth, graphemeCount(row.label) + 2);
        machinesWidth = std::max(machinesWidth, graphemeCount(row.machines) + 2);
        rows.push_back(std::move(row));
    }

    // The rule character takes several bytes in UTF-8, so it is appended as a string. The cells
    // before the status fill label + machines + 73 columns (38 + 2 + 12 + 21) and the rule is
    // label + machines + 85 long, so it reaches 12 columns under the status.
    std::string separator;
    for (std::size_t i = 0; i < labelWidth + machinesWidth + 64 + kExpiryWidth; ++i)
        separator += "─";
    // Lays out the heading and the rows alike, which keeps them aligned. The status comes last and
    // is not fitted to a width, so a long reason is printed in full.
    const auto line = [&](std::string_view identifier, std::string_view label,
                          std::string_view machines, std::string_view scope,
                          std::string_view expires, std::string_view status) {
        return fitGraphemes(identifier, kIdentifierWidth) + "  " + fitGraphemes(label, labelWidth) +
               fitGraphemes(machines, machinesWidth) + fitGraphemes(scope, kScopeWidth) +
               fitGraphemes(expires, kExpiryWidth) + std::string(status);
    };

    output.line(separator);
    output.line(line("TOKEN ID", "LABEL", "VMs", "SCOPE", "EXPIRES", "STATUS"));
    output.line(separator);
    for (const TokenRow& row : rows) {
        output.line(
            line(row.identifier, row.label, row.machines, row.scope, row.expires, row.status));
    }
    output.line(separator);
    output.line(brennix::common::counted(rows.size(), "token"));
}

}  // namespace zelk

/*
 * Checks the `template` commands of `zelk` by running them and comparing exit status, output and
 * the exact requests they make. Most tests hand tables of cases to the shared fixture; a case
 * pairs a command line with the requests it should cause and the answers to give them. A command
 * that gets as far as the server first asks what its token may do, so nearly every request list
 * starts with that exchange and the command's own request follows only if the token passes. The
 * help tests need no such exchange and look for texts in what the command prints.
 */
#include <gtest/gtest.h>

#include "cli/commands/CommandTable.h"
#include "common/HostWords.h"
#include "tests/cli/e2e/CommandCases.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

const std::string kUsage = "Run with --help for more information.";
// The templates permission is true here and the token is still refused, because its scope is
// operator and it names single VMs. The tests that use it therefore show that the permission alone
// is not enough.
const std::string kOperator =
    R"({"type":"scoped","scope":"operator","vmNames":["a","b"],)"
    R"("extendedPermissions":{"templates":true,"networks":false,"images":false}})";

// The token-information request of the permission check with `answer`, by default the one of an
// unrestricted token.
ExpectedRequest tokenInfo(std::string answer = R"({"type":"master","totpEnabled":false})") {
    return {"/api/token-info", {}, json(std::move(answer))};
}

// The refusal of a token that may not touch templates, as scoped to `scope`.
std::string refusal(const std::string& scope) {
    // The caller passes `scope` already formatted, as the VM names in brackets followed by the
    // scope in parentheses, for example `[a, b] (operator)`.
    return "error: This token is scoped to " + scope +
           ". The 'templates' command requires an Admin token scoped to All VMs with the "
           "'templates' extended permission.\n";
}

std::string padTo(const std::string& text, std::size_t width) {
    // The comparison comes first because the sizes are unsigned: for a text longer than `width`
    // the subtraction would wrap to a huge count. Such a text is returned unchanged, while "OS"
    // padded to 9 gets 7 spaces.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The detail block of `rows`: an empty line, the labels padded to the widest, an empty line.
std::string block(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The width must be known before the first row is written, hence two passes. With "Port
    // Forwarding" (15 characters) as the widest label, "OS" gets 13 spaces before its colon. An
    // empty value still leaves the space after the colon.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text = "\n";
    for (const auto& [label, value] : rows)
        text += "  " + padTo(label, width) + " : " + value + "\n";
    return text + "\n";
}

// The group help of `path` lists `entries` (name and abstract) in this order.
void expectListed(const RunResult& help,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
    std::size_t position = 0;
    for (const auto& [name, abstract] : entries) {
        // The name column is 28 wide after an indent of two, so the abstract starts 30 characters
        // into the line. Taking the line break into the search makes a longer abstract that merely
        // begins the same way fail.
        const std::string line = "  " + padTo(name, 28) + abstract + "\n";
        const auto found = help.out.find(line, position);
        EXPECT_NE(found, std::string::npos) << line << help.out;
        // Each search starts where the previous entry was found, which enforces the order but lets
        // other lines stand between. A missing entry leaves the position alone, so the entries
        // after it are still checked properly.
        if (found != std::string::npos) position = found;
    }
}

// Gives the suite its own name; everything the tests call on the fixture comes from the base
// class.
class TemplateCommands : public CommandCases {};

// ---- The template group ----------------------------------------------------------------------

TEST_F(TemplateCommands, ListAndInfo) {
    // The name holds a space and an ampersand on purpose. Sent unencoded, the ampersand would end
    // the `template` item and begin another one.
    ExpectedRequest encoded{
        "/vm/template/info",
        {{"template", "my tpl&x"}},
        json(R"({"name":"my tpl&x","source":"alpha","os":"Linux",)"
             R"("distro":"Debian","cpu":"2","memory":"4096 MB",)"
             R"("disks":"1","networks":"1","portForwarding":"0",)"
             R"("headless":"false","autoStart":"false","schedule":"Off",)"
             R"("favorite":"false","tagColor":"none","notes":"",)"
             R"("createdAt":"2026-01-02 03:04","checkpointBytes":"1500000000"})")};
    // The item list above holds the decoded name, so it can't tell one encoding from another. This
    // pins the raw form: the space goes out as %20 and the ampersand as %26.
    encoded.targetEnd = "template=my%20tpl%26x";
    const std::string unauthorized =
        envelope("error", "Unauthorized: Invalid or missing X-Auth-Token.");
    // The rows expected when the answer holds nothing but a name: each label is still printed,
    // with "-" for its missing value. Checkpoints is left out on purpose, since a size of "0"
    // drops that row entirely instead of showing a dash.
    std::vector<std::pair<std::string, std::string>> bare{{"Name", "tpl"}};
    for (const char* label :
         {"Source VM", "OS", "Distro", "CPU", "Memory", "Disks", "Networks", "Port Forwarding",
          "Headless", "Auto Start", "Schedule", "Favorite", "Tag Color", "Notes", "Created At"}) {
        bare.emplace_back(label, "-");
    }
    // The list cases cover how an answer is turned into text: names one per line, "(none)" for an
    // empty list, and a bare array printed as it came. `--format json` passes an error body
    // through, whereas `JSON` gets the plain error text, so the value is case-sensitive; both exit
    // with 1. In the full info case 1500000000 bytes show as 1.5 GB, counted in powers of ten, and
    // the Checkpoints row stands after Disks although its field comes last in the answer.
    check({
        {.args = {"template", "list"},
         .out = "tpl\nweb\n",
         .requests = {tokenInfo(),
                      {"/vm/template/list",
                       {},
                       json(R"({"result":"success","templates":["tpl","web"]})")}}},
        {.args = {"template", "list"},
         .out = "(none)\n",
         .requests = {tokenInfo(),
                      {"/vm/template/list", {}, json(R"({"result":"success","templates":[]})")}}},
        {.args = {"template", "list"},
         .out = "[{\"name\":\"tpl\"}]\n",
         .requests = {tokenInfo(), {"/vm/template/list", {}, json(R"([{"name":"tpl"}])")}}},
        {.args = {"template", "list", "--format", "json"},
         .out = envelope("error", "x") + "\n",
         .status = 1,
         .requests = {tokenInfo(), {"/vm/template/list", {}, json(envelope("error", "x"))}}},
        {.args = {"template", "list", "--format", "JSON"},
         .out = "❌ x\n",
         .status = 1,
         .requests = {tokenInfo(), {"/vm/template/list", {}, json(envelope("error", "x"))}}},
        {.args = {"template", "info", "my tpl&x"},
         .out = block({{"Name", "my tpl&x"},
                       {"Source VM", "alpha"},
                       {"OS", "Linux"},
                       {"Distro", "Debian"},
                       {"CPU", "2"},
                       {"Memory", "4096 MB"},
                       {"Disks", "1"},
                       {"Checkpoints", "1.5 GB"},
                       {"Networks", "1"},
                       {"Port Forwarding", "0"},
                       {"Headless", "false"},
                       {"Auto Start", "false"},
                       {"Schedule", "Off"},
                       {"Favorite", "false"},
                       {"Tag Color", "none"},
                       {"Notes", ""},
                       {"Created At", "2026-01-02 03:04"}}),
         .requests = {tokenInfo(), encoded}},
        {.args = {"template", "info", "tpl"},
         .out = block(bare),
         .requests = {tokenInfo(),
                      {"/vm/template/info",
                       {{"template", "tpl"}},
                       json(R"({"name":"tpl","checkpointBytes":"0"})")}}},
        {.args = {"template", "info", "tpl"},
         .out = "❌ HTTP 401: Unauthorized: Invalid or missing X-Auth-Token.\n",
         .status = 1,
         .requests = {tokenInfo(),
                      {"/vm/template/info", {{"template", "tpl"}}, json(unauthorized, 401)}}},
    });
}

TEST_F(TemplateCommands, LifecycleCommandsSendTheirItems) {
    // Builds the usual pair of exchanges, the token check and then one request that succeeds. The
    // message is a parameter because the command prints the server's own words, so a case that
    // passes one must expect the same text in its output.
    const auto change = [](std::string path, QueryItems items, std::string message = "done") {
        return std::vector<ExpectedRequest>{
            tokenInfo(), {std::move(path), std::move(items), json(envelope("success", message))}};
    };
    // An option left out is treated differently by the commands: create and clone send empty
    // notes, while update sends only what was given. For update an empty `--notes` is sent and
    // clears to an empty value, but an empty `--new-name` is dropped. The meaning of the items
    // shifts too: `name` is the source VM for create, the new template for clone and the new VM
    // for createvm. The createvm answer says SUCCESS in capitals to show that the result is
    // matched without regard to case.
    check({
        {.args = {"template", "create", "alpha", "t1"},
         .out = succeeded("Creating template t1 from alpha"),
         .requests =
             change("/vm/template/create", {{"name", "alpha"}, {"template", "t1"}, {"notes", ""}},
                    "Creating template t1 from alpha")},
        {.args = {"template", "create", "alpha", "t1", "--notes", "n 1"},
         .out = succeeded("done"),
         .requests = change("/vm/template/create",
                            {{"name", "alpha"}, {"template", "t1"}, {"notes", "n 1"}})},
        {.args = {"template", "clone", "t1", "t2"},
         .out = succeeded("done"),
         .requests =
             change("/vm/template/clone", {{"template", "t1"}, {"name", "t2"}, {"notes", ""}})},
        {.args = {"template", "update", "t1"},
         .out = succeeded("Template updated successfully"),
         .requests =
             change("/vm/template/update", {{"template", "t1"}}, "Template updated successfully")},
        {.args = {"template", "update", "t1", "--new-name", "", "--notes", ""},
         .out = succeeded("done"),
         .requests = change("/vm/template/update", {{"template", "t1"}, {"notes", ""}})},
        {.args = {"template", "update", "t1", "--notes", "n", "--new-name", "t2"},
         .out = succeeded("done"),
         .requests = change("/vm/template/update",
                            {{"template", "t1"}, {"newname", "t2"}, {"notes", "n"}})},
        {.args = {"template", "createvm", "t1", "vm9"},
         .out = succeeded("Creating VM 'vm9' from template 't1'"),
         .requests = {tokenInfo(),
                      {"/vm/template/createvm",
                       {{"template", "t1"}, {"name", "vm9"}},
                       json(envelope("SUCCESS", "Creating VM 'vm9' from template 't1'"))}}},
        {.args = {"template", "delete", "t1"},
         .out = errored("Template 't1' not found"),
         .status = 1,
         .requests = {tokenInfo(),
                      {"/vm/template/delete",
                       {{"template", "t1"}},
                       json(envelope("error", "Template 't1' not found"))}}},
    });
}

TEST_F(TemplateCommands, RefusalsSendNothing) {
    // 70000 is above 65535, the highest TCP port, so no usable URL can be made from these options.
    const std::vector<std::string> unbuildable{"--server", "127.0.0.1", "--port",
                                               "70000",    "--token",   "T"};
    // No case here lists a request, so not even the token check may be sent. Status 64 is the
    // conventional exit code for wrong usage. The cases cover missing arguments, options these
    // commands don't take, such as `--format` on create, and the `provisioning` and `ssh` groups,
    // which don't exist under `template config`. A missing `--image` has a message of its own.
    std::vector<CommandCase> cases{
        {.args = {"template", "create", "alpha"}, .status = 64, .err = kUsage},
        {.args = {"template", "create", "alpha", "t1", "--format", "json"},
         .status = 64,
         .err = kUsage},
        {.args = {"template", "update"}, .status = 64, .err = kUsage},
        {.args = {"template", "config", "display", "web", "--auto", "true"},
         .status = 64,
         .err = kUsage},
        {.args = {"template", "config", "provisioning", "web", "--enabled", "true"},
         .status = 64,
         .err = kUsage},
        {.args = {"template", "config", "ssh", "web"}, .status = 64, .err = kUsage},
        {.args = {"template", "config", "restore-image", "web"},
         .status = 64,
         .err = "--image is required"},
        {.args = {"template", "config", "restore-image", "web", "--image", "x", "--dfu-restore"},
         .status = 64,
         .err = kUsage},
    };
    // The first element spells out its type because the list's element type can't be deduced from
    // nested braces alone. The loop variable is a copy since the elements of such a list are const
    // and the connection options are appended below.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"template", "info", "tpl"}, {"template", "delete", "t1"}}) {
        args.insert(args.end(), unbuildable.begin(), unbuildable.end());
        // The arguments already bring their own server, port and token, so the case turns
        // `connect` off.
        cases.push_back(
            {.args = args, .status = 64, .err = "Failed to construct API URL", .connect = false});
    }
    check(cases);
}

// ---- Template-only configuration rows --------------------------------------------------------

TEST_F(TemplateCommands, ConfigurationRowsOfTheTemplateAlone) {
    // The user name is present but empty, and the expected output shows "-" for it just as for the
    // fields that are absent. That differs from the Notes row of `template info`, where an empty
    // value stays blank.
    const std::string ssh = R"({"result":"success","sshUsername":"","sshPort":22})";
    // The patch goes to the same path as for a machine but names its target with `template` in
    // place of `name`. The image name is sent as typed, and the file name in the message is the
    // server's. In the second case the arguments are swapped, so "cpu" is taken as the template:
    // its configuration is still fetched, and the unknown section "web" is reported with exit
    // status 1. `ssh` can be read as a section although no command edits it. Adding a webhook
    // reads the current configuration first, so an error there ends the command before any patch
    // is sent.
    check({
        {.args = {"template", "config", "restore-image", "web", "--image", "sequoia"},
         .out = errored("IPSW file not found: sequoia.ipsw"),
         .status = 1,
         .requests = {tokenInfo(),
                      {"/vm/patch",
                       {{"template", "web"}, {"restoreImage", "sequoia"}},
                       json(envelope("error", "IPSW file not found: sequoia.ipsw"))}}},
        {.args = {"template", "config", "info", "web", "cpu"},
         .out = "❌ Unknown section 'web'. Available: auto-snapshot, boot-disk, cpu, display, "
                "general, input, restore-image, rosetta, schedule, security, sound, ssh, "
                "startup\n",
         .status = 1,
         .requests = {tokenInfo(),
                      {"/vm/template/full-config",
                       {{"template", "cpu"}},
                       json(R"({"result":"success","cpu":2})")}}},
        {.args = {"template", "config", "info", "ssh", "web"},
         .out = block({{"Username", "-"},
                       {"Port", "22"},
                       {"Auth Type", "-"},
                       {"Password Stored", "-"},
                       {"Private Key Stored", "-"}}),
         .requests = {tokenInfo(), {"/vm/template/full-config", {{"template", "web"}}, json(ssh)}}},
        {.args = {"template", "config", "webhook", "web", "--add", "https://c/3"},
         .out = "❌ Template 'web' not found\n",
         .status = 1,
         .requests = {tokenInfo(),
                      {"/vm/template/full-config",
                       {{"template", "web"}},
                       json(envelope("error", "Template 'web' not found"))}}},
    });
}

// ---- Permission ------------------------------------------------------------------------------

TEST_F(TemplateCommands, ARefusedTokenStopsEveryCommandAfterTheCheck) {
    // The scope and the VM names would do here; the templates permission is what fails.
    const std::string adminWithout =
        R"({"type":"scoped","scope":"admin","vmNames":["*"],"extendedPermissions":{"templates":false}})";
    // The reverse case: the permission is granted for all VMs but the scope is missing, which
    // counts as a refusal and is reported as "unknown".
    const std::string noScope =
        R"({"type":"scoped","vmNames":["*"],"extendedPermissions":{"templates":true}})";
    // Each row holds a command line, the answer to the token check and the scope text expected in
    // the refusal. The name "*" is printed as All VMs, other names are joined with a comma. The
    // commands range from plain reads to nested groups, so that the check is seen to cover them
    // all alike.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> rows{
        {{"template", "list"}, kOperator, "[a, b] (operator)"},
        {{"template", "config", "cpu", "web", "--cpu", "2"}, adminWithout, "[All VMs] (admin)"},
        {{"template", "config", "disk", "list", "web"}, noScope, "[All VMs] (unknown)"},
        {{"template", "config", "general", "web"}, kOperator, "[a, b] (operator)"},
        {{"template", "config", "webhook", "web", "--list"}, kOperator, "[a, b] (operator)"},
        {{"template", "createvm", "t1", "vm9"}, kOperator, "[a, b] (operator)"},
    };
    for (const auto& [args, answer, scope] : rows) {
        // The token check is the only request listed, so a command that went on to its own request
        // after the refusal would fail here.
        check({.args = args, .status = 1, .err = refusal(scope), .requests = {tokenInfo(answer)}});
    }
}

// The counterpart of the refusals: admin scope, all VMs and the templates permission together let
// the command go on to its own request. The numbers and the boolean in the answer are printed as
// plain text.
TEST_F(TemplateCommands, APermittedTokenGoesOn) {
    const std::string cpu =
        R"({"result":"success","cpu":3,"memorySize":2048,"memoryBalloon":false})";
    check({.args = {"template", "config", "info", "cpu", "web"},
           .out = block({{"CPU Cores", "3"}, {"Memory (MB)", "2048"}, {"Memory Balloon", "false"}}),
           .requests = {tokenInfo(R"({"type":"scoped","scope":"admin","vmNames":["*"],)"
                                  R"("extendedPermissions":{"templates":true}})"),
                        {"/vm/template/full-config", {{"template", "web"}}, json(cpu)}}});
}

TEST_F(TemplateCommands, ASilentTokenCheckGivesWayAfterItsTimeOut) {
    StubServer stub;
    // This answer would refuse the command if it were waited for. Success therefore shows that the
    // client stopped waiting within the 6 seconds and went on without a verdict, and the empty
    // error output shows that it does so silently.
    StubServer::Answer late = json(kOperator);
    late.delay = 6s;
    stub.answer("/api/token-info", late);
    stub.answer("/vm/template/list", R"({"result":"success","templates":["tpl"]})");
    // The command is run directly against this test's own stub, because the delayed answer has to
    // be set up by hand.
    const RunResult result = run({"template", "list"}, stub.port());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "tpl\n");
    EXPECT_EQ(result.err, "");
}

// ---- Help ------------------------------------------------------------------------------------

TEST_F(TemplateCommands, HelpListsTheGroupsInOrder) {
    // A group named without a subcommand prints its help and counts as success, with status 0.
    const RunResult group = zelk({"template"});
    EXPECT_EQ(group.status, 0);
    expectListed(group, {{"list", "List templates."},
                         {"create", "Create a template from a VM."},
                         {"clone", "Clone an existing template."},
                         {"delete", "Delete a template."},
                         {"update", "Update template name or notes."},
                         {"info", "Get detailed info about a template."},
                         {"createvm", "Create a new VM from a template."},
                         {"config", "Configure template settings."}});

    const RunResult config = zelk({"template", "config"});
    EXPECT_EQ(config.status, 0);
    // Asking for help explicitly must give the very same text as naming the group alone.
    EXPECT_EQ(zelk({"template", "config", "--help"}).out, config.out);
    // The rosetta and restore-image abstracts end in a shared note, taken from the constant so
    // that the test follows its wording.
    expectListed(config, {{"info", "Show current config values for a section (read-only)."},
                          {"general", "Edit general template settings."},
                          {"cpu", "Edit CPU and memory settings for a template."},
                          {"display", "Edit display settings for a template."},
                          {"sound", "Edit sound settings for a template."},
                          {"input", "Edit input device settings for a template."},
                          {"startup", "Edit startup/shutdown behaviour for a template."},
                          {"security", "Edit security settings for a template."},
                          {"schedule", "Edit schedule for a template."},
                          {"auto-snapshot", "Edit auto-snapshot settings for a template."},
                          {"rosetta", "Edit Rosetta settings for a template. " +
                                          std::string(brennix::common::kOnlyStoredOnLinux)},
                          {"restore-image", "Set restore image for a template. " +
                                                std::string(brennix::common::kOnlyStoredOnLinux)},
                          {"boot-disk", "Set boot device for a template."},
                          {"webhook", "Manage template webhook notification URLs."},
                          {"disk", "Manage template disks."},
                          {"network", "Manage template network adapters."},
                          {"cd", "Manage template CD/DVD drives."},
                          {"serial", "Manage template serial ports."},
                          {"nbd", "Manage template network block devices."}});
    // The blanks around "ssh" limit the search to an entry in the command column, so the letters
    // may still occur inside other words. "provisioning" may not appear anywhere in the text.
    for (const char* absent : {"provisioning", "  ssh "}) {
        EXPECT_EQ(config.out.find(absent), std::string::npos) << absent;
    }
    expectListed(zelk({"template", "config", "network"}),
                 {{"list", "List network adapters for a template."},
                  {"add", "Add a network adapter to a template."},
                  {"remove", "Remove a network adapter from a template."},
                  {"update", "Update a network adapter on a template."},
                  {"pf-add", "Add a port forwarding rule to a template network adapter."},
                  {"pf-remove", "Remove a port forwarding rule from a template."},
                  {"pf-list", "List port forwarding rules for a template network adapter."}});
}

// Texts that differ from the machine's: each help holds its own and none of the other's.
TEST_F(TemplateCommands, HelpTextsAreTheTemplatesOwn) {
    // `path` is what follows `template` on the command line and must not be empty, as the failure
    // messages use its last word. `holds` and `lacks` are plain substrings, compared with case.
    struct Spot {
        std::vector<std::string> path;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    // The texts in `lacks` are chosen so that they can't occur inside the expected ones: "Mount as
    // read-only" does not contain "Mount disk as read-only". The `config info` usage must not
    // offer ssh, even though that section can be read. An empty `lacks` means only the presence of
    // texts is checked.
    const std::vector<Spot> spots{
        {{"config", "info"}, {"|boot-disk|restore-image", "Template name"}, {"|ssh"}},
        {{"config", "schedule"}, {"Comma-separated days 1-7 (1=Mon, 7=Sun)"}, {"e.g."}},
        {{"config", "disk", "add"},
         {"Interface: VirtIo or NVME (default: VirtIo)", "Mount as read-only"},
         {"Mount disk as read-only"}},
        {{"config", "nbd", "add"}, {"Connection timeout in seconds"}, {"(default: 5)"}},
        {{"config", "network", "add"}, {"Network type/source"}, {"zelk network sources"}},
        {{"config", "cd", "update"},
         {"New image alias or filename (empty string ejects)"},
         {"the disc"}},
        {{"config", "display"}, {"Display PPI"}, {"--auto", "dots per inch"}},
        {{"clone"}, {"Source template name", "Optional notes for the cloned template"}, {}},
        {{"config", "general"}, {"Rename the template", "Template description"}, {"VM"}},
        {{"config", "sound"}, {"Enable audio input (true/false)"}, {"microphone"}},
        {{"config", "auto-snapshot"},
         {"Frequency: On Start|Daily|Weekly|Monthly|On Shutdown", "Maximum snapshots to keep"},
         {"Snapshot frequency"}},
        {{"config", "restore-image"}, {"Image alias, name or filename"}, {"--dfu-restore"}},
        {{"create"}, {"VM name", "Template name", "Optional notes for the template"}, {}},
        {{"createvm"}, {"Template name", "New VM name"}, {"--format"}},
    };
    for (const Spot& spot : spots) {
        // For the path {"config", "nbd", "add"} this builds `template config nbd add --help`. The
        // option goes last so that it applies to the innermost command.
        std::vector<std::string> args{"template"};
        args.insert(args.end(), spot.path.begin(), spot.path.end());
        args.push_back("--help");
        const RunResult help = zelk(args);
        EXPECT_EQ(help.status, 0) << spot.path.back();
        for (const std::string& text : spot.holds)
            EXPECT_NE(help.out.find(text), std::string::npos) << spot.path.back() << ": " << text;
        for (const std::string& text : spot.lacks)
            EXPECT_EQ(help.out.find(text), std::string::npos) << spot.path.back() << ": " << text;
    }
}

}  // namespace
}  // namespace zelk::testing

/*
 * Checks the command definitions that configSubcommands builds from a ConfigTarget, which carries
 * the subcommand names, help texts and switches for optional parts. One test alters a copy of the
 * machine target and looks for the changes in the result. Two more walk the full machine and
 * template trees and apply the same rules to their leaves. The last goes the other way, from each
 * template text key to the definition it should reach. The lookup helpers return pointers into the
 * trees they are given, so a tree must outlive its results.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands/ConfigCommands.h"
#include "cli/commands/TemplateCommands.h"
#include "common/HostWords.h"

namespace zelk {
namespace {

// The result points into the caller's vector, so it is valid only while that vector lives and
// isn't changed; nullptr means no command has that name.
const CommandSpec* find(const std::vector<CommandSpec>& commands, std::string_view name) {
    const auto found =
        std::find_if(commands.begin(), commands.end(),
                     [&](const CommandSpec& command) { return command.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

const OptionSpec* option(const CommandSpec& command, std::string_view name) {
    // Looks at the command's own options, not at allOptions(). The loop variable has to be a
    // reference, since its address is returned. Names are compared without the leading dashes.
    for (const OptionSpec& spec : command.options) {
        if (spec.longName == name) return &spec;
    }
    return nullptr;
}

TEST(ConfigTarget, DefinitionsFollowTheTarget) {
    // Starting from a copy of the machine target means that whatever isn't replaced below keeps
    // the machine's wording.
    ConfigTarget target = kMachineTarget;
    target.nameKey = "thing";
    target.nameHelp = "Thing name";
    target.subcommands = {"disk", "display", "info", "restore-image"};
    target.displayAuto = false;
    target.restoreImageWithDFU = false;
    // The three key forms are a command path, a path with " --" and an option, and a path with a
    // positional in angle brackets.
    target.texts = {{"restore-image", "Set the image of a thing."},
                    {"disk add --interface", "Interface of the thing's disk"},
                    {"info <section>", "Section of a thing"}};

    const std::vector<CommandSpec> commands = configSubcommands(target);
    std::vector<std::string> names;
    for (const CommandSpec& command : commands) names.push_back(command.name);
    // Compares order as well as content: the commands come out in the order the target lists them.
    EXPECT_EQ(names, target.subcommands);

    const CommandSpec* display = find(commands, "display");
    ASSERT_NE(display, nullptr);
    // The switch removes this one option and leaves the others, such as width, in place.
    EXPECT_EQ(option(*display, "auto"), nullptr);
    EXPECT_NE(option(*display, "width"), nullptr);

    const CommandSpec* restore = find(commands, "restore-image");
    ASSERT_NE(restore, nullptr);
    // The worded text, then what the setting comes to on Linux.
    EXPECT_EQ(restore->abstract,
              "Set the image of a thing. " + std::string(brennix::common::kOnlyStoredOnLinux));
    ASSERT_NE(option(*restore, "image"), nullptr);
    EXPECT_TRUE(option(*restore, "image")->required);
    EXPECT_EQ(option(*restore, "dfu-restore"), nullptr);
    EXPECT_EQ(restore->positionals.front().help, "Thing name");

    const CommandSpec* add = find(commands, "disk")->subcommand("add");
    ASSERT_NE(add, nullptr);
    // Only the interface option of "disk add" was reworded, so the command's own text and the type
    // option stay as they are for a machine.
    EXPECT_EQ(add->abstract, "Add a new disk to a VM.");
    EXPECT_EQ(option(*add, "interface")->help, "Interface of the thing's disk");
    EXPECT_EQ(option(*add, "type")->help, "Disk type: Dynamic or Fixed (default: Dynamic)");

    const CommandSpec* info = find(commands, "info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->positionals.at(0).help, "Section of a thing");
    EXPECT_EQ(info->positionals.at(1).help, "Thing name");
}

// Walks the leaves of `group`: each ends with the name positional helped by `nameHelp` and has
// no short option. Answers the leaves that take "--format".
std::vector<std::string> leavesWithFormat(const CommandSpec& group, const std::string& nameHelp) {
    std::vector<std::string> withFormat;
    // A lambda can't name itself, so it receives itself as self. The void return type is needed by
    // ASSERT_FALSE, which returns from the function it stands in; a failure there skips one leaf
    // and the walk goes on with the others.
    const auto visit = [&](const auto& self, const CommandSpec& command,
                           const std::string& path) -> void {
        if (command.isGroup()) {
            EXPECT_FALSE(command.subcommands.empty()) << path;
            for (const CommandSpec& child : command.subcommands)
                self(self, child, path + " " + child.name);
            return;
        }
        ASSERT_FALSE(command.positionals.empty()) << path;
        EXPECT_EQ(command.positionals.back().name, "name") << path;
        EXPECT_EQ(command.positionals.back().help, nameHelp) << path;
        for (const OptionSpec& spec : command.allOptions()) {
            EXPECT_FALSE(spec.shortName.has_value()) << path << " --" << spec.longName;
            if (spec.longName == "format") withFormat.push_back(path);
        }
    };
    visit(visit, group, "config");
    return withFormat;
}

// Listed in the order the walk meets them, as the vectors are compared element by element. Moving
// a subcommand in the definitions means moving it here too.
const std::vector<std::string> kLeavesWithFormat{
    "config info",    "config disk list",   "config network list", "config network pf-list",
    "config cd list", "config serial list", "config nbd list"};

TEST(ConfigTarget, MachineLeavesTakeTheNameAndFormatOnlyOnListsAndInfo) {
    EXPECT_EQ(leavesWithFormat(configCommand(), "VM name"), kLeavesWithFormat);
}

TEST(ConfigTarget, TemplateLeavesTakeTheTemplateNameAndFormatOnlyOnListsAndInfo) {
    const CommandSpec group = templateCommand();
    const CommandSpec* config = group.subcommand("config");
    ASSERT_NE(config, nullptr);
    // The walk starts its paths with "config" whatever group it is given, so the nested template
    // group can be held against the same list.
    EXPECT_EQ(leavesWithFormat(*config, "Template name"), kLeavesWithFormat);
}

// A worded text whose key names no command, option or positional would silently fall back to
// the machine's wording.
TEST(ConfigTarget, EveryTemplateTextNamesSomethingThatExists) {
    // An unnamed root holds the subcommands, so the first word of a key is looked up the same way
    // as later ones.
    CommandSpec group;
    group.subcommands = configSubcommands(kTemplateTarget);
    for (const auto& [key, text] : kTemplateTarget.texts) {
        // npos is the largest value of its type, so the minimum is the marker that was found, or
        // npos when the key is a plain command path. For "disk add --interface" it is 8, which
        // leaves "disk add" as the words to follow.
        const auto argument = std::min(key.find(" --"), key.find(" <"));
        std::string words = key.substr(0, argument);
        const CommandSpec* command = &group;
        while (!words.empty() && command != nullptr) {
            // Takes one word per pass: "disk add" yields "disk" and leaves "add", then yields
            // "add" and leaves nothing. The bounds cover the last word, which has no space after
            // it. An unknown word makes command null and stops the loop, and the assertion below
            // then reports the key.
            const auto space = std::min(words.find(' '), words.size());
            command = command->subcommand(words.substr(0, space));
            words.erase(0, std::min(space + 1, words.size()));
        }
        ASSERT_NE(command, nullptr) << key;
        if (argument == std::string::npos) {
            // A setting kept for another system adds what it comes to on Linux to its text.
            const std::string stored = " " + std::string(brennix::common::kOnlyStoredOnLinux);
            const bool onlyStored = command->abstract.ends_with(stored);
            EXPECT_EQ(command->abstract, onlyStored ? text + stored : text) << key;
        } else if (key.compare(argument, 3, " --") == 0) {
            const OptionSpec* found = option(*command, key.substr(argument + 3));
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(found->help, text) << key;
        } else {
            // Skips the space and "<" and drops the closing ">". For "info <section>", argument is
            // 4 and the size 14, so 7 characters from index 6 give "section".
            const std::string name = key.substr(argument + 2, key.size() - argument - 3);
            const auto positional =
                std::find_if(command->positionals.begin(), command->positionals.end(),
                             [&](const PositionalSpec& p) { return p.name == name; });
            ASSERT_NE(positional, command->positionals.end()) << key;
            EXPECT_EQ(positional->help, text) << key;
        }
    }
}

}  // namespace
}  // namespace zelk

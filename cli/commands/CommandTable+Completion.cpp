/*
 * Turns a command table into a tab-completion script for bash, zsh or fish. completionScript picks
 * the writer by shell name; the writer has collect flatten the command tree into a list of nodes,
 * one per visible command, and prints shell functions or rules from that list. The nodes are keyed
 * by the full command path, such as "zelk list", and the shell code rebuilds the same path from
 * the words typed so far to look things up. That fixed shell text starts from the word zelk, so
 * the root spec has to carry that name for the keys to match.
 */
#include <algorithm>
#include <sstream>

#include "cli/commands/CommandTable.h"

namespace zelk {

namespace {

constexpr std::string_view kHelpAbstract = "Show help for a command";

struct CompletionOption {
    std::vector<std::string> names{};  // "--long" and "-s"
    std::string help{};
    bool takesValue = false;
    std::vector<std::string> choices{};
    bool completesFiles = false;
};

struct CompletionNode {
    std::string path;                                              // "zelk list"
    std::vector<std::pair<std::string, std::string>> subcommands;  // name, abstract; sorted
    std::vector<CompletionOption> options;
};

// Appends a node for this command and then goes depth first through its visible subcommands, so a
// parent stands before its children in nodes. The caller passes the full path; a child gets the
// parent's path, a space and its own name.
void collect(const CommandSpec& command, const std::string& path, bool isRoot,
             std::vector<CompletionNode>& nodes) {
    CompletionNode node;
    node.path = path;
    for (const CommandSpec& sub : command.subcommands) {
        // A hidden command gets neither a name here nor a node of its own below, and its
        // subcommands drop out with it.
        if (!sub.hidden) node.subcommands.emplace_back(sub.name, sub.abstract);
    }
    // The word help is handled by rewriteArguments and is no entry of the table, so it is added by
    // hand, before the sort that puts it in its alphabetical place.
    if (isRoot) node.subcommands.emplace_back("help", std::string(kHelpAbstract));
    std::sort(node.subcommands.begin(), node.subcommands.end());

    node.options.push_back({{"--help", "-h"}, "Print this help message and exit"});
    if (isRoot)
        node.options.push_back({{"--version"}, "Display program version information and exit"});
    // A group with a default subcommand takes that subcommand's options in its place
    // ("zelk logs -f" is "zelk logs list -f").
    std::vector<OptionSpec> specs = command.allOptions();
    if (command.defaultSubcommand) {
        if (const CommandSpec* fallback = command.subcommand(*command.defaultSubcommand)) {
            for (const OptionSpec& spec : fallback->allOptions()) {
                // The command's own option wins over one of the same long name in the default
                // subcommand. Without this test an option group that both use would be listed
                // twice.
                const bool known = std::any_of(specs.begin(), specs.end(), [&](const auto& own) {
                    return own.longName == spec.longName;
                });
                if (!known) specs.push_back(spec);
            }
        }
    }
    for (const OptionSpec& spec : specs) {
        CompletionOption option;
        option.names.push_back("--" + spec.longName);
        if (spec.shortName) option.names.push_back(std::string("-") + *spec.shortName);
        option.help = spec.help;
        option.takesValue = spec.kind != OptionKind::Flag;
        option.choices = spec.choices;
        // Unlike a flag, a Boolean option needs a word after it, and copyOut accepts just these
        // two, so they are offered when the spec names no choices.
        if (spec.kind == OptionKind::Boolean && option.choices.empty())
            option.choices = {"false", "true"};
        std::sort(option.choices.begin(), option.choices.end());
        option.completesFiles = spec.completesFiles;
        node.options.push_back(std::move(option));
    }
    // The node is stored before the recursion, which puts parents first. The recursive calls can
    // make nodes reallocate, so no reference into it may be held across them.
    nodes.push_back(std::move(node));
    for (const CommandSpec& sub : command.subcommands) {
        if (!sub.hidden) collect(sub, path + " " + sub.name, false, nodes);
    }
}

std::vector<CompletionNode> completionNodes(const CommandSpec& root) {
    std::vector<CompletionNode> nodes;
    collect(root, root.name, true, nodes);
    return nodes;
}

// A single-quoted word for bash and zsh.
std::string quoted(std::string_view text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside these single quotes, so the quote is closed, an
            // escaped one is added and a new quote is opened: it's becomes 'it'\''s'.
            result += "'\\''";
        } else {
            result += c;
        }
    }
    return result + "'";
}

// A single-quoted word for fish.
std::string fishQuoted(std::string_view text) {
    std::string result = "'";
    for (const char c : text) {
        // In fish single quotes a backslash escapes the quote and itself, so both get one in
        // front: it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') result += '\\';
        result += c;
    }
    return result + "'";
}

// Joins with single spaces; an empty list gives an empty string. The shells split the result at
// the spaces again, so the words themselves must not contain any.
std::string joined(const std::vector<std::string>& words) {
    std::string result;
    for (const std::string& word : words) {
        if (!result.empty()) result += ' ';
        result += word;
    }
    return result;
}

std::vector<std::string> optionWords(const CompletionNode& node,
                                     bool (*keep)(const CompletionOption&)) {
    std::vector<std::string> words;
    for (const CompletionOption& option : node.options) {
        if (!keep(option)) continue;
        words.insert(words.end(), option.names.begin(), option.names.end());
    }
    std::sort(words.begin(), words.end());
    return words;
}

bool anyOption(const CompletionOption&) { return true; }
bool valueOption(const CompletionOption& option) { return option.takesValue; }
bool fileOption(const CompletionOption& option) { return option.completesFiles; }

std::vector<std::string> subcommandNames(const CompletionNode& node) {
    std::vector<std::string> names;
    for (const auto& [name, abstract] : node.subcommands) names.push_back(name);
    return names;
}

// case "$1" in 'path') <body> ;; esac, for bash and zsh.
template <class Body>
void caseFunction(std::ostream& out, std::string_view name,
                  const std::vector<CompletionNode>& nodes, Body body, std::string_view fallback) {
    // The generated function looks its first argument up among the node paths. A node whose body
    // comes back empty gets no arm and ends in the fallback, just as an unknown path does. The
    // quoted paths match literally, not as patterns.
    out << name << "() {\n    case \"$1\" in\n";
    for (const CompletionNode& node : nodes) {
        const std::string line = body(node);
        if (!line.empty()) out << "        " << quoted(node.path) << ") " << line << " ;;\n";
    }
    out << "        *) " << fallback << " ;;\n    esac\n}\n\n";
}

std::string bashScript(const CommandSpec& root) {
    const auto nodes = completionNodes(root);
    std::ostringstream out;
    out << "# bash completion for zelk\n\n";
    const auto echoWords = [](const std::vector<std::string>& words) {
        return words.empty() ? std::string() : "echo " + quoted(joined(words));
    };
    caseFunction(
        out, "_zelk_subcommands", nodes,
        [&](const CompletionNode& node) { return echoWords(subcommandNames(node)); }, ":");
    caseFunction(
        out, "_zelk_options", nodes,
        [&](const CompletionNode& node) { return echoWords(optionWords(node, anyOption)); }, ":");
    caseFunction(
        out, "_zelk_value_options", nodes,
        [&](const CompletionNode& node) { return echoWords(optionWords(node, valueOption)); }, ":");
    caseFunction(
        out, "_zelk_file_options", nodes,
        [&](const CompletionNode& node) { return echoWords(optionWords(node, fileOption)); }, ":");

    // Written out by hand because the key is path plus option name, as in 'zelk list --format',
    // and one node can yield several arms, one for each spelling of an option.
    out << "_zelk_choices() {\n    case \"$1\" in\n";
    for (const CompletionNode& node : nodes) {
        for (const CompletionOption& option : node.options) {
            if (option.choices.empty()) continue;
            for (const std::string& name : option.names) {
                out << "        " << quoted(node.path + " " + name) << ") echo "
                    << quoted(joined(option.choices)) << " ;;\n";
            }
        }
    }
    out << "        *) : ;;\n    esac\n}\n\n";

    // The loop replays the words before the cursor to find the path. After a value option it steps
    // over the next word, so a value that happens to be spelled like a command does not change the
    // path; a word with "=" in it carries its value and skips nothing. A help at the root leaves
    // the path alone, so the command after it is still resolved. Then the previous word decides:
    // after a value option files or choices are offered, otherwise options or subcommands.
    out << R"SCRIPT(_zelk_contains() {
    local word
    for word in $1; do
        [ "$word" = "$2" ] && return 0
    done
    return 1
}

_zelk() {
    local cur prev path word i
    cur="${COMP_WORDS[COMP_CWORD]}"
    path="zelk"
    i=1
    while [ "$i" -lt "$COMP_CWORD" ]; do
        word="${COMP_WORDS[i]}"
        case "$word" in
            -*=*) ;;
            -*)
                if _zelk_contains "$(_zelk_value_options "$path")" "$word"; then
                    i=$((i + 1))
                fi
                ;;
            *)
                if [ "$path" = "zelk" ] && [ "$word" = "help" ]; then
                    :
                elif _zelk_contains "$(_zelk_subcommands "$path")" "$word"; then
                    path="$path $word"
                fi
                ;;
        esac
        i=$((i + 1))
    done
    COMPREPLY=()
    if [ "$COMP_CWORD" -gt 1 ]; then
        prev="${COMP_WORDS[COMP_CWORD-1]}"
        if _zelk_contains "$(_zelk_value_options "$path")" "$prev"; then
            if _zelk_contains "$(_zelk_file_options "$path")" "$prev"; then
                COMPREPLY=($(compgen -f -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(_zelk_choices "$path $prev")" -- "$cur"))
            fi
            return 0
        fi
    fi
    case "$cur" in
        -*) COMPREPLY=($(compgen -W "$(_zelk_options "$path")" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "$(_zelk_subcommands "$path")" -- "$cur")) ;;
    esac
    return 0
}

complete -F _zelk zelk

)SCRIPT";
    return out.str();
}

// The zsh helpers answer through the array reply instead of printing, so descriptions may hold
// spaces. Even an empty list yields the text reply=(), so each node gets an arm, and that arm
// clears what an earlier call left behind.
std::string zshScript(const CommandSpec& root) {
    const auto nodes = completionNodes(root);
    std::ostringstream out;
    out << "#compdef zelk\n\n";
    // _describe splits an entry at its first unescaped colon into word and description, so a colon
    // in the name is escaped while one in the help can stay.
    const auto described = [](const std::string& name, const std::string& help) {
        std::string escaped;
        for (const char c : name) {
            if (c == ':') escaped += '\\';
            escaped += c;
        }
        return quoted(escaped + ":" + help);
    };
    const auto replyOf = [](const std::vector<std::string>& words) {
        std::string line = "reply=(";
        for (std::size_t i = 0; i < words.size(); ++i)
            line += (i ? std::string(" ") : std::string()) + words[i];
        return line + ")";
    };
    caseFunction(
        out, "_zelk_subcommands", nodes,
        [&](const CompletionNode& node) {
            std::vector<std::string> words;
            for (const auto& [name, abstract] : node.subcommands)
                words.push_back(described(name, abstract));
            return replyOf(words);
        },
        "reply=()");
    caseFunction(
        out, "_zelk_options", nodes,
        [&](const CompletionNode& node) {
            std::vector<std::string> words;
            for (const CompletionOption& option : node.options) {
                for (const std::string& name : option.names)
                    words.push_back(described(name, option.help));
            }
            return replyOf(words);
        },
        "reply=()");
    const auto quotedWords = [](std::vector<std::string> words) {
        for (std::string& word : words) word = quoted(word);
        return words;
    };
    caseFunction(
        out, "_zelk_value_options", nodes,
        [&](const CompletionNode& node) {
            return replyOf(quotedWords(optionWords(node, valueOption)));
        },
        "reply=()");
    caseFunction(
        out, "_zelk_file_options", nodes,
        [&](const CompletionNode& node) {
            return replyOf(quotedWords(optionWords(node, fileOption)));
        },
        "reply=()");
    out << "_zelk_choices() {\n    case \"$1\" in\n";
    for (const CompletionNode& node : nodes) {
        for (const CompletionOption& option : node.options) {
            if (option.choices.empty()) continue;
            for (const std::string& name : option.names) {
                out << "        " << quoted(node.path + " " + name) << ") "
                    << replyOf(quotedWords(option.choices)) << " ;;\n";
            }
        }
    }
    out << "        *) reply=() ;;\n    esac\n}\n\n";

    // words[1] is the program itself, so the walk starts at 2. The helpers fill one shared reply,
    // so its content is copied to values or names before the next helper overwrites it; names are
    // cut at the colon that described put in. The path lives in zpath because zsh ties the name
    // path to the command search path. After a value option with neither files nor choices nothing
    // is offered, rather than the subcommands.
    out << R"SCRIPT(_zelk() {
    local zpath='zelk' word prev
    local -a reply values names
    local -i i=2
    while (( i < CURRENT )); do
        word="${words[i]}"
        if [[ "$word" == -*=* ]]; then
            :
        elif [[ "$word" == -* ]]; then
            _zelk_value_options "$zpath"
            values=("${reply[@]}")
            if (( ${values[(Ie)$word]} )); then
                (( i++ ))
            fi
        elif [[ "$zpath" == zelk && "$word" == help ]]; then
            :
        else
            _zelk_subcommands "$zpath"
            names=("${reply[@]%%:*}")
            if (( ${names[(Ie)$word]} )); then
                zpath="$zpath $word"
            fi
        fi
        (( i++ ))
    done
    if (( CURRENT > 2 )); then
        prev="${words[CURRENT-1]}"
        _zelk_value_options "$zpath"
        values=("${reply[@]}")
        if (( ${values[(Ie)$prev]} )); then
            _zelk_file_options "$zpath"
            if (( ${reply[(Ie)$prev]} )); then
                _files
                return
            fi
            _zelk_choices "$zpath $prev"
            if (( ${#reply} )); then
                compadd -a reply
            fi
            return
        fi
    fi
    if [[ "${words[CURRENT]}" == -* ]]; then
        _zelk_options "$zpath"
        _describe -t options 'option' reply
    else
        _zelk_subcommands "$zpath"
        _describe -t commands 'command' reply
    fi
}

_zelk "$@"

)SCRIPT";
    return out.str();
}

// Fish gets declarative complete lines, guarded by a condition on the current path, instead of one
// function that computes the reply. The two lists written as functions are those that __zelk_path
// needs to find that path.
std::string fishScript(const CommandSpec& root) {
    const auto nodes = completionNodes(root);
    std::ostringstream out;
    out << "# fish completion for zelk\n\n";
    const auto switchFunction = [&](std::string_view name, auto words) {
        out << "function " << name << "\n    switch $argv[1]\n";
        for (const CompletionNode& node : nodes) {
            const std::vector<std::string> list = words(node);
            if (list.empty()) continue;
            out << "        case " << fishQuoted(node.path) << "\n            printf '%s\\n'";
            for (const std::string& word : list) out << ' ' << fishQuoted(word);
            out << "\n";
        }
        out << "    end\nend\n\n";
    };
    switchFunction("__zelk_subcommand_names",
                   [](const CompletionNode& node) { return subcommandNames(node); });
    switchFunction("__zelk_value_options",
                   [](const CompletionNode& node) { return optionWords(node, valueOption); });
    // __zelk_path walks the tokens before the cursor, without the program name, and skips option
    // values as the other two scripts do; __zelk_is compares the outcome with one node's path. The
    // closing "complete -f" turns file names off for the whole command, so an option that wants
    // files has to turn them on again.
    out << R"SCRIPT(function __zelk_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l zpath zelk
    set -l skip 0
    for word in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case '-*=*'
            case '-*'
                if contains -- $word (__zelk_value_options "$zpath")
                    set skip 1
                end
            case '*'
                if test "$zpath" = zelk -a "$word" = help
                else if contains -- $word (__zelk_subcommand_names "$zpath")
                    set zpath "$zpath $word"
                end
        end
    end
    echo $zpath
end

function __zelk_is
    test (__zelk_path) = "$argv[1]"
end

complete -c zelk -f

)SCRIPT";
    for (const CompletionNode& node : nodes) {
        // The condition is itself a command in a string: the inner double quotes keep a path with
        // spaces one argument, giving '__zelk_is "zelk list"' after quoting.
        const std::string condition = " -n " + fishQuoted("__zelk_is \"" + node.path + "\"");
        for (const auto& [name, abstract] : node.subcommands) {
            out << "complete -c zelk" << condition << " -a " << fishQuoted(name) << " -d "
                << fishQuoted(abstract) << "\n";
        }
        for (const CompletionOption& option : node.options) {
            out << "complete -c zelk" << condition;
            for (const std::string& name : option.names) {
                out << (name.rfind("--", 0) == 0 ? " -l " + fishQuoted(name.substr(2))
                                                 : " -s " + fishQuoted(name.substr(1)));
            }
            out << " -d " << fishQuoted(option.help);
            if (option.completesFiles) {
                // -r demands a value and -F lets files through despite the general -f. The
                // branches below use -x, which demands a value and keeps files out.
                out << " -r -F";
            } else if (!option.choices.empty()) {
                out << " -x -a " << fishQuoted(joined(option.choices));
            } else if (option.takesValue) {
                out << " -x";
            }
            out << "\n";
        }
    }
    return out.str();
}

}  // namespace

// Names are compared exactly, so "Bash" finds nothing. From nullopt parseCommandLine makes a usage
// error.
std::optional<std::string> completionScript(const CommandSpec& root, std::string_view shell) {
    if (shell == "bash") return bashScript(root);
    if (shell == "zsh") return zshScript(root);
    if (shell == "fish") return fishScript(root);
    return std::nullopt;
}

}  // namespace zelk

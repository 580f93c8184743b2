// Machine names that hold commas (made by hand or by an older version) beside the machines their
// pieces name, asked for one by one and as lists, with blanks around the pieces: each request
// reaches exactly the machines it names, or is refused and reaches none. New names hold no
// comma.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "common/UTF8.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

class CommaNamesPropertyTest : public MachineRouteTest {
protected:
    // The routes that take a list of names and act on a running machine: those that answer two
    // names they do not know with an entry for each (found from the route table), and hand a
    // running machine to the main view.
    Names listRoutes() {
        Names routes;
        for (const std::string& prefix : table->routedPrefixes()) {
            if (!prefix.starts_with("/vm/")) continue;
            const auto answer = call(prefix + "?name=No+such+one,No+such+two");
            if (!answer.contains("results") || !answer["results"].is_array() ||
                answer["results"].size() != 2) {
                continue;
            }
            const std::string probe = "probe" + std::to_string(routes.size() + probes_++);
            writeMachine(probe);
            setState(probe, MachineState::running);
            view->actions.clear();
            call(prefix + "?name=" + probe);
            mainQueue.runPending();
            if (!view->actions.empty()) routes.push_back(prefix);
        }
        return routes;
    }

    // The machines a request acted on, from the main view's record ("<action> <name> …").
    std::set<std::string> actedOn(const Names& actions, const Names& machines) {
        std::set<std::string> names;
        for (const auto& action : actions) {
            for (const auto& machine : machines) {
                const auto at = action.find(' ');
                if (at != std::string::npos &&
                    action.compare(at + 1, machine.size() + 1, machine + " ") == 0) {
                    names.insert(machine);
                }
            }
        }
        return names;
    }

private:
    int probes_ = 0;
};

TEST_F(CommaNamesPropertyTest, AListRequestReachesExactlyTheMachinesItNamesOrIsRefused) {
    const Names routes = listRoutes();
    ASSERT_GE(routes.size(), 3u) << "stop, shutdown, pause, …";
    int round = 0;
    EXPECT_TRUE(rc::check("machines with commas in their names, and lists of them", [&] {
        // Each round has machines of its own: "<round><letter>" and joins of them.
        const std::string prefix = "r" + std::to_string(++round);
        const auto letter = rc::gen::element<std::string>("a", "b", "c");
        const auto blank = rc::gen::element<std::string>("", "", " ", "  ");
        const auto nameOf = [&](const Names& letters) {
            std::string name;
            for (std::size_t i = 0; i < letters.size(); ++i) {
                name += (i == 0 ? "" : "," + *blank) + prefix + letters[i];
            }
            return name;
        };
        Names machines;
        for (const auto& letters : *rc::gen::nonEmpty(rc::gen::container<std::vector<Names>>(
                 rc::gen::resize(3, rc::gen::nonEmpty(rc::gen::container<Names>(letter)))))) {
            const std::string name = nameOf(letters);
            const bool twin = std::any_of(machines.begin(), machines.end(), [&](const auto& m) {
                return common::trimmedWhiteSpace(m) == common::trimmedWhiteSpace(name);
            });
            if (!twin) machines.push_back(name);
        }
        for (const auto& machine : machines) {
            writeMachine(machine);
            setState(machine, MachineState::running);
        }
        // Asked: a listed name or a list of letters, with blanks around the pieces.
        const Names asked =
            *rc::gen::nonEmpty(rc::gen::resize(3, rc::gen::container<Names>(letter)));
        const std::string text = *rc::gen::arbitrary<bool>() ? *rc::gen::elementOf(machines)
                                                             : *blank + nameOf(asked) + *blank;
        const std::string route = *rc::gen::elementOf(routes);

        // What the text names: the machine its whole text is, and the machines its pieces are.
        const auto machineFor = [&](const std::string& piece) -> std::optional<std::string> {
            for (const auto& machine : machines) {
                if (machine == piece) return machine;
            }
            for (const auto& machine : machines) {
                if (common::trimmedWhiteSpace(machine) == common::trimmedWhiteSpace(piece)) {
                    return machine;
                }
            }
            return std::nullopt;
        };
        const auto whole = machineFor(text);
        std::set<std::string> pieces;
        for (std::size_t start = 0; start <= text.size();) {
            const auto comma = std::min(text.find(',', start), text.size());
            if (const auto machine = machineFor(text.substr(start, comma - start))) {
                pieces.insert(*machine);
            }
            start = comma + 1;
        }
        const bool isList = text.find(',') != std::string::npos;

        view->actions.clear();
        const auto answer = call(route + "?" + curlFormQuery({{"name", text}}));
        mainQueue.runPending();
        const auto acted = actedOn(view->actions, machines);
        if (whole && isList && !pieces.empty()) {
            // Two readings: refused, naming both, and nothing is done.
            RC_ASSERT(acted.empty());
            RC_ASSERT(messageOf(answer).find("is a machine and also") != std::string::npos);
        } else if (whole) {
            RC_ASSERT(acted == std::set<std::string>{*whole});
        } else {
            RC_ASSERT(acted == pieces);
        }
    }));
}

// A token whose list holds exactly a machine whose name holds a comma reaches that machine by
// its name, and none of the machines its pieces name.
TEST_F(CommaNamesPropertyTest, ATokenForANameWithACommaReachesThatMachine) {
    writeMachine("solo,pair");
    writeMachine("other");
    const std::string secret = storeToken("comma", {"solo,pair"}).secret;
    const auto status = [&](const std::string& uri) {
        const auto answers = sendWith(secret, uri);
        return answers.size() == 1u ? answers.front().status : 0u;
    };
    EXPECT_EQ(status("/vm/info?name=solo,pair"), 200u);
    EXPECT_EQ(status("/vm/info?name=other"), 403u);
    EXPECT_EQ(call("/vm/stop?name=solo,pair"), error("VM is not running"));
}

// A new name is refused when it holds a comma, whatever it names: a machine (created, cloned,
// renamed, made from a template or a linked clone), a snapshot, a template or a network.
TEST_F(CommaNamesPropertyTest, NewNamesHoldNoComma) {
    writeMachine("src");
    struct Case {
        const char* what;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {"create", "/vm/quick-create?name=c,d&os=linux&cpu=1&memory=1&disk=1"},
        {"clone", "/vm/clone?name=src&newname=c,d"},
        {"rename", "/vm/rename?name=src&newname=c,d"},
        {"snapshot", "/vm/snapshot/create?name=src&snapshot=c,d"},
        {"template", "/vm/template/create?name=src&template=c,d"},
        {"network", "/network/add?name=c,d"},
        {"linked clone", "/vm/linkedclone/create?name=src&clone=c,d"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const auto answer = call(test.uri);
        EXPECT_NE(messageOf(answer).find("cannot contain a comma"), std::string::npos)
            << answer.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(bundle("c,d")));
    EXPECT_TRUE(std::filesystem::exists(bundle("src")));
}

}  // namespace
}  // namespace brennix::test

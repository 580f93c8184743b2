#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/e2e/ZelkProcessTest.h"
#include "tests/cli/support/StubServer.h"

namespace zelk::testing {

// "Request completed successfully." and "Request errored." with the server's message.
inline std::string succeeded(const std::string& message) {
    return "Request completed successfully.\n" + message + "\n";
}
inline std::string errored(const std::string& message) {
    return "Request errored.\n" + message + "\n";
}

inline StubServer::Answer json(const std::string& body, unsigned status = 200) {
    return StubServer::Answer{status, "application/json", body};
}

inline std::string envelope(const std::string& result, const std::string& message) {
    return nlohmann::json{{"result", result}, {"message", message}}.dump();
}

// A request a run must send, and the stub's answer to it.
struct ExpectedRequest {
    std::string path;
    QueryItems query{};
    StubServer::Answer answer{};
    // The end of the request target exactly as sent, when the encoding matters.
    std::optional<std::string> targetEnd{};
};

// One run of the real zelk against a fresh stub: the command line, the answers the stub plays on
// the expected paths, and what must come of it.
struct CommandCase {
    std::vector<std::string> args;
    // The one request the stub must see; empty: no request at all (unless `requests` is set).
    std::string path{};
    QueryItems query{};
    StubServer::Answer answer{};
    std::string out{};
    int status = 0;
    std::string method = "GET";
    // A text standard error must hold; without it standard error stays empty.
    std::optional<std::string> err{};
    // "--server 127.0.0.1 --port <stub> --token T" follow the arguments.
    bool connect = true;
    // The requests of a run that sends more than one, in order; when set, `path`, `query` and
    // `answer` are not used.
    std::vector<ExpectedRequest> requests{};

    std::vector<ExpectedRequest> expected() const {
        if (!requests.empty()) return requests;
        if (path.empty()) return {};
        return {{path, query, answer}};
    }
};

class CommandCases : public ZelkProcessTest {
protected:
    CommandCases() { std::filesystem::create_directories(work); }

    static std::string describe(const std::vector<std::string>& args) {
        std::string text = "zelk";
        for (const std::string& arg : args) text += " [" + arg + "]";
        return text;
    }

    RunResult run(std::vector<std::string> args, unsigned short port, bool connect = true,
                  std::optional<std::string> input = std::nullopt) const {
        if (connect) {
            args.insert(args.end(),
                        {"--server", "127.0.0.1", "--port", std::to_string(port), "--token", "T"});
        }
        SpawnOptions spawn = options(kZelkProgram, std::move(args));
        spawn.input = std::move(input);
        spawn.workingDirectory = work.string();
        return runProcess(spawn);
    }

    void check(const CommandCase& c) const {
        const std::string where = describe(c.args);
        const std::vector<ExpectedRequest> expected = c.expected();
        StubServer stub;
        // The answers of one path are played in the order of its requests.
        std::map<std::string, std::vector<StubServer::Answer>> answers;
        for (const ExpectedRequest& request : expected)
            answers[request.path].push_back(request.answer);
        for (auto& [path, sequence] : answers) stub.answerSequence(path, std::move(sequence));

        const RunResult result = run(c.args, stub.port(), c.connect);
        EXPECT_EQ(result.status, c.status) << where << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << where;
        if (c.err) {
            EXPECT_NE(result.err.find(*c.err), std::string::npos) << where << "\n" << result.err;
        } else {
            EXPECT_EQ(result.err, "") << where;
        }
        const auto requests = stub.requests();
        ASSERT_EQ(requests.size(), expected.size())
            << where << (requests.empty() ? "" : ": first " + requests.front().target);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::string which = where + " request " + std::to_string(i + 1);
            EXPECT_EQ(requests[i].method, c.method) << which;
            EXPECT_EQ(requests[i].path(), expected[i].path) << which;
            EXPECT_EQ(readable(queryItems(requests[i].target)), expected[i].query) << which;
            if (const auto& end = expected[i].targetEnd) {
                const std::string& target = requests[i].target;
                EXPECT_TRUE(target.size() >= end->size() &&
                            target.compare(target.size() - end->size(), end->size(), *end) == 0)
                    << which << ": " << target;
            }
            const auto token = requests[i].headers.find("x-auth-token");
            ASSERT_NE(token, requests[i].headers.end()) << which;
            EXPECT_EQ(token->second, "T") << which;
        }
    }

    // The query items as a row writes them; a fixture turns values that differ on every run
    // (encrypted ones) into a stable form here.
    virtual QueryItems readable(QueryItems sent) const { return sent; }

    void check(const std::vector<CommandCase>& cases) const {
        for (const CommandCase& c : cases) check(c);
    }

    // The working folder of every run.
    std::filesystem::path work = folder / "work";
};

}  // namespace zelk::testing

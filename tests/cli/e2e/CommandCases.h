#pragma once

#include <gtest/gtest.h>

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

// One run of the real zelk against a fresh stub: the command line, the answer the stub plays on
// the expected path, and what must come of it.
struct CommandCase {
    std::vector<std::string> args;
    // The one request the stub must see; empty: no request at all.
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
        StubServer stub;
        if (!c.path.empty()) stub.answer(c.path, c.answer);
        const RunResult result = run(c.args, stub.port(), c.connect);
        EXPECT_EQ(result.status, c.status) << where << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << where;
        if (c.err) {
            EXPECT_NE(result.err.find(*c.err), std::string::npos) << where << "\n" << result.err;
        } else {
            EXPECT_EQ(result.err, "") << where;
        }
        const auto requests = stub.requests();
        if (c.path.empty()) {
            EXPECT_TRUE(requests.empty()) << where << ": " << requests.front().target;
            return;
        }
        ASSERT_EQ(requests.size(), 1u) << where;
        EXPECT_EQ(requests[0].method, c.method) << where;
        EXPECT_EQ(requests[0].path(), c.path) << where;
        EXPECT_EQ(queryItems(requests[0].target), c.query) << where;
        const auto token = requests[0].headers.find("x-auth-token");
        ASSERT_NE(token, requests[0].headers.end()) << where;
        EXPECT_EQ(token->second, "T") << where;
    }

    void check(const std::vector<CommandCase>& cases) const {
        for (const CommandCase& c : cases) check(c);
    }

    // The working folder of every run.
    std::filesystem::path work = folder / "work";
};

}  // namespace zelk::testing

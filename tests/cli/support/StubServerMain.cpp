// zelk-stub-server <fixture.json>: the test stub server as a program of its own. It serves the
// fixture's answers on 127.0.0.1, prints its port on a line of standard output and runs until
// SIGINT or SIGTERM.
//
// Fixture: {"tls": false,
//           "answers": {"/vm/all": {"status": 200, "contentType": "application/json",
//                                   "body": <text, or any JSON value sent as JSON>,
//                                   "delayMs": 0, "silent": false}}}
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/cli/support/StubServer.h"

namespace {

zelk::testing::StubServer::Answer readAnswer(const nlohmann::json& entry) {
    zelk::testing::StubServer::Answer answer;
    answer.status = entry.value("status", 200U);
    answer.contentType = entry.value("contentType", std::string("application/json"));
    if (const auto body = entry.find("body"); body != entry.end()) {
        answer.body = body->is_string() ? body->get<std::string>() : body->dump();
    }
    answer.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
    answer.silent = entry.value("silent", false);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zelk-stub-server <fixture.json>\n";
        return 64;
    }
    nlohmann::json fixture;
    try {
        std::ifstream file(argv[1]);
        if (!file) throw std::runtime_error("cannot open the fixture");
        fixture = nlohmann::json::parse(file);
        if (!fixture.is_object()) throw std::runtime_error("the fixture is not an object");
    } catch (const std::exception& error) {
        std::cerr << "zelk-stub-server: " << argv[1] << ": " << error.what() << '\n';
        return 1;
    }

    // The server's threads inherit the blocked signals; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        zelk::testing::StubServer server({.tls = fixture.value("tls", false)});
        if (const auto answers = fixture.find("answers");
            answers != fixture.end() && answers->is_object()) {
            for (const auto& [path, entry] : answers->items()) {
                if (!entry.is_object()) throw std::runtime_error("answer for " + path);
                server.answer(path, readAnswer(entry));
            }
        }
        std::cout << server.port() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& error) {
        std::cerr << "zelk-stub-server: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

/*
 * Lets tests run the built command-line programs as child processes, cut off from the user's own
 * settings. The fixture creates private folders, turns them into environment variables and passes
 * both to the spawning helpers; group settings can be written before a run and read back after it.
 * Alongside it stand a canned server answer with the table expected for it, a parser for recorded
 * request targets, and a socket that makes the application look as if it were running.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/PercentDecoding.h"
#include "tests/cli/e2e/ChildProcess.h"
#include "tests/cli/support/ScratchFolder.h"

namespace zelk::testing {

// The three paths come from macros that the build must define, as there is no fallback here.
inline const std::filesystem::path kZelkProgram = ZELK_E2E_ZELK;
inline const std::filesystem::path kDriverProgram = ZELK_E2E_DRIVER;
inline const std::filesystem::path kStubServerProgram = ZELK_E2E_STUB_SERVER;

// The answer of "/vm/all" with one machine, and the table zelk prints for it.
inline const std::string kOneMachineAnswer =
    R"({"vms":[{"name":"web","info":{"state":"running","os":"Linux","cpu":"2",)"
    R"("memory":"4096 MB","ipAddresses":[]}}]})";
inline const std::string kOneMachineTable =
    "───────────────────────────────────────\n"
    " NAME  STATE      OS       CPU  MEMORY \n"
    "───────────────────────────────────────\n"
    " web   ● running  Linux      2  4096 MB\n"
    "───────────────────────────────────────\n"
    "1 VM\n";

// The query items of a request target, decoded, in the order they were sent.
using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Splits on '&' and then on the first '=', keeping order and duplicates: "/a?x=1&y&z=" gives (x,
// 1), (y, empty) and (z, empty). A target without '?' gives no items.
inline QueryItems queryItems(const std::string& target) {
    QueryItems items;
    const auto question = target.find('?');
    if (question == std::string::npos) return items;
    std::string_view rest = std::string_view(target).substr(question + 1);
    while (!rest.empty()) {
        // A failed find returns npos, the largest size, so min turns it into "up to the end".
        const auto ampersand = std::min(rest.find('&'), rest.size());
        const std::string_view item = rest.substr(0, ampersand);
        const auto equals = std::min(item.find('='), item.size());
        const auto decode = [](std::string_view text) {
            // Text that cannot be decoded becomes a visible marker, so a comparison fails on it
            // instead of an exception ending the test.
            return brennix::common::percentDecode(text).value_or("<undecodable>");
        };
        items.emplace_back(decode(item.substr(0, equals)),
                           equals < item.size() ? decode(item.substr(equals + 1)) : "");
        // For the last item ampersand + 1 is one past the end; min keeps remove_prefix within the
        // view.
        rest.remove_prefix(std::min(ampersand + 1, rest.size()));
    }
    return items;
}

// A listener on the application's single-instance socket under `runtimeFolder`: to the client,
// the application is running while it lives.
class InstanceListener {
public:
    // Nothing accepts here: the backlog lets the kernel complete a client's connect on its own. A
    // failure is reported to the test without throwing.
    explicit InstanceListener(const std::filesystem::path& runtimeFolder) {
        const auto path = runtimeFolder / "brennix" / "instance.sock";
        std::filesystem::create_directories(path.parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is never written, so the path stays
        // NUL-terminated.
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
    }
    // Closing leaves the socket file in place, so a second listener on the same folder would fail
    // to bind.
    ~InstanceListener() { ::close(fd_); }
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    int fd_ = -1;
};

// Runs the real programs with a home, configuration and run-time folder of their own, and with
// locale and time zone pinned.
class ZelkProcessTest : public ::testing::Test {
protected:
    ZelkProcessTest()
        : home(folder / "home"), config(folder / "config"), runtime(folder / "runtime") {
        // The loop variable refers to copies of the paths, which is enough to create the folders.
        // Mode 0700 is what the XDG rules demand of a run-time folder.
        for (const auto& path : {home, config, runtime}) {
            std::filesystem::create_directories(path);
            ::chmod(path.c_str(), 0700);
        }
    }

    // Builds the list from scratch; from the test's own environment it takes just PATH. Entries in
    // `extra` are appended, not merged, so a name already present would appear twice.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> variables{
            "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "LC_ALL=C.UTF-8",
            "TZ=UTC",
        };
        variables.insert(variables.end(), extra.begin(), extra.end());
        return variables;
    }

    SpawnOptions options(const std::filesystem::path& program, std::vector<std::string> args,
                         bool terminal = false, const std::vector<std::string>& extra = {}) const {
        // Callers pass arguments without the program name; it goes in front as argv[0].
        args.insert(args.begin(), program.string());
        return SpawnOptions{std::move(args), environment(extra), terminal};
    }

    // Runs without a terminal, unlike callers that pass options() with `terminal` set.
    RunResult zelk(std::vector<std::string> args,
                   const std::filesystem::path& program = kZelkProgram,
                   const std::vector<std::string>& extra = {}) const {
        return runProcess(options(program, std::move(args), false, extra));
    }

    std::filesystem::path groupFile() const { return config / "Brennix" / "group.json"; }

    void writeGroup(const nlohmann::json& values) const {
        std::filesystem::create_directories(groupFile().parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode changes.
        std::ofstream(groupFile()) << values.dump();
        ::chmod(groupFile().c_str(), 0600);
    }

    // With exceptions off, a missing or malformed file gives a discarded value, not a throw.
    nlohmann::json readGroup() const {
        std::ifstream file(groupFile());
        return nlohmann::json::parse(file, nullptr, false);
    }

    // Must stay ahead of the three paths: members are initialised in declaration order, and those
    // are built from it.
    ScratchFolder folder;
    std::filesystem::path home;
    std::filesystem::path config;
    std::filesystem::path runtime;
};

}  // namespace zelk::testing

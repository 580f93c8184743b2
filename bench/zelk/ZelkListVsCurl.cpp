// Compares the wall time of `zelk list` with a bare curl request for the same answer: both ask
// zelk-stub-server for a list of 20 machines, 5 warm-up runs and 50 timed runs each. Prints the
// median and 90th percentile of each and the ratio of the medians.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kWarmUps = 5;
constexpr int kRuns = 50;
constexpr const char* kToken = "T";

using Clock = std::chrono::steady_clock;

std::optional<std::string> findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string entries = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= entries.size()) {
        const std::size_t end = std::min(entries.find(':', start), entries.size());
        const std::string candidate = entries.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs `argv` with its output on /dev/null (or on `outputFd`); answers the exit status.
int runQuietly(std::vector<std::string> argv, pid_t* started = nullptr, int outputFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    if (started != nullptr) {
        *started = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Summary {
    double median;
    double p90;
};

std::optional<Summary> measure(const std::vector<std::string>& argv) {
    for (int run = 0; run < kWarmUps; ++run) {
        if (runQuietly(argv) != 0) return std::nullopt;
    }
    std::vector<double> milliseconds;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        if (runQuietly(argv) != 0) return std::nullopt;
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const double median = (milliseconds[kRuns / 2 - 1] + milliseconds[kRuns / 2]) / 2.0;
    const double p90 = milliseconds[(kRuns * 9 + 9) / 10 - 1];
    return Summary{median, p90};
}

nlohmann::json twentyMachines() {
    nlohmann::json machines = nlohmann::json::array();
    for (int index = 1; index <= 20; ++index) {
        machines.push_back({{"name", fmt::format("machine-{:02d}", index)},
                            {"info",
                             {{"state", index % 3 == 0 ? "stopped" : "running"},
                              {"os", "Linux"},
                              {"cpu", "2"},
                              {"memory", "4096 MB"},
                              {"ipAddresses", {fmt::format("192.168.64.{}", index + 1)}}}}});
    }
    return {{"vms", machines}};
}

}  // namespace

int main() {
    const auto curl = findInPath("curl");
    if (!curl) {
        std::puts("curl is not installed: the comparison needs it, nothing was measured.");
        return 0;
    }

    char pattern[] = "/tmp/zelk-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    const auto fixture = folder / "fixture.json";
    std::ofstream(fixture) << nlohmann::json{
        {"answers", {{"/vm/all", {{"body", twentyMachines()}}}}}};

    int portPipe[2];
    if (pipe(portPipe) != 0) return 1;
    pid_t server = 0;
    if (runQuietly({ZELK_BENCH_STUB_SERVER, fixture.string()}, &server, portPipe[1]) != 0) {
        std::puts("zelk-stub-server could not be started.");
        return 1;
    }
    close(portPipe[1]);
    std::string port;
    char byte = 0;
    while (read(portPipe[0], &byte, 1) == 1 && byte != '\n') port += byte;
    close(portPipe[0]);

    const std::vector<std::string> zelk{ZELK_BENCH_ZELK, "list", "--server", "127.0.0.1",
                                        "--port",        port,   "--token",  kToken};
    const std::vector<std::string> bare{*curl, "-s", "-H", std::string("X-Auth-Token: ") + kToken,
                                        "http://127.0.0.1:" + port + "/vm/all"};
    const auto zelkTimes = measure(zelk);
    const auto curlTimes = measure(bare);

    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    if (!zelkTimes || !curlTimes) {
        std::puts("A run failed; nothing to compare.");
        return 1;
    }
    fmt::print("{} warm-up and {} timed runs each, 20 machines from zelk-stub-server\n", kWarmUps,
               kRuns);
    fmt::print("zelk list  median {:7.2f} ms   p90 {:7.2f} ms\n", zelkTimes->median,
               zelkTimes->p90);
    fmt::print("curl       median {:7.2f} ms   p90 {:7.2f} ms\n", curlTimes->median,
               curlTimes->p90);
    fmt::print("ratio zelk/curl (medians): {:.2f}\n", zelkTimes->median / curlTimes->median);
    return 0;
}

// Compares the wall time of `zelk list` with a bare curl request for the same answer, against
// the real application serving a library of 20 machines: zelk runs as the application's user
// (its target, port and token from the shared settings, as a user types it), curl asks the same
// URL with the master token in "X-Auth-Token". 5 warm-up runs and 100 timed runs each,
// alternating; prints the median and 90th percentile of each, the ratio of the medians and the
// load average (other work on the machine moves the times; the ratio is the robust part), and
// the size of the zelk program.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchApplication.h"


namespace {

constexpr int kWarmUps = 5;
constexpr int kRuns = 100;
constexpr int kMachines = 20;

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
int runQuietly(std::vector<std::string> argv, char** environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Summary {
    double median;
    double p90;
};

Summary summarize(std::vector<double> milliseconds) {
    std::sort(milliseconds.begin(), milliseconds.end());
    const std::size_t count = milliseconds.size();
    const double median = (milliseconds[count / 2 - 1] + milliseconds[count / 2]) / 2.0;
    const double p90 = milliseconds[(count * 9 + 9) / 10 - 1];
    return Summary{median, p90};
}

std::optional<double> timedRun(const std::vector<std::string>& argv, char** environment) {
    const auto start = Clock::now();
    if (runQuietly(argv, environment) != 0) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    // "--serve": start the application only, print its environment and its curl command, and
    // keep it running until standard input closes (for perf stat and profiles by hand).
    // Any other argument: the zelk to measure instead of the one built with the bench.
    // "--cpu N": the timed programs run on CPU N alone (the application keeps every CPU), which
    // steadies the figures on a machine busy with other work.
    bool serveOnly = false;
    std::optional<int> cpu;
    std::string zelkProgram = ZELK_BENCH_ZELK;
    for (int index = 1; index < argc; ++index) {
        const std::string arg = argv[index];
        if (arg == "--serve") {
            serveOnly = true;
        } else if (arg == "--cpu" && index + 1 < argc) {
            cpu = std::atoi(argv[++index]);
        } else {
            zelkProgram = arg;
        }
    }
    const auto curl = findInPath("curl");
    if (!curl) {
        std::puts("curl is not installed: the comparison needs it, nothing was measured.");
        return 0;
    }
    try {
        brennix::bench::BenchApplication application(kMachines);
        application.start(ZELK_BENCH_APP);

        std::vector<std::string> variables = application.environment();
        std::vector<char*> environment;
        for (auto& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);

        const std::vector<std::string> zelk{zelkProgram, "list"};
        const std::vector<std::string> bare{
            *curl, "-s", "-H", "X-Auth-Token: " + application.masterToken(),
            "http://127.0.0.1:" + std::to_string(application.port()) + "/vm/all"};

        if (serveOnly) {
            for (const std::string& variable : variables) fmt::print("export '{}'\n", variable);
            fmt::print("# curl -s -H 'X-Auth-Token: {}' http://127.0.0.1:{}/vm/all\n",
                       application.masterToken(), application.port());
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
            return 0;
        }

        if (cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(*cpu, &set);
            if (sched_setaffinity(0, sizeof(set), &set) != 0) {
                fmt::print("Cannot run on CPU {}.\n", *cpu);
                return 1;
            }
        }

        // Alternating runs, each program first in every other pair, so that a change of the
        // machine's load and the warmth left by the other program meet both alike.
        std::vector<double> zelkTimes, curlTimes;
        for (int run = 0; run < kWarmUps + kRuns; ++run) {
            std::optional<double> zelkTime, curlTime;
            if (run % 2 == 0) {
                zelkTime = timedRun(zelk, environment.data());
                curlTime = timedRun(bare, environment.data());
            } else {
                curlTime = timedRun(bare, environment.data());
                zelkTime = timedRun(zelk, environment.data());
            }
            if (!zelkTime || !curlTime) {
                std::puts("A run failed; nothing to compare.");
                return 1;
            }
            if (run < kWarmUps) continue;
            zelkTimes.push_back(*zelkTime);
            curlTimes.push_back(*curlTime);
        }
        const Summary zelkSummary = summarize(zelkTimes);
        const Summary curlSummary = summarize(curlTimes);
        fmt::print(
            "{} warm-up and {} timed runs each, {} machines from the application "
            "(load average {}{})\n",
            kWarmUps, kRuns, kMachines, loadAverage(),
            cpu ? fmt::format("; zelk and curl on CPU {}", *cpu) : std::string());
        fmt::print("zelk list  median {:7.2f} ms   p90 {:7.2f} ms\n", zelkSummary.median,
                   zelkSummary.p90);
        fmt::print("curl       median {:7.2f} ms   p90 {:7.2f} ms\n", curlSummary.median,
                   curlSummary.p90);
        fmt::print("ratio zelk/curl (medians): {:.2f}\n", zelkSummary.median / curlSummary.median);
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(zelkProgram, sizeError);
        if (!sizeError) fmt::print("zelk program: {:.1f} MB\n", static_cast<double>(size) / 1e6);
    } catch (const std::exception& error) {
        fmt::print("zelk-list-vs-curl: {}\n", error.what());
        return 1;
    }
    return 0;
}

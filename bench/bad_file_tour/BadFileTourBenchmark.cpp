// bad_file_tour_bench: the whole bad-file tour (see tests/server/e2e/BadFileTour.h): every file
// a tour of every operation leaves, in every bad form, met by every route the real application
// serves. A program, not a test: it prints its progress, every finding and its figures, and
// exits 1 on any finding.
//
//   bad_file_tour_bench [--seed S] [--cases N] [--bound-ms MS] [--shard I/N] [--only TEXT]
//
// With --shard I/N it runs the I-th of N shares of the cases (I from 0): N runs side by side with
// one seed cover the whole set. With --only it runs the cases whose "<file> <form>" (identifiers
// written ID) holds TEXT, e.g. --only "group.json.lock empty".

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "BadFileTour.h"

namespace {

std::optional<brennix::test::BadFileTourOptions> parseOptions(int argc, char** argv) {
    brennix::test::BadFileTourOptions options;
    options.program = BRENNIX_TOUR_APP;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--seed") {
            options.seed = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (option == "--cases") {
            options.sample = std::stoul(value());
        } else if (option == "--shard") {
            const std::string text = value();
            const auto slash = text.find('/');
            if (slash == std::string::npos) return std::nullopt;
            options.shard = std::stoul(text.substr(0, slash));
            options.shards = std::stoul(text.substr(slash + 1));
            if (options.shards == 0 || options.shard >= options.shards) return std::nullopt;
        } else if (option == "--only") {
            options.only = value();
        } else if (option == "--bound-ms") {
            options.answerBound = std::chrono::milliseconds(std::stol(value()));
        } else {
            return std::nullopt;
        }
    }
    options.progress = [](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto options = parseOptions(argc, argv);
        if (!options) {
            std::fprintf(stderr,
                         "usage: bad_file_tour_bench [--seed S] [--cases N] "
                         "[--bound-ms MS] [--shard I/N] [--only TEXT]\n");
            return 2;
        }
        const auto result = brennix::test::runBadFileTour(*options);
        for (const auto& failure : result.tourFailures) std::printf("tour: %s\n", failure.c_str());
        std::map<std::string, int> byForm;
        for (const auto& finding : result.findings) {
            std::printf("FINDING %s\n", brennix::test::describe(finding).c_str());
            ++byForm[finding.form];
        }
        std::printf(
            "seed %u: %zu routes, %zu files, %zu cases, %zu requests, %zu restarts, "
            "%zu findings in %.1f s\n",
            options->seed, result.routes.size(), result.files.size(), result.cases.size(),
            result.requests, result.restarts, result.findings.size(),
            static_cast<double>(result.elapsed.count()) / 1000.0);
        for (const auto& [form, count] : byForm) std::printf("  %s: %d\n", form.c_str(), count);
        return result.findings.empty() && result.tourFailures.empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bad_file_tour_bench: %s\n", error.what());
        return 2;
    }
}

/*
 * Times batches of records going through a LogManager to a scratch folder, with logging first
 * switched on in a settings file of its own. The manager and its settings live in an inner block,
 * so both are destroyed before the folder is deleted.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/LogManager.h"
#include "core/UserDefaultManager.h"

namespace brennix {
namespace {

// Records per second through `log` with logging on, counted until they are on disk.
void BM_LogThroughput(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brennix-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    // mkdtemp has replaced the X's in `pattern` in place, so the folder's name is read only now.
    const std::filesystem::path folder = pattern;
    {
        UserDefaultManager settings(folder / "settings.json");
        settings.set("logs", true);
        LogManager log(folder / "Brennix" / "logs.ndjson", &settings);

        const auto batch = state.range(0);
        const std::string message = "Virtual Machine vm1 started successfully with 4 CPUs.";
        for (auto _ : state) {
            for (std::int64_t i = 0; i < batch; ++i) log.log("vm1", LogType::info, message);
            log.flush();
        }
        state.SetItemsProcessed(state.iterations() * batch);
    }
    std::filesystem::remove_all(folder);
}
// Rates are taken from wall-clock time, so waiting for the disk in flush counts as well as CPU
// time.
BENCHMARK(BM_LogThroughput)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennix

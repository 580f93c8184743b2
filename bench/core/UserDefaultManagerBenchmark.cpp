#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/UserDefaultManager.h"

namespace {

// A private folder for the benchmark's settings file, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brennix-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A settings read on an unchanged settings.json: one read of the file and a look-up in the
// cached object, as every log record pays for reading "logs".
void boolForKeyOnUnchangedFile(benchmark::State& state) {
    ScratchFolder folder;
    if (folder.path().empty()) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    brennix::UserDefaultManager settings(folder.path() / "Brennix" / "settings.json");
    for (int i = 0; i < 20; ++i) {
        settings.set("key" + std::to_string(i), i);
    }
    settings.addRecentVirtualMachine("vm1");
    if (!settings.set("logs", true).success) {
        state.SkipWithError("cannot write the settings file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.boolForKey("logs"));
    }
}
BENCHMARK(boolForKeyOnUnchangedFile);

}  // namespace

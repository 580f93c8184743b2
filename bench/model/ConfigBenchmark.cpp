#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "model/VirtualMachineConfig.h"

namespace {

std::string readFullFixture() {
    std::ifstream file(BRENNIX_MODEL_FULL_FIXTURE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One load and save of a typical "config.json": parse, decode, encode, write the text.
void readAndWriteFullConfig(benchmark::State& state) {
    const std::string text = readFullFixture();
    if (text.empty()) {
        state.SkipWithError("cannot read " BRENNIX_MODEL_FULL_FIXTURE);
        return;
    }
    for (auto _ : state) {
        const auto config = brennix::VirtualMachineConfig::fromJSONText(text);
        std::string written = config.toJSONText();
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(readAndWriteFullConfig);

void readFullConfig(benchmark::State& state) {
    const std::string text = readFullFixture();
    for (auto _ : state) {
        auto config = brennix::VirtualMachineConfig::fromJSONText(text);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(readFullConfig);

void writeFullConfig(benchmark::State& state) {
    const auto config = brennix::VirtualMachineConfig::fromJSONText(readFullFixture());
    for (auto _ : state) {
        std::string written = config.toJSONText();
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(writeFullConfig);

}  // namespace

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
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

// The largest "config.json" the library reads (1 MiB), in the two forms that cost most: one
// long text ("descr"), and as many small tokens as fit (an array of numbers under a key the
// reader does not know). The figure is what one load costs the thread that parses it.
std::string largestConfig(bool manyTokens) {
    nlohmann::json json = nlohmann::json::parse(readFullFixture());
    const std::size_t base = json.dump().size();
    constexpr std::size_t kLimit = 1024 * 1024;
    if (manyTokens) {
        nlohmann::json numbers = nlohmann::json::array();
        std::size_t size = base + 16;
        while (size + 2 < kLimit) {
            numbers.push_back(7);
            size += 2;
        }
        json["padding"] = std::move(numbers);
    } else {
        json["general"]["descr"] = std::string(kLimit - base - 16, 'x');
    }
    return json.dump();
}

void readLargestConfig(benchmark::State& state) {
    const std::string text = largestConfig(state.range(0) != 0);
    for (auto _ : state) {
        auto config = brennix::VirtualMachineConfig::fromJSONText(text);
        benchmark::DoNotOptimize(config);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(readLargestConfig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void writeFullConfig(benchmark::State& state) {
    const auto config = brennix::VirtualMachineConfig::fromJSONText(readFullFixture());
    for (auto _ : state) {
        std::string written = config.toJSONText();
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(writeFullConfig);

}  // namespace

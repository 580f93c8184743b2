// Runs the real application over a fresh library of MACHINES stopped machines (default 20)
// until SIGINT or SIGTERM, for load generators outside the process. Prints
// "port <n> token <master token>" once "/vm/list" answers.
//
// Usage: http_bench_application [MACHINES]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "BenchApplication.h"

int main(int argc, char** argv) {
    const int machines = argc > 1 ? std::atoi(argv[1]) : 20;
    const sigset_t signals = brennix::bench::blockStopSignals();
    try {
        brennix::bench::BenchApplication application(machines);
        application.start(BRENNIX_BENCH_APP);
        std::printf("port %u token %s\n", static_cast<unsigned>(application.port()),
                    application.masterToken().c_str());
        std::fflush(stdout);
        brennix::bench::waitForStopSignal(signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "http_bench_application: %s\n", error.what());
        return 1;
    }
    return 0;
}

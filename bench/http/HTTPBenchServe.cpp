// Serves the benchmark's fixed answer until SIGINT or SIGTERM, for load generators outside
// the process. Prints "port <n> loops <n> token <master token> scoped <secret>" once the
// server listens; the scoped secret is one of SCOPED_TOKENS stored tokens ("-" without them).
//
// Usage: http_bench_serve [SCOPED_TOKENS]
#include <cstdio>
#include <cstdlib>

#include "BenchServer.h"

int main(int argc, char** argv) {
    const int scopedTokens = argc > 1 ? std::atoi(argv[1]) : 0;
    const sigset_t signals = brennix::bench::blockStopSignals();

    brennix::bench::BenchServer server(scopedTokens);
    std::printf("port %u loops %zu token %s scoped %s\n",
                static_cast<unsigned>(server.server->boundPort()),
                server.server->loopThreadCount(), server.masterToken.c_str(),
                server.scopedSecret.empty() ? "-" : server.scopedSecret.c_str());
    std::fflush(stdout);

    brennix::bench::waitForStopSignal(signals);
    return 0;
}

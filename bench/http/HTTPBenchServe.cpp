// Serves the benchmark's fixed answer until SIGINT or SIGTERM, for load generators outside
// the process. Prints "port <n> loops <n> token <master token>" once the server listens.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "BenchServer.h"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    brennix::bench::BenchServer server;
    std::printf("port %u loops %zu token %s\n", static_cast<unsigned>(server.server->boundPort()),
                server.server->loopThreadCount(), server.masterToken.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

/*
 * Times GET "/vm/list" over loopback against a server living in the benchmark's own process.
 * Benchmark threads share one BenchServer and its port; an iteration connects, sends the request,
 * and reads to the end of the stream. A wrong answer raises the "failures" counter and the run
 * goes on.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "BenchServer.h"

namespace {

using namespace brennix::bench;

// Built by the first caller, which here is before the timed loop; other threads calling meanwhile
// wait until it is ready.
BenchServer& benchServer() {
    static BenchServer instance;
    return instance;
}

bool fetchList(unsigned short port) {
    static const std::string request =
        "GET /vm/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + benchServer().masterToken +
        "\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    std::string received;
    char buffer[4096];
    // The close of the connection marks the end of the answer, so no length is parsed.
    while (ok) {
        auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return received.starts_with("HTTP/1.1 200") && received.ends_with(kBody);
}

// One request per iteration, each on its own connection as the server closes after its answer.
void BM_SmallJSONAnswer(benchmark::State& state) {
    unsigned short port = benchServer().server->boundPort();
    std::size_t failures = 0;
    for (auto _ : state) {
        if (!fetchList(port)) ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
// Wall time, because the answering is done by the server's threads.
BENCHMARK(BM_SmallJSONAnswer)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

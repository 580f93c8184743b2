/*
 * Measures large transfers in both directions and what they add to the peak memory of the process.
 * The first benchmark alternates DownloadManager with a curl child process on the same 1 GiB body
 * from a local test server, and compares their medians. The second wires the image routes into a
 * real HTTPServer and pushes 2 GiB through the upload route from a plain socket. Both take their
 * memory baseline after their own buffers exist, then repeat the transfer five times within a
 * single benchmark iteration.
 */
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/CurlDownloadTransport.h"
#include "catalog/DownloadManager.h"
#include "common/Random.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "server/routes/ImageRoutes.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteTable.h"
#include "support/DownloadTestServer.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "tests/server/http/HTTPTestSupport.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kGiB = 1024ULL * 1024 * 1024;

// The process's peak resident size in KiB (VmHWM).
long peakResidentKiB() {
    // A line such as "VmHWM:   123456 kB" loses its six-character label; stol then skips the
    // blanks and stops at the unit, giving 123456. The kernel's figure is a high-water mark, so a
    // difference between two readings shows only growth beyond the earlier peak. Without such a
    // line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0;
}

// Sorts its own copy, so the caller's order of runs survives. Needs at least one value; with five
// the index is 5 / 2 = 2, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Where the manager and curl put their downloads.
std::filesystem::path managerOutput(const std::filesystem::path& bundles) {
    return bundles / "images" / "random.iso";
}
std::filesystem::path curlOutput(const std::filesystem::path& bundles) {
    return bundles / "curl.iso";
}

// Every timed run starts from the same state of the disk: the files of earlier runs are gone,
// and nothing they left in the page cache is still being written while the next run is timed.
void settleDisk(const std::filesystem::path& bundles) {
    // remove() merely returns false for a missing file, so the first run passes through here too.
    std::filesystem::remove(managerOutput(bundles));
    std::filesystem::remove(curlOutput(bundles));
    ::sync();
}

// One download of `url` into `bundles` by the manager; its seconds.
double managerRun(DownloadManager& manager, const std::string& url,
                  const std::filesystem::path& bundles) {
    // Settled before the clock starts, so the deletion and the sync are not part of the measured
    // time.
    settleDisk(bundles);
    const auto start = Clock::now();
    // The name must agree with managerOutput(), or settleDisk() would leave the previous file in
    // place.
    manager.startDownload("random.iso", url, bundles);
    std::optional<std::string> status;
    for (;;) {
        // An absent status counts as still running. The 5 ms sleep sets the resolution: an end
        // just after a poll is noticed about 5 ms late, which is small against runs of seconds.
        status = manager.statusForFile("random.iso");
        if (status && *status != "downloading") break;
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed download still yields its time; this line on stderr is how such a run can be told
    // from a good one.
    if (*status != "done") std::fprintf(stderr, "a download ended as \"%s\"\n", status->c_str());
    return seconds;
}

// One download by "curl -s -o"; its seconds.
double curlRun(const std::string& url, const std::filesystem::path& bundles) {
    settleDisk(bundles);
    const std::filesystem::path target = curlOutput(bundles);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    // execlp returns only when curl could not be started. _exit then ends the child without
    // running the exit handlers or flushing the stdio buffers it inherited from the parent.
    if (child == 0) {
        ::execlp("curl", "curl", "-s", "-o", target.c_str(), url.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Taken after waitpid, so curl's time includes starting the process and its exit, not just the
    // transfer.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
    test::TemporaryDirectory bundles;
    test::DownloadTestServer server;
    // The body is allocated and filled before the baseline is read, so its 1 GiB is already in the
    // peak and does not show up as growth.
    auto body = std::make_shared<std::string>(kGiB, '\0');
    common::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(body->data()), body->size()));
    server.serve("/random.iso", body);
    // Declared before the manager, which receives its address, so it is destroyed after it.
    test::ManualMainQueue queue;
    DownloadManager manager(DownloadManager::Services{std::make_shared<CurlDownloadTransport>(),
                                                      {},
                                                      &queue,
                                                      {},
                                                      [](LogType, const std::string&) {},
                                                      {}});
    const long baseline = peakResidentKiB();
    std::vector<double> managerTimes;
    std::vector<double> curlTimes;
    // One untimed run of each first: whichever transfer comes first in the process was seen to
    // take several times as long as the rest (6-12 s against 2-3 s), which says nothing about
    // either.
    managerRun(manager, server.url("/random.iso"), bundles.path());
    curlRun(server.url("/random.iso"), bundles.path());
    // The two take turns within each pair, so a slow drift of the machine falls on both rather
    // than on one.
    for (auto _ : state) {
        for (int run = 0; run < 5; ++run) {
            managerTimes.push_back(managerRun(manager, server.url("/random.iso"), bundles.path()));
            curlTimes.push_back(curlRun(server.url("/random.iso"), bundles.path()));
        }
    }
    const double managerMedian = median(managerTimes);
    const double curlMedian = median(curlTimes);
    // KiB to MiB. Only this process is counted, so curl's own memory stays out, while the test
    // server's is included because it shares the process. The untimed runs come after the baseline
    // and therefore count as well.
    const double growthMiB = double(peakResidentKiB() - baseline) / 1024.0;
    std::printf(
        "1 GiB download: manager median %.3f s, curl median %.3f s, ratio %.3f, "
        "VmHWM growth %.1f MiB\n",
        managerMedian, curlMedian, managerMedian / curlMedian, growthMiB);
    state.counters["manager_s"] = managerMedian;
    state.counters["curl_s"] = curlMedian;
    state.counters["ratio"] = managerMedian / curlMedian;
    state.counters["vmhwm_growth_MiB"] = growthMiB;
}
// One iteration already holds five runs of each; the counters carry the result, as the library's
// own time spans all ten with their settling.
BENCHMARK(BM_DownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond);

// The application's view for the upload route: a main window over `bundles`.
class BundlesContext : public test::FakeServerContext {
public:
    explicit BundlesContext(std::filesystem::path bundles) : bundles_(std::move(bundles)) {}
    std::optional<std::filesystem::path> bundlesFolder() const override { return bundles_; }

private:
    std::filesystem::path bundles_;
};

void BM_UploadThroughTheRoute(benchmark::State& state) {
    test::TemporaryDirectory home;
    // The settings and the log of this run stay in its own folder.
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const std::filesystem::path bundles = home / "bundles";
    std::filesystem::create_directories(bundles / "images");
    test::ManualMainQueue queue;
    // Installed for the whole process, so it has to stay alive until install(nullptr) at the end
    // of the function.
    MainQueue::install(&queue);
    auto context = std::make_shared<BundlesContext>(bundles);
    ServerHooks hooks;
    // Accepts any request as "master", which is why the head sent below carries no token.
    hooks.authenticate = [](RequestHandler&, const ServerHooks::AuthenticationRequest&) {
        return std::optional<std::string>("master");
    };
    // Uploads are staged in the same "images" folder where the finished image is looked up at the
    // end.
    hooks.uploadStagingFolder = [bundles] { return std::optional(bundles / "images"); };
    auto table = std::make_shared<RouteTable>();
    test::ManualMainQueue unused;
    // registerImageRoutes() takes a manager, but no download is started here, so it gets a queue
    // that nothing in this function pumps.
    DownloadManager downloads(DownloadManager::Services{
        std::make_shared<CurlDownloadTransport>(), {}, &unused, {}, {}, {}});
    registerImageRoutes(*table, downloads);
    installRouteDispatcher(hooks, table, context);
    {
        // Declared before the server and so destroyed after it: the main queue is pumped for as
        // long as the server exists.
        test::MainQueuePump pump(queue);
        HTTPServer server(hooks, context);
        server.start(0);
        // Port 0 lets the system choose one; boundPort() is read only after this wait.
        server.waitForControlQueue();
        // The same 4 MiB are sent over and over, so the sender never holds the 2 GiB, and being
        // allocated before the baseline they do not count as growth.
        const std::string chunk(4 * 1024 * 1024, 'u');
        const long baseline = peakResidentKiB();
        std::vector<double> times;
        for (auto _ : state) {
            for (int run = 0; run < 5; ++run) {
                const auto start = Clock::now();
                // Head, then 2 GiB in 4 MiB pieces from a socket of our own.
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(server.boundPort());
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                const std::string head =
                    "POST /vm/images/upload?name=Big&type=linux HTTP/1.1\r\nContent-Length: " +
                    std::to_string(2 * kGiB) + "\r\n\r\n";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                // 2 GiB / 4 MiB = 512 pieces, which add up to exactly the announced
                // Content-Length.
                for (std::size_t sent = 0; sent < 2 * kGiB; sent += chunk.size()) {
                    std::size_t offset = 0;
                    // send() may accept only part of a piece; the offset resumes at the first byte
                    // not yet taken.
                    while (offset < chunk.size()) {
                        const auto n =
                            ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        offset += static_cast<std::size_t>(n);
                    }
                }
                char answer[4096];
                // Waits until the server closes the connection, so the measured time runs to the
                // end of its answer and not just to the last byte sent.
                while (::recv(fd, answer, sizeof answer, 0) > 0) {
                }
                ::close(fd);
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        const double growthMiB = double(peakResidentKiB() - baseline) / 1024.0;
        std::printf("2 GiB upload: median %.3f s, VmHWM growth %.1f MiB, image %ju bytes\n",
                    median(times), growthMiB,
                    std::uintmax_t(std::filesystem::file_size(bundles / "images" / "big.iso")));
        state.counters["upload_s"] = median(times);
        state.counters["vmhwm_growth_MiB"] = growthMiB;
        // Stopped while the pump still runs, and waited for before the scope takes both away.
        server.stop();
        server.waitForControlQueue();
    }
    MainQueue::install(nullptr);
}
BENCHMARK(BM_UploadThroughTheRoute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brennix

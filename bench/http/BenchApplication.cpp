/*
 * Runs the real application as a child process in a private home and talks to it over loopback
 * HTTP. The constructor picks a port and a master token, writes both to the settings and fills a
 * folder with machine bundles; start then spawns the program and polls it through benchRequest
 * until it lists its machines. The process id kept in between is what stop signals and reaps, and
 * the destructor stops whatever is still running.
 */
#include "BenchApplication.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/UUID.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"

extern char** environ;

namespace brennix::bench {

namespace {

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed so that the application can bind the port itself.
unsigned short freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The index decides name and size: machine 5 becomes "machine-05" with 1 + 5 % 4 = 2 CPUs and a
// memory size of 1024 * (1 + 5 % 3) = 3072.
void writeMachine(const std::filesystem::path& bundles, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "machine-%02d", index);
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.general.descr = "bench machine";
    config.cpuMemory.cpuCount = 1 + index % 4;
    config.cpuMemory.memorySize = 1024 * (1 + index % 3);
    // The bundle gets only a config.json, so the configuration must not name disks.
    config.disks.clear();
    const auto bundle = bundles / (std::string(name) + ".zelk");
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "config.json", std::ios::binary | std::ios::trunc)
        << config.toJSONText();
}

}  // namespace

// Returns the reply as constructed when connecting or sending fails or no complete head arrives.
// `quiet` limits each wait for more bytes, not the request as a whole.
BenchReply benchRequest(unsigned short port, const std::string& target, const std::string& token,
                        std::chrono::milliseconds quiet) {
    BenchReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    // With "Connection: close" the server ends the connection after its answer, so the loop below
    // stops at end of stream instead of waiting out `quiet`.
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
    std::string received;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        pollfd waiting{fd, POLLIN, 0};
        while (::poll(&waiting, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    const auto headEnd = received.find("\r\n\r\n");
    if (received.starts_with("HTTP/1.") && received.size() > 12 && headEnd != std::string::npos) {
        // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after
        // it.
        reply.status = static_cast<unsigned>(std::atoi(received.c_str() + 9));
        reply.body = received.substr(headEnd + 4);
    }
    return reply;
}

BenchApplication::BenchApplication(int machines, bool log)
    : path_(home_.path()), port_(freeLoopbackPort()), masterToken_(common::UUID::random().toString()) {
    const auto runtime = path_ / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto bundles = path_ / "bundles";
    std::filesystem::create_directories(bundles);
    {
        // The settings writers post their notices; they are dropped with the queue.
        ThreadMainQueue queue;
        MainQueue::install(&queue);
        auto& settings = UserDefaultManager::shared();
        settings.set(BrennixManager::kBundlesFolderKey, SecurityBookmarks::makeBookmark(bundles));
        settings.set("serverMode", true);
        settings.set("logs", log);
        auto& group = common::GroupUserDefaultManager::shared();
        group.setHttpPort(port_);
        group.setCliServer(true);
        group.setCliToken(masterToken_);
        group.setHttpsEnabled(false);
        resetSharedInstances();
        // Uninstalled before `queue` leaves its scope, so that no pointer to a destroyed queue
        // stays behind.
        MainQueue::install(nullptr);
    }
    for (int index = 1; index <= machines; ++index) writeMachine(bundles, index);
}

BenchApplication::~BenchApplication() { stop(SIGTERM); }

// Returns the raw status from waitpid, or -1 when nothing is running. The wait has no time limit,
// so `signal` must be one that ends the application.
int BenchApplication::stop(int signal) {
    if (application_ <= 0) return -1;
    ::kill(application_, signal);
    int status = 0;
    ::waitpid(application_, &status, 0);
    // A later call, such as the destructor's, then does nothing instead of signalling a process id
    // the system may have given to another process.
    application_ = -1;
    return status;
}

// The complete environment of the child: nothing is inherited from the caller, so its own folders,
// locale and time zone don't reach the application.
std::vector<std::string> BenchApplication::environment() const {
    return {
        "HOME=" + path_.string(),
        "XDG_CONFIG_HOME=" + (path_ / ".config").string(),
        "XDG_DATA_HOME=" + (path_ / ".local" / "share").string(),
        "XDG_RUNTIME_DIR=" + (path_ / "runtime").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LC_ALL=C.UTF-8",
        "TZ=UTC",
    };
}

// Returns once the application answers; throws when it can't be spawned, ends early or stays
// silent for a minute. In the last case it's still running, and stop or the destructor ends it.
void BenchApplication::start(const std::string& program) {
    std::vector<std::string> variables = environment();
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    // These pointers lead into the strings of `variables`, which must not change until the spawn
    // is done.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string programText = program;
    std::string hidden = "--hidden";
    char* argv[] = {programText.data(), hidden.data(), nullptr};

    const std::string output = (path_ / "application.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in the order added: descriptor 1 is already the output file here, so errors
    // go there too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The folder changes before the program is executed, so a relative `program` would be looked
    // up from path_.
    posix_spawn_file_actions_addchdir_np(&actions, path_.c_str());
    // The caller may block the stop signals for sigwait; the application gets them unblocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the signal mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        posix_spawn(&application_, argv[0], &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The process id is unspecified after a failed spawn, and stop must not signal it.
        application_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this answer 0 while the application runs; its id means that it ended and
        // has been reaped.
        if (::waitpid(application_, &status, WNOHANG) == application_) {
            application_ = -1;
            throw std::runtime_error(program + " ended before it answered; see " + output);
        }
        const BenchReply reply = benchRequest(port_, "/vm/list", masterToken_);
        // A 200 with "vms" in the body shows that the server is up, takes the master token and can
        // list the library.
        if (reply.status == 200 && reply.body.find("\"vms\"") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(program + " did not answer within a minute");
}

}  // namespace brennix::bench

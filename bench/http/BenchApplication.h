#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchServer.h"

namespace brennix::bench {

// The real application, `brennix --hidden` offscreen, over a fresh home that holds a library
// of `machines` stopped Linux machines ("machine-01", ...) and settings that start its server
// on a free loopback port with a master token of its own; its log is off unless `log`. Stopped
// and its home removed on destruction.
class BenchApplication {
public:
    explicit BenchApplication(int machines, bool log = false);
    ~BenchApplication();
    BenchApplication(const BenchApplication&) = delete;
    BenchApplication& operator=(const BenchApplication&) = delete;

    // Starts `program --hidden` and waits until "/vm/list" answers with the master token;
    // throws after a minute.
    void start(const std::string& program);

    unsigned short port() const { return port_; }
    const std::string& masterToken() const { return masterToken_; }
    // Sends `signal` to the application and waits for it to end; its status as waitpid gives it,
    // -1 when it was not running. start() may follow.
    int stop(int signal);
    // The application's process; -1 before start().
    pid_t pid() const { return application_; }
    const std::filesystem::path& home() const { return path_; }
    std::filesystem::path bundles() const { return path_ / "bundles"; }
    // Leaves the home on disk when this goes.
    void keepHome() { home_.keep(); }
    // The environment the application runs with ("NAME=value"), for programs run as its user.
    std::vector<std::string> environment() const;

private:
    TemporarySettingsHome home_;
    std::filesystem::path path_;
    unsigned short port_ = 0;
    std::string masterToken_;
    pid_t application_ = -1;
};

// One GET over loopback with `token` in "X-Auth-Token"; the status and body, status 0 when
// nothing came back or nothing arrived for `quiet` at any point of the answer.
struct BenchReply {
    unsigned status = 0;
    std::string body;
};
BenchReply benchRequest(unsigned short port, const std::string& target, const std::string& token,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5));

}  // namespace brennix::bench

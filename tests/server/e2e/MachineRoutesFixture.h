#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/e2e/ChildProcess.h"
#include "model/NetworkConfig.h"
#include "model/VirtualMachineConfig.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// The machines, images, template and log records of the machine-route end-to-end tests,
// written into a temporary home with the application's own writers, and the real `brennix
// --hidden` serving them on a free loopback port.
//
// Machines: alpha (Debian, 2 CPUs, 1024 MB, one 8 GB disk without image, a forwarded adapter,
// a file and a console serial port with "hello from alpha\n", a schedule), beta (password
// "secret"), gamma (suspended), broken ("{" as its configuration), and delta, disky, devy,
// netty and epsilon (one 1 GB dynamic disk with its image, a drive, an adapter). Images:
// "debian.iso" (1 MiB), "disk.img", "mac.ipsw" and "escape.iso", a link to a file outside the
// images folder. Template "tpl" from delta. Log: three alpha records and one beta record.
//
// Many of these run at once: each fixture has a master token of its own, so that no answer of
// another fixture's application is taken for one of its own.
class MachineRoutesFixture {
public:
    // Writes everything; the application is not started yet.
    MachineRoutesFixture();
    ~MachineRoutesFixture();
    MachineRoutesFixture(const MachineRoutesFixture&) = delete;
    MachineRoutesFixture& operator=(const MachineRoutesFixture&) = delete;

    // Adds the test guest from the folder `guest` as the stopped machine `name`, booting from
    // its bundle; before start().
    void addTestGuestMachine(const std::string& name, const std::filesystem::path& guest);
    // The same with `change` applied to the configuration before it is written.
    void addTestGuestMachine(const std::string& name, const std::filesystem::path& guest,
                             const std::function<void(VirtualMachineConfig&)>& change);

    // Writes networks.json with these custom host networks (name, type, subnet); before start().
    void writeNetworks(
        const std::vector<std::tuple<std::string, NetworkType, std::string>>& networks);

    // Adds the machines and networks of the state-route tests; before start().
    // networks.json: "lab" (Shared, 192.168.70.0), "edu" (Shared, 10.44.0.0) and "quiet" (Host,
    // 10.9.0.0). snappy: Ubuntu, 2 CPUs, 2048 MB, headless, no display, starts automatically;
    // disk "System" (1 GB dynamic, VirtIo, "SNAPPY-DISK" in its first block); adapter
    // "Ethernet" on "lab" with host number 20 and two rules; a weekday schedule. base: Debian,
    // 1 CPU, 512 MB; one 1 GB dynamic disk; adapter "Network 1" on "edu" with an "ssh" rule.
    // outside: one disk whose image lies outside the bundle (`<home>/outside.img`).
    void addStateRouteMachines();

    // Runs the application with its windows on the X display `display` (":N") instead of the
    // offscreen platform; before start().
    void showWindowsOn(const std::string& display) { display_ = display; }

    // Runs the application through `launcher` (a program that runs the rest of its arguments,
    // as setpriv does), or directly when it is empty; before start().
    void launchThrough(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Adds "NAME=value" to the environment the application starts with; before start().
    void addEnvironment(const std::string& assignment) { extraEnvironment_.push_back(assignment); }

    // Writes the setting `key` as the application reads it when it starts; before start().
    void writeSetting(const std::string& key, bool value);
    // Writes `value` under `key` in the settings file as a person editing it would; before start().
    void writeSettingValue(const std::string& key, const nlohmann::json& value);
    // The settings file of the application's home.
    std::filesystem::path settingsFile() const;

    // Starts `program --hidden` and waits until "/vm/list" answers; false after a minute. When
    // the application finds its port taken (the port was free when it was picked, but another
    // program may bind it first), it is started again on another one.
    bool start(const std::string& program);
    // The environment the application runs with ("NAME=value"), for other programs run as the
    // same user: its home, XDG folders, a plain PATH, and pinned locale and time zone.
    std::vector<std::string> environment() const;
    // SIGTERM, then the end of the process. start() may follow, on the same home (and port,
    // unless that was taken in the meantime).
    std::optional<int> stop();
    // SIGKILL, as a crash ends it, then the end of the process; start() may follow.
    std::optional<int> kill();
    // Sends `number` to the application without waiting for its end (stop() waits).
    void sendSignal(int number);
    // Asks the application to stop `machine` and waits until its status reads "stopped";
    // false after `timeout`. The application refuses to quit while a machine runs or is
    // stopping, so a test that leaves a guest running calls this before stop().
    bool stopMachine(const std::string& machine, std::chrono::seconds timeout);

    struct Reply {
        unsigned status = 0;
        std::string body;
        nlohmann::json json;  // discarded when the body is not JSON
    };
    // One request over loopback with the master token in "X-Auth-Token".
    Reply request(const std::string& target) const { return request(target, masterToken_); }
    // The same with `token` in "X-Auth-Token" (none: no header).
    Reply request(const std::string& target, const std::optional<std::string>& token,
                  const std::string& method = "GET", const std::string& body = {}) const;
    // One request with the master token, waiting up to `timeout` for its whole answer (the
    // others wait 30 s).
    Reply requestWithin(const std::string& target, std::chrono::milliseconds timeout) const {
        return exchange(target, masterToken_, "GET", {}, timeout);
    }

    const std::string& masterToken() const { return masterToken_; }

    const std::filesystem::path& home() const { return home_->path(); }
    std::filesystem::path bundles() const { return home() / "bundles"; }
    std::filesystem::path bundle(const std::string& name) const {
        return bundles() / (name + ".zelk");
    }
    std::filesystem::path images() const { return bundles() / "images"; }
    std::filesystem::path logFile() const;
    const std::string& betaLogLine() const { return betaLogLine_; }
    unsigned short port() const { return port_; }
    // The running application's process, -1 when none runs.
    pid_t applicationPid() const { return application_ ? application_->pid() : -1; }
    // What the application wrote on its standard error so far; after stop(), all that the
    // stopped one wrote.
    std::string applicationErrors() const;

private:
    enum class Startup { answering, portTaken, failed };

    void writeSettings();
    void writeMachines();
    void writeImagesTemplateAndLogs();
    void writeLog();
    // Sends `signal` and waits for the end of the process.
    std::optional<int> end(int signal);
    // Waits for the application just spawned; `logStart` is where its log records begin.
    Startup awaitStartup(std::uintmax_t logStart);
    // A request that waits at most `timeout` for the answer.
    Reply exchange(const std::string& target, const std::optional<std::string>& token,
                   const std::string& method, const std::string& body,
                   std::chrono::milliseconds timeout) const;

    std::unique_ptr<TemporaryDirectory> home_;
    std::string masterToken_;
    unsigned short port_ = 0;
    std::string betaLogLine_;
    std::unique_ptr<zelk::testing::ChildProcess> application_;
    std::string stoppedErrors_;
    std::optional<std::string> display_;
    std::vector<std::string> extraEnvironment_;
    std::vector<std::string> launcher_;
    // The home variables of this process before the fixture set them.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedVariables_;
};

}  // namespace brennix::test

// Suspend and resume of the test guest: a QemuMachine's saveState and startFromSavedState (what
// a suspend and the next start run) against the same QEMU command line driven directly over
// QMP with the same steps, one by one:
//
//   suspend: `stop`; `migrate-set-parameters` max-bandwidth; the temporary file created beside
//            the state file; its descriptor handed over with `getfd`; `migrate` to "fd:"; the
//            MIGRATION event "completed"; fdatasync and close; rename onto the state file;
//            fsync of the folder; `quit`; the process has ended.
//   resume:  the command line with `-incoming defer` spawned; the monitor connected (retried
//            every 10 ms) with migration events on; the state file's descriptor handed over
//            with `getfd`; `migrate-incoming` from "fd:"; the MIGRATION event "completed"; the
//            state file removed and the folder synced; `cont`; a command typed on the serial
//            console until its answer arrives.
//
// One guest runs the whole time, handed back and forth: booted by the QemuMachine, it fills
// FILL_MIB of its memory (a file in its RAM-backed root), then it is suspended and resumed by
// either side in turn, two pairs at a time: QemuMachine suspend, direct resume, direct suspend,
// direct resume, direct suspend, QemuMachine resume, QemuMachine suspend, QemuMachine resume.
// Both sides save and load the same guest, and neither always follows the other. The state file
// lies in $BRENNIX_BENCH_DIR (default: the temporary folder); put it on the disk that holds the
// bundles, since the flushes are timed. Prints every pair, both medians of each operation, their
// ratios and the load average.
//
//   suspend_resume_bench [GUEST_DIR [MEMORY_MIB [FILL_MIB [PAIRS]]]]   ("" for the build's guest)
//   (defaults: the build's guest, 1024 MiB, a quarter of the memory, 10 pairs; an odd
//   number of pairs is rounded up)

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchGuest.h"
#include "platform/virt/ChildProcess.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "platform/virt/RunFolder.h"

namespace brennix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultMemoryMiB = 1024;
constexpr int kDefaultPairs = 10;
constexpr auto kMonitorRetryInterval = std::chrono::milliseconds(10);
// How long the guest may take to fill its memory.
constexpr auto kFillLimit = std::chrono::minutes(10);

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the run; the bench's guest, emulators and state folder go as the stack unwinds.
[[noreturn]] void failWith(const std::string& text) { throw std::runtime_error(text); }

std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

void syncDirectory(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = descriptor >= 0 && ::fsync(descriptor) == 0;
    const std::string failure = synced ? std::string() : systemText("fsync " + folder.string());
    if (descriptor >= 0) ::close(descriptor);
    if (!synced) failWith(failure);
}

// QEMU's monitor over its UNIX socket, one blocking command at a time; events that arrive in
// between are kept for `waitForMigrationEnd`.
class DirectMonitor {
public:
    // Connects (retrying while QEMU has not made the socket yet), reads the greeting, leaves
    // negotiation mode and turns on migration events.
    explicit DirectMonitor(const std::filesystem::path& path) {
        const auto deadline = Clock::now() + kGuestLimit;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        while (true) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            ::close(fd_);
            fd_ = -1;
            if (Clock::now() >= deadline) failWith(systemText("connect to " + path.string()));
            std::this_thread::sleep_for(kMonitorRetryInterval);
        }
        readMessage();
        execute("qmp_capabilities");
        execute("migrate-set-capabilities",
                {{"capabilities",
                  nlohmann::json::array({{{"capability", "events"}, {"state", true}}})}});
    }
    ~DirectMonitor() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirectMonitor(const DirectMonitor&) = delete;
    DirectMonitor& operator=(const DirectMonitor&) = delete;

    // Sends a command (with `descriptor` attached when given) and answers its "return".
    nlohmann::json execute(const std::string& command,
                           const nlohmann::json& arguments = nlohmann::json(),
                           int descriptor = -1) {
        nlohmann::json message = {{"execute", command}};
        if (!arguments.is_null()) message["arguments"] = arguments;
        const std::string text = message.dump() + "\n";
        iovec data{const_cast<char*>(text.data()), text.size()};
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (descriptor >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
        }
        if (::sendmsg(fd_, &header, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            failWith(systemText("send " + command));
        }
        while (true) {
            auto answer = readMessage();
            if (answer.contains("return")) return answer["return"];
            if (answer.contains("error")) failWith(command + ": " + answer["error"].dump());
            events_.push_back(std::move(answer));
        }
    }

    // Waits for a MIGRATION event with a final status and answers that status.
    std::string waitForMigrationEnd() {
        while (true) {
            for (auto event = events_.begin(); event != events_.end(); ++event) {
                if (event->value("event", "") != "MIGRATION") continue;
                const std::string status = (*event)["data"].value("status", "");
                if (status == "completed" || status == "failed" || status == "cancelled") {
                    events_.erase(events_.begin(), event + 1);
                    return status;
                }
            }
            events_.clear();
            events_.push_back(readMessage());
        }
    }

private:
    nlohmann::json readMessage() {
        while (true) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                auto message = nlohmann::json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return message;
            }
            if (!readUntil(fd_, buffer_, [](const std::string& text) {
                    return text.find('\n') != std::string::npos;
                })) {
                failWith("the monitor closed or went quiet");
            }
        }
    }

    int fd_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> events_;
};

// The same QEMU, spawned and driven by the bench.
struct DirectRun {
    std::filesystem::path folder;
    ChildProcess child;
    std::optional<DirectMonitor> monitor;
};

class Bench {
public:
    Bench(const std::filesystem::path& guest, int memoryMiB, std::filesystem::path stateFolder)
        : host_(currentHostCapabilities()),
          serial_(makeSerialPair()),
          spec_(testGuestSpec(guest, "quiet brennix.hold", {serial_.guest})),
          folder_(std::move(stateFolder)),
          state_(folder_ / "vm-state.suspend") {
        spec_.memorySize = memorySizeFromMegabytes(memoryMiB);
        queue_ = std::make_shared<MachineQueue>("bench");
        machine_.emplace(spec_, queue_, host_, "Benchmark");
    }
    ~Bench() {
        if (direct_) {
            direct_->child.kill();
            direct_->child.wait();
            removeRunFolder(direct_->folder);
        }
        // Refused, and quiet, when the guest is not running in it.
        performOnQueue(*queue_, [&](MachineCompletion done) { machine_->stop(std::move(done)); });
        ::close(serial_.host);
        std::filesystem::remove_all(folder_);
    }

    const HostCapabilities& host() const { return host_; }

    // Boots the guest in the QemuMachine and fills `fillMiB` of its memory with a file.
    void boot(int fillMiB) {
        expect(performOnQueue(
                   *queue_, [&](MachineCompletion done) { machine_->start({}, std::move(done)); }),
               "start");
        std::string received;
        if (!readUntil(serial_.host, received, [](const std::string& text) {
                return text.find("BRENNIX_TEST_GUEST_READY") != std::string::npos;
            })) {
            failWith("the guest did not say it was ready: " + received);
        }
        if (fillMiB > 0) {
            // Random data, which the migration cannot skip as it skips zero pages: one MiB from
            // the guest's generator, copied into 16 MiB, copied into the file (the emulated
            // processor copies far faster than it generates).
            std::string command =
                "head -c 1048576 /dev/urandom > /tmp/m && cat" + repeated(" /tmp/m", 16) +
                " > /tmp/b && cat" + repeated(" /tmp/b", fillMiB / 16) +
                repeated(" /tmp/m", fillMiB % 16) + " > /tmp/fill && rm /tmp/m /tmp/b";
            ask(command, kFillLimit);
        }
    }

    double machineSuspend() {
        const auto started = Clock::now();
        expect(performOnQueue(
                   *queue_,
                   [&](MachineCompletion done) { machine_->saveState(state_, std::move(done)); }),
               "saveState");
        return secondsSince(started);
    }

    double stateMiB() const {
        return static_cast<double>(std::filesystem::file_size(state_)) / (1024.0 * 1024.0);
    }

    double machineResume() {
        const auto started = Clock::now();
        expect(performOnQueue(*queue_,
                              [&](MachineCompletion done) {
                                  machine_->startFromSavedState(state_, {}, std::move(done));
                              }),
               "startFromSavedState");
        ask("true");
        return secondsSince(started);
    }

    double directSuspend() {
        auto& monitor = *direct_->monitor;
        const auto temporary = std::filesystem::path(state_.string() + ".tmp");
        const auto started = Clock::now();
        monitor.execute("stop");
        monitor.execute("migrate-set-parameters", {{"max-bandwidth", QemuMachine::kSaveBandwidth}});
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) failWith(systemText("unlink"));
        const int descriptor =
            ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor < 0) failWith(systemText("create " + temporary.string()));
        monitor.execute("getfd", {{"fdname", QemuMachine::kStateDescriptorName}}, descriptor);
        monitor.execute("migrate",
                        {{"uri", std::string("fd:") + QemuMachine::kStateDescriptorName}});
        const auto status = monitor.waitForMigrationEnd();
        if (status != "completed") failWith("the direct migration ended " + status);
        if (::fdatasync(descriptor) != 0 || ::close(descriptor) != 0) {
            failWith(systemText("write the state"));
        }
        if (::rename(temporary.c_str(), state_.c_str()) != 0) failWith(systemText("rename"));
        syncDirectory(folder_);
        monitor.execute("quit");
        direct_->child.wait();
        const double elapsed = secondsSince(started);
        removeRunFolder(direct_->folder);
        direct_.reset();
        return elapsed;
    }

    double directResume() {
        direct_.emplace();
        direct_->folder = createRunFolder(RunFolderEnvironment::current());
        const auto commandLine = makeQemuCommandLine(spec_, host_, direct_->folder);
        ChildSetup setup;
        setup.arguments = commandLine.arguments;
        setup.arguments.push_back("-incoming");
        setup.arguments.push_back("defer");
        setup.standardError = STDERR_FILENO;
        for (const auto& passed : commandLine.descriptors) {
            setup.descriptors.emplace_back(passed.number,
                                           spec_.serialPorts.at(passed.index).guestEnd.get());
        }
        const auto started = Clock::now();
        direct_->child = ChildProcess::spawn(setup);
        direct_->monitor.emplace(qmpSocketPath(direct_->folder));
        auto& monitor = *direct_->monitor;
        const int descriptor = ::open(state_.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) failWith(systemText("open " + state_.string()));
        monitor.execute("getfd", {{"fdname", QemuMachine::kStateDescriptorName}}, descriptor);
        ::close(descriptor);
        monitor.execute("migrate-incoming",
                        {{"uri", std::string("fd:") + QemuMachine::kStateDescriptorName}});
        const auto status = monitor.waitForMigrationEnd();
        if (status != "completed") failWith("the direct incoming migration ended " + status);
        if (::unlink(state_.c_str()) != 0) failWith(systemText("remove the state"));
        syncDirectory(folder_);
        monitor.execute("cont");
        ask("true");
        return secondsSince(started);
    }

private:
    static void expect(const Outcome& outcome, const char* what) {
        if (!outcome.success) failWith(std::string(what) + " failed: " + outcome.message);
    }

    // Types `command` into the guest's shell and waits until it has answered with its exit
    // status, after a number the typed line does not hold; a failed command fails the bench.
    void ask(const std::string& command, std::chrono::milliseconds limit = kGuestLimit) {
        ++asked_;
        const std::string line = command + "; echo A$((" + std::to_string(asked_) + " + 1))-$?\r";
        const std::string answer = "A" + std::to_string(asked_ + 1) + "-";
        if (::write(serial_.host, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            failWith(systemText("write to the serial socket"));
        }
        std::string received;
        const auto answered = [&](const std::string& text) {
            const auto at = text.find(answer);
            return at != std::string::npos && text.find("\r\n", at) != std::string::npos;
        };
        if (!readUntil(serial_.host, received, answered, limit)) {
            failWith("no answer to \"" + command + "\"; the guest printed: " + received);
        }
        if (received.find(answer + "0\r\n") == std::string::npos) {
            failWith("\"" + command + "\" failed in the guest: " + received);
        }
    }

    HostCapabilities host_;
    SerialPair serial_;
    MachineSpec spec_;
    std::filesystem::path folder_;
    std::filesystem::path state_;
    std::shared_ptr<MachineQueue> queue_;
    std::optional<QemuMachine> machine_;
    std::optional<DirectRun> direct_;
    int asked_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::filesystem::path makeStateFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* variable = std::getenv("BRENNIX_BENCH_DIR"); variable && *variable) {
        base = variable;
    }
    std::string pattern = (base / "suspend-resume-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) failWith(systemText("mkdtemp in " + base.string()));
    return pattern;
}

int measure(const std::filesystem::path& guest, int memoryMiB, int fillMiB, int pairs) {
    Bench bench(guest, memoryMiB, makeStateFolder());
    std::printf("accelerator: %s; %d MiB, %d MiB filled, %d pairs\n",
                std::string(toText(bench.host().accelerator)).c_str(), memoryMiB, fillMiB, pairs);
    bench.boot(fillMiB);

    std::vector<double> machineSuspends;
    std::vector<double> directSuspends;
    std::vector<double> machineResumes;
    std::vector<double> directResumes;
    // Each round of two pairs hands the guest on so that every resume follows a suspend of
    // either side once, and each side loads its own state once and the other's once.
    for (int pair = 1; pair <= pairs; pair += 2) {
        machineSuspends.push_back(bench.machineSuspend());
        if (pair == 1) std::printf("state file: %.1f MiB\n", bench.stateMiB());
        directResumes.push_back(bench.directResume());
        directSuspends.push_back(bench.directSuspend());
        directResumes.push_back(bench.directResume());
        directSuspends.push_back(bench.directSuspend());
        machineResumes.push_back(bench.machineResume());
        machineSuspends.push_back(bench.machineSuspend());
        machineResumes.push_back(bench.machineResume());
        const auto last = [](const std::vector<double>& values) {
            return fmt::format("{:.3f} {:.3f}", values[values.size() - 2], values.back());
        };
        std::printf(
            "pairs %d-%d: suspend QemuMachine %s s, direct %s s; resume QemuMachine %s "
            "s, direct %s s\n",
            pair, pair + 1, last(machineSuspends).c_str(), last(directSuspends).c_str(),
            last(machineResumes).c_str(), last(directResumes).c_str());
        std::fflush(stdout);
    }
    const double suspendRatio = median(machineSuspends) / median(directSuspends);
    const double resumeRatio = median(machineResumes) / median(directResumes);
    std::printf("median suspend: QemuMachine %.3f s, direct %.3f s, ratio %.3f\n",
                median(machineSuspends), median(directSuspends), suspendRatio);
    std::printf("median resume:  QemuMachine %.3f s, direct %.3f s, ratio %.3f\n",
                median(machineResumes), median(directResumes), resumeRatio);
    double load[3];
    if (::getloadavg(load, 3) == 3) {
        std::printf("load average:   %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    return 0;
}

int run(int argc, char** argv) {
    const auto found =
        findTestGuest(argc > 1 && *argv[1] ? argv[1] : nullptr, BRENNIX_DEFAULT_GUEST_DIR);
    if (!found) return 1;
    const int memoryMiB = argc > 2 ? std::max(64, std::atoi(argv[2])) : kDefaultMemoryMiB;
    const int fillMiB = argc > 3 ? std::max(0, std::atoi(argv[3])) : memoryMiB / 4;
    const int pairs = argc > 4 ? std::max(1, std::atoi(argv[4])) : kDefaultPairs;
    // The guest's root file system holds half its memory, and the fill needs 17 MiB more
    // while it is made.
    if (fillMiB > 0 && fillMiB + 17 > memoryMiB / 2) {
        std::fprintf(stderr, "FILL_MIB must be at most half of MEMORY_MIB less 17 (%d)\n",
                     memoryMiB / 2 - 17);
        return 1;
    }

    try {
        return measure(*found, memoryMiB, fillMiB, pairs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace
}  // namespace brennix::bench

int main(int argc, char** argv) { return brennix::bench::run(argc, argv); }

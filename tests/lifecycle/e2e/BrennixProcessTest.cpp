#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/e2e/ChildProcess.h"
#include "common/Base64.h"
#include "core/TextUtilities.h"
#include "model/VirtualMachineConfig.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls `condition` until it holds or `timeout` passes.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readText(const fs::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// One run of brennix with exactly the given environment; its output goes to files. A run that
// is still going when the object goes away is killed.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const fs::path& outputStem, const fs::path& program = BRENNIX_E2E_PROGRAM)
        : outFile_(outputStem.string() + ".out"), errFile_(outputStem.string() + ".err") {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        std::vector<std::string> envCopy = environment;
        std::vector<char*> env;
        for (auto& entry : envCopy) env.push_back(entry.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        started_ = Clock::now();
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    // The exit code (128 + signal for a signal), or none while it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        (void)eventually([this] { return poll(); }, timeout);
        return status_;
    }
    bool isRunning() { return !poll(); }
    void signal(int number) { ::kill(pid_, number); }
    std::chrono::milliseconds elapsed() const { return elapsed_; }

    std::string out() const { return readText(outFile_); }
    std::string err() const { return readText(errFile_); }

private:
    bool poll() {
        if (status_) return true;
        if (pid_ <= 0) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    std::string outFile_;
    std::string errFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    Clock::time_point started_;
    std::chrono::milliseconds elapsed_{0};
};

// Fresh XDG folders with a bundles folder holding "alpha" (generic Linux) and "beta" (Ubuntu),
// logging on and the command-line server off (so that parallel runs share no port).
class BrennixProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"home", "config/Brennix", "data", "cache", "runtime", "VMs"}) {
            fs::create_directories(root / name);
        }
        fs::permissions(root / "runtime", fs::perms::owner_all);
        writeMachine("alpha", OperatingSystemDistro::linux);
        writeMachine("beta", OperatingSystemDistro::ubuntu);
        writeSettings({{"logs", true}});
        writeJSON(root / "config" / "Brennix" / "group.json", {{"cliServer", false}});
    }

    void TearDown() override {
        for (auto& program : running_) {
            if (program->isRunning()) {
                program->signal(SIGTERM);
                EXPECT_EQ(program->wait(15s), 0) << program->err();
            }
        }
        running_.clear();
    }

    static void writeJSON(const fs::path& file, const nlohmann::json& value) {
        std::ofstream(file) << value.dump();
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The application settings: these keys plus the bundles folder.
    void writeSettings(nlohmann::json settings) {
        settings["bundlesFolder"] = common::encodeBase64((root / "VMs").string());
        writeJSON(root / "config" / "Brennix" / "settings.json", settings);
    }

    void writeMachine(const std::string& name, OperatingSystemDistro distro) {
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = name;
        config.general.distro = distro;
        config.disks.clear();
        const fs::path bundle = root / "VMs" / (name + ".zelk");
        fs::create_directories(bundle);
        std::ofstream(bundle / "config.json") << config.toJSONText();
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "HOME=" + (root / "home").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "LC_ALL=C.UTF-8",
        };
        if (namePlatform) env.push_back("QT_QPA_PLATFORM=offscreen");
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        return env;
    }

    std::unique_ptr<Program> run(const std::vector<std::string>& arguments) {
        auto program = std::make_unique<Program>(arguments, environment(),
                                                 root / std::to_string(runs_++), brennixProgram);
        EXPECT_TRUE(program->started());
        return program;
    }

    fs::path socketPath() const { return root / "runtime" / "brennix" / "instance.sock"; }

    // Starts the instance and waits until it answers. It listens before its launch is done but
    // takes requests only after, and a request gives up after a few seconds: on a busy host the
    // test's own requests could otherwise come too early.
    Program& startInstance() {
        running_.push_back(run({}));
        Program& instance = *running_.back();
        EXPECT_TRUE(
            eventually([&] { return fs::exists(socketPath()) || !instance.isRunning(); }, 30s));
        EXPECT_TRUE(eventually(
            [&] {
                return !instance.isRunning() || run({"--action", "list-vms"})->wait(30s) == 0;
            },
            60s));
        EXPECT_TRUE(instance.isRunning()) << instance.err();
        return instance;
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream file(root / "data" / "Brennix" / "logs.ndjson");
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    bool logHas(const std::string& vmName, const std::string& type, const std::string& part) {
        for (const auto& line : logLines()) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("vmName", "") == vmName &&
                entry.value("type", "") == type &&
                entry.value("message", "").find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TemporaryDirectory root;
    // The program that runs: the build's, or an installed copy.
    fs::path brennixProgram = BRENNIX_E2E_PROGRAM;
    // Whether runs get QT_QPA_PLATFORM=offscreen; none gets DISPLAY or WAYLAND_DISPLAY.
    bool namePlatform = true;
    std::vector<std::unique_ptr<Program>> running_;
    int runs_ = 0;
};

TEST_F(BrennixProcessTest, ASecondLaunchHandsOverAndLeavesOneInstance) {
    Program& instance = startInstance();
    auto second = run({});
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    EXPECT_TRUE(instance.isRunning());

    // Ctrl-C with no machine running ends the instance at once.
    instance.signal(SIGINT);
    EXPECT_EQ(instance.wait(15s), 0) << instance.err();
}

TEST_F(BrennixProcessTest, WithoutADisplayItRunsOffscreenByItself) {
    // No platform and no display named: the instance has to choose offscreen to start at all.
    namePlatform = false;
    Program& instance = startInstance();
    auto list = run({"--action", "list-vms"});
    ASSERT_EQ(list->wait(30s), 0) << list->err();
    EXPECT_NE(list->out().find("\talpha\tLinux \n"), std::string::npos) << list->out();
    EXPECT_TRUE(instance.isRunning());

    instance.signal(SIGTERM);
    EXPECT_EQ(instance.wait(15s), 0) << instance.err();
}

TEST_F(BrennixProcessTest, SIGTERMEndsTheInstanceWhileTheWalkthroughRefusesToClose) {
    // Without a bundles folder the walkthrough opens, and it refuses every close.
    writeJSON(root / "config" / "Brennix" / "settings.json", {{"logs", true}});
    running_.push_back(run({}));
    Program& instance = *running_.back();
    ASSERT_TRUE(eventually(
        [&] {
            return !instance.isRunning() ||
                   logHas("Server", "info", "First-run walkthrough opened");
        },
        60s));
    ASSERT_TRUE(instance.isRunning()) << instance.err();

    instance.signal(SIGTERM);
    EXPECT_EQ(instance.wait(30s), 0) << instance.err();
    EXPECT_TRUE(logHas("Server", "info", "Stop requested by the system"));
}

TEST_F(BrennixProcessTest, TwoLaunchesAtOnceLeaveOneInstance) {
    running_.push_back(run({}));
    running_.push_back(run({}));
    Program& first = *running_[0];
    Program& second = *running_[1];
    // The one that did not get the lock hands its launch over and ends.
    ASSERT_TRUE(eventually([&] { return !first.isRunning() || !second.isRunning(); }, 30s));
    Program& ended = first.isRunning() ? second : first;
    Program& kept = first.isRunning() ? first : second;
    EXPECT_EQ(ended.wait(0ms), 0) << ended.err();
    // A later launch is handed over too: the kept one still serves after the first hand-over.
    running_.push_back(run({}));
    Program& later = *running_.back();
    EXPECT_EQ(later.wait(30s), 0) << later.err();
    EXPECT_TRUE(kept.isRunning()) << kept.err();
}

TEST_F(BrennixProcessTest, ListVMsPrintsOneLinePerMachine) {
    startInstance();
    auto list = run({"--action", "list-vms"});
    ASSERT_EQ(list->wait(30s), 0) << list->err();
    // In the library's listing order.
    std::vector<std::string> lines;
    std::istringstream output(list->out());
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\t')) < b.substr(b.find('\t'));
    });
    EXPECT_EQ(lines,
              (std::vector<std::string>{md5UUID("alpha").toString() + "\talpha\tLinux ",
                                        md5UUID("beta").toString() + "\tbeta\tLinux Ubuntu"}));
    EXPECT_EQ(list->out().back(), '\n');
}

TEST_F(BrennixProcessTest, LaunchVMAnswersAfterItsWait) {
    startInstance();
    auto launch = run({"--action", "launch-vm", "--vm", "alpha"});
    ASSERT_EQ(launch->wait(30s), 0) << launch->err();
    EXPECT_EQ(launch->out(), "Requested launch of alpha.\n");
    EXPECT_GE(launch->elapsed(), 900ms);
}

TEST_F(BrennixProcessTest, ControlURLFailuresAreLoggedInServerMode) {
    writeSettings({{"logs", true}, {"serverMode", true}});
    startInstance();
    struct Case {
        std::string url;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"brennix://control/start?name=nosuch", "Virtual Machine 'nosuch' does not exist"},
        {"brennix://control/start", "Missing 'name' parameter in URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = run({c.url});
        EXPECT_EQ(request->wait(30s), 0) << request->err();
        EXPECT_TRUE(eventually([&] { return logHas("Server", "error", c.message); }, 30s));
    }
}

// `cmake --install` into a per-user prefix: both programs, the libraries and pages they need, and
// the desktop entry named as the handler of "brennix:" URLs, so that the desktop's own opener
// hands such a URL to the running instance.
TEST_F(BrennixProcessTest, AnInstallRunsFromItsPrefixAndTheDesktopOpensItsURLs) {
    const fs::path prefix = root / "local";
    const fs::path share = prefix / "share";
    std::vector<std::string> installEnvironment = {
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + share.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
    };
    if (const char* path = std::getenv("PATH")) {
        installEnvironment.push_back(std::string("PATH=") + path);
    }
    zelk::testing::SpawnOptions install;
    install.argv = {BRENNIX_E2E_CMAKE, "--install", BRENNIX_E2E_BINARY_DIR, "--prefix",
                    prefix.string()};
    install.environment = installEnvironment;
    const auto installed = zelk::testing::runProcess(install);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    for (const auto& file : {"bin/brennix", "bin/zelk"}) {
        SCOPED_TRACE(file);
        const auto status = fs::status(prefix / file);
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_NE(status.permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    for (const auto& file :
         {"share/brennix/web/dashboard.html", "share/brennix/web/xterm.js", "share/brennix/whatsnew.md",
          "share/icons/hicolor/64x64/apps/brennix.png", "share/icons/hicolor/32x32/apps/brennix.png"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    // The entry starts the installed program, and this user's defaults name it for the scheme.
    const std::string entry = readText(share / "applications" / "brennix.desktop");
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/brennix").string() + " %U\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/brennix;\n"), std::string::npos) << entry;
    zelk::testing::SpawnOptions validate;
    validate.argv = {"/usr/bin/desktop-file-validate",
                     (share / "applications" / "brennix.desktop").string()};
    validate.environment = installEnvironment;
    if (fs::exists(validate.argv[0])) {
        const auto validated = zelk::testing::runProcess(validate);
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
        EXPECT_EQ(validated.out + validated.err, "");
    }
    EXPECT_NE(readText(root / "config" / "mimeapps.list")
                  .find("\nx-scheme-handler/brennix=brennix.desktop\n"),
              std::string::npos);
    // The manifest lists what the install wrote, the entry included, so that it can be removed.
    const std::string manifest = readText(fs::path(BRENNIX_E2E_BINARY_DIR) / "install_manifest.txt");
    for (const auto& file : {"bin/zelk", "share/applications/brennix.desktop"}) {
        EXPECT_NE(manifest.find((prefix / file).string()), std::string::npos) << file;
    }

    // Both installed programs run from there.
    for (const auto& program : {"bin/brennix", "bin/zelk"}) {
        SCOPED_TRACE(program);
        zelk::testing::SpawnOptions version;
        version.argv = {(prefix / program).string(), "--version"};
        version.environment = environment();
        const auto ran = zelk::testing::runProcess(version);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_FALSE(ran.out.empty()) << ran.err;
    }

    // The installed instance; a URL opened by the desktop's opener on an X display reaches it.
    brennixProgram = prefix / "bin/brennix";
    writeSettings({{"logs", true}, {"serverMode", true}});
    startInstance();
    // The opener runs as a desktop session would start it, with an X display of its own.
    const auto onPath = [](const std::string& name) {
        std::istringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string folder; std::getline(folders, folder, ':');) {
            if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) {
                return (fs::path(folder) / name).string();
            }
        }
        return name;
    };
    zelk::testing::SpawnOptions open;
    open.argv = {onPath("xvfb-run"), "-a", onPath("xdg-open"),
                 "brennix://control/start?name=fromTheDesktop"};
    open.environment = environment();
    open.environment.push_back("XDG_DATA_DIRS=" + share.string() + ":/usr/local/share:/usr/share");
    const auto opened = zelk::testing::runProcess(open);
    EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("Server", "error", "Virtual Machine 'fromTheDesktop' does not exist");
        },
        30s));
}

}  // namespace
}  // namespace brennix::test

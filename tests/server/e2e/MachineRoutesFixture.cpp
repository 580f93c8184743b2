/*
 * Fills a temporary home directory with settings, machine bundles, images, a template and a log,
 * then runs the application in it as a child process and talks to it over plain HTTP on 127.0.0.1.
 * The constructor first points this process's home variables at that directory, so the
 * application's own manager classes write the files the child will read. start() spawns the child
 * and polls until it answers, moving to another port if the chosen one is taken. Requests need the
 * port and token that both sides share through port_, masterToken_ and the group settings. The
 * destructor ends the child before it restores the variables.
 */
#include "MachineRoutesFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/AtomicFile.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"
#include "core/BundleLayout.h"
#include "core/LogEntry.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "core/SharedInstance.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/NetworkConfig.h"
#include "model/Template.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "server/http/HTTPTestSupport.h"
#include "stores/TemplateManager.h"
#include "support/HeldPort.h"
#include "support/ManualMainQueue.h"
#include "support/TestGuest.h"
#include "support/TestFiles.h"

namespace brennix::test {

namespace {

// 2025-03-04 05:06:07 UTC. A fixed moment lets tests compare dates exactly; the log records for
// alpha run from 05:06:08 to 05:06:10.
constexpr std::chrono::system_clock::time_point kCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} +
                          std::chrono::hours(5) + std::chrono::minutes(6) + std::chrono::seconds(7);

// Creates missing parent folders, so a caller can write into a bundle that does not exist yet, and
// replaces a former file entirely. Binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A default Linux machine without disks, changed by `change`, as "config.json" of `bundle`; the
// bundle exists before `change` runs, so that it can write the disks' images.
void writeMachine(const std::filesystem::path& bundle, const std::string& name,
                  const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.disks.clear();
    std::filesystem::create_directories(bundle);
    // The name is already set here, so `change` may replace it. Serialising comes afterwards, so
    // ids that `change` gave to disks reach config.json together with their images.
    change(config);
    writeFile(bundle / "config.json", config.toJSONText());
}

// The variables the fixture points at its home in this process, for its writers; the values
// they had before come back when it goes.
constexpr const char* kHomeVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                          "XDG_RUNTIME_DIR"};

// The environment the application and the writers of this process share.
struct Environment {
    // The other paths derive from this one. The constructor and environment() both build on this
    // struct, which keeps the writers and the child on the same files.
    std::filesystem::path home;
    std::filesystem::path config() const { return home / ".config"; }
    std::filesystem::path data() const { return home / ".local" / "share"; }
    std::filesystem::path runtime() const { return home / "runtime"; }
};

}  // namespace

MachineRoutesFixture::MachineRoutesFixture()
    : home_(std::make_unique<TemporaryDirectory>()),
      masterToken_("e2e-" + common::UUID::random().toString()),
      port_(static_cast<unsigned short>(freePort())) {
    // The XDG base directory specification wants the runtime directory open to its owner alone,
    // hence mode 0700.
    const Environment environment{home()};
    ::mkdir(environment.runtime().c_str(), 0700);
    // Saved before the first setenv. The value is copied into a string because a later setenv may
    // invalidate the pointer getenv returned, and nullopt marks a variable that was unset rather
    // than empty.
    for (const char* name : kHomeVariables) {
        const char* value = std::getenv(name);
        savedVariables_.emplace_back(name,
                                     value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", environment.home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", environment.config().c_str(), 1);
    setenv("XDG_DATA_HOME", environment.data().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", environment.runtime().c_str(), 1);
    // Comes after the setenv calls, so that shared instances used from here on are not ones made
    // under the former home.
    resetSharedInstances();
    ManualMainQueue queue;
    MainQueue::install(&queue);

    // The writers' own log records stay out of the log the tests read.
    writeSettings();
    // Needs the bundles folder from writeSettings(), and must precede the next step, which makes a
    // template from "delta".
    writeMachines();
    writeImagesTemplateAndLogs();
    // Work the writers posted to the main queue runs only when asked to. It is finished, and the
    // log flushed, while "logs" is still false; only then is logging turned on for the child.
    queue.runPending();
    LogManager::shared().flush();
    UserDefaultManager::shared().set("logs", true);
    // Written last and with truncation, so the log starts with exactly the four lines made here.
    writeLog();

    // The shared instances go while the queue is still installed, and the queue is uninstalled
    // before this local object is destroyed, so no pointer to it is left behind.
    resetSharedInstances();
    MainQueue::install(nullptr);
}

MachineRoutesFixture::~MachineRoutesFixture() {
    // The child must have ended before the variables change back and before home_ is destroyed
    // with the other members.
    stop();
    // Nothing of this home stays in the process for the next fixture or test.
    resetSharedInstances();
    for (const auto& [name, value] : savedVariables_) {
        // An unset variable is removed again instead of being set to an empty string, which
        // programs can tell apart.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

// Goes through the settings manager. The first reset makes it start afresh, so an edit made
// directly to the file by writeSettingValue() is not hidden by an older instance; the second
// leaves nothing behind.
void MachineRoutesFixture::writeSetting(const std::string& key, bool value) {
    resetSharedInstances();
    ManualMainQueue queue;
    MainQueue::install(&queue);
    UserDefaultManager::shared().set(key, value);
    queue.runPending();
    resetSharedInstances();
    MainQueue::install(nullptr);
}

// Edits the file directly, so a value of any JSON type can be stored under a key, even one the
// application would not expect there. The other keys are kept; text that is not valid JSON makes
// parse throw.
void MachineRoutesFixture::writeSettingValue(const std::string& key,
                                             const nlohmann::json& value) {
    nlohmann::json settings = nlohmann::json::parse(readText(settingsFile()));
    settings[key] = value;
    writeText(settingsFile(), settings.dump(2));
}

std::filesystem::path MachineRoutesFixture::settingsFile() const {
    return home() / ".config" / "Brennix" / "settings.json";
}

void MachineRoutesFixture::writeSettings() {
    std::filesystem::create_directories(bundles());
    auto& settings = UserDefaultManager::shared();
    settings.set(BrennixManager::kBundlesFolderKey, SecurityBookmarks::makeBookmark(bundles()));
    settings.set("serverMode", true);
    // Off only while the fixture writes; the constructor turns it on again at its end, and
    // awaitStartup() depends on the child's log.
    settings.set("logs", false);
    auto& group = common::GroupUserDefaultManager::shared();
    // The port requests go to. When start() picks another one, it has to update both port_ and
    // this setting.
    group.setHttpPort(port_);
    group.setCliServer(true);
    group.setCliToken(masterToken_);
    // exchange() writes plain HTTP text and could not talk to a TLS port.
    group.setHttpsEnabled(false);
}

// Each machine covers a different case: alpha has nearly every kind of setting, beta a password,
// gamma a saved state, broken an unreadable config, and the remaining five one dynamic disk each.
void MachineRoutesFixture::writeMachines() {
    const auto write = [&](const std::string& name,
                           const std::function<void(VirtualMachineConfig&)>& change) {
        writeMachine(bundle(name), name, change);
    };
    write("alpha", [](VirtualMachineConfig& c) {
        c.general.distro = OperatingSystemDistro::debian;
        c.general.descr = "first";
        c.cpuMemory.cpuCount = 2;
        c.cpuMemory.memorySize = 1024;
        c.date = kCreated;
        Disk disk;
        // The id is fixed so that tests can name the disk. The parse result is dereferenced
        // unchecked, so the literal has to stay a valid UUID.
        disk.id = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
        disk.name = "Disk 1";
        disk.size = 8;
        disk.type = DiskType::dynamic;
        c.disks = {disk};
        // Relies on the default configuration having at least one network adapter.
        Network& adapter = c.networks.front();
        adapter.name = "Network 1";
        adapter.type = "Default (NAT)";
        adapter.macAddress = "02:00:00:00:00:01";
        adapter.ipSuffix = -1;
        PortForwardingRule rule;
        rule.name = "web";
        rule.hostPort = 8080;
        rule.guestPort = 80;
        adapter.portForwardingRules = {rule};
        c.cds = {Path::initDefault("CD/DVD 1", CDInterface::usb)};
        // The first port names the file that is written into the bundle just after this machine;
        // the second is a console port and has no file name.
        c.serialPorts = {{common::UUID::random(), "Serial Port 1", SerialMode::file, "serial0.log",
                          TerminalTheme::dark},
                         {common::UUID::random(), "Serial Port 2", SerialMode::console, "",
                          TerminalTheme::dark}};
        c.schedule = {true, {7, 1}, "08:00", "18:00"};
    });
    writeFile(bundle("alpha") / "serial0.log", "hello from alpha\n");
    write("beta", [](VirtualMachineConfig& c) {
        // The config keeps the hash, not the password, so a test has to know the plain word used
        // here.
        c.security.passwordHashed = *common::sha256Base64("secret");
    });
    write("gamma", [](VirtualMachineConfig&) {});
    // The content is plain words and not a real guest state, so gamma serves for tests of the
    // file's presence, not for resuming.
    writeFile(suspendStatePath(bundle("gamma")), "saved state");
    // A lone brace is incomplete JSON, so this bundle exists but its config cannot be parsed.
    writeFile(bundle("broken") / "config.json", "{");
    for (const char* name : {"delta", "disky", "devy", "netty", "epsilon"}) {
        write(name, [&](VirtualMachineConfig& c) {
            Disk disk;
            disk.id = common::UUID::random();
            disk.name = "Disk 1";
            disk.size = 1;
            disk.type = DiskType::dynamic;
            c.disks = {disk};
            // The disk id is random, so the image path must come from this same disk, or the
            // config would point at a missing image. The size passed, 1, matches disk.size.
            createDynamicDiskImage(diskImagePath(bundle(name), disk.id), 1, name);
        });
    }
}

void MachineRoutesFixture::writeImagesTemplateAndLogs() {
    // 1,048,576 zero bytes, large enough for a listing to show a size that is not trivial.
    writeFile(images() / "debian.iso", std::string(1024 * 1024, '\0'));
    writeFile(images() / "disk.img", "raw");
    writeFile(images() / "mac.ipsw", "ipsw");
    writeFile(home() / "outside.iso", "outside");
    // The link lies in the images folder but leads out of it, so tests can see how the application
    // treats such an entry.
    std::filesystem::create_symlink(home() / "outside.iso", images() / "escape.iso");

    {
        // The inner scope destroys both managers before the constructor drains the queue and
        // resets the shared instances. TemplateManager is built on the library, so it is declared
        // second and destroyed first.
        BrennixManager library;
        TemplateManager templates(library);
        Template record;
        record.id = common::UUID::random();
        record.source = "delta";
        record.name = "tpl";
        record.date = kCreated;
        // The record is added only when the copy succeeded, so the list never names a template
        // whose files were not made.
        if (templates.createTemplateFromVM(MachineTarget::resolvedNow(record.source), record)
                .success)
            templates.addTemplate(record);
    }
}

void MachineRoutesFixture::writeLog() {
    std::string log;
    for (int i = 1; i <= 3; ++i) {
        log += LogEntry{kCreated + std::chrono::seconds(i), "alpha", LogType::info,
                        "alpha record " + std::to_string(i)}
                   .encodeLine() +
               "\n";
    }
    // Kept without its line break so that tests can look for the exact line. Though last in the
    // file, it is the oldest record: 05:06:07, after alpha's 05:06:10.
    betaLogLine_ = LogEntry{kCreated, "beta", LogType::error, "beta record / kept"}.encodeLine();
    log += betaLogLine_ + "\n";
    writeFile(logFile(), log);
}

std::filesystem::path MachineRoutesFixture::logFile() const {
    return home() / ".local" / "share" / "Brennix" / "logs.ndjson";
}

void MachineRoutesFixture::addTestGuestMachine(const std::string& name,
                                               const std::filesystem::path& guest) {
    addTestGuestMachine(name, guest, [](VirtualMachineConfig&) {});
}

void MachineRoutesFixture::addTestGuestMachine(
    const std::string& name, const std::filesystem::path& guest,
    const std::function<void(VirtualMachineConfig&)>& change) {
    makeTestGuestBundle(guest, bundle(name));
    auto config = testGuestConfig(name);
    change(config);
    // Written after the bundle is made, so this config, with the changes of `change`, is the one
    // that stands.
    writeFile(bundle(name) / "config.json", config.toJSONText());
}

void MachineRoutesFixture::writeNetworks(
    const std::vector<std::tuple<std::string, NetworkType, std::string>>& networks) {
    std::vector<NetworkConfig> records;
    for (const auto& [name, type, subnet] : networks) {
        // The reference is used only within this pass, since the next emplace_back may move the
        // records.
        NetworkConfig& record = records.emplace_back();
        record.id = common::UUID::random();
        record.name = name;
        record.type = type;
        record.subnet = subnet;
    }
    // Replaces the whole list: a second call drops the networks of the first.
    writeFile(bundles() / "networks.json", networksToJSONText(records));
}

// Adds machines whose adapters refer to networks by name: snappy uses "lab" and base uses "edu",
// while no machine here uses "quiet". Renaming a network means changing its adapter too.
void MachineRoutesFixture::addStateRouteMachines() {
    writeNetworks({{"lab", NetworkType::shared, "192.168.70.0"},
                   {"edu", NetworkType::shared, "10.44.0.0"},
                   {"quiet", NetworkType::hostOnly, "10.9.0.0"}});

    const auto write = [&](const std::string& name,
                           const std::function<void(VirtualMachineConfig&)>& change) {
        writeMachine(bundle(name), name, change);
    };
    // Besides returning the disk, this creates its image inside the machine's bundle. Call it from
    // within `change`, when the bundle folder exists, and put the result into c.disks.
    const auto dynamicDisk = [&](const std::string& machine, const char* id, const char* name) {
        Disk disk;
        disk.id = *common::UUID::parse(id);
        disk.name = name;
        disk.size = 1;
        disk.interface = DiskInterface::virtio;
        disk.type = DiskType::dynamic;
        createDynamicDiskImage(diskImagePath(bundle(machine), disk.id), 1, machine);
        return disk;
    };
    const auto rule = [](const std::string& name, std::int64_t host, std::int64_t guest,
                         PortForwardingProtocol protocol) {
        PortForwardingRule made;
        made.id = common::UUID::random();
        made.name = name;
        made.hostPort = host;
        made.guestPort = guest;
        made.protocol = protocol;
        return made;
    };

    write("snappy", [&](VirtualMachineConfig& c) {
        c.general.distro = OperatingSystemDistro::ubuntu;
        c.general.headless = true;
        c.displayActive = false;
        c.startupShutdown.autoStart = true;
        c.cpuMemory.cpuCount = 2;
        c.cpuMemory.memorySize = 2048;
        const Disk disk = dynamicDisk("snappy", "22222222-2222-4222-8222-222222222222", "System");
        {
            // Opening for both reading and writing keeps the existing image; opening for output
            // alone would empty it.
            std::fstream image(diskImagePath(bundle("snappy"), disk.id),
                               std::ios::binary | std::ios::in | std::ios::out);
            std::string block(4096, '\0');
            // The marker is 11 characters long and replaces 11 zero bytes, so the block stays 4096
            // bytes: the marker and then 4085 zeros. The scope closes the stream, and so writes
            // the block out, before the config is saved.
            block.replace(0, 11, "SNAPPY-DISK");
            image.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        c.disks = {disk};
        Network adapter = Network::initDefault();
        adapter.name = "Ethernet";
        adapter.type = "lab";
        adapter.macAddress = "02:00:00:00:00:21";
        adapter.ipSuffix = 20;
        adapter.portForwardingRules = {rule("", 2222, 22, PortForwardingProtocol::tcp),
                                       rule("web", 8080, 80, PortForwardingProtocol::udp)};
        c.networks = {adapter};
        c.schedule = {true, {5, 1, 3}, "08:00", "18:00"};
    });
    write("base", [&](VirtualMachineConfig& c) {
        c.general.distro = OperatingSystemDistro::debian;
        c.cpuMemory.cpuCount = 1;
        c.cpuMemory.memorySize = 512;
        c.disks = {dynamicDisk("base", "33333333-3333-4333-8333-333333333333", "Disk 1")};
        Network adapter = Network::initDefault();
        adapter.name = "Network 1";
        adapter.type = "edu";
        adapter.macAddress = "02:00:00:00:00:31";
        adapter.portForwardingRules = {rule("ssh", 2200, 22, PortForwardingProtocol::tcp)};
        c.networks = {adapter};
    });
    write("outside", [&](VirtualMachineConfig& c) {
        const auto image = home() / "outside.img";
        writeFile(image, "");
        // resize_file needs an existing file, hence the empty one first. It grows to 1,000,000,000
        // bytes that read as zeros, and on file systems with sparse files it takes up hardly any
        // space.
        std::filesystem::resize_file(image, 1000000000);
        Disk disk;
        disk.id = common::UUID::random();
        disk.name = "Disk 1";
        disk.size = 1;
        disk.type = DiskType::dynamic;
        // Unlike the other disks, this one lies outside the bundle and is referred to by both path
        // and bookmark.
        disk.path = image.string();
        disk.bookmark = SecurityBookmarks::makeBookmark(image);
        c.disks = {disk};
    });
}

// The locale and time zone are fixed so that the child's texts and times do not vary with the
// host's.
std::vector<std::string> MachineRoutesFixture::environment() const {
    const Environment environment{home()};
    return {
        "HOME=" + environment.home.string(),
        "XDG_CONFIG_HOME=" + environment.config().string(),
        "XDG_DATA_HOME=" + environment.data().string(),
        "XDG_RUNTIME_DIR=" + environment.runtime().string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LC_ALL=C.UTF-8",
        "TZ=UTC",
    };
}

bool MachineRoutesFixture::start(const std::string& program) {
    zelk::testing::SpawnOptions options;
    // The launcher, if there is one, comes first and receives the program as its argument; when it
    // is empty, the program itself becomes argv[0].
    options.argv = launcher_;
    options.argv.insert(options.argv.end(), {program, "--hidden"});
    options.environment = environment();
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(),
                               extraEnvironment_.end());
    // Without a display, Qt's offscreen platform lets the application run with no display server.
    options.environment.push_back(display_ ? "DISPLAY=" + *display_
                                           : std::string("QT_QPA_PLATFORM=offscreen"));
    options.workingDirectory = home().string();
    // A free port can be taken before the child binds it, so this case is tried up to five times.
    // Any other failure returns at once, with the child object kept so that applicationErrors()
    // can still read its output.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code error;
        // Measured before the spawn, so that refusals logged by earlier runs are not taken for
        // this one's. On an error, such as a missing file, file_size returns no usable size and 0
        // is used instead.
        const std::uintmax_t logStart = std::filesystem::file_size(logFile(), error);
        application_ = std::make_unique<zelk::testing::ChildProcess>(options);
        const Startup startup = awaitStartup(error ? 0 : logStart);
        if (startup != Startup::portTaken) return startup == Startup::answering;
        // Another program holds the port: the application and zelk move to a fresh one.
        stop();
        port_ = static_cast<unsigned short>(freePort());
        common::GroupUserDefaultManager(Environment{home()}.config() / "Brennix" / "group.json")
            .setHttpPort(port_);
    }
    return false;
}

MachineRoutesFixture::Startup MachineRoutesFixture::awaitStartup(std::uintmax_t logStart) {
    // The colon after the number matters: without it, port 808 would also match a message about
    // port 8080.
    const std::string refusal = "failed to start on port " + std::to_string(port_) + ":";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = test::fileText(logFile()).value_or("");
        // Checked before the child's exit, so that a child which has logged the refusal and quit
        // counts as portTaken, which start() retries, and not as failed, which it does not.
        if (log.size() > logStart && log.find(refusal, logStart) != std::string::npos) {
            return Startup::portTaken;
        }
        // A zero timeout only asks whether the child has exited and does not block the loop.
        if (application_->wait(std::chrono::milliseconds(0))) return Startup::failed;
        // Only our application knows this fixture's token. Whatever else holds the port may
        // never answer: the probe gives up early and the log is read again.
        // A library that cannot be listed (its settings do not read) answers why: the
        // application answers all the same.
        const Reply reply = exchange("/vm/list", masterToken_, "GET", {}, std::chrono::seconds(5));
        if (reply.status == 200 && reply.json.is_object() &&
            (reply.json.contains("vms") || reply.json.value("result", "") == "error")) {
            return Startup::answering;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Startup::failed;
}

std::optional<int> MachineRoutesFixture::stop() { return end(SIGTERM); }

// SIGKILL cannot be caught, so the application gets no chance to save or clean up, unlike with
// stop().
std::optional<int> MachineRoutesFixture::kill() { return end(SIGKILL); }

// Only delivers the signal: the child is neither waited for nor released, so a later stop() still
// applies.
void MachineRoutesFixture::sendSignal(int number) {
    if (application_) application_->signal(number);
}

// Returns nullopt when no child is running, which makes repeated calls, including the
// destructor's, harmless. Otherwise it waits up to 60 seconds for the exit status.
std::optional<int> MachineRoutesFixture::end(int signal) {
    if (!application_) return std::nullopt;
    application_->signal(signal);
    auto status = application_->wait(std::chrono::seconds(60));
    // Must be read before the reset, since the output belongs to the child object;
    // applicationErrors() serves this copy afterwards.
    stoppedErrors_ = application_->err();
    application_.reset();
    return status;
}

bool MachineRoutesFixture::stopMachine(const std::string& machine,
                                       std::chrono::seconds timeout) {
    // The reply is ignored, because the polled state decides the outcome. The name enters the
    // query unescaped, so it must need no URL encoding.
    request("/vm/stop?name=" + machine);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto status = request("/vm/status?name=" + machine).json;
        if (status.is_object() && status.value("state", "") == "stopped") break;
        // Tested after the status, so even a zero timeout gets one look. A slow request can carry
        // the wait past the deadline, since each may take up to 30 seconds.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

std::string MachineRoutesFixture::applicationErrors() const {
    return application_ ? application_->err() : stoppedErrors_;
}

MachineRoutesFixture::Reply MachineRoutesFixture::request(const std::string& target,
                                                          const std::optional<std::string>& token,
                                                          const std::string& method,
                                                          const std::string& body) const {
    return exchange(target, token, method, body, std::chrono::seconds(30));
}

MachineRoutesFixture::Reply MachineRoutesFixture::exchange(
    const std::string& target, const std::optional<std::string>& token, const std::string& method,
    const std::string& body, std::chrono::milliseconds timeout) const {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Without a token no header is sent at all, which lets tests make unauthenticated requests.
    if (token) bytes += "X-Auth-Token: " + *token + "\r\n";
    if (!body.empty()) {
        bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    // Asks the server to close the connection after its reply, so the end of the stream marks the
    // end of the response. The empty line ends the headers even when there is no body.
    bytes += "Connection: close\r\n\r\n" + body;
    const auto exchanged = exchangeBytes(port_, bytes, timeout);
    Reply reply;
    // With no bytes received, the caller gets a default Reply and no exception, so the polling
    // loops simply try again.
    if (exchanged.received.empty()) return reply;
    const WireResponse response = parseWireResponse(exchanged.received);
    reply.status = response.status;
    reply.body = response.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object() is false; callers check that before reading keys.
    reply.json = nlohmann::json::parse(response.body, nullptr, false);
    return reply;
}

}  // namespace brennix::test

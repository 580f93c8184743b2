#include "BadFileTour.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "common/AtomicFile.h"
#include "support/CurlQuery.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {

namespace {

namespace fs = std::filesystem;

// A text field of an answer; empty for an answer that is no JSON object (none came, or the
// connection ended), so that a missing answer is a finding rather than an exception.
std::string answerField(const nlohmann::json& answer, const char* key) {
    if (!answer.is_object()) return {};
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
}
using Clock = std::chrono::steady_clock;

// The bad forms, each with how it is made from the file that was there.
struct Form {
    const char* label;
    std::function<void(const fs::path&, const std::optional<std::string>&)> place;
};

// The size of the "large" form: reading it whole takes seconds and gigabytes of memory.
constexpr std::uintmax_t kLargeFormBytes = std::uintmax_t{2} << 30;

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    writeText(path, bytes);
}

const std::vector<Form>& forms() {
    static const std::vector<Form> all{
        {"missing", [](const fs::path& path, const auto&) { fs::remove_all(path); }},
        {"empty", [](const fs::path& path, const auto&) { writeBytes(path, ""); }},
        {"garbage", [](const fs::path& path, const auto&) { writeBytes(path, "\x01not it {"); }},
        {"truncated",
         [](const fs::path& path, const std::optional<std::string>& was) {
             // Half of what was there; a file larger than a few MiB is cut in place.
             std::error_code error;
             const auto size = fs::file_size(path, error);
             if (error) return;
             if (was) {
                 writeBytes(path, was->substr(0, was->size() / 2));
             } else {
                 fs::resize_file(path, size / 2);
             }
         }},
        {"a folder",
         [](const fs::path& path, const auto&) {
             fs::remove_all(path);
             fs::create_directory(path);
         }},
        {"a named pipe",
         [](const fs::path& path, const auto&) {
             fs::remove_all(path);
             ::mkfifo(path.c_str(), 0600);
         }},
        {"a dangling link",
         [](const fs::path& path, const auto&) {
             fs::remove_all(path);
             fs::create_symlink(path.parent_path() / ".nowhere", path);
         }},
        {"unreadable",
         [](const fs::path& path, const auto&) { fs::permissions(path, fs::perms::none); }},
        {"large",
         [](const fs::path& path, const auto&) {
             // Gigabytes that take no room (sparse), after what was there.
             fs::resize_file(path, kLargeFormBytes);
         }},
    };
    return all;
}

const Form& formNamed(const std::string& label) {
    for (const Form& form : forms()) {
        if (form.label == label) return form;
    }
    throw std::logic_error("no form " + label);
}

// What is at a path, to tell whether a request replaced or removed it.
struct EntryState {
    fs::file_type type = fs::file_type::not_found;
    std::optional<std::string> bytes;  // of a small regular file
    std::uintmax_t size = 0;
    bool operator==(const EntryState&) const = default;
};

constexpr std::uintmax_t kComparedBytes = 1u << 20;

EntryState entryState(const fs::path& path) {
    EntryState state;
    std::error_code error;
    state.type = fs::symlink_status(path, error).type();
    if (state.type == fs::file_type::regular) {
        state.size = fs::file_size(path, error);
        if (state.size <= kComparedBytes)
            state.bytes = common::readRegularFile(path, kComparedBytes).content;
    }
    return state;
}

// The file through which the tour reaches the application: its port and master token.
const std::string kReachedThrough = ".config/Brennix/group.json";

// Whether `now` is `before` with lines added at its end: what every request does to a log, which
// keeps what it could not read in place.
bool appendedTo(const fs::path& path, const EntryState& before, const EntryState& now) {
    const std::string name = path.filename().string();
    if (!name.ends_with(".ndjson") && !name.ends_with(".log")) return false;
    return before.type == fs::file_type::regular && now.type == fs::file_type::regular &&
           before.bytes && now.bytes && now.bytes->starts_with(*before.bytes);
}

// A digest of a disk image's size and the bytes of its data extents (holes skipped, so that a
// sparse image of gigabytes reads in milliseconds); none when it does not open.
std::optional<std::uint64_t> diskDigest(const fs::path& path) {
    common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::copySource(common::LinkHandling::refuse));
    if (!opened) return std::nullopt;
    const int fd = opened.descriptor.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(info.st_size);
    auto mix = [&hash](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= static_cast<unsigned char>(data[i]);
            hash *= 0x100000001b3ULL;
        }
    };
    std::array<char, 65536> buffer{};
    off_t position = 0;
    while (position < info.st_size) {
        off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = info.st_size;
        mix(reinterpret_cast<const char*>(&data), sizeof data);
        for (off_t at = data; at < hole;) {
            const ssize_t count =
                ::pread(fd, buffer.data(), std::min<off_t>(buffer.size(), hole - at), at);
            if (count <= 0) break;
            mix(buffer.data(), static_cast<std::size_t>(count));
            at += count;
        }
        position = hole;
    }
    return hash;
}

bool isDiskImage(const fs::path& path) {
    const auto extension = path.extension();
    if (extension == ".img" || extension == ".asif" || extension == ".qcow2") return true;
    const auto head = common::readRegularFileUpTo(path, 4, common::LinkHandling::refuse);
    return head.content && *head.content == std::string("QFI\xfb", 4);
}

// Every regular file under `folder`, relative to it, links not followed.
std::vector<std::string> regularFilesUnder(const fs::path& folder) {
    // The application may be writing a copy meanwhile: an entry that goes while it is walked is
    // passed over.
    std::vector<std::string> files;
    std::error_code error;
    auto it = fs::recursive_directory_iterator(
        folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code entryError;
        if (it->is_symlink(entryError) || !it->is_regular_file(entryError)) continue;
        files.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The disk images under the home by digest; the bad file itself is not a disk of anyone's.
std::map<std::string, std::optional<std::uint64_t>> diskDigests(const fs::path& home,
                                                                const std::string& badFile) {
    std::map<std::string, std::optional<std::uint64_t>> digests;
    for (const std::string& file : regularFilesUnder(home)) {
        // A hidden entry below the home's own folders is the application's temporary (a copy
        // being written), not a guest's disk.
        const fs::path relative(file);
        const bool temporary =
            std::any_of(std::next(relative.begin()), relative.end(),
                        [](const fs::path& part) { return part.string().starts_with('.'); });
        if (file == badFile || temporary || !isDiskImage(home / file)) continue;
        digests[file] = diskDigest(home / file);
    }
    return digests;
}

// What a route does when it answers success to the tour's request, as this test accounts for
// it. A route not named here changes files: a route added later whose success changes nothing
// is found until it is classed here.
enum class RouteEffect {
    reads,  // reads, or hands out something held only in memory
    log,    // writes only the log (which the tour leaves out of the files it compares)
    files,  // changes files under the home (a machine's, or a store beside the machines)
    run,    // changes the run of the machine it names (start, stop, …), nothing on disk
};

RouteEffect routeEffect(const std::string& prefix) {
    static const std::set<std::string> reads{
        "/api/token-info", "/api/tokens", "/auth/totp/recovery/count", "/auth/totp/setup",
        "/network/all", "/network/info", "/network/interfaces", "/network/list", "/network/sources",
        "/vm/all", "/vm/balloon", "/vm/cd/list", "/vm/checkpoint/info", "/vm/checkpoint/list",
        "/vm/disk/list", "/vm/display/resolutions", "/vm/full-config", "/vm/images",
        "/vm/images/browse", "/vm/images/status", "/vm/info", "/vm/linkedclone/info",
        "/vm/linkedclone/list", "/vm/list", "/vm/logs", "/vm/nbd/list", "/vm/network/list",
        "/vm/network/pf/list", "/vm/serial/file", "/vm/serial/list", "/vm/snapshot/all",
        "/vm/snapshot/full-config", "/vm/snapshot/info", "/vm/snapshot/list", "/vm/stats",
        "/vm/status", "/vm/template/all", "/vm/template/full-config", "/vm/template/info",
        "/vm/template/list", "/vm/usb/list", "/vm/unlock/challenge", "/vm/webtoken",
        // Asked without "enable", as the tour asks it: it says whether the mode is on.
        "/settings/servermode",
        // They change a running guest's devices, which neither its state nor a file shows.
        "/vm/balloon/set", "/vm/display/set", "/vm/usb/attach", "/vm/usb/detach"};
    static const std::set<std::string> run{"/vm/start", "/vm/stop",    "/vm/shutdown",
                                           "/vm/pause", "/vm/suspend", "/vm/restart",
                                           "/vm/resume"};
    if (prefix == "/vm/logs/clear") return RouteEffect::log;
    if (reads.contains(prefix)) return RouteEffect::reads;
    if (run.contains(prefix)) return RouteEffect::run;
    return RouteEffect::files;
}

// Whether a successful `route` on `machine` was asked to replace or remove `file` (relative to
// the home): a log clear rewrites the log, a snapshot restore puts the snapshot's files in place of
// the machine's, a checkpoint's change replaces the active overlays, and a disk removal takes the
// image of the disk it names (the tour names "Disk 1",
// each fixture machine's one disk, whose image lies at the top of its bundle).
bool replacedAsAsked(const std::string& route, const std::string& machine,
                     const std::string& file) {
    // Clearing a machine's log records rewrites the log without them.
    if (route == "/vm/logs/clear") return file.ends_with("/Brennix/logs.ndjson");
    const std::string bundle = "bundles/" + machine + ".zelk/";
    if (!file.starts_with(bundle)) return false;
    const std::string inBundle = file.substr(bundle.size());
    if (route == "/vm/snapshot/restore") return true;
    // A checkpoint taken or removed, or a linked clone made (which takes one), puts a new
    // active overlay of the disks in place of the one there.
    if (route == "/vm/checkpoint/create" || route == "/vm/checkpoint/delete" ||
        route == "/vm/linkedclone/create") {
        const std::string name = fs::path(inBundle).filename().string();
        return inBundle.starts_with("checkpoints/") && name.starts_with("active-");
    }
    if (route == "/vm/disk/remove") {
        return inBundle.find('/') == std::string::npos && inBundle.ends_with(".img");
    }
    return false;
}

// Each entry under the home by path, with its kind, size and change time: what tells that a
// request changed a file. The log, which every request writes, and lock files are left out.
using HomeTree = std::map<std::string, std::tuple<fs::file_type, std::uintmax_t, std::int64_t>>;

HomeTree homeTree(const fs::path& home) {
    HomeTree tree;
    std::error_code error;
    auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied,
                                               error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (path.filename() == "logs.ndjson" || path.extension() == ".lock") continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        std::error_code entryError;
        tree[path.lexically_relative(home).string()] = {
            it->symlink_status(entryError).type(), static_cast<std::uintmax_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    return tree;
}

// Lets whatever waits in an open of a pipe at `path` go on, for a second.
void releasePipeWaiters(const fs::path& path) {
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        for (const int mode : {O_WRONLY, O_RDONLY}) {
            const int other = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (other >= 0) ::close(other);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a program of the system (cp, chmod) and waits for it, two minutes at most.
zelk::testing::RunResult runTool(std::vector<std::string> argv) {
    zelk::testing::SpawnOptions options;
    options.argv = std::move(argv);
    return zelk::testing::runProcess(options, std::chrono::seconds(120));
}

// The machine a file belongs to: the bundle it lies in, when that is a listed machine.
std::string machineOf(const std::string& file, const std::vector<std::string>& machines) {
    const fs::path relative(file);
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        const fs::path name = *part;
        if (name.extension() != ".zelk") continue;
        const std::string machine = name.stem().string();
        if (std::find(machines.begin(), machines.end(), machine) != machines.end()) return machine;
    }
    return "delta";
}

// How a stored file's text is decoded, as far as the tour tells: JSON whole, or one JSON value a
// line (a log); anything else is not judged by its text.
enum class TextKind { other, json, lines };

bool decodesAs(TextKind kind, const std::string& text) {
    switch (kind) {
        case TextKind::other:
            return true;
        case TextKind::json:
            return nlohmann::json::accept(text);
        case TextKind::lines: {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && !nlohmann::json::accept(line)) return false;
            }
            return true;
        }
    }
    return true;
}

TextKind textKind(const std::optional<std::string>& text) {
    if (!text || text->empty()) return TextKind::other;
    if (decodesAs(TextKind::json, *text)) return TextKind::json;
    return decodesAs(TextKind::lines, *text) ? TextKind::lines : TextKind::other;
}

// The forms in which no reader gets the file's content: the file is no regular file, or cannot
// be opened for reading.
bool neverReads(const std::string& form) {
    return form == "a folder" || form == "a named pipe" || form == "a dangling link" ||
           form == "unreadable";
}

// What a file holds when it is small enough to be compared whole; none otherwise.
std::optional<std::string> smallText(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > kComparedBytes) return std::nullopt;
    return test::fileText(path);
}

// At most the first few hundred bytes of an answer, for a finding.
std::string shortened(const std::string& body) {
    constexpr std::size_t kShown = 400;
    return body.size() <= kShown ? body : body.substr(0, kShown) + "…";
}

// The files under a folder that are opened while it watches (links not followed, folders made
// after it began not watched): which of the stored files a run of the application reads.
class OpenedFiles {
public:
    explicit OpenedFiles(const fs::path& folder)
        : folder_(folder), descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (descriptor_ < 0) return;
        watch(folder);
        std::error_code error;
        auto it = fs::recursive_directory_iterator(
            folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code entryError;
            if (!it->is_symlink(entryError) && it->is_directory(entryError)) watch(it->path());
        }
    }
    ~OpenedFiles() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    OpenedFiles(const OpenedFiles&) = delete;
    OpenedFiles& operator=(const OpenedFiles&) = delete;

    // Whether it watches; false where the system gives no watches.
    bool watching() const { return descriptor_ >= 0 && !overflowed_; }

    // Takes in the opens told so far; called often, so that the system's queue does not fill.
    void take() {
        if (descriptor_ < 0) return;
        alignas(inotify_event) std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
            if (count <= 0) return;
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
                const auto folder = folders_.find(event->wd);
                if (event->len > 0 && !(event->mask & IN_ISDIR) && folder != folders_.end()) {
                    opened_.insert((folder->second / event->name).lexically_relative(folder_));
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // The files opened, relative to the folder.
    std::set<std::string> opened() {
        take();
        std::set<std::string> names;
        for (const fs::path& path : opened_) names.insert(path.string());
        return names;
    }

private:
    void watch(const fs::path& folder) {
        const int wd = ::inotify_add_watch(descriptor_, folder.c_str(), IN_OPEN);
        if (wd >= 0) folders_[wd] = folder;
    }

    fs::path folder_;
    int descriptor_;
    bool overflowed_ = false;
    std::map<int, fs::path> folders_;
    std::set<fs::path> opened_;
};

class Tour {
public:
    explicit Tour(const BadFileTourOptions& options) : options_(options) {}

    BadFileTourResult run() {
        const auto began = Clock::now();
        prepare();
        if (result_.tourFailures.empty() || !result_.files.empty()) walk();
        result_.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        return std::move(result_);
    }

private:
    void say(const std::string& text) const {
        if (options_.progress) options_.progress(text);
    }

    void tourFailure(const std::string& step, const MachineRoutesFixture::Reply& reply) {
        result_.tourFailures.push_back(step + ": " + std::to_string(reply.status) + " " +
                                       reply.body);
    }

    // Sends a tour step and waits until `done` tells its work is there.
    void step(const std::string& target, const std::function<bool()>& done = {}) {
        const auto reply = fixture_->request(target);
        if (answerField(reply.json, "result") != "success") return tourFailure(target, reply);
        if (!done) return;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (Clock::now() > deadline) {
                result_.tourFailures.push_back(target + ": its work did not appear");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    bool listed(const std::string& target, const std::string& key, const std::string& name) {
        const auto reply = fixture_->request(target);
        return reply.body.find("\"" + name + "\"") != std::string::npos && reply.json.contains(key);
    }

    std::vector<std::string> machines() {
        std::vector<std::string> names;
        const auto reply = fixture_->request("/vm/list");
        if (!reply.json.contains("vms")) return names;
        for (const auto& vm : reply.json["vms"]) {
            if (vm.is_object() && vm.contains("name")) names.push_back(vm["name"]);
            if (vm.is_string()) names.push_back(vm);
        }
        return names;
    }

    void prepare() {
        fixture_ = std::make_unique<MachineRoutesFixture>();
        fixture_->writeNetworks({{"lab", NetworkType::shared, "192.168.70.0"}});
        // The picture a machine's last run leaves in its bundle, which the screenshot of a
        // stopped machine answers with: the tour runs no guest to leave one.
        writeText(fixture_->bundle("alpha") / "screenshot.png", "\x89PNG\r\n\x1a\n");
        // The route table's routes, and those the request intake answers itself.
        const std::vector<std::string> lists{"BRENNIX_ROUTE_LIST", "BRENNIX_INTAKE_ROUTE_LIST"};
        for (const std::string& list : lists) {
            fixture_->addEnvironment(list + "=" + (work_ / list).string());
        }
        if (!fixture_->start(options_.program)) {
            result_.tourFailures.push_back("the application did not start: " +
                                           fixture_->applicationErrors());
            return;
        }
        for (const std::string& list : lists) {
            std::istringstream lines(test::fileText(work_ / list).value_or(""));
            std::size_t listed = 0;
            for (std::string line; std::getline(lines, line);) {
                if (line.empty()) continue;
                result_.routes.push_back(line);
                ++listed;
            }
            if (listed == 0) result_.tourFailures.push_back("nothing was listed in " + list);
        }

        say("touring");
        step("/vm/checkpoint/create?name=delta&checkpoint=c1");
        step("/vm/snapshot/create?name=disky&snapshot=s1",
             [&] { return listed("/vm/snapshot/list?name=disky", "snapshots", "s1"); });
        step("/vm/linkedclone/create?name=netty&clone=lc1", [&] {
            const auto names = machines();
            return std::find(names.begin(), names.end(), "lc1") != names.end();
        });
        step("/vm/template/create?name=epsilon&template=t2",
             [&] { return listed("/vm/template/list", "templates", "t2"); });
        step("/api/tokens/create?label=tour&scope=admin&vmNames=*");
        step("/network/add?name=tournet");
        step("/vm/logs?name=alpha");
        machines_ = machines();
        if (const auto status = fixture_->stop(); status != std::optional<int>(0)) {
            result_.tourFailures.push_back("the application did not end on SIGTERM after the tour");
        }
        // The home as the tour left it, put back for each case.
        const auto copied =
            runTool({"/bin/cp", "-a", fixture_->home().string() + "/.", pristine_.path().string()});
        if (copied.status != 0) {
            result_.tourFailures.push_back("the home could not be copied: " + copied.err);
            return;
        }
        result_.files = regularFilesUnder(fixture_->home());
        // In the order of their names with identifiers left out, so that a seed picks the same
        // cases whatever identifiers this run made.
        std::stable_sort(result_.files.begin(), result_.files.end(),
                         [](const std::string& a, const std::string& b) {
                             return withoutIdentifiers(a) < withoutIdentifiers(b);
                         });
    }

    bool restoreHome() {
        const fs::path& home = fixture_->home();
        // A file the case made unreadable, or a folder without search permission, still goes.
        runTool({"/bin/chmod", "-R", "u+rwX", home.string()});
        for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
        const auto copied =
            runTool({"/bin/cp", "-a", pristine_.path().string() + "/.", home.string()});
        return copied.status == 0;
    }

    void finding(const BadFileCase& c, const std::string& route, const std::string& problem) {
        result_.findings.push_back({c.file, c.form, route, problem});
        say("finding: " + describe(result_.findings.back()));
    }

    // Puts the home back, the case's bad form in place, and starts the application.
    bool setUp(const BadFileCase& c) {
        if (!restoreHome()) {
            finding(c, "(start-up)", "the home could not be put back");
            return false;
        }
        const fs::path path = fixture_->home() / c.file;
        const std::optional<std::string> was = smallText(path);
        formNamed(c.form).place(path, was);
        placed_ = entryState(path);
        replacedAsAsked_ = false;
        judged_ = unread(c, was, path);
        // Root reads a file without read permission all the same: the application then runs
        // without the capabilities that override permissions, so that the file really does not
        // read (its own files it reads as their owner).
        fixture_->launchThrough(c.form == "unreadable" && ::geteuid() == 0
                                    ? std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set",
                                                               "-dac_override,-dac_read_search"}
                                    : std::vector<std::string>{});
        if (!fixture_->start(options_.program)) {
            if (c.file == kReachedThrough) {
                // The tour reaches the application through this file (its port and master
                // token): without it the application serves where the tour does not look, or
                // refuses every request. It must still run, keep the file and end on SIGTERM.
                const auto status = fixture_->stop();
                if (status == std::optional<int>(0) &&
                    (c.form == "missing" || entryState(path) == placed_)) {
                    return false;
                }
                finding(c, "(start-up)",
                        "the application did not keep running with the file, keep it and end "
                        "with 0 on SIGTERM: " +
                            (status ? "status " + std::to_string(*status) : "no status") + ", " +
                            fixture_->applicationErrors());
                return false;
            }
            finding(c, "(start-up)",
                    "the application did not start: " + fixture_->applicationErrors());
            return false;
        }
        const auto names = machines();
        listedAtStart_ =
            std::find(names.begin(), names.end(), machineOf(c.file, machines_)) != names.end();
        return true;
    }

    // Whether no reader gets what the file held in the case's form: it is no regular file or
    // cannot be opened, or it held JSON (or lines of it) and now holds what does not decode as
    // such. A missing file is left out: for several stores it stands for none yet.
    bool unread(const BadFileCase& c, const std::optional<std::string>& was, const fs::path& path) {
        if (startsAfresh(c)) return false;
        // A guest's disk image is the guest's, not a record the application reads: what the
        // routes tell of it (the room it takes) follows what is there, whatever its form.
        if (isDiskImage(pristine_ / c.file)) return false;
        if (neverReads(c.form)) return true;
        if (c.form == "missing") return false;
        const TextKind kind = textKind(was);
        if (kind == TextKind::other) return false;
        if (c.form == "large") return true;  // what it held, then zeros
        // A file of one record a line holds, cut or overwritten, only the records still in it:
        // a reader answers those that decode and tells the lines that do not.
        if (kind == TextKind::lines) return false;
        return !decodesAs(kind, test::fileText(path).value_or(""));
    }

    // Whether the case's file does not read in its form, as setUp finds it once the form is
    // placed: told on a copy of what the tour left, before any case runs.
    bool unreadInForm(const BadFileCase& c) {
        const fs::path probe = work_ / "probe" / fs::path(c.file).filename();
        fs::remove_all(probe.parent_path());
        fs::create_directories(probe.parent_path());
        const std::optional<std::string> was = smallText(pristine_ / c.file);
        writeText(probe, was.value_or(""));
        formNamed(c.form).place(probe, was);
        return unread(c, was, probe);
    }

    // The files the application opens while it starts over the home the tour left and answers
    // every read route for every machine: those whose bad form the read routes meet.
    std::set<std::string> filesTheReadRoutesRead() {
        fixture_->launchThrough({});
        if (!restoreHome()) {
            result_.tourFailures.push_back("the home could not be put back to watch its reads");
            return {};
        }
        OpenedFiles opened(fixture_->home());
        if (!fixture_->start(options_.program)) {
            result_.tourFailures.push_back("the good home did not start: " +
                                           fixture_->applicationErrors());
            return {};
        }
        say("watching what the read routes read");
        for (const std::string& machine : machines_) {
            for (const std::string& route : readRoutes()) {
                fixture_->requestWithin(targetFor(route, machine),
                                        options_.answerBound + std::chrono::seconds(10));
                opened.take();
            }
        }
        if (fixture_->stop() != std::optional<int>(0)) fixture_->kill();
        if (!opened.watching()) {
            result_.tourFailures.push_back("the files the read routes open could not be watched");
        }
        return opened.opened();
    }

    // A sample meets the read routes: when none of the `taken` first cases is one whose file the
    // read routes read and does not read in its form, the first such case in the seed's order
    // takes the place of the last one taken.
    void meetReadRoutes(std::vector<BadFileCase>& cases, std::size_t taken) {
        if (taken == 0) return;
        const std::set<std::string> read = filesTheReadRoutesRead();
        const auto meets = [&](const BadFileCase& c) {
            return read.contains(c.file) && unreadInForm(c);
        };
        const auto end = cases.begin() + static_cast<std::ptrdiff_t>(taken);
        if (std::any_of(cases.begin(), end, meets)) return;
        const auto found = std::find_if(end, cases.end(), meets);
        if (found == cases.end()) {
            result_.tourFailures.push_back(
                "no case has a file the read routes read in a form "
                "in which it does not read");
            return;
        }
        std::iter_swap(std::prev(end), found);
    }

    // What a read route answers over a file that does not read: what it answered over the good
    // file (in both runs that recorded it), or an error that names the file.
    void judgeRead(const BadFileCase& c, const std::string& route, const std::string& machine,
                   const MachineRoutesFixture::Reply& reply) {
        const auto& recorded = goodAnswers_[judgedMachines(c)];
        const auto found = recorded.find({machine, route});
        // No answer at all is a finding of its own.
        if (found == recorded.end() || reply.status == 0) return;
        const auto& [good, again] = found->second;
        // Some read routes answer their data without a "result" (a machine's information, its
        // statistics): an answer is a success unless it says it is an error.
        const auto succeeded = [](const MachineRoutesFixture::Reply& answer) {
            return answer.status == 200 && answerField(answer.json, "result") != "error";
        };
        if (succeeded(reply)) {
            if (!succeeded(good) && !succeeded(again)) {
                finding(c, route,
                        "answered success where it answered " + shortened(good.body) +
                            " over the good file: " + shortened(reply.body));
            } else if (succeeded(good) && succeeded(again)) {
                const std::string name = fs::path(c.file).filename().string();
                if (const auto missing = uncarried(good.json, again.json, reply.json, {}, name)) {
                    finding(c, route,
                            "answered success without what it answered over the good file: " +
                                *missing + "; the answer was " + shortened(reply.body));
                }
            }
            return;
        }
        const std::string name = fs::path(c.file).filename().string();
        if (succeeded(good) && succeeded(again) && reply.body.find(name) == std::string::npos) {
            finding(c, route,
                    "answered an error that does not name " + name + ": " + shortened(reply.body));
        }
    }

    // The target of the tour's request of `route` for `machine`.
    static std::string targetFor(const std::string& route, const std::string& machine) {
        std::vector<std::pair<std::string, std::string>> items{
            {"name", machine},  {"snapshot", "s1"},      {"checkpoint", "c1"},
            {"disk", "Disk 1"}, {"clone", "tourclone"},  {"newname", machine + "-moved"},
            {"size", "3"},      {"image", "debian.iso"}, {"label", "tour2"},
            {"index", "0"},     {"format", "png"},
        };
        if (route.starts_with("/vm/template/")) items.push_back({"template", "tpl"});
        return route + "?" + curlFormQuery(items);
    }

    // The answers of the read routes over the good home for each machine the cases name,
    // twice, each from a fresh start as a case's: what a read route answers over a file that
    // does not read is judged by them.
    void recordGoodAnswers(const std::vector<BadFileCase>& cases) {
        std::set<std::vector<std::string>> named;
        for (const BadFileCase& c : cases) {
            if (judgedAny(c)) named.insert(judgedMachines(c));
        }
        for (const std::vector<std::string>& judged : named) {
            auto& recorded = goodAnswers_[judged];
            for (int run = 0; run < 2; ++run) {
                say("recording the good answers for " + judged.front() + " and " +
                    std::to_string(judged.size() - 1) + " more");
                fixture_->launchThrough({});
                if (!restoreHome() || !fixture_->start(options_.program)) {
                    result_.tourFailures.push_back("the good home did not start: " +
                                                   fixture_->applicationErrors());
                    return;
                }
                machines();
                for (const std::string& machine : judged) {
                    for (const std::string& route : readRoutes()) {
                        auto reply = fixture_->requestWithin(
                            targetFor(route, machine),
                            options_.answerBound + std::chrono::seconds(10));
                        auto& answers = recorded[{machine, route}];
                        (run == 0 ? answers.first : answers.second) = std::move(reply);
                        machines();  // as a case asks after each request
                    }
                }
                if (fixture_->stop() != std::optional<int>(0)) fixture_->kill();
            }
        }
    }

    // The machines whose read routes judge the case: the one whose bundle holds the file, or
    // for a file of the application's own (a store beside the machines, the log) every machine
    // listed, so that a store's failure meets the machines it holds records of. The case's own
    // machine comes first.
    std::vector<std::string> judgedMachines(const BadFileCase& c) const {
        const std::string own = machineOf(c.file, machines_);
        std::vector<std::string> judged{own};
        const fs::path relative(c.file);
        if (std::none_of(relative.begin(), relative.end(),
                         [&](const fs::path& part) { return part == own + ".zelk"; })) {
            for (const std::string& machine : machines_) {
                if (machine != own) judged.push_back(machine);
            }
        }
        return judged;
    }

    // Whether the case's form may be one that does not read (judged once it is placed).
    static bool judgedAny(const BadFileCase& c) { return c.form != "missing"; }

    // The application starts a log larger than its size limit afresh, as it does any log that
    // reaches that limit: the tour's large log is replaced by rule, and its records go.
    static bool startsAfresh(const BadFileCase& c) {
        return c.form == "large" && fs::path(c.file).filename() == "logs.ndjson";
    }

    // The routes that read, in the route table's order.
    std::vector<std::string> readRoutes() const {
        std::vector<std::string> routes;
        for (const std::string& route : result_.routes) {
            if (routeEffect(route) == RouteEffect::reads) routes.push_back(route);
        }
        return routes;
    }

    // Ends the application; a running machine is stopped first, since the application does not
    // quit while one runs.
    void tearDown(const BadFileCase& c, const std::string& machine) {
        const auto state =
            answerField(fixture_->request("/vm/status?name=" + machine).json, "state");
        if (state == "running" || state == "paused" || state == "starting") {
            fixture_->stopMachine(machine, std::chrono::seconds(60));
        }
        if (const auto status = fixture_->stop(); status != std::optional<int>(0)) {
            finding(c, "(SIGTERM)",
                    "the application did not end with 0 on SIGTERM: " +
                        (status ? std::to_string(*status) : std::string("still running")));
            fixture_->kill();
        }
    }

    MachineRoutesFixture::Reply request(const BadFileCase& c, const std::string& route,
                                        const std::string& machine) {
        const fs::path path = fixture_->home() / c.file;
        const auto before = diskDigests(fixture_->home(), c.file);
        const HomeTree treeBefore = homeTree(fixture_->home());
        const std::string stateBefore = machineState(machine);
        const std::string target = targetFor(route, machine);
        ++result_.requests;
        // The connection waits a little longer than the bound, so that an answer that came late
        // is told as late, not as none.
        auto answer = std::async(std::launch::async, [&] {
            return fixture_->requestWithin(target, options_.answerBound + std::chrono::seconds(10));
        });
        const auto other = fixture_->request("/vm/status?name=" +
                                             std::string(machine == "alpha" ? "beta" : "alpha"));
        if (other.status == 0) finding(c, route, "another request was not answered meanwhile");
        if (answer.wait_for(options_.answerBound) != std::future_status::ready) {
            finding(c, route,
                    "not answered within " + std::to_string(options_.answerBound.count()) + " ms");
            releasePipeWaiters(path);
        }
        const auto reply = answer.get();
        if (reply.status == 0) finding(c, route, "no answer at all");
        const bool success = answerField(reply.json, "result") == "success";
        for (const auto& [disk, digest] : diskDigests(fixture_->home(), c.file)) {
            const auto kept = before.find(disk);
            if (kept != before.end() && kept->second != digest && !success) {
                finding(c, route,
                        "the guest disk " + disk + " changed under the answer " + reply.body);
            }
        }
        // Work a successful request started (a copy, a checkpoint) may still change the disks:
        // the next request is sent once two looks a tenth of a second apart agree, ten seconds
        // at most, so that a change is not laid at a later request's door.
        if (success) {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            auto last = diskDigests(fixture_->home(), c.file);
            while (Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                auto now = diskDigests(fixture_->home(), c.file);
                if (now == last) break;
                last = std::move(now);
            }
        }
        if (success) checkItHappened(c, route, machine, reply.body, treeBefore, stateBefore);
        std::error_code error;
        const EntryState now = entryState(path);
        if (appendedTo(path, placed_, now)) placed_ = now;
        if (c.form != "missing" && !startsAfresh(c) && fs::exists(path.parent_path(), error) &&
            now != placed_) {
            // Told once: by this request, or by work an earlier one started. A request asked to
            // replace it may go on doing so after its answer.
            if (success && replacedAsAsked(route, machine, c.file)) replacedAsAsked_ = true;
            if (!replacedAsAsked_) {
                finding(c, route,
                        "the bad file was replaced or removed (by this request or by work an "
                        "earlier one started); the answer was " +
                            reply.body);
            }
            placed_ = now;
        }
        return reply;
    }

    std::string machineState(const std::string& machine) {
        return answerField(fixture_->request("/vm/status?name=" + machine).json, "state");
    }

    // A success is an operation that happened: a route that changes files changed one, a route
    // that changes a run left the machine in another state (within half a minute: a stop is
    // answered once asked).
    void checkItHappened(const BadFileCase& c, const std::string& route, const std::string& machine,
                         const std::string& answer, const HomeTree& treeBefore,
                         const std::string& stateBefore) {
        switch (routeEffect(route)) {
            case RouteEffect::reads:
            case RouteEffect::log:
                return;
            case RouteEffect::files:
                if (homeTree(fixture_->home()) == treeBefore) {
                    finding(c, route, "answered success and changed no file: " + answer);
                }
                return;
            case RouteEffect::run: {
                const auto deadline = Clock::now() + std::chrono::seconds(30);
                while (machineState(machine) == stateBefore) {
                    if (Clock::now() > deadline) {
                        finding(c, route,
                                "answered success and the machine stayed " + stateBefore + ": " +
                                    answer);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
        }
    }

    void walk() {
        std::vector<BadFileCase> cases;
        for (const std::string& file : result_.files) {
            for (const Form& form : forms()) cases.push_back({file, form.label});
        }
        if (options_.only) {
            std::erase_if(cases, [&](const BadFileCase& c) {
                return (withoutIdentifiers(c.file) + " " + c.form).find(*options_.only) ==
                       std::string::npos;
            });
        }
        std::mt19937 random(options_.seed);
        std::shuffle(cases.begin(), cases.end(), random);
        if (options_.sample && *options_.sample < cases.size()) {
            meetReadRoutes(cases, *options_.sample);
            cases.resize(*options_.sample);
        }
        if (options_.shards > 1) {
            std::vector<BadFileCase> share;
            for (std::size_t i = options_.shard; i < cases.size(); i += options_.shards) {
                share.push_back(cases[i]);
            }
            cases = std::move(share);
        }
        result_.cases = cases;
        recordGoodAnswers(cases);
        // The routes that read first, each answered from the state a fresh start leaves, as the
        // good answers they are judged by were; then the others.
        std::vector<std::string> others;
        for (const std::string& route : result_.routes) {
            if (routeEffect(route) != RouteEffect::reads) others.push_back(route);
        }

        for (std::size_t i = 0; i < cases.size(); ++i) {
            const BadFileCase& c = cases[i];
            say("case " + std::to_string(i + 1) + "/" + std::to_string(cases.size()) + ": " +
                c.file + " " + c.form);
            if (!setUp(c)) continue;
            if (judged_) result_.readJudged.push_back(c);
            const std::string machine = machineOf(c.file, machines_);
            // (machine, route): the read routes for each machine that judges the case (for
            // the others only their answers are judged), then the others for its own.
            std::vector<std::pair<std::string, std::string>> requests;
            for (const std::string& named : judgedMachines(c)) {
                if (named != machine && !judged_) continue;
                for (const std::string& route : readRoutes()) requests.emplace_back(named, route);
            }
            for (const std::string& route : others) requests.emplace_back(machine, route);
            for (const auto& [named, route] : requests) {
                if (options_.skip && options_.skip(withoutIdentifiers(c.file), c.form, route)) {
                    ++result_.skipped;
                    continue;
                }
                const auto reply =
                    named == machine
                        ? request(c, route, machine)
                        : fixture_->requestWithin(targetFor(route, named),
                                                  options_.answerBound + std::chrono::seconds(10));
                if (judged_ && routeEffect(route) == RouteEffect::reads) {
                    judgeRead(c, route, named, reply);
                }
                // A request that removed the machine, or ended the application, or changed the
                // master token, leaves nothing for the next: the case starts over from its home.
                const auto names = machines();
                if (std::find(names.begin(), names.end(), machine) == names.end() &&
                    listedAtStart_) {
                    ++result_.restarts;
                    tearDown(c, machine);
                    if (!setUp(c)) break;
                }
            }
            tearDown(c, machine);
        }
    }

    const BadFileTourOptions& options_;
    BadFileTourResult result_;
    TemporaryDirectory work_;
    TemporaryDirectory pristine_;
    std::unique_ptr<MachineRoutesFixture> fixture_;
    std::vector<std::string> machines_;
    EntryState placed_;
    // Whether a request of this run of the case was asked to replace or remove the bad file.
    bool replacedAsAsked_ = false;
    bool listedAtStart_ = false;
    // Whether the case's file does not read in its form, so that read routes are judged.
    bool judged_ = false;
    // The answers of each read route for each machine over the good home, in two runs, by the
    // machines a case judges.
    std::map<std::vector<std::string>,
             std::map<std::pair<std::string, std::string>,
                      std::pair<MachineRoutesFixture::Reply, MachineRoutesFixture::Reply>>>
        goodAnswers_;
};

}  // namespace

std::string withoutIdentifiers(const std::string& file) {
    static const std::regex identifier(
        "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    return std::regex_replace(file, identifier, "ID");
}

BadFileTourResult runBadFileTour(const BadFileTourOptions& options) { return Tour(options).run(); }

std::optional<std::string> uncarried(const nlohmann::json& good, const nlohmann::json& again,
                                     const nlohmann::json& bad, const std::string& at,
                                     const std::string& file) {
    const auto lacking = [&](const std::string& held) -> std::optional<std::string> {
        return (at.empty() ? "/" : at) + " holds " + held + " where the good file gave " +
               shortened(good.dump());
    };
    if (good.type() != again.type()) return std::nullopt;
    if (good.is_object()) {
        if (!bad.is_object()) return lacking(shortened(bad.dump()));
        // A listing that holds each item's own answer holds, for an item whose file does not
        // read, that item's error naming the file (in place of its answer, or of another error
        // over the good file); a listing of records keeps the record with
        // why its configuration could not be shown.
        const auto names = [&](const char* key) {
            return answerField(bad, key).find(file) != std::string::npos;
        };
        if (!file.empty() && ((answerField(bad, "result") == "error" && names("message")) ||
                              (!good.contains("configError") && names("configError")))) {
            return std::nullopt;
        }
        for (const auto& [key, value] : good.items()) {
            const auto other = again.find(key);
            if (other == again.end()) continue;
            const auto held = bad.find(key);
            if (held == bad.end()) {
                return at + "/" + key + " is not there where the good file gave " +
                       shortened(value.dump());
            }
            if (auto missing = uncarried(value, *other, *held, at + "/" + key, file)) {
                return missing;
            }
        }
        return std::nullopt;
    }
    if (good.is_array()) {
        if (!bad.is_array()) return lacking(shortened(bad.dump()));
        if (good.size() != again.size()) {
            if (bad.size() >= std::min(good.size(), again.size())) return std::nullopt;
            return lacking(std::to_string(bad.size()) + " elements");
        }
        for (std::size_t i = 0; i < good.size(); ++i) {
            if (std::none_of(bad.begin(), bad.end(), [&](const nlohmann::json& element) {
                    return !uncarried(good[i], again[i], element, {}, file);
                })) {
                // Told at the element in the same place, where there is one.
                const std::string place = at + "/" + std::to_string(i);
                if (i >= bad.size()) {
                    return place + " is not there where the good file gave " +
                           shortened(good[i].dump());
                }
                return uncarried(good[i], again[i], bad[i], place, file)
                    .value_or(place + " is in no element");
            }
        }
        return std::nullopt;
    }
    if (good != again || good == bad) return std::nullopt;
    return lacking(bad.is_null() ? std::string("nothing") : shortened(bad.dump()));
}

bool carriesGoodAnswer(const nlohmann::json& good, const nlohmann::json& again,
                       const nlohmann::json& bad, const std::string& file) {
    return !uncarried(good, again, bad, {}, file);
}

std::string describe(const BadFileFinding& finding) {
    return finding.file + ", " + finding.form + ", " + finding.route + ": " + finding.problem;
}

}  // namespace brennix::test

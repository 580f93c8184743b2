// soak_bench: many clients doing random state-changing work on running test guests of one
// brennix over REST for a given time, then the consistency checks. A program, not a test: it
// prints what each kind of request answered, what it found and brennix's memory and
// descriptors, and exits 1 when the library, the processes or the machine states are
// inconsistent afterwards.
//
//   soak_bench [--clients N] [--guests M] [--duration SECONDS] [--seed S] [--pause MS]
//              [--only OPERATIONS] [--guest DIR] [--keep]
//   soak_bench --attach PORT --token TOKEN --pid PID --bundles DIR [...]
//   soak_bench --console-clients N [--console-bytes B] [--console-rounds R] [--guest DIR]
//
// Without --attach it starts brennix over a fresh home holding M test guests "soak-1" … with a
// 1 GB disk each and a new machine's defaults otherwise (the clipboard shared), and starts them; with it, it works on the machines "soak-<n>" of the brennix
// at PORT. Each client waits a random 0 to 2 × --pause ms (400) between requests, as a person
// or script between commands; 0 sends them back to back. --keep leaves the fresh home (with the
// application's log) on disk. --only limits the mix to the operations it names, separated by
// commas ("start,stop", "clone,delete clone"), to see what one kind of work costs.
//
// --console-clients N measures brennix's memory instead: N console connections that never read
// stay open while the guest prints --console-bytes (4,400,000), then close; R rounds (1).

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchApplication.h"
#include "ConsoleFlood.h"
#include "SoakChecks.h"
#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "core/BundleLayout.h"
#include "model/VirtualMachineConfig.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "support/TestGuest.h"

namespace brennix::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loads a brennix with random requests from many threads, brings its machines back to rest and
// then compares REST lists, processes, log and disk. soak() drives the phases in a fixed order:
// start the guests, run the clients, stop everything, rename the guests back, wait for operations
// to end, check, print. Soak holds what the clients share under one mutex, while UseSampler
// watches the process from a thread of its own. Each phase adds its findings as text to one
// vector, which decides the exit code. The sorting of answers by their wording in answerKind
// serves the counts, the waiting loops and the log check alike.
struct Options {
    int clients = 20;
    int guests = 5;
    int durationSeconds = 600;
    unsigned seed = 0;
    int pauseMilliseconds = 400;
    std::set<std::string> only;
    std::filesystem::path guest = BRENNIX_DEFAULT_GUEST_DIR;
    bool keep = false;
    // The console flood instead of the soak.
    int consoleClients = 0;
    std::size_t consoleBytes = 4400000;
    int consoleRounds = 1;
    // Attaching to a running brennix.
    unsigned short port = 0;
    std::string token;
    pid_t pid = -1;
    std::filesystem::path bundles;
};

// Returns nullopt for an unknown option or an unusable combination, and throws for a missing or
// unreadable value; main turns both into exit code 2. The operation names of --only are not
// checked here but at the start of soak().
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    options.seed = std::random_device()();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--clients") {
            options.clients = std::stoi(value());
        } else if (option == "--guests") {
            options.guests = std::stoi(value());
        } else if (option == "--duration") {
            options.durationSeconds = std::stoi(value());
        } else if (option == "--seed") {
            options.seed = static_cast<unsigned>(std::stoul(value()));
        } else if (option == "--pause") {
            options.pauseMilliseconds = std::stoi(value());
        } else if (option == "--only") {
            // Splits at commas alone, so names keep their spaces: "clone,delete clone" gives
            // "clone" and "delete clone". Two commas in a row give an empty name, which soak()
            // then rejects as unknown.
            std::stringstream names(value());
            for (std::string name; std::getline(names, name, ',');) options.only.insert(name);
        } else if (option == "--guest") {
            options.guest = value();
        } else if (option == "--console-clients") {
            options.consoleClients = std::stoi(value());
        } else if (option == "--console-bytes") {
            options.consoleBytes = std::stoul(value());
        } else if (option == "--console-rounds") {
            options.consoleRounds = std::stoi(value());
        } else if (option == "--keep") {
            options.keep = true;
        } else if (option == "--attach") {
            options.port = static_cast<unsigned short>(std::stoi(value()));
        } else if (option == "--token") {
            options.token = value();
        } else if (option == "--pid") {
            options.pid = static_cast<pid_t>(std::stoi(value()));
        } else if (option == "--bundles") {
            options.bundles = value();
        } else {
            return std::nullopt;
        }
    }
    if (options.clients < 1 || options.guests < 1 || options.durationSeconds < 1 ||
        options.pauseMilliseconds < 0) {
        return std::nullopt;
    }
    // A port other than 0 means attaching. The token is then needed for the requests, the pid for
    // the memory figures and the folder for the checks on disk, and none of them can be found out
    // from the port.
    if (options.port != 0 &&
        (options.token.empty() || options.pid <= 0 || options.bundles.empty())) {
        return std::nullopt;
    }
    return options;
}

// The brennix the soak talks to.
struct Target {
    unsigned short port = 0;
    std::string token;
    pid_t pid = -1;
    std::filesystem::path bundles;
};

// With `answered` false the message is empty and `json` may be a discarded value, so read `json`
// only after testing `success` or `answered`.
struct Answer {
    bool answered = false;
    bool success = false;
    std::string message;
    nlohmann::json json;
};

// A reply counts as an answer when it has a status and its body is a JSON object. The early return
// is needed because json::value() throws on anything else.
Answer ask(const Target& target, const std::string& request) {
    const BenchReply reply = benchRequest(target.port, request, target.token, 120s);
    Answer answer;
    answer.json = nlohmann::json::parse(reply.body, nullptr, false);
    answer.answered = reply.status != 0 && answer.json.is_object();
    if (!answer.answered) return answer;
    answer.success = answer.json.value("result", "") == "success";
    answer.message = answer.json.value("message", "");
    return answer;
}

// A failed request gives its message in parentheses, for example "(soak-2 is busy: …)". That
// cannot equal a state name such as "stopped" or "running", so the loops that wait for a state
// keep waiting, and a finding can print the text as it is.
std::string machineState(const Target& target, const std::string& machine) {
    const Answer answer = ask(target, "/vm/status?name=" + machine);
    return answer.success ? answer.json.value("state", "") : "(" + answer.message + ")";
}

// Takes entries that are plain names as well as objects with a "name". A failed request gives an
// empty list, which a caller cannot tell from a brennix without machines.
std::vector<std::string> listedMachines(const Target& target) {
    std::vector<std::string> names;
    const Answer answer = ask(target, "/vm/list");
    if (!answer.success || !answer.json.contains("vms")) return names;
    for (const auto& entry : answer.json["vms"]) {
        if (entry.is_string()) names.push_back(entry.get<std::string>());
        if (entry.is_object()) names.push_back(entry.value("name", ""));
    }
    return names;
}

// Polls `done` every 200 ms until it holds; false after `timeout`.
bool pollUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero. The deadline is looked at between calls, so a condition that sends slow requests can
    // carry the wait past the timeout.
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The kind of an answer, for the counts.
std::string answerKind(const Answer& answer) {
    if (!answer.answered) return "no answer";
    if (answer.success) return "success";
    const std::string& m = answer.message;
    const auto has = [&](const char* word) { return m.find(word) != std::string::npos; };
    // The first match wins, so the order of the tests is part of the result: a message with both
    // "is busy:" and "must be stopped" counts as busy. The waiting loops in soak() and
    // settleAndRenameBack repeat on exactly this kind. The search is case-sensitive, hence the two
    // spellings of "No snapshot" below.
    if (has("is busy:")) return "busy";
    if (has("does not exist") || has("not found") || has("No snapshot") || has("No Snapshot") ||
        has("No checkpoint")) {
        return "missing";
    }
    if (has("already exists") || has("already used") || has("already in use")) return "exists";
    // What the machine's state or its linked clones do not allow at the moment.
    static const char* const kRefusals[] = {"is not running",
                                            "must be stopped",
                                            "Please stop",
                                            "already running",
                                            "is suspended",
                                            "is paused",
                                            "not paused or suspended",
                                            "must not be suspended",
                                            "not ready to start",
                                            "is not allowed to be",
                                            "Only the most recent",
                                            "nothing to restore to",
                                            "depend on",
                                            "resume & stop",
                                            // A start that another client's stop ended.
                                            "stopped before it finished starting"};
    for (const char* refusal : kRefusals) {
        if (has(refusal)) return "refused";
    }
    // Whatever matches no known wording lands here. Rewording a refusal in brennix therefore moves
    // it to the unexpected answers, and its error line in the log becomes a finding, until the
    // phrase is added above.
    return "other";
}

// Names of the soak's machines in a message, made one, so that messages group.
std::string messageShape(const std::string& message) {
    // Covers guests, renamed guests and clones: "soak-3-r is not running" and "soak-x12 is not
    // running" both become "<vm> is not running" and are counted together.
    static const std::regex kNames("soak-[A-Za-z0-9-]+");
    return std::regex_replace(message, kNames, "<vm>");
}

// The error records brennix logged during the run, by kind. Each should be the outcome of a
// request that failed (a refusal, a busy machine, a missing name) and so read like an answer;
// one that does not is a finding: an error line that is no real failure, or one no request
// explains.
void checkErrorLines(const std::filesystem::path& logFile, std::vector<std::string>& findings) {
    std::ifstream file(logFile);
    if (!file) {
        findings.push_back("the log " + logFile.string() + " does not open");
        return;
    }
    std::map<std::string, std::size_t> kinds;
    std::map<std::string, std::size_t> unexplained;
    std::string line;
    while (std::getline(file, line)) {
        // The log holds one JSON record per line. Lines that do not parse, and records of another
        // type, are passed over without a finding.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("type", "") != "error") continue;
        // Dressed as a failed answer so that answerKind can judge the log's wording by the same
        // phrases as the REST replies.
        Answer answer;
        answer.answered = true;
        answer.success = false;
        answer.message = record.value("message", "");
        const auto kind = answerKind(answer);
        ++kinds[kind];
        if (kind == "other") ++unexplained[messageShape(answer.message)];
    }
    std::printf("\nerror lines in the log:");
    if (kinds.empty()) std::printf(" none");
    for (const auto& [kind, count] : kinds) std::printf(" %zu %s;", count, kind.c_str());
    std::printf("\n");
    // One finding for each shape and not for each line: twelve equal errors about different
    // machines give a single entry marked "(12x)".
    for (const auto& [shape, count] : unexplained) {
        findings.push_back("an error line that is no request's outcome (" + std::to_string(count) +
                           "x): " + shape);
    }
}

// What every client shares: the current names of the guests, the extra machines clients made
// (clones and linked clones, deleted again by clients), and the counts.
class Soak {
public:
    // Keeps a reference to `target`, which therefore has to outlive this object. The list of
    // guests must not be empty, because runClient draws an index up to its size minus one.
    Soak(const Target& target, std::vector<std::string> guests, unsigned seed,
         std::chrono::milliseconds pause, std::set<std::string> only)
        : target_(target),
          names_(std::move(guests)),
          seed_(seed),
          pause_(pause),
          only_(std::move(only)) {
        // A mutex can be neither copied nor moved, so the vector is built at its final size and
        // taken over as a whole. names_ keeps its length from here on, so an index is valid for
        // both vectors.
        renames_ = std::vector<std::mutex>(names_.size());
    }

    // All clients work towards one deadline, and this returns when the last has finished. A client
    // looks at the deadline between operations, so a request under way at that moment is still
    // waited for and the run can last longer than `duration`.
    void runClients(int clients, std::chrono::seconds duration) {
        const auto deadline = Clock::now() + duration;
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([this, client, deadline] { runClient(client, deadline); });
        }
        for (auto& thread : threads) thread.join();
    }

    // Reads the counts without the mutex, as printCounts does, so both are to be called after
    // runClients has joined its threads.
    std::size_t requests() const {
        std::size_t total = 0;
        for (const auto& [operation, kinds] : counts_) {
            for (const auto& [kind, count] : kinds) total += count;
        }
        return total;
    }

    void printCounts() const {
        // Has to name each kind answerKind can return. One left out would lose its column and its
        // total here, while requests() would still count it.
        static const std::vector<std::string> kKinds = {"success", "busy",  "refused",  "missing",
                                                        "exists",  "other", "no answer"};
        std::printf("\n%-20s", "operation");
        for (const auto& kind : kKinds) std::printf("%10s", kind.c_str());
        std::printf("\n");
        std::map<std::string, std::size_t> totals;
        for (const auto& [operation, kinds] : counts_) {
            std::printf("%-20s", operation.c_str());
            for (const auto& kind : kKinds) {
                const auto found = kinds.find(kind);
                const std::size_t count = found == kinds.end() ? 0 : found->second;
                totals[kind] += count;
                std::printf("%10zu", count);
            }
            std::printf("\n");
        }
        std::printf("%-20s", "all");
        for (const auto& kind : kKinds) std::printf("%10zu", totals[kind]);
        // Every unexpected answer, then the most frequent refusals.
        const char* titles[] = {"\n\nunexpected answers:\n", "\nrefusals (most frequent first):\n"};
        // Unexpected answers are printed in full, while the refusals stop after the 40 most
        // frequent shapes.
        const std::size_t shown[] = {std::numeric_limits<std::size_t>::max(), 40};
        for (int group = 0; group < 2; ++group) {
            std::printf("%s", titles[group]);
            std::vector<std::pair<std::size_t, std::string>> shapes;
            for (const auto& [shape, count] : messages_[group]) shapes.emplace_back(count, shape);
            // Sorting through the reverse iterators leaves the vector in descending order. The
            // count is the pair's first member, so it decides, and the text orders equal counts.
            std::sort(shapes.rbegin(), shapes.rend());
            for (std::size_t i = 0; i < shapes.size() && i < shown[group]; ++i) {
                std::printf("%8zu  %s\n", shapes[i].first, shapes[i].second.c_str());
            }
        }
    }

    // Static, so that soak() can check the names given to --only before it creates a home or
    // starts anything.
    static bool knows(const std::string& name) {
        const auto known = operations();
        return std::any_of(known.begin(), known.end(),
                           [&](const Operation& operation) { return name == operation.name; });
    }

    std::vector<std::string> guestNames() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    // Several operations share one handler, which gets no name as an argument: it reads current_
    // to learn which of them it is to do.
    struct Operation {
        const char* name;
        int weight;
        void (Soak::*run)(std::mt19937&, std::size_t guest);
    };

    static std::span<const Operation> operations() {
        // Weights are relative and add up to 89, so a start is picked in 14 of 89 cases, about 16
        // %. With --only "start,stop" the same weights give 14 of 23. The names are more than
        // labels: lifecycle puts them into the request path and store splits them at the space, so
        // a changed name changes the request. The array is static because the returned span refers
        // to it.
        static const Operation kOperations[] = {
            {"start", 14, &Soak::lifecycle},        {"stop", 9, &Soak::lifecycle},
            {"suspend", 4, &Soak::lifecycle},       {"pause", 3, &Soak::lifecycle},
            {"resume", 5, &Soak::lifecycle},        {"snapshot create", 6, &Soak::store},
            {"snapshot restore", 4, &Soak::store},  {"snapshot delete", 4, &Soak::store},
            {"checkpoint create", 6, &Soak::store}, {"checkpoint restore", 4, &Soak::store},
            {"checkpoint delete", 4, &Soak::store}, {"clone", 3, &Soak::makeExtra},
            {"linked clone", 3, &Soak::makeExtra},  {"delete clone", 6, &Soak::deleteExtra},
            {"rename", 6, &Soak::rename},           {"patch", 8, &Soak::patch},
        };
        return kOperations;
    }

    void runClient(int client, Clock::time_point deadline) {
        // Gives each client its own sequence that follows from the seed: with seed 5, client 0
        // starts from 5 and client 2 from 5 + 2 × 7919 = 15843. The order in which the clients'
        // requests meet still depends on timing, so an equal seed does not repeat a run exactly.
        std::mt19937 random(seed_ + static_cast<unsigned>(client) * 7919u);
        const auto kOperations = operations();
        std::vector<int> weights;
        // An operation left out by --only stays in the list with weight 0, so the picked index
        // still fits the table. The distribution needs at least one weight above 0, which the
        // check of the names in soak() ensures.
        for (const auto& operation : kOperations) {
            weights.push_back(only_.empty() || only_.contains(operation.name) ? operation.weight
                                                                              : 0);
        }
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<std::size_t> guest(0, names_.size() - 1);
        // Uniform from 0 to twice the pause, so the average is the pause itself: 400 gives 0 to
        // 800 ms.
        std::uniform_int_distribution<long> pause(0, 2 * pause_.count());
        while (Clock::now() < deadline) {
            const Operation& operation = kOperations[pick(random)];
            // Must be set before the handler runs, because the handler and send() both read it.
            current_ = operation.name;
            (this->*operation.run)(random, guest(random));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        }
    }

    // Returns a copy made under the lock. Another client may rename the guest before the request
    // arrives, so a "missing" answer is a normal outcome of the mix.
    std::string nameOf(std::size_t guest) {
        std::lock_guard lock(mutex_);
        return names_[guest];
    }

    // The request is sent before the lock is taken; holding the mutex during it would make the
    // clients take turns. The mutex is not recursive, so callers must have released mutex_ before
    // they call this.
    Answer send(const std::string& request) {
        const Answer answer = ask(target_, request);
        const std::string kind = answerKind(answer);
        std::lock_guard lock(mutex_);
        ++counts_[current_][kind];
        if (kind != "success") {
            // Group 0 collects unknown wordings and missing answers. Group 1 takes the other
            // failures, so busy, missing and existing names appear among the refusals too.
            ++messages_[kind == "other" || kind == "no answer" ? 0 : 1]
                       [current_ + ": " +
                        (answer.answered ? messageShape(answer.message) : "no answer")];
        }
        return answer;
    }

    void lifecycle(std::mt19937&, std::size_t guest) {
        // The operation's name is the last part of the path, so "suspend" becomes
        // /vm/suspend?name=soak-1.
        send("/vm/" + current_ + "?name=" + nameOf(guest));
    }

    // Snapshots s0…s3 and checkpoints c0…c3 of a guest, so that names meet.
    void store(std::mt19937& random, std::size_t guest) {
        // "snapshot restore" splits into the kind "snapshot" and the action "restore", which with
        // item s2 gives /vm/snapshot/restore?name=soak-1&snapshot=s2. The kind serves both as a
        // path segment and as the parameter's name.
        const auto space = current_.find(' ');
        const std::string kind = current_.substr(0, space);
        const std::string action = current_.substr(space + 1);
        const std::string item = (kind == "snapshot" ? "s" : "c") + std::to_string(random() % 4);
        send("/vm/" + kind + "/" + action + "?name=" + nameOf(guest) + "&" + kind + "=" + item);
    }

    void makeExtra(std::mt19937& random, std::size_t guest) {
        std::string name;
        {
            std::lock_guard lock(mutex_);
            // Bounds the disk space the clones take: with 5 guests, from 15 extras on, the name of
            // an existing one is used again, which asks for a name already taken. The bound is a
            // soft one, since a name joins extras_ after its request succeeded and several clients
            // can pass this test meanwhile.
            if (extras_.size() >= 3 * names_.size()) {
                name = extras_[random() % extras_.size()];
            } else {
                name = "soak-x" + std::to_string(++extraCount_);
            }
        }
        const bool linked = current_ == "linked clone";
        const std::string source = nameOf(guest);
        const Answer answer =
            send(linked ? "/vm/linkedclone/create?name=" + source + "&clone=" + name
                        : "/vm/clone?name=" + source + "&newname=" + name);
        if (answer.success) {
            std::lock_guard lock(mutex_);
            // A reused name can succeed when another client has deleted that machine in the
            // meantime. Without this test it could then stand in the list twice.
            if (std::find(extras_.begin(), extras_.end(), name) == extras_.end()) {
                extras_.push_back(name);
            }
        }
    }

    void deleteExtra(std::mt19937& random, std::size_t) {
        std::string name;
        {
            std::lock_guard lock(mutex_);
            // Without extras no request is sent and nothing is counted. The names come from
            // makeExtra, so a mix limited to "delete clone" sends nothing at all.
            if (extras_.empty()) return;
            name = extras_[random() % extras_.size()];
        }
        // The name leaves the list after a successful delete and not before, so a machine that was
        // busy or had dependants can be chosen again. Two clients may pick the same one, and the
        // later request then finds it missing.
        if (send("/vm/delete?name=" + name).success) {
            std::lock_guard lock(mutex_);
            std::erase(extras_, name);
        }
    }

    // Between "soak-<n>" and "soak-<n>-r"; one rename of a guest at a time from this side, so
    // that the names the clients use follow the renames in order.
    void rename(std::mt19937&, std::size_t guest) {
        // Held across the request, unlike mutex_, so other clients can go on working with this
        // guest while its name is changing. The order is this lock first and mutex_ inside it;
        // taking them the other way round elsewhere could deadlock.
        std::lock_guard renaming(renames_[guest]);
        const std::string from = nameOf(guest);
        // "soak-2" becomes "soak-2-r", and the next rename leads back to "soak-2". soak() relies
        // on this suffix when it restores the names.
        const std::string to = from.ends_with("-r") ? from.substr(0, from.size() - 2) : from + "-r";
        if (send("/vm/rename?name=" + from + "&newname=" + to).success) {
            std::lock_guard lock(mutex_);
            names_[guest] = to;
        }
    }

    void patch(std::mt19937& random, std::size_t guest) {
        send("/vm/patch?name=" + nameOf(guest) + "&descr=soak" + std::to_string(random() % 1000));
    }

    const Target& target_;
    // Guards names_, extras_, extraCount_, counts_ and messages_ while clients run. seed_, pause_
    // and only_ are not changed after construction and are read without it.
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::mutex> renames_;
    std::vector<std::string> extras_;
    int extraCount_ = 0;
    unsigned seed_;
    std::chrono::milliseconds pause_;
    std::set<std::string> only_;
    std::map<std::string, std::map<std::string, std::size_t>> counts_;
    // Answers by shape: [0] unexpected ones, [1] refusals.
    std::map<std::string, std::size_t> messages_[2];
    // One value per client thread, so send() can book an answer under the right operation without
    // each handler passing the name along.
    static thread_local std::string current_;
};

thread_local std::string Soak::current_;

// Samples brennix's resident size and descriptors once a second while it runs.
class UseSampler {
public:
    // The thread starts inside the constructor and uses the other members at once. Members are
    // initialised in the order of their declaration, so thread_ has to stay the last one.
    explicit UseSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~UseSampler() {
        // The flag is seen after the current sleep, so destruction can take about a second. The
        // join is needed because a joinable std::thread ends the program when destroyed.
        stop_ = true;
        thread_.join();
    }
    ProcessUse peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    void run() {
        while (!stop_) {
            if (const auto use = processUse(pid_)) {
                std::lock_guard lock(mutex_);
                // Each maximum is kept on its own, so the peak's memory and descriptors may stem
                // from different moments. A peak shorter than the second between two samples can
                // be missed.
                peak_.residentKiB = std::max(peak_.residentKiB, use->residentKiB);
                peak_.anonymousKiB = std::max(peak_.anonymousKiB, use->anonymousKiB);
                peak_.descriptors = std::max(peak_.descriptors, use->descriptors);
            }
            std::this_thread::sleep_for(1s);
        }
    }

    pid_t pid_;
    std::mutex mutex_;
    ProcessUse peak_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Turns KiB into text by dividing by 1024: 1536 gives "1.5 MB".
std::string megabytes(std::size_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kib) / 1024.0);
    return text;
}

void printUse(const char* when, const std::optional<ProcessUse>& use) {
    if (use) {
        std::printf("  %-34s RSS %10s (anonymous %10s)  fds %4zu\n", when,
                    megabytes(use->residentKiB).c_str(), megabytes(use->anonymousKiB).c_str(),
                    use->descriptors);
    } else {
        std::printf("  %-34s (brennix is gone)\n", when);
    }
}

// Stops every listed machine that runs (resuming a paused or suspended one first), until each
// reads stopped; the machines that never do within three minutes are findings.
void stopEverything(const Target& target, std::vector<std::string>& findings) {
    const auto atRest = [](const std::string& state) { return state == "stopped"; };
    std::map<std::string, std::string> states;
    pollUntil(
        [&] {
            // Rebuilt on each pass, so that after a timeout the findings show the last states seen
            // and no machine that has since been deleted or renamed.
            states.clear();
            bool rest = true;
            for (const auto& machine : listedMachines(target)) {
                const std::string state = machineState(target, machine);
                states[machine] = state;
                if (atRest(state)) continue;
                rest = false;
                // A paused or suspended machine takes no stop: it is resumed first, as a user
                // would.
                if (state == "paused" || state == "suspended") {
                    // The stop does not follow in the same pass. The next one reads the state
                    // again and sends it once the machine is running. Any other state is just
                    // waited for.
                    ask(target, "/vm/resume?name=" + machine);
                }
                if (state == "running") ask(target, "/vm/stop?name=" + machine);
            }
            return rest;
        },
        180s);
    for (const auto& [machine, state] : states) {
        if (!atRest(state)) findings.push_back(machine + ": stuck in state " + state);
    }
}

// Waits until no operation holds any machine (each takes a patch), then renames each guest
// and back, as a user would; a refusal that is not "busy" is a finding.
void settleAndRenameBack(const Target& target, const std::vector<std::string>& guests,
                         std::vector<std::string>& findings) {
    for (const auto& machine : listedMachines(target)) {
        Answer last;
        // Repeats while the answer is "busy" and stops at any other, so a different failure is
        // reported at once instead of after five minutes.
        const bool settled = pollUntil(
            [&] {
                last = ask(target, "/vm/patch?name=" + machine + "&descr=settled");
                return answerKind(last) != "busy";
            },
            300s);
        if (!settled || !last.success) {
            findings.push_back(machine + ": a patch after the soak fails: " + last.message);
        }
    }
    for (const auto& machine : guests) {
        for (const auto& [from, to] :
             {std::pair(machine, machine + "-check"), std::pair(machine + "-check", machine)}) {
            const Answer answer = ask(target, "/vm/rename?name=" + from + "&newname=" + to);
            if (!answer.success) {
                findings.push_back(from + ": a rename to " + to +
                                   " after the soak fails: " + answer.message);
                // After a failed first rename the machine never got the "-check" name, so the way
                // back would only add a second finding with the same cause.
                break;
            }
        }
    }
}

// Returns 0 without findings, 1 with findings and 2 when the soak could not begin.
int soak(const Options& options) {
    for (const auto& name : options.only) {
        if (!Soak::knows(name)) {
            std::fprintf(stderr, "soak_bench: no operation \"%s\"\n", name.c_str());
            return 2;
        }
    }
    std::unique_ptr<BenchApplication> application;
    // Filled from the options for the attached case. With port 0 these values are placeholders
    // until the application has started and its own replace them.
    Target target{options.port, options.token, options.pid, options.bundles};
    std::vector<std::string> guests;
    if (options.port == 0) {
        if (!std::filesystem::exists(options.guest / test::kTestGuestKernel)) {
            std::fprintf(stderr, "soak_bench: no test guest in %s\n", options.guest.c_str());
            return 2;
        }
        application = std::make_unique<BenchApplication>(0, true);
        if (options.keep) application->keepHome();
        for (int i = 1; i <= options.guests; ++i) {
            guests.push_back("soak-" + std::to_string(i));
            writeSoakGuest(options.guest, application->bundles(), guests.back());
        }
        application->start(BRENNIX_SOAK_APP);
        target = {application->port(), application->masterToken(), application->pid(),
                  application->bundles()};
        std::printf("brennix %d, home %s\n", application->pid(), application->home().c_str());
    } else {
        // Takes the plain names alone: "soak-2" matches, while a clone "soak-x3" or a guest still
        // called "soak-2-r" from an earlier run is left out.
        static const std::regex kGuest("soak-[0-9]+");
        for (const auto& machine : listedMachines(target)) {
            if (std::regex_match(machine, kGuest)) guests.push_back(machine);
        }
        if (guests.empty()) {
            std::fprintf(stderr, "soak_bench: no machine named soak-<n> at port %u\n",
                         options.port);
            return 2;
        }
    }
    std::printf("soak: %d clients, %zu guests, %d s, seed %u\n", options.clients, guests.size(),
                options.durationSeconds, options.seed);
    std::fflush(stdout);

    const auto before = processUse(target.pid);
    for (const auto& machine : guests) ask(target, "/vm/start?name=" + machine);
    // A guest that does not come up within two minutes leads to a warning and not to an end, since
    // the clients send starts of their own.
    const bool allRunning = pollUntil(
        [&] {
            return std::all_of(guests.begin(), guests.end(), [&](const std::string& machine) {
                return machineState(target, machine) == "running";
            });
        },
        120s);
    if (!allRunning) std::printf("warning: not every guest was running when the clients began\n");
    const auto running = processUse(target.pid);

    Soak soakRun(target, guests, options.seed, std::chrono::milliseconds(options.pauseMilliseconds),
                 options.only);
    const auto began = Clock::now();
    ProcessUse peak;
    {
        UseSampler sampler(target.pid);
        soakRun.runClients(options.clients, std::chrono::seconds(options.durationSeconds));
        peak = sampler.peak();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Fetched again because the clients renamed guests; the names from before the run may no
    // longer exist.
    guests = soakRun.guestNames();

    std::printf("clients done after %.0f s; stopping every machine\n", seconds);
    std::fflush(stdout);
    std::vector<std::string> findings;
    stopEverything(target, findings);
    // Back to the names they began with, so that the checks below know them.
    for (auto& machine : guests) {
        if (!machine.ends_with("-r")) continue;
        const std::string original = machine.substr(0, machine.size() - 2);
        Answer renamed;
        pollUntil(
            [&] {
                renamed = ask(target, "/vm/rename?name=" + machine + "&newname=" + original);
                return answerKind(renamed) != "busy";
            },
            300s);
        if (renamed.success) {
            // The new name is stored in `guests` through the reference, so settleAndRenameBack
            // addresses the machine by the name it has now. After a failed rename the old name
            // stays, for the same reason.
            machine = original;
        } else {
            findings.push_back(machine + ": a rename back to " + original +
                               " after the soak fails: " + renamed.message);
        }
    }
    std::printf("waiting for every operation to end, then checking\n");
    std::fflush(stdout);
    settleAndRenameBack(target, guests, findings);
    // A second pass, because an operation still under way during the first one may have left a
    // machine in another state. By now the listed machines have been asked for a patch until they
    // were no longer busy.
    stopEverything(target, findings);
    if (!pollUntil([&] { return emulatorsUnder(target.bundles).empty(); }, 60s)) {
        // Asks again instead of using the result of the last poll, so an emulator that ended in
        // between is not reported.
        for (const auto& emulator : emulatorsUnder(target.bundles)) {
            findings.push_back("QEMU without its machine running: " + emulator);
        }
    }
    // Taken after the wait for the emulators, so that the figures can be compared with `before`,
    // which was measured with no guest started by this run.
    const auto stopped = processUse(target.pid);
    const auto stoppedDescriptors = descriptorKinds(target.pid);
    // Limited to a brennix started here, whose home and so whose log is known. For an attached one
    // there is no option that names the log.
    if (application) {
        checkErrorLines(application->home() / ".local" / "share" / "Brennix" / "logs.ndjson",
                        findings);
    }
    for (const auto& finding : libraryFindings(target.bundles, listedMachines(target))) {
        findings.push_back(finding);
    }

    std::printf("\n%zu requests in %.0f s (%.1f a second)\n", soakRun.requests(), seconds,
                static_cast<double>(soakRun.requests()) / seconds);
    soakRun.printCounts();
    std::printf("\nbrennix:\n");
    printUse("before (no machine running)", before);
    printUse("guests running, before the clients", running);
    printUse("peak while the clients ran", peak);
    printUse("after every machine stopped", stopped);
    if (before && stopped) {
        // The conversion to double comes before the subtraction, because the unsigned values would
        // wrap round when the use has shrunk: 2048 KiB after and 3072 KiB before gives -1.0 MB.
        const auto grown = [](std::size_t after, std::size_t earlier) {
            return (static_cast<double>(after) - static_cast<double>(earlier)) / 1024.0;
        };
        std::printf("  RSS after - before: %+.1f MB (anonymous %+.1f MB)\n",
                    grown(stopped->residentKiB, before->residentKiB),
                    grown(stopped->anonymousKiB, before->anonymousKiB));
    }
    std::printf("  descriptors after every machine stopped:");
    for (const auto& kind : stoppedDescriptors) std::printf(" %s;", kind.c_str());
    std::printf("\n\ninconsistencies: %zu\n", findings.size());
    for (const auto& finding : findings) std::printf("  %s\n", finding.c_str());
    std::fflush(stdout);
    return findings.empty() ? 0 : 1;
}

}  // namespace
}  // namespace brennix::bench

// Exit code 2 covers wrong usage and exceptions, which keeps 1 for findings or, with the console
// flood, for a guest whose shell did not come back.
int main(int argc, char** argv) {
    try {
        const auto options = brennix::bench::parseOptions(argc, argv);
        if (!options) {
            std::fprintf(
                stderr,
                "usage: soak_bench [--clients N] [--guests M] [--duration SECONDS] "
                "[--seed S] [--pause MS] [--only OPERATIONS] [--guest DIR] [--keep]\n"
                "       soak_bench --attach PORT --token TOKEN --pid PID --bundles DIR "
                "[--clients N] [--duration SECONDS] [--seed S] [--pause MS] [--only OPERATIONS]\n"
                "       soak_bench --console-clients N [--console-bytes B] "
                "[--console-rounds R] [--guest DIR]\n");
            return 2;
        }
        // The flood takes precedence: with --console-clients above 0 the options for attaching,
        // the clients and the duration have no effect, because just the guest's folder and the
        // three console values are passed on.
        if (options->consoleClients > 0) {
            return brennix::bench::consoleFlood(options->guest, options->consoleClients,
                                                options->consoleBytes, options->consoleRounds);
        }
        return brennix::bench::soak(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak_bench: %s\n", error.what());
        return 2;
    }
}

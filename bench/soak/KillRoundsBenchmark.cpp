// kill_rounds_bench: the real application ended by a signal at a random moment of a copy or a
// rename it is doing, then started again, round after round. After each start the library must
// be consistent on disk (the soak's checks: every bundle reads and is listed, every store record
// has its copy and every copy its record, no hidden leftovers), every copy it lists must carry
// the name it was asked for (a copy recorded again under a made-up name lost its user's name),
// and every snapshot and template it lists must be whole, judged as the library judges a copy
// before it uses one (copyNotWholeReason). A program, not a test: it prints each round and what
// it found, and exits 1 on any finding.
//
//   kill_rounds_bench [--rounds R] [--seed S] [--max-delay MS] [--disk-mb MB]
//                     [--signal KILL|TERM] [--overlay] [--guest DIR] [--keep]
//
// The guest "kr-1" gets a disk whose first --disk-mb MB (128) hold data, so that its copies take
// a moment; with --overlay it then gets a checkpoint and the same amount written anew through
// the qcow2 overlay the checkpoint leaves on its disk, so that its copies are mostly that
// overlay. Each round asks for one of: a clone, a linked clone, a snapshot, a template, a
// rename, a machine from a snapshot or from a template; waits a random 0 to --max-delay ms
// (1500); sends --signal (KILL); starts brennix again and checks.

#include <signal.h>
#include <sys/wait.h>

#include <boost/process/args.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/system.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchApplication.h"
#include "ConsoleFlood.h"
#include "SoakChecks.h"
#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "library/BundleFiles.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "support/TestGuest.h"

namespace brennix::bench {
namespace {

// Runs one guest through rounds of a request cut short by a signal, and collects whatever does not
// hold after the restart as lines of text. killRounds prepares the disk before brennix starts,
// then loops: choose an operation, send it from a second thread, stop the process, join the
// thread, start again, compare. The checks draw on two sources, the REST lists (askJSON, listed)
// and the bundles on disk (libraryFindings, notWholeCopies). The guest's current name is carried
// from round to round, because a rename may or may not have survived the signal.
struct Options {
    int rounds = 40;
    unsigned seed = 0;
    int maxDelayMilliseconds = 1500;
    int diskMegabytes = 128;
    int signal = SIGKILL;
    bool overlay = false;
    std::filesystem::path guest = BRENNIX_DEFAULT_GUEST_DIR;
    bool keep = false;
};

// Returns nullopt for an unknown option or a number out of range, which main answers with the
// usage text. A missing value, or one std::stoi cannot read, throws instead, and main prints the
// exception's message. Both ways end in exit code 2.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    // Drawn before the arguments are read, so that --seed replaces it. killRounds prints the seed
    // in its first line, which lets a run without --seed be asked for again with the same numbers.
    options.seed = std::random_device()();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Advances the loop's own index through the reference capture, so the loop does not read
        // the value as an option afterwards. `option` is a copy of the current argument, so the
        // message still names the right one.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--rounds") {
            options.rounds = std::stoi(value());
        } else if (option == "--seed") {
            options.seed = static_cast<unsigned>(std::stoul(value()));
        } else if (option == "--max-delay") {
            options.maxDelayMilliseconds = std::stoi(value());
        } else if (option == "--disk-mb") {
            options.diskMegabytes = std::stoi(value());
        } else if (option == "--signal") {
            const std::string name = value();
            if (name == "KILL") {
                options.signal = SIGKILL;
            } else if (name == "TERM") {
                options.signal = SIGTERM;
            } else {
                return std::nullopt;
            }
        } else if (option == "--guest") {
            options.guest = value();
        } else if (option == "--overlay") {
            options.overlay = true;
        } else if (option == "--keep") {
            options.keep = true;
        } else {
            return std::nullopt;
        }
    }
    // The upper bound keeps the data within the guest's 1 GB disk: fillDisk writes from offset 0
    // of the image, and qemu-io is given the same size for the overlay.
    if (options.rounds < 1 || options.maxDelayMilliseconds < 0 || options.diskMegabytes < 1 ||
        options.diskMegabytes > 1000) {
        return std::nullopt;
    }
    return options;
}

// Gives an object whatever came back: with exceptions turned off, parse returns a discarded value
// for a body that is no JSON, and that becomes {}. Callers depend on it, because json::value()
// throws on anything but an object. On {} it returns the default, so a missing answer reads as "no
// success".
nlohmann::json askJSON(const BenchApplication& application, const std::string& request) {
    const BenchReply reply = benchRequest(application.port(), request, application.masterToken(),
                                          std::chrono::seconds(60));
    auto json = nlohmann::json::parse(reply.body, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

// The names under `key` of a list answer; none when the answer is no success.
std::vector<std::string> listed(const nlohmann::json& answer, const std::string& key) {
    std::vector<std::string> names;
    // The contains test has to come first: operator[] on a const json object must not be given a
    // key that is absent.
    if (answer.value("result", "") != "success" || !answer.contains(key)) return names;
    for (const auto& entry : answer[key]) {
        if (entry.is_string()) names.push_back(entry.get<std::string>());
        // An object without a name yields an empty string rather than being dropped. No name
        // pattern in killRounds matches an empty string, so such an entry shows up as a finding.
        if (entry.is_object()) names.push_back(entry.value("name", ""));
    }
    return names;
}

// Overwrites the first `megabytes` MB of the guest's disk image with data, so that a copy of it
// has something to copy.
void fillDisk(const std::filesystem::path& bundle, int megabytes) {
    for (const auto& entry : std::filesystem::directory_iterator(bundle)) {
        if (entry.path().extension() != ".img") continue;
        // Opening for reading and writing keeps the image's length and the content behind the
        // written part; opening for writing alone would truncate the file to nothing.
        std::fstream image(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int megabyte = 0; megabyte < megabytes; ++megabyte) {
            // Marks one byte in every 512, so a 1 MiB block takes 2048 assignments instead of a
            // million. The marker changes with the block: 1 throughout the first megabyte, 2
            // throughout the second.
            for (std::size_t i = 0; i < block.size(); i += 512) {
                block[i] = static_cast<char>(megabyte + 1);
            }
            image.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // A stream that failed stays failed, so this one test after the loop covers the open as
        // well as the writes before it.
        if (!image) throw std::runtime_error("cannot write " + entry.path().string());
        return;
    }
    throw std::runtime_error("no disk image in " + bundle.string());
}

// Gives the machine `machine` a checkpoint and writes `megabytes` MB anew through the qcow2
// overlay it leaves on the disk (brennix stopped meanwhile).
void writeThroughOverlay(BenchApplication& application, const std::string& machine, int megabytes) {
    // The order matters here: brennix has to be running to make the checkpoint, and stopped before
    // another program writes to the overlay. It is still stopped when this returns, so the caller
    // starts it again.
    const auto created =
        askJSON(application, "/vm/checkpoint/create?name=" + machine + "&checkpoint=base");
    if (created.value("result", "") != "success") {
        throw std::runtime_error("no checkpoint: " + created.dump());
    }
    application.stop(SIGTERM);
    const auto folder = checkpointsFolder(application.bundles() / bundleFolderName(machine));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with(kActiveOverlayPrefix)) continue;
        namespace bp = boost::process;
        // The arguments go as a vector and not as a command line, so the whole "write -P 0x5a 0
        // 128M" reaches qemu-io as the single argument of -c. It fills 128 MB from offset 0 with
        // the byte 0x5a. Its output is discarded to keep it out of the report, while its error
        // output stays visible.
        const int status = bp::system(
            bp::exe = bp::search_path("qemu-io").string(),
            bp::args =
                std::vector<std::string>{"-f", "qcow2", "-c",
                                         "write -P 0x5a 0 " + std::to_string(megabytes) + "M",
                                         entry.path().string()},
            bp::std_in.close(), bp::std_out > bp::null);
        if (status != 0) throw std::runtime_error("qemu-io failed on " + entry.path().string());
        return;
    }
    throw std::runtime_error("no active overlay in " + folder.string());
}

// The listed snapshots of `machine` and the listed templates whose copies are not whole.
std::vector<std::string> notWholeCopies(const std::filesystem::path& bundles,
                                        const std::string& machine) {
    std::vector<std::string> found;
    const auto judge = [&](const std::string& what, const std::filesystem::path& copy) {
        if (const auto reason = copyNotWholeReason(copy)) {
            found.push_back(what + " is listed but not whole: " + *reason);
        }
    };
    const auto snapshots = snapshotDirectory(bundles, machine);
    // A list that cannot be read contributes no records, so nothing is judged for it here. The
    // records come from the stored files and not from a REST list, because the copy's folder is
    // found by the record's id, which listed() does not return.
    if (const auto text =
            common::readStoredFile(snapshotListPath(snapshots), common::kRecordFileReadLimit)) {
        for (const Snapshot& record : snapshotsFromJSONText(*text)) {
            judge("snapshot \"" + record.name + "\"", snapshotBundlePath(snapshots, record.id));
        }
    }
    if (const auto text =
            common::readStoredFile(templateListPath(bundles), common::kRecordFileReadLimit)) {
        for (const Template& record :
             templatesFromJSONText(*text, std::chrono::system_clock::now())) {
            judge("template \"" + record.name + "\"",
                  templatesFolder(bundles) / bundleFolderName(record.id.toString()));
        }
    }
    return found;
}

// Returns 0 without findings, 1 with findings and 2 when the guest's files are missing. Copies
// made in one round stay for the later ones, since no request deletes them, so the disk space
// needed grows with the rounds and with --disk-mb.
int killRounds(const Options& options) {
    if (!std::filesystem::exists(options.guest / test::kTestGuestKernel)) {
        std::fprintf(stderr, "kill_rounds_bench: no test guest in %s\n", options.guest.c_str());
        return 2;
    }
    BenchApplication application(0, true);
    if (options.keep) application.keepHome();
    writeSoakGuest(options.guest, application.bundles(), "kr-1");
    // Has to happen before the first start, while no process is using the image.
    fillDisk(application.bundles() / "kr-1.zelk", options.diskMegabytes);
    application.start(BRENNIX_SOAK_APP);
    if (options.overlay) {
        writeThroughOverlay(application, "kr-1", options.diskMegabytes);
        application.start(BRENNIX_SOAK_APP);
    }
    std::printf("kill rounds: %d, signal %s, delay 0-%d ms, %d MB of disk%s, seed %u, home %s\n",
                options.rounds, options.signal == SIGKILL ? "KILL" : "TERM",
                options.maxDelayMilliseconds, options.diskMegabytes,
                options.overlay ? " and of its qcow2 overlay" : "", options.seed,
                application.home().c_str());
    const auto began = std::chrono::steady_clock::now();

    static const std::vector<std::string> kOperations = {
        "clone",  "linked clone",     "snapshot",        "template",
        "rename", "vm from snapshot", "vm from template"};
    // These patterns mirror the names asked for below: "kr-1" and "kr-1-r" for the guest, then a
    // letter for the operation and the round's number, such as "kr-c12" for a clone in round 12.
    // regex_match compares the whole name, so "kr-c12" passes and "kr-c12-x" does not. A new kind
    // of copy needs its letter added here, or it is reported as a finding.
    static const std::regex kMachineNames("kr-1(-r)?|kr-[clst][0-9]+");
    static const std::regex kSnapshotNames("s[0-9]+");
    static const std::regex kTemplateNames("t[0-9]+");
    std::mt19937 random(options.seed);
    // The name the guest had after the last restart. It follows what the library lists and not
    // what was asked, since a rename cut short can end either way.
    std::string source = "kr-1";
    std::vector<std::string> findings;
    int made = 0;
    int absent = 0;
    int abnormalEnds = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        const std::string number = std::to_string(round);
        std::string operation = kOperations[random() % kOperations.size()];
        const auto snapshots =
            listed(askJSON(application, "/vm/snapshot/list?name=" + source), "snapshots");
        const auto templates = listed(askJSON(application, "/vm/template/list"), "templates");
        // With nothing yet to make a machine from, the round makes the missing snapshot or
        // template instead. This also keeps the modulo by the list's size further down from
        // dividing by zero.
        if (operation == "vm from snapshot" && snapshots.empty()) operation = "snapshot";
        if (operation == "vm from template" && templates.empty()) operation = "template";
        std::string request;
        std::string asked;
        if (operation == "clone") {
            asked = "kr-c" + number;
            request = "/vm/clone?name=" + source + "&newname=" + asked;
        } else if (operation == "linked clone") {
            asked = "kr-l" + number;
            request = "/vm/linkedclone/create?name=" + source + "&clone=" + asked;
        } else if (operation == "snapshot") {
            asked = "s" + number;
            request = "/vm/snapshot/create?name=" + source + "&snapshot=" + asked;
        } else if (operation == "template") {
            asked = "t" + number;
            request = "/vm/template/create?name=" + source + "&template=" + asked;
        } else if (operation == "rename") {
            // Swaps between two names, so any number of renames stays within kMachineNames. The
            // other operations put the round's number in the name, so a copy left by an earlier
            // round cannot be taken for this round's.
            asked = source == "kr-1" ? "kr-1-r" : "kr-1";
            request = "/vm/rename?name=" + source + "&newname=" + asked;
        } else if (operation == "vm from snapshot") {
            asked = "kr-s" + number;
            request = "/vm/snapshot/createvm?name=" + source +
                      "&snapshot=" + snapshots[random() % snapshots.size()] + "&newname=" + asked;
        } else {
            asked = "kr-t" + number;
            request = "/vm/template/createvm?template=" + templates[random() % templates.size()] +
                      "&name=" + asked;
        }

        // Written by the client thread and read after join(), so it needs no lock. It is declared
        // before the thread, which holds a reference to it.
        BenchReply reply;
        std::thread client([&] {
            reply = benchRequest(application.port(), request, application.masterToken(),
                                 std::chrono::seconds(120));
        });
        // The modulus is one more than the limit so that the limit itself can occur: with 1500,
        // the remainder of a division by 1501 lies in 0 to 1500. A limit of 0 draws no random
        // number at all.
        const int delay = options.maxDelayMilliseconds == 0
                              ? 0
                              : static_cast<int>(random() % (options.maxDelayMilliseconds + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // The signal goes out before the join. Joining first would wait for the answer, and the
        // signal would then reach an application that had already finished the operation.
        const int status = application.stop(options.signal);
        client.join();
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // SIGKILL cannot be handled, so the process must have ended by exactly that signal;
        // another signal means it died on its own. After SIGTERM an orderly exit with status 0 is
        // required. Exit status 1 after SIGTERM, for example, counts as an abnormal end and is a
        // finding.
        const bool expected =
            options.signal == SIGKILL ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL : clean;
        if (!expected) {
            ++abnormalEnds;
            findings.push_back("round " + number + " (" + operation + "): brennix ended " +
                               (WIFSIGNALED(status)
                                    ? "by signal " + std::to_string(WTERMSIG(status))
                                    : "with status " + std::to_string(WEXITSTATUS(status))));
        }

        application.start(BRENNIX_SOAK_APP);
        const auto machines = listed(askJSON(application, "/vm/list"), "vms");
        const bool original = std::find(machines.begin(), machines.end(), "kr-1") != machines.end();
        const bool renamed =
            std::find(machines.begin(), machines.end(), "kr-1-r") != machines.end();
        // Equal flags mean both names or neither, and each case is a finding. Exactly one name
        // must be listed whether or not the rename took effect. In the faulty cases `source` keeps
        // its old value for the next round.
        if (original == renamed) {
            findings.push_back("round " + number + ": the guest is listed " +
                               (original ? "under both names" : "under neither name"));
        } else {
            source = original ? "kr-1" : "kr-1-r";
        }
        for (const auto& machine : machines) {
            if (!std::regex_match(machine, kMachineNames)) {
                findings.push_back("round " + number + ": a machine listed as \"" + machine + "\"");
            }
        }
        for (const auto& snapshot :
             listed(askJSON(application, "/vm/snapshot/list?name=" + source), "snapshots")) {
            if (!std::regex_match(snapshot, kSnapshotNames)) {
                findings.push_back("round " + number + ": a snapshot listed as \"" + snapshot +
                                   "\"");
            }
        }
        for (const auto& name : listed(askJSON(application, "/vm/template/list"), "templates")) {
            if (!std::regex_match(name, kTemplateNames)) {
                findings.push_back("round " + number + ": a template listed as \"" + name + "\"");
            }
        }
        for (const auto& finding : libraryFindings(application.bundles(), machines)) {
            findings.push_back("round " + number + ": " + finding);
        }
        for (const auto& finding : notWholeCopies(application.bundles(), source)) {
            findings.push_back("round " + number + ": " + finding);
        }

        // Either outcome is acceptable, so this feeds the printed round and the totals but no
        // finding. Snapshots and templates are looked up in their own lists; the other operations,
        // a rename included, end in a machine name and use the list read after the restart.
        bool exists = false;
        if (operation == "snapshot") {
            const auto now =
                listed(askJSON(application, "/vm/snapshot/list?name=" + source), "snapshots");
            exists = std::find(now.begin(), now.end(), asked) != now.end();
        } else if (operation == "template") {
            const auto now = listed(askJSON(application, "/vm/template/list"), "templates");
            exists = std::find(now.begin(), now.end(), asked) != now.end();
        } else {
            exists = std::find(machines.begin(), machines.end(), asked) != machines.end();
        }
        (exists ? made : absent) += 1;
        std::string answer = "no answer";
        // Status 0 stands for a request that got no reply, which is to be expected when the signal
        // arrives first. A body that is not a JSON object is cut to 80 characters to keep the
        // round on one line.
        if (reply.status != 0) {
            const auto json = nlohmann::json::parse(reply.body, nullptr, false);
            answer = json.is_object() ? json.value("message", "") : reply.body.substr(0, 80);
        }
        std::printf("round %2d  %-17s after %4d ms  %-8s  answer: %s\n", round, operation.c_str(),
                    delay, exists ? "made" : "absent", answer.c_str());
        // Output to a file or pipe is buffered in blocks, so without the flush a long run would
        // show its rounds late.
        std::fflush(stdout);
    }

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    std::printf(
        "\n%d rounds in %lld s: %d copies or renames in place afterwards, %d not; %d ends "
        "other than the signal's\ninconsistencies: %zu\n",
        options.rounds, static_cast<long long>(seconds), made, absent, abnormalEnds,
        findings.size());
    for (const auto& finding : findings) std::printf("  %s\n", finding.c_str());
    return findings.empty() ? 0 : 1;
}

}  // namespace
}  // namespace brennix::bench

// Keeps exit code 1 for findings: wrong usage and exceptions, such as a failed preparation of the
// disk, both give 2. A script can so tell an inconsistent library from a run that did not take
// place.
int main(int argc, char** argv) {
    try {
        const auto options = brennix::bench::parseOptions(argc, argv);
        if (!options) {
            std::fprintf(stderr,
                         "usage: kill_rounds_bench [--rounds R] [--seed S] [--max-delay MS] "
                         "[--disk-mb MB] [--signal KILL|TERM] [--overlay] [--guest DIR] "
                         "[--keep]\n");
            return 2;
        }
        return brennix::bench::killRounds(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kill_rounds_bench: %s\n", error.what());
        return 2;
    }
}

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brennix::test {

// One case of the tour: a file the tour left in the home, and the bad form it is put in.
struct BadFileCase {
    std::string file;  // relative to the home
    // "missing", "empty", "garbage", "truncated", "a folder", "a named pipe", "a dangling
    // link", "unreadable" (for root too: the application then runs without the capabilities
    // that override permissions), "large" (2 GiB, sparse, after what it held)
    std::string form;
};

// What went wrong in one request (or at start-up or exit) of a case.
struct BadFileFinding {
    std::string file;
    std::string form;
    std::string route;  // the route's prefix, "(start-up)" or "(SIGTERM)"
    std::string problem;
};

struct BadFileTourOptions {
    std::string program;  // the brennix to run
    std::uint32_t seed = 1;
    // How many of the cases (file, form) are taken, in the seed's order; all when none. A sample
    // meets the read routes: when it holds no case whose file the application reads while it
    // starts and answers the read routes (as watched over the home the tour left) and does not
    // read in its form, the first such case in the seed's order takes the last one's place.
    std::optional<std::size_t> sample;
    // Of the cases taken, those whose place in the seed's order is `shard` modulo `shards`:
    // runs with one seed and every shard share out the whole set, each in its own home.
    std::size_t shard = 0;
    std::size_t shards = 1;
    // Only the cases whose file (as withoutIdentifiers gives it) and form, "<file> <form>",
    // hold this text; all when none.
    std::optional<std::string> only;
    // How long one request may take to be answered. Whether the server is held up is told by
    // another request answered meanwhile; this bound tells a request that never ends, and is
    // long enough for work a loaded machine makes slow (a restore's copy and checks took 13 s
    // under a load of 24 on 8 cores).
    std::chrono::milliseconds answerBound{10000};
    // Why a (file, form, route) triple is left out, or none: for faults the tour found that are
    // not fixed yet. The file is given as withoutIdentifiers gives it.
    std::function<std::optional<std::string>(const std::string& file, const std::string& form,
                                             const std::string& route)>
        skip;
    // Told what the tour is doing, for a long run's progress.
    std::function<void(const std::string&)> progress;
};

struct BadFileTourResult {
    // The prefixes the application serves: its route table's, then those its request intake
    // answers itself.
    std::vector<std::string> routes;
    std::vector<std::string> files;  // the files the tour left, relative to the home
    std::vector<BadFileCase> cases;  // the cases walked
    // The cases walked whose file did not read in its form, so that read routes were judged.
    std::vector<BadFileCase> readJudged;
    std::vector<std::string> tourFailures;  // steps of the tour itself that did not work
    std::vector<BadFileFinding> findings;
    std::size_t requests = 0;
    std::size_t skipped = 0;   // triples left out by `skip`
    std::size_t restarts = 0;  // homes put back after a request removed what later ones name
    std::chrono::milliseconds elapsed{0};
};

// Runs every operation once over the machine-route fixture's home with the real application
// (machines with disks and a checkpoint, a snapshot, a template, a linked clone, a host network,
// a scoped token, statistics, logs, a file serial port, a suspended machine, the picture a last
// run leaves), then walks every file it left under the home. For each case it puts the file in its
// bad form, starts the application over that home and sends every route the application itself
// serves (its route table's and those its request intake answers), naming the machine the file
// belongs to, each under a watchdog, and finds:
//   - a request not answered within the bound, or the server not answering another meanwhile;
//   - a guest disk (read through its data, holes skipped) changed under an answer that is not a
//     success;
//   - a success for an operation that did not happen: a route that changes files (every route
//     but those the tour classes as reading or as changing a run) changed none, or a route
//     that changes a run left the machine in the state it was in;
//   - where the file does not read in its form (it is no regular file, cannot be opened, or
//     held JSON and holds what does not decode), a route that reads answering success without
//     what it answered over the good file, or an error that does not name the file: each read
//     route's answers for the machine over the good home, recorded in two runs from a fresh
//     start (what differs between them, such as times and fresh tokens, is not compared), are
//     what it is judged by, and the routes that read are sent first in each case so that they
//     meet the state a fresh start leaves;
//   - the bad file replaced or removed while its folder stays;
//   - an application that does not start, or does not end on SIGTERM with status 0.
// The home is put back from the tour's copy for each case, and again after a request that left
// the named machine gone or the application ended.
BadFileTourResult runBadFileTour(const BadFileTourOptions& options);

// The file's path with each identifier (a UUID) replaced by "ID": the same in every run.
std::string withoutIdentifiers(const std::string& file);

// Whether `bad` carries what the answers `good` and `again` (the same request over the good
// file, in two runs) agree on: a value both hold is held by `bad` too (an object's key with what
// it holds; each element of a list by an element of `bad`'s list), while what differs between
// the two runs (a time, a fresh token, a list's length) may be anything in `bad`. Keys and
// elements `bad` holds beyond them do not count. In place of an object within the answer (a
// listing's item), an error whose message names `file` (when `file` is not empty) is carried:
// the item's own answer over a file that does not read.
bool carriesGoodAnswer(const nlohmann::json& good, const nlohmann::json& again,
                       const nlohmann::json& bad, const std::string& file = {});

// Where `bad` lacks what carriesGoodAnswer asks of it, as a JSON pointer below `at` with what it
// holds there and what the good answer gave; none when it carries it.
std::optional<std::string> uncarried(const nlohmann::json& good, const nlohmann::json& again,
                                     const nlohmann::json& bad, const std::string& at,
                                     const std::string& file);

// "file, form, route: problem".
std::string describe(const BadFileFinding& finding);

}  // namespace brennix::test

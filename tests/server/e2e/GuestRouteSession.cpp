/*
 * Drives a virtual machine through the application's HTTP routes and keeps a bounded text record
 * of the answers for failure reports. Checked requests go through request, which records them,
 * while polling asks the fixture directly and records one closing answer. The waits for a run
 * state and for console output are both conditions handed to waitFor. Preparing a guest needs a
 * running application, edits the bundle between a stop and a restart, and leaves the application
 * running on success.
 */
#include "GuestRouteSession.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/AtomicFile.h"
#include "model/VirtualMachineConfig.h"
#include "support/TestGuest.h"
#include "support/TestFiles.h"

namespace brennix::test {

namespace {

using namespace std::chrono_literals;

// A limit in characters, applied separately to the recorded answers and to the log's tail.
constexpr std::size_t kKeptAnswers = 8000;

}  // namespace

// A value that is not a string also gives "", since get<std::string> would throw on it; a number 5
// under the key reads as "".
std::string GuestRouteSession::field(const Reply& reply, const char* key) {
    if (!reply.json.is_object()) return {};
    const auto found = reply.json.find(key);
    return found != reply.json.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
}

// Tests compare this with the whole answer, so an additional field in the reply makes the
// comparison fail.
nlohmann::json GuestRouteSession::success(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

nlohmann::json GuestRouteSession::error(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

GuestRouteSession::Reply GuestRouteSession::request(const std::string& target) {
    auto reply = fixture_.request(target);
    answers_ += target + " -> " + std::to_string(reply.status) + " " + reply.body + "\n";
    // The oldest text goes first, possibly in the middle of a line: at 8120 characters the first
    // 120 are erased.
    if (answers_.size() > kKeptAnswers) answers_.erase(0, answers_.size() - kKeptAnswers);
    return reply;
}

// The recorded answer comes from a further request, so it can differ from the one returned, and
// `target` must be harmless to repeat. The deadline is checked only between polls: a timeout of 1s
// allows about four, and a slow request can overrun it.
std::optional<GuestRouteSession::Reply> GuestRouteSession::waitFor(
    const std::string& target, const std::function<bool(const Reply&)>& done,
    std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reply = fixture_.request(target);
        if (done(reply)) {
            request(target);  // recorded once, not on every poll
            return reply;
        }
        std::this_thread::sleep_for(250ms);
    }
    // This last answer is only recorded; `done` is not asked about it.
    request(target);
    return std::nullopt;
}

bool GuestRouteSession::waitForState(const std::string& machine, const std::string& state,
                                     std::chrono::seconds timeout) {
    return waitFor(
               "/vm/status?name=" + machine,
               [&](const Reply& reply) { return field(reply, "state") == state; }, timeout)
        .has_value();
}

namespace {

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int occurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// An answer without the text field counts as 0.
int GuestRouteSession::markerCount(const std::string& machine) {
    return occurrences(field(fixture_.request("/vm/serial/file?name=" + machine + "&index=0"),
                             "content"),
                       kTestGuestMarker);
}

bool GuestRouteSession::waitForMarker(const std::string& machine, int before,
                                      std::chrono::seconds timeout) {
    return waitFor(
               "/vm/serial/file?name=" + machine + "&index=0",
               [&](const Reply& reply) {
                   return occurrences(field(reply, "content"), kTestGuestMarker) > before;
               },
               timeout)
        .has_value();
}

void GuestRouteSession::bootAndStop(const std::string& machine) {
    // Must be read before the start: the file keeps the lines of earlier runs, so with 2 there
    // already only a third proves this boot.
    const int before = markerCount(machine);
    EXPECT_EQ(request("/vm/start?name=" + machine).json, success("Started " + machine));
    EXPECT_TRUE(waitForState(machine, "running", 60s)) << machine << " never ran";
    EXPECT_TRUE(waitForMarker(machine, before, kTestGuestBootLimit))
        << machine << "'s console never showed " << kTestGuestMarker;
    // The expectations above do not return, so the stop is sent even when the boot failed.
    EXPECT_EQ(request("/vm/stop?name=" + machine).json, success("Stopped " + machine));
    EXPECT_TRUE(waitForState(machine, "stopped", 60s)) << machine << " never stopped";
}

bool GuestRouteSession::createTestGuest(const std::string& name,
                                        const std::filesystem::path& guest,
                                        const std::function<void()>& configure) {
    const auto created = request("/vm/quick-create?name=" + name +
                                 "&os=linux&cpu=1&memory=512&disk=1&image=debian.iso"
                                 "&headless=true");
    EXPECT_EQ(field(created, "result"), "success") << created.body;
    if (field(created, "result") != "success") return false;
    if (!waitFor(
            "/vm/info?name=" + name, [&](const Reply& reply) { return field(reply, "name") == name; },
            60s)) {
        ADD_FAILURE() << "the created machine " << name << " never answered";
        return false;
    }
    EXPECT_EQ(request("/vm/serial/add?name=" + name + "&mode=File&file=console.log").json,
              success("Serial port 'Serial Port 1' added"));
    if (configure) configure();
    // A fatal assertion inside `configure` leaves only that function, so it has to be looked for
    // here.
    if (::testing::Test::HasFatalFailure()) return false;
    EXPECT_EQ(fixture_.stop(), 0);

    // The guest's kernel and RAM disk, in the bundle, boot the machine directly; the rest of
    // the created configuration (its CD with the image, its empty disk) stays.
    const auto bundle = fixture_.bundle(name);
    copyTestGuest(guest, bundle);
    const auto text = test::fileText(bundle / "config.json");
    if (!text) {
        ADD_FAILURE() << "no configuration in " << bundle;
        return false;
    }
    VirtualMachineConfig config = VirtualMachineConfig::fromJSONText(*text);
    EXPECT_EQ(config.cds.size(), 1u);
    // The size expectation does not end the function, and front() on an empty list is undefined.
    if (!config.cds.empty()) {
        EXPECT_EQ(config.cds.front().path.str(), (fixture_.images() / "debian.iso").string());
    }
    EXPECT_EQ(config.disks.size(), 1u);
    config.linuxBootImage.kernel.path = kTestGuestKernel;
    config.linuxBootImage.ramdisk.path = kTestGuestRamdisk;
    config.linuxBootImage.bootArguments = "quiet panic=-1 brennix.hold";
    if (!common::writeFileAtomically(bundle / "config.json", config.toJSONText()).success) {
        ADD_FAILURE() << "the configuration of " << name << " could not be written";
        return false;
    }
    if (!fixture_.start(program_)) {
        ADD_FAILURE() << "brennix did not answer after a restart";
        return false;
    }
    return true;
}

std::string GuestRouteSession::failureReport() {
    // Stopped before reading, so that the log and error output include the shutdown; no request
    // can follow.
    fixture_.stop();
    std::string log = test::fileText(fixture_.logFile()).value_or("");
    if (log.size() > kKeptAnswers) log.erase(0, log.size() - kKeptAnswers);
    return "last answers:\n" + answers_ + "application errors:\n" + fixture_.applicationErrors() +
           "\napplication log (end):\n" + log;
}

}  // namespace brennix::test

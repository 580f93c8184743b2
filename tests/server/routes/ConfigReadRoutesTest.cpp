#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "library/ConfigUnreadable.h"
#include "library/DockMenu.h"
#include "support/LibrarySetup.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Counts the parses of each configuration file and holds those of the files it is told to
// hold until it is opened. A parse that waits longer than ten seconds goes on, and says so:
// a parse held on the thread that serves the requests would otherwise hold the test for good.
class ParseGate {
public:
    void arrive(const fs::path& file) {
        std::unique_lock lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        if (held_.contains(file)) {
            ++waiting_;
            changed_.notify_all();
            if (!changed_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return !held_.contains(file); })) {
                timedOut_ = true;
            }
            --waiting_;
        }
        ++parses_[file];
        changed_.notify_all();
    }

    void hold(const fs::path& file) {
        const std::lock_guard lock(mutex_);
        held_.insert(file);
    }
    void open() {
        const std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    // Whether `count` parses are waiting at the gate, within a minute (a bound for a hang
    // only); false at once when a held parse already went on.
    [[nodiscard]] bool waitForHeld(int count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60),
                          [&] { return waiting_ >= count || timedOut_; });
        return waiting_ >= count && !timedOut_;
    }
    int parses(const fs::path& file) {
        const std::lock_guard lock(mutex_);
        const auto found = parses_.find(file);
        return found == parses_.end() ? 0 : found->second;
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }
    bool parsedOn(std::thread::id thread) {
        const std::lock_guard lock(mutex_);
        return threads_.contains(thread);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<fs::path> held_;
    std::map<fs::path, int> parses_;
    std::set<std::thread::id> threads_;
    int waiting_ = 0;
    bool timedOut_ = false;
};

class ConfigReadRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        remakeLibrary();
        writeMachine("other");
        // The slow kind of large file: as many small numbers as fit in 1 MiB, under a key the
        // reader does not know.
        writeMachine("big", [](VirtualMachineConfig& config) { config.cpuMemory.cpuCount = 3; });
        nlohmann::json json = nlohmann::json::parse(readText(config("big")));
        json["padding"] = nlohmann::json::array();
        for (std::size_t size = json.dump().size(); size + 2 < BrennixManager::kConfigFileSizeLimit;
             size += 2) {
            json["padding"].push_back(7);
        }
        writeText(config("big"), json.dump());
    }

    // A library made afresh over the folder, as at start-up, with its parses behind the gate.
    void remakeLibrary() {
        unregisterMainView();
        view.reset();
        library.reset();
        BrennixManager::Services services = libraryServices(dataHome());
        services.configParseStarting = [this](const fs::path& file) { gate.arrive(file); };
        library = std::make_unique<BrennixManager>(services);
        view = std::make_unique<FakeMainView>(*library);
        DockMenu::shared().setMainView(view.get());
    }

    void TearDown() override {
        gate.open();
        MachineRouteTest::TearDown();
    }

    fs::path config(const std::string& name) const { return bundle(name) / "config.json"; }

    // The configuration as a window shows it now: not waited for while it is being read.
    common::StoredRead<VirtualMachineConfig> shownNow(const std::string& name) {
        const BrennixManager::ShowingWithoutWaiting showing;
        return library->configRead(name, true);
    }
    // The failure of a configuration shown while it is still being read.
    common::ReadFailure stillBeingRead(const std::string& name) const {
        return {config(name), common::ReadFailureReason::unreadable,
                std::string(kConfigStillBeingRead)};
    }

    // Serves the main queue until the connection has its answer, and answers it parsed.
    nlohmann::json answerOf(const std::shared_ptr<FakeConnection>& wire) {
        serveUntil([&] { return !wire->responses().empty(); });
        if (wire->responses().size() != 1) return nullptr;
        return nlohmann::json::parse(wire->responses()[0].body, nullptr, false);
    }

    ParseGate gate;
};

// While the large file of one machine is parsed, requests about the others are answered: the
// parse does not run on the thread that serves them. The request that needs it is answered
// once it is in, and the configuration parsed is the one used from then on.
TEST_F(ConfigReadRoutesTest, OtherMachinesAreAnsweredWhileALargeFileIsParsed) {
    gate.hold(config("big"));
    const auto wire = sendKeepingOpen("/vm/info?name=big");
    mainQueue.runPending();
    ASSERT_TRUE(gate.waitForHeld()) << "the parse held the thread that serves the requests";

    auto listed = call("/vm/list")["vms"];
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, nlohmann::json::array({"big", "other"}));
    EXPECT_EQ(call("/vm/status?name=other"),
              nlohmann::json::parse(R"({"result":"success","state":"stopped"})"));
    EXPECT_EQ(call("/vm/info?name=other")["name"], "other");
    EXPECT_TRUE(wire->responses().empty());

    gate.open();
    const auto info = answerOf(wire);
    EXPECT_EQ(info["cpu"], "3") << info.dump();
    EXPECT_FALSE(gate.parsedOn(std::this_thread::get_id()));

    // Parsed once: later requests use the configuration parsed.
    EXPECT_EQ(call("/vm/info?name=big")["cpu"], "3");
    EXPECT_EQ(gate.parses(config("big")), 1);
    EXPECT_EQ(call("/vm/patch?name=big&cpu=2")["result"], "success");
    EXPECT_EQ(call("/vm/info?name=big")["cpu"], "2");
    EXPECT_FALSE(gate.timedOut());
}

// A file changed on disk while it is parsed is read again: what was parsed is not kept as the
// file's configuration.
TEST_F(ConfigReadRoutesTest, AFileChangedWhileItIsParsedIsReadAgain) {
    gate.hold(config("big"));
    const auto wire = sendKeepingOpen("/vm/info?name=big");
    mainQueue.runPending();
    ASSERT_TRUE(gate.waitForHeld()) << "the parse held the thread that serves the requests";
    auto changed = readConfig("big");
    changed.cpuMemory.cpuCount = 4;
    writeText(config("big"), changed.toJSONText());

    gate.open();
    EXPECT_EQ(answerOf(wire)["cpu"], "4");
    EXPECT_EQ(gate.parses(config("big")), 2);
    EXPECT_EQ(call("/vm/info?name=big")["cpu"], "4");
    EXPECT_EQ(gate.parses(config("big")), 2);
}

// A file that does not read is parsed once and its failure answered until the file changes;
// then it is read again.
TEST_F(ConfigReadRoutesTest, AFailedReadIsRememberedUntilTheFileChanges) {
    const std::string good = readText(config("other"));
    writeText(config("other"), "[" + good.substr(1));
    for (int round = 0; round < 2; ++round) {
        const auto info = call("/vm/info?name=other");
        EXPECT_EQ(info["result"], "error");
        EXPECT_NE(info["message"].get<std::string>().find(
                      "Cannot decode \"" + config("other").string() + "\": config: invalid JSON"),
                  std::string::npos)
            << info.dump();
    }
    EXPECT_EQ(gate.parses(config("other")), 1);

    // Same size: the time tells the change.
    const auto brokenTime = fs::last_write_time(config("other"));
    writeText(config("other"), good);
    fs::last_write_time(config("other"), brokenTime + std::chrono::seconds(1));
    const auto info = call("/vm/info?name=other");
    EXPECT_EQ(info["name"], "other") << info.dump();
    EXPECT_EQ(gate.parses(config("other")), 2);
}

// At start-up the machines' files are read on the reading threads, several at once. Meanwhile
// the list is answered, and a window asking for a configuration still being read is told at
// once that it is still being read (nothing is cached), and again when the reads are in.
TEST_F(ConfigReadRoutesTest, StartUpReadsRunSideBySideWhileTheListIsAnswered) {
    writeMachine("third");
    gate.hold(config("big"));
    gate.hold(config("other"));
    remakeLibrary();
    int changes = 0;
    const boost::signals2::scoped_connection told =
        library->itemsChanged.connect([&] { ++changes; });
    library->preloadConfigs();
    ASSERT_TRUE(gate.waitForHeld(2));

    auto listed = call("/vm/list")["vms"];
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, nlohmann::json::array({"big", "other", "third"}));
    EXPECT_EQ(shownNow("big"), stillBeingRead("big"));
    serveUntil([&] { return shownNow("third").ok(); });
    EXPECT_EQ(changes, 0);

    gate.open();
    serveUntil([&] { return changes > 0; });
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(library->configRead("big", true));
    EXPECT_EQ(library->configRead("big", true)->cpuMemory.cpuCount, 3);
    EXPECT_EQ(call("/vm/info?name=other")["name"], "other");
    for (const std::string name : {"big", "other", "third"}) {
        EXPECT_EQ(gate.parses(config(name)), 1) << name;
    }
    EXPECT_FALSE(gate.parsedOn(std::this_thread::get_id()));
}

// What decides something (a start from the window, a deletion, a check over every machine) waits
// for a read under way instead of taking "none" for the answer; only what the windows show does
// not wait.
TEST_F(ConfigReadRoutesTest, ALoadThatDecidesWaitsForTheReadUnderWay) {
    gate.hold(config("big"));
    remakeLibrary();
    library->preloadConfigs();
    ASSERT_TRUE(gate.waitForHeld(1));
    EXPECT_EQ(shownNow("big"), stillBeingRead("big"));

    gate.open();
    const auto loaded = library->configRead("big", true);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->cpuMemory.cpuCount, 3);
    EXPECT_EQ(gate.parses(config("big")), 1);
    EXPECT_FALSE(gate.parsedOn(std::this_thread::get_id()));
}

}  // namespace
}  // namespace brennix::test

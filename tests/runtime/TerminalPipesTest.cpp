#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/SerialFileWriter.h"
#include "runtime/TerminalPipes.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// Waits until `done` holds or the limit passes; answers whether it holds.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Text handed to a subscriber, collected under a lock.
class Received {
public:
    TerminalPipes::OutputHandler handler() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            chunks_.push_back(text);
        };
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& chunk : chunks_) all += chunk;
        return all;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> chunks_;
};

// Pipes over a fresh socket pair; the test plays the guest on the other end.
class TerminalPipesTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        guest_ = ends[1];
        SerialPort port;
        port.name = "Serial 1";
        pipes_ = std::make_unique<TerminalPipes>(port, ends[0]);
    }
    void TearDown() override {
        pipes_.reset();
        if (guest_ >= 0) ::close(guest_);
    }

    void guestWrites(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(guest_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(count, 0);
            done += static_cast<std::size_t>(count);
        }
    }

    // Waits until the history ends with `tail`.
    bool historyEndsWith(const std::string& tail) {
        return waitUntil([&] {
            const auto history = pipes_->outputHistory();
            return history.size() >= tail.size() &&
                   history.compare(history.size() - tail.size(), tail.size(), tail) == 0;
        });
    }

    int guest_ = -1;
    std::unique_ptr<TerminalPipes> pipes_;
};

TEST_F(TerminalPipesTest, KeepsExactlyTheLast65536Bytes) {
    for (const std::size_t total :
         {std::size_t{10}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
        SCOPED_TRACE(total);
        pipes_->close();
        std::string stream;
        for (std::size_t i = 0; i < total - 1; ++i) stream += static_cast<char>('a' + i % 23);
        stream += '!';
        guestWrites(stream);
        ASSERT_TRUE(historyEndsWith("!"));
        const auto expected = stream.size() > TerminalPipes::kHistoryLimit
                                  ? stream.substr(stream.size() - TerminalPipes::kHistoryLimit)
                                  : stream;
        EXPECT_EQ(pipes_->outputHistory(), expected);
    }
}

TEST_F(TerminalPipesTest, TheHistoryNeverStartsInsideACharacter) {
    // "é" is two bytes; the limit falls on its second byte, which is dropped with it.
    std::string stream = "x\xC3\xA9";
    stream += std::string(TerminalPipes::kHistoryLimit - 2, 'a');
    stream += '!';
    guestWrites(stream);
    ASSERT_TRUE(historyEndsWith("!"));
    EXPECT_EQ(pipes_->outputHistory(), std::string(TerminalPipes::kHistoryLimit - 2, 'a') + "!");
}

TEST_F(TerminalPipesTest, NoChunkIsBothInTheHistoryAndDelivered) {
    // Numbered lines while a subscriber joins half-way; stays under the history limit.
    std::string stream;
    for (int i = 0; i < 4000; ++i) stream += "line " + std::to_string(i) + "\n";
    ASSERT_LT(stream.size(), TerminalPipes::kHistoryLimit);
    std::thread writer([&] {
        for (std::size_t done = 0; done < stream.size(); done += 100) {
            const auto piece = stream.substr(done, 100);
            ASSERT_EQ(::write(guest_, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            if (done % 2000 == 0) std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(2ms);
    Received received;
    const auto history = pipes_->subscribe("inApp", received.handler());
    writer.join();
    ASSERT_TRUE(
        waitUntil([&] { return history.size() + received.text().size() >= stream.size(); }));
    EXPECT_EQ(history + received.text(), stream);
}

TEST_F(TerminalPipesTest, KeepsANonUTF8ChunkWithoutDeliveringIt) {
    Received received;
    EXPECT_EQ(pipes_->subscribe("inApp", received.handler()), "");
    guestWrites("\xff\xfe");
    ASSERT_TRUE(historyEndsWith("\xff\xfe"));
    guestWrites("ok\n");
    ASSERT_TRUE(waitUntil([&] { return received.text() == "ok\n"; }));
    EXPECT_EQ(pipes_->outputHistory(), "\xff\xfeok\n");
    EXPECT_EQ(received.count(), 1u);
}

TEST_F(TerminalPipesTest, HoldsBackACharacterSplitBetweenReads) {
    // "€" is E2 82 AC; the first read ends after two of its bytes.
    const auto file = std::filesystem::temp_directory_path() /
                      ("pipes-held-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    SerialFileWriter writer(file, "vm", SerialFileWriter::sharedQueue());
    writer.writeHistory(pipes_->subscribe(
        "file", [&writer](const std::string& text) { writer.append(text); }));
    Received early;
    EXPECT_EQ(pipes_->subscribe("early", early.handler()), "");

    guestWrites("ab\xE2\x82");
    ASSERT_TRUE(historyEndsWith("ab\xE2\x82"));
    ASSERT_TRUE(waitUntil([&] { return early.text() == "ab"; }));
    // A subscriber joining now gets the history without the unfinished character.
    Received late;
    EXPECT_EQ(pipes_->subscribe("late", late.handler()), "ab");

    guestWrites("\xACx");
    ASSERT_TRUE(waitUntil([&] { return late.text() == "\xE2\x82\xACx"; }));
    ASSERT_TRUE(waitUntil([&] { return early.text() == "ab\xE2\x82\xACx"; }));
    EXPECT_EQ(pipes_->outputHistory(), "ab\xE2\x82\xACx");
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}) == "ab\xE2\x82\xACx";
    }));
    std::filesystem::remove(file);
}

TEST_F(TerminalPipesTest, CloseRunsTheCallbacksInOrderAndReadingGoesOn) {
    Received received;
    pipes_->subscribe("inApp", received.handler());
    guestWrites("before");
    ASSERT_TRUE(waitUntil([&] { return received.text() == "before"; }));

    std::vector<std::string> calls;
    const auto caller = std::this_thread::get_id();
    pipes_->addShutdownCallback([&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        calls.push_back("first");
    });
    pipes_->addShutdownCallback([&] { calls.push_back("second"); });
    pipes_->close();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(pipes_->outputHistory(), "");

    pipes_->close();
    EXPECT_EQ(calls.size(), 2u);

    guestWrites("after");
    ASSERT_TRUE(historyEndsWith("after"));
    EXPECT_EQ(pipes_->outputHistory(), "after");
    EXPECT_EQ(received.text(), "before");
    Received later;
    EXPECT_EQ(pipes_->subscribe("inApp", later.handler()), "after");
}

TEST_F(TerminalPipesTest, AHandlerMayUnsubscribeItselfAndIdsReplaceEachOther) {
    std::atomic<int> selfCalls{0};
    pipes_->subscribe("once", [&](const std::string&) {
        ++selfCalls;
        pipes_->unsubscribe("once");
    });
    Received replaced;
    Received current;
    pipes_->subscribe("inApp", replaced.handler());
    pipes_->subscribe("inApp", current.handler());
    pipes_->unsubscribe("nobody");

    guestWrites("one");
    ASSERT_TRUE(waitUntil([&] { return current.text() == "one"; }));
    guestWrites("two");
    ASSERT_TRUE(waitUntil([&] { return current.text() == "onetwo"; }));
    EXPECT_EQ(selfCalls.load(), 1);
    EXPECT_EQ(replaced.text(), "");
}

TEST_F(TerminalPipesTest, WritesReachTheGuestWithoutBlocking) {
    // Far more than a socket buffer holds, while the guest reads nothing yet: a write that
    // waited for the guest could not return before the guest starts reading below.
    const std::string big(4 * 1024 * 1024, 'x');
    auto written = std::async(std::launch::async, [&] {
        pipes_->write(big);
        pipes_->write("end");
    });
    EXPECT_EQ(written.wait_for(kLimit), std::future_status::ready) << "the writes blocked";

    std::string read;
    while (read.size() < big.size() + 3) {
        pollfd watch{guest_, POLLIN, 0};
        ASSERT_GT(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())),
                  0);
        char buffer[65536];
        const ssize_t count = ::read(guest_, buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        read.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(read, big + "end");
}

TEST_F(TerminalPipesTest, StopsDeliveringOnceDestroyed) {
    Received received;
    pipes_->subscribe("inApp", received.handler());
    pipes_.reset();
    // The host end is closed on the I/O thread: the guest sees the end of the stream.
    pollfd watch{guest_, POLLIN, 0};
    ASSERT_GT(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 0);
    char byte;
    EXPECT_EQ(::read(guest_, &byte, 1), 0);
    EXPECT_EQ(received.count(), 0u);
}

}  // namespace
}  // namespace brennix

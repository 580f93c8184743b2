#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/SerialFileWriter.h"
#include "runtime/TerminalPipes.h"
#include "support/BlockingCall.h"
#include "support/BoundedWait.h"
#include "support/SameBytes.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// Waits until `done` holds or the limit passes; answers whether it holds.
[[nodiscard]] bool waitUntil(const std::function<bool()>& done) {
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

// An event loop on a thread of its own, as the server's connection loops are.
class TestLoop {
public:
    TestLoop() : thread_([this] { context.run(); }) {}
    ~TestLoop() {
        work_.reset();
        context.stop();
        thread_.join();
    }
    std::thread::id threadId() const { return thread_.get_id(); }

    boost::asio::io_context context;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        context.get_executor()};
    std::thread thread_;
};

// Pipes over a fresh socket pair; the test plays the guest on the other end.
class TerminalPipesTest : public ::testing::Test {
protected:
    // The host end is gone: the guest's read ends, with the end of the stream or, when the host
    // end went with the guest's last words unread, with a reset.
    bool guestSeesTheEnd() const {
        char byte;
        const ssize_t count = ::read(guest_, &byte, 1);
        return count == 0 || (count < 0 && errno == ECONNRESET);
    }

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

    // What the guest reads until `size` bytes came, `chunk` bytes at most per read.
    std::string guestReads(std::size_t size, std::size_t chunk = 65536) {
        std::string read;
        std::vector<char> buffer(chunk);
        while (read.size() < size) {
            pollfd watch{guest_, POLLIN, 0};
            const auto limit = static_cast<int>(std::chrono::milliseconds(kLimit).count());
            if (::poll(&watch, 1, limit) <= 0) break;
            const ssize_t count = ::read(guest_, buffer.data(), buffer.size());
            if (count <= 0) break;
            read.append(buffer.data(), static_cast<std::size_t>(count));
        }
        return read;
    }

    // The guest writes `bytes`; pipes that take none of them within the limit fail the test.
    void guestWrites(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            pollfd watch{guest_, POLLOUT, 0};
            const auto limit = static_cast<int>(std::chrono::milliseconds(kLimit).count());
            ASSERT_GT(::poll(&watch, 1, limit), 0)
                << "waited " << limit << " ms for the pipes to read the guest's output ("
                << done << " of " << bytes.size() << " bytes taken)";
            const ssize_t count = ::send(guest_, bytes.data() + done, bytes.size() - done,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
            ASSERT_TRUE(count > 0 || errno == EAGAIN) << std::strerror(errno);
            if (count > 0) done += static_cast<std::size_t>(count);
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
    std::promise<void> halfWritten;
    std::thread writer([&] {
        bool half = false;
        for (std::size_t done = 0; done < stream.size(); done += 100) {
            if (!half && done >= stream.size() / 2) {
                half = true;
                halfWritten.set_value();
            }
            const auto piece = stream.substr(done, 100);
            ASSERT_EQ(::write(guest_, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            if (done % 2000 == 0) std::this_thread::sleep_for(100us);
        }
    });
    // Not an ASSERT: the writer is joined either way.
    EXPECT_EQ(halfWritten.get_future().wait_for(kLimit), std::future_status::ready)
        << "the writer never reached half-way";
    Received received;
    const auto history = pipes_->subscribe("inApp", received.handler());
    writer.join();
    ASSERT_TRUE(
        waitUntil([&] { return history.size() + received.text().size() >= stream.size(); }));
    EXPECT_EQ(history + received.text(), stream);
}

TEST_F(TerminalPipesTest, ReplacesIllFormedBytesAndKeepsTheRestOfTheChunk) {
    const std::string replaced = "X\xEF\xBF\xBD\xEF\xBF\xBDY\r\n";
    Received received;
    EXPECT_EQ(pipes_->subscribe("inApp", received.handler()), "");
    guestWrites("X\xff\xfeY\r\n");
    ASSERT_TRUE(waitUntil([&] { return received.text() == replaced; }));
    guestWrites("ok\n");
    ASSERT_TRUE(waitUntil([&] { return received.text() == replaced + "ok\n"; }));
    EXPECT_EQ(pipes_->outputHistory(), replaced + "ok\n");
    // A subscriber joining later gets the same text as history.
    Received late;
    EXPECT_EQ(pipes_->subscribe("late", late.handler()), replaced + "ok\n");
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
    pipes_->addShutdownCallback([&](bool paused) {
        EXPECT_FALSE(paused);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        calls.push_back("first");
    });
    pipes_->addShutdownCallback([&](bool) { calls.push_back("second"); });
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

    EXPECT_TRUE(test::sameBytes(guestReads(big.size() + 3), big + "end"));
}

TEST_F(TerminalPipesTest, AWriterWaitsUntilTheGuestHasTakenItsInput) {
    // Nothing queued: the writer goes on at once, on its own thread.
    std::atomic<int> calls = 0;
    pipes_->whenInputTaken([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // More than the socket and the queue's bound hold, while the guest reads nothing.
    const std::string big(4 * 1024 * 1024, 'k');
    pipes_->write(big);
    EXPECT_GT(pipes_->queuedInputBytes(), TerminalPipes::kInputQueueLimit);
    std::promise<void> taken;
    pipes_->whenInputTaken([&] {
        ++calls;
        taken.set_value();
    });
    EXPECT_EQ(calls, 1) << "answered while the guest had not read";
    // The guest reads what it is sent: the writer is answered once what is left fits the bound.
    auto reading = std::async(std::launch::async, [&] { return guestReads(big.size()); });
    EXPECT_EQ(taken.get_future().wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(test::sameBytes(reading.get(), big));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(waitUntil([&] { return pipes_->queuedInputBytes() == 0; }));

    // A writer still waiting when the pipes go is answered too.
    pipes_->write(big);
    std::promise<void> released;
    pipes_->whenInputTaken([&] { released.set_value(); });
    pipes_.reset();
    EXPECT_EQ(released.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST_F(TerminalPipesTest, WritesArriveInOrderWhetherTheyGoOutAtOnceOrWait) {
    // Numbered pieces of varied length while the guest reads slowly, in small reads: a piece
    // goes out at once while the socket has room and nothing waits, else it queues, and the
    // queue drains while more pieces come.
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        pieces.push_back(std::to_string(i) +
                         std::string(static_cast<std::size_t>(i % 7) * 300, '.') + "|");
        expected += pieces.back();
    }
    std::thread writer([&] {
        for (const auto& piece : pieces) pipes_->write(piece);
    });
    const auto read = guestReads(expected.size(), 512);
    writer.join();
    EXPECT_EQ(read, expected);
}

TEST_F(TerminalPipesTest, OutputIsHandedOnTheLoopThatAskedLast) {
    TestLoop first;
    TestLoop second;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> deliveries;
    pipes_->subscribe("inApp", [&](const std::string& text) {
        std::lock_guard lock(mutex);
        deliveries.emplace_back(text, std::this_thread::get_id());
    });
    // The guest writes `text` and the test waits until it has been handed on; answers the
    // thread that handed it.
    const auto handedOn = [&](const std::string& text) -> std::optional<std::thread::id> {
        guestWrites(text);
        if (!waitUntil([&] {
                std::lock_guard lock(mutex);
                return !deliveries.empty() && deliveries.back().first == text;
            })) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        return deliveries.back().second;
    };
    auto firstLease = pipes_->readOn(first.context);
    ASSERT_TRUE(firstLease);
    EXPECT_EQ(handedOn("one"), first.threadId());
    // The second loop takes the reading and gives it back, a few times over.
    for (int round = 0; round < 5; ++round) {
        auto secondLease = pipes_->readOn(second.context);
        ASSERT_EQ(handedOn("two " + std::to_string(round)), second.threadId());
        secondLease.reset();
        ASSERT_EQ(handedOn("three " + std::to_string(round)), first.threadId());
    }
    firstLease.reset();
    const auto ioThread = handedOn("four");
    ASSERT_TRUE(ioThread);
    EXPECT_NE(*ioThread, first.threadId());
    EXPECT_NE(*ioThread, second.threadId());
    EXPECT_NE(*ioThread, std::this_thread::get_id());
    std::lock_guard lock(mutex);
    EXPECT_EQ(deliveries.size(), 12u);
}

TEST_F(TerminalPipesTest, OutputKeepsItsOrderWhileTheReadingMovesBetweenLoops) {
    // The guest prints numbered lines without pause while two loops take the reading and give
    // it back, over and over: every byte reaches the subscriber once, in order.
    TestLoop first;
    TestLoop second;
    std::string stream;
    for (int i = 0; i < 20000; ++i) stream += "line " + std::to_string(i) + "\n";
    Received received;
    ASSERT_EQ(pipes_->subscribe("inApp", received.handler()), "");
    std::atomic<bool> written{false};
    std::thread writer([&] {
        guestWrites(stream);
        written = true;
    });
    // The writer ends with the stream written, or with a failure when the pipes stop reading.
    int moves = 0;
    while (!written) {
        auto one = pipes_->readOn(first.context);
        auto other = pipes_->readOn(second.context);
        other.reset();
        one.reset();
        ++moves;
    }
    writer.join();
    ASSERT_TRUE(waitUntil([&] { return received.text().size() >= stream.size(); }));
    EXPECT_TRUE(test::sameBytes(received.text(), stream)) << moves << " moves";
}

TEST_F(TerminalPipesTest, TheGuestSeesTheEndWhenThePipesGoWhileALoopReads) {
    TestLoop loop;
    Received received;
    pipes_->subscribe("inApp", received.handler());
    auto lease = pipes_->readOn(loop.context);
    guestWrites("before\n");
    ASSERT_TRUE(waitUntil([&] { return received.text() == "before\n"; })) << received.text();
    pipes_.reset();
    // The guest goes on writing; none of it reaches the subscriber.
    [[maybe_unused]] const auto sent = ::send(guest_, "after\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL);
    pollfd watch{guest_, POLLIN, 0};
    ASSERT_GT(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 0);
    EXPECT_TRUE(guestSeesTheEnd());
    lease.reset();
    EXPECT_EQ(received.text(), "before\n");
}

TEST_F(TerminalPipesTest, StopsDeliveringOnceDestroyed) {
    Received received;
    pipes_->subscribe("inApp", received.handler());
    guestWrites("before\n");
    ASSERT_TRUE(waitUntil([&] { return received.text() == "before\n"; })) << received.text();
    pipes_.reset();
    // The guest goes on writing; none of it reaches the subscriber.
    [[maybe_unused]] const auto sent = ::send(guest_, "after\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The host end is closed on the I/O thread: the guest sees the end of the stream.
    pollfd watch{guest_, POLLIN, 0};
    ASSERT_GT(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 0);
    EXPECT_TRUE(guestSeesTheEnd());
    EXPECT_EQ(received.text(), "before\n");
}

// A subscriber that joins while a chunk is being delivered (in the history already, the
// subscribers not yet taken) gets that chunk once: in its history, not again as a delivery.
TEST_F(TerminalPipesTest, ASubscriberJoiningDuringADeliveryGetsEachChunkOnce) {
    // The probe outlives the test's locals on the pipes' threads: what it uses, it owns.
    struct Hold {
        std::atomic<bool> holding = true;
        std::promise<void> entered;
        std::promise<void> release;
    };
    const auto hold = std::make_shared<Hold>();
    auto entered = hold->entered.get_future();
    pipes_->setDeliveryProbe([hold, released = hold->release.get_future().share()] {
        if (!hold->holding.exchange(false)) return;
        hold->entered.set_value();
        released.wait_for(test::kEventLimit);
    });
    Received early;
    pipes_->subscribe("early", early.handler());
    guestWrites("one\n");
    ASSERT_TRUE(test::arrives(entered, "the delivery of the first chunk"));

    Received late;
    std::string history;
    test::BlockingCall joining([&] { history = pipes_->subscribe("late", late.handler()); });
    const auto waited = joining.waitsFor("the delivery in progress");
    hold->release.set_value();
    joining.join();
    EXPECT_TRUE(waited);

    guestWrites("two\n");
    ASSERT_TRUE(waitUntil([&] { return late.text().ends_with("two\n"); })) << late.text();
    EXPECT_EQ(history + late.text(), "one\ntwo\n") << "history: " << history;
    ASSERT_TRUE(waitUntil([&] { return early.text() == "one\ntwo\n"; })) << early.text();
}

}  // namespace
}  // namespace brennix

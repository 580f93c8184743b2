/*
 * Checks that serial output reaches the file as the history first, then the chunks in the order
 * they were appended, even those that came before the history. The writer works through a queue
 * shared with the fixture, so each test drains that queue before it looks at the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/SerialFileWriter.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

// A missing file reads as an empty string, just like an empty one, so absence has to be checked
// separately.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SerialFileWriterTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("serial test");
    std::filesystem::path file = folder.path() / "serial.log";
};

TEST_F(SerialFileWriterTest, WritesTheHistoryFirstThenTheChunksInArrivalOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // chunks that arrive before the history is handed over
        std::string history;
        std::vector<std::string> after;
        std::string expected;
    };
    const Case cases[] = {
        {"held chunks follow the history", {"c1 ", "c2 "}, "history ", {"c3"}, "history c1 c2 c3"},
        {"empty history", {"c1 "}, "", {"c2"}, "c1 c2"},
        {"nothing held", {}, "history ", {"c1 ", "c2"}, "history c1 c2"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::remove(file);
        SerialFileWriter writer(file, "alpha", queue);
        for (const auto& chunk : testCase.before) writer.append(chunk);
        queue->drain();
        // The queue is already drained, so the absence shows that chunks are held back, not merely
        // still pending.
        EXPECT_FALSE(std::filesystem::exists(file));

        writer.writeHistory(testCase.history);
        for (const auto& chunk : testCase.after) writer.append(chunk);
        // Only the first history counts.
        writer.writeHistory("again");
        queue->drain();

        EXPECT_EQ(readFile(file), testCase.expected);
    }
}

TEST_F(SerialFileWriterTest, KeepsTheOrderOfChunksFromAnotherThreadAroundTheHistory) {
    SerialFileWriter writer(file, "alpha", queue);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + "\n";

    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) writer.append(std::to_string(i) + "\n");
    });
    // Races with the reader on purpose: chunks may be appended before, during or after this call,
    // and the file must come out the same.
    writer.writeHistory("history\n");
    reader.join();
    queue->drain();

    const std::string text = readFile(file);
    ASSERT_TRUE(text.starts_with("history\n"));
    // Skips the 8 characters of "history\n".
    EXPECT_EQ(text.substr(8), expected);
}

}  // namespace
}  // namespace brennix

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace brennix::test {

// The text a guest wrote to a console, as a subscriber of its terminal pipes received it; the
// guest's threads append while the test reads.
class ConsoleText {
public:
    // A subscriber that appends what it receives.
    std::function<void(const std::string&)> handler();
    void append(const std::string& text);

    std::string text() const;
    // The text written since `offset`.
    std::string since(std::size_t offset) const;
    std::size_t size() const;
    // Waits until the text holds `needle`; false when `limit` passed first.
    [[nodiscard]] bool waitFor(const std::string& needle, std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace brennix::test

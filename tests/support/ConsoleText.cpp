/*
 * Gathers text under one mutex shared by appending threads and reading tests; an append wakes the
 * waiters, which search the whole text again.
 */
#include "support/ConsoleText.h"

namespace brennix::test {

std::function<void(const std::string&)> ConsoleText::handler() {
    // Captures `this`, so the object must outlive the subscription.
    return [this](const std::string& text) { append(text); };
}

void ConsoleText::append(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ += text;
    changed_.notify_all();
}

std::string ConsoleText::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::string ConsoleText::since(std::size_t offset) const {
    std::lock_guard lock(mutex_);
    // `substr` throws when the offset is past the end, hence the check.
    return offset < text_.size() ? text_.substr(offset) : std::string();
}

std::size_t ConsoleText::size() const {
    std::lock_guard lock(mutex_);
    return text_.size();
}

bool ConsoleText::waitFor(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
}

}  // namespace brennix::test

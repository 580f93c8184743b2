#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>

#include "support/ManualMainQueue.h"

namespace brennix::test {

// Serves the test's main queue and Qt's events until `done` holds or `limit` has passed, and
// answers `done`.
[[nodiscard]] inline bool serveMainQueueUntil(
    ManualMainQueue& mainQueue, const std::function<bool()>& done,
    std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }
    return done();
}

}  // namespace brennix::test

#pragma once

#include <QObject>

#include "core/MainQueue.h"

namespace brennix {

// The core's main queue over Qt's event loop: work posted from any thread runs as a queued
// call on the thread that owns the application object.
class QtMainQueue : public QObject, public MainQueue {
    Q_OBJECT
public:
    // Lives on the application's thread; create it after the application object.
    QtMainQueue();

    void post(std::function<void()> work) override;
    // Hops to the main thread first, then starts a single-shot timer there.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool isMainThread() const override;
};

}  // namespace brennix

#pragma once

namespace brennix {

// True while the route dispatcher runs a REST handler on the main thread: messages then go to
// the log instead of an alert.
bool isHandlingRemoteRequest();

// Marks the handling of one remote request for its lifetime. The route dispatcher holds one
// around each handler; work that a request started and that reports on the main queue later
// holds one around its messages.
class RemoteRequestScope {
public:
    RemoteRequestScope();
    ~RemoteRequestScope();
    RemoteRequestScope(const RemoteRequestScope&) = delete;
    RemoteRequestScope& operator=(const RemoteRequestScope&) = delete;
};

}  // namespace brennix

/*
 * Keeps one process-wide flag that a scope object sets and clears; being atomic, it can be read
 * from any thread.
 */
#include "core/RemoteRequest.h"

#include <atomic>

namespace brennix {

namespace {
std::atomic<bool> handlingRemoteRequest{false};
}

bool isHandlingRemoteRequest() { return handlingRemoteRequest.load(); }

RemoteRequestScope::RemoteRequestScope() { handlingRemoteRequest.store(true); }

RemoteRequestScope::~RemoteRequestScope() { handlingRemoteRequest.store(false); }

}  // namespace brennix

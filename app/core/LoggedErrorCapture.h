#pragma once

#include <string>

namespace brennix {

// Notes the error records logged on the constructing thread while it lives, whether or not
// logging is on, so that an operation that failed can show what it reported beside its result.
// Captures nest; the innermost one of the thread gets the records.
class LoggedErrorCapture {
public:
    LoggedErrorCapture();
    ~LoggedErrorCapture();
    LoggedErrorCapture(const LoggedErrorCapture&) = delete;
    LoggedErrorCapture& operator=(const LoggedErrorCapture&) = delete;

    // The message of the last error record; empty without one.
    const std::string& lastError() const { return lastError_; }

private:
    friend void noteLoggedError(const std::string& message);
    LoggedErrorCapture* outer_;
    std::string lastError_;
};

// Hands an error record to the thread's innermost capture, if any (the log does this for
// every error record).
void noteLoggedError(const std::string& message);

}  // namespace brennix

#pragma once

#include <iostream>
#include <ostream>
#include <string_view>

namespace zelk {

// Where printers write: standard output and standard error unless a test hands in its own
// streams. Every line is flushed at once so that a following exit or a child process never
// reorders it. A printer that reports a failure of the run (the server was not reached, or
// answered an error) marks it here, and the run ends with the failure status.
class Output {
public:
    Output(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

    static Output& standard() {
        static Output output(std::cout, std::cerr);
        return output;
    }

    std::ostream& out() { return *out_; }
    std::ostream& err() { return *err_; }

    void line(std::string_view text) { *out_ << text << '\n' << std::flush; }
    // A block of lines, flushed once at its end: a table goes out in one write.
    template <class Lines>
    void lines(const Lines& texts) {
        for (const auto& text : texts) *out_ << text << '\n';
        *out_ << std::flush;
    }
    void errorLine(std::string_view text) { *err_ << text << '\n' << std::flush; }

    // A line on standard output that says the run failed.
    void failure(std::string_view text) {
        failed_ = true;
        line(text);
    }
    // Marks the run failed where the lines printed already say why (an answer printed whole).
    void markFailed() { failed_ = true; }
    bool failed() const { return failed_; }
    void clearFailure() { failed_ = false; }

private:
    std::ostream* out_;
    std::ostream* err_;
    bool failed_ = false;
};

}  // namespace zelk

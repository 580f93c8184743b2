#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/StoredRead.h"
#include "core/LogEntry.h"

namespace brennix {

// The lines of the log file, blank ones left out, or why it did not read (text that is not
// UTF-8 does not decode). No file is no lines.
common::StoredRead<std::vector<std::string>> logLines(const std::filesystem::path& file);

// What the log's routes and its socket answer a log that does not read with: "Failed to read
// logs: " and the failure, which names the file and why.
std::string logReadFailureMessage(const common::ReadFailure& failure);

// The log source a name stands for: the listed machine (machineroutes::listedName's rule over
// `listed`, the library's names), else the name as given, whose records the log may still hold
// (a deleted machine's, the application's own sources).
//
// The application's own records (under "Brennix", "Server" or "CLI") belong to no machine: a
// machine that bears such a name holds none of them, and such a name that is no listed machine
// is no source. Only the whole log, which the master token follows, holds them.
struct LogSource {
    std::string name;
    bool listed = false;
    bool wholeLog = false;

    // The source of every record.
    static LogSource everything() { return LogSource{{}, false, true}; }
    // Whether the record belongs to this source.
    bool holds(const LogEntry& entry) const;
};
// Whether records under `name` are the application's own.
bool isApplicationLogSource(std::string_view name);
LogSource logSourceNamed(const std::vector<std::string>& listed, const std::string& name);

// The source the logs route and the log socket follow: logSourceNamed, where a name that is not
// listed must have records in the log; a name that is neither is no source and answers
// machineroutes::missingMachineMessage's text, and a log that does not read the
// logReadFailureMessage. Reads the log file for a name that is not listed.
std::variant<LogSource, std::string> findLogSource(const std::vector<std::string>& listed,
                                                   const std::string& name);

}  // namespace brennix

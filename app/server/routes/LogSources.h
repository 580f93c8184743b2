#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/LogEntry.h"

namespace brennix {

// The lines of the log file, blank ones left out; none when it cannot be read as UTF-8 text.
std::optional<std::vector<std::string>> logLines(const std::filesystem::path& file);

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
// machineroutes::missingMachineMessage's text. Reads the log file for a name that is not listed.
std::variant<LogSource, std::string> findLogSource(const std::vector<std::string>& listed,
                                                   const std::string& name);

}  // namespace brennix

/*
 * Splits a log file into lines and decides which log records belong to a requested name.
 * findLogSource resolves the name against the listed machines first and reads the log only when
 * that finds none. LogSource::holds is the test that search applies to each record.
 */
#include "server/routes/LogSources.h"

#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "core/LogManager.h"
#include "core/MachineNames.h"
#include "server/routes/MachineRouteSupport.h"

namespace brennix {

common::StoredRead<std::vector<std::string>> logLines(const std::filesystem::path& file) {
    return common::readStoredFile(file, common::kLogFileReadLimit)
        .decoded([](const std::string& text) {
            if (!common::isValidUTF8(text)) {
                throw std::runtime_error(
                    std::make_error_code(std::errc::illegal_byte_sequence).message());
            }
            std::vector<std::string> lines;
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find('\n', start);
                // The last line needs no newline, as the end of the text closes it. For "a\n\nb"
                // the empty span between the newlines is skipped and the result is "a" and "b".
                if (end == std::string::npos) end = text.size();
                if (end > start) lines.emplace_back(text.substr(start, end - start));
                start = end + 1;
            }
            return lines;
        })
        .missingAs({});
}

std::string logReadFailureMessage(const common::ReadFailure& failure) {
    return "Failed to read logs: " + failure.message();
}

bool isApplicationLogSource(std::string_view name) {
    return name == "Brennix" || name == "Server" || name == "CLI";
}

bool LogSource::holds(const LogEntry& entry) const {
    if (wholeLog) return true;
    return entry.vmName == name && !isApplicationLogSource(entry.vmName);
}

LogSource logSourceNamed(const std::vector<std::string>& listed, const std::string& name) {
    const auto machine = matchListedMachine(listed, name).machine;
    // A listed machine takes the library's spelling of its name, because holds compares names
    // exactly.
    return machine ? LogSource{*machine, true} : LogSource{name, false};
}

std::variant<LogSource, std::string> findLogSource(const std::vector<std::string>& listed,
                                                   const std::string& name) {
    LogSource source = logSourceNamed(listed, name);
    if (source.listed) return source;
    // Whether the log holds records of the name cannot be told from a log that does not read.
    const auto records = LogManager::shared().readRecords();
    if (!records) return logReadFailureMessage(records.failure());
    // One record is enough. For an unlisted "Server" holds turns every record down, so the loop
    // runs out and the name is reported as missing.
    for (const auto& entry : records->entries) {
        if (source.holds(entry)) return source;
    }
    return machineroutes::missingMachineMessage(listed, name);
}

}  // namespace brennix

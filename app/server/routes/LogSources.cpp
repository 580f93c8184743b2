#include "server/routes/LogSources.h"

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "core/LogManager.h"
#include "core/MachineNames.h"
#include "server/routes/MachineRouteSupport.h"

namespace brennix {

std::optional<std::vector<std::string>> logLines(const std::filesystem::path& file) {
    const auto text = common::readStoredFile(file, common::kLogFileReadLimit);
    if (!text || !common::isValidUTF8(*text)) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        if (end > start) lines.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return lines;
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
    return machine ? LogSource{*machine, true} : LogSource{name, false};
}

std::variant<LogSource, std::string> findLogSource(const std::vector<std::string>& listed,
                                                   const std::string& name) {
    LogSource source = logSourceNamed(listed, name);
    if (source.listed) return source;
    // Whether the log holds records of the name cannot be told from a log that does not read.
    const auto records = LogManager::shared().readRecords();
    if (!records) return records.message();
    for (const auto& entry : records->entries) {
        if (source.holds(entry)) return source;
    }
    return machineroutes::missingMachineMessage(listed, name);
}

}  // namespace brennix

/*
 * Helpers that read and write the log file as raw bytes and build single log lines.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/LogEntry.h"

namespace brennix::test {

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string readLogText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces the whole content; the temporary stream closes before the function returns.
inline void writeLogText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One line of the log file for a record at `seconds` after the Unix epoch.
inline std::string logLine(const std::string& vmName, LogType type, const std::string& message,
                           std::int64_t seconds) {
    // The line carries no line feed, so callers add one.
    return LogEntry{std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), vmName,
                    type, message}
        .encodeLine();
}

}  // namespace brennix::test

#pragma once

#include <cstddef>

namespace brennix::common {

// The most a reader reads whole of the files of a kind many readers share; a file larger than
// its reader's bound is refused by the opener (RegularFile.h) before a byte of it is read, on
// every thread. A reader of another kind states its own bound beside it.

// A record Brennix writes and reads back whole (a list, a ledger, a note, statistics, a copy's
// manifest, a machine's record in a bundle): far beyond what any of them holds.
inline constexpr std::size_t kRecordFileReadLimit = std::size_t{16} << 20;

// A file the system or a program beside Brennix keeps (under /proc or /sys, a key, a
// certificate, a password file): a few kilobytes.
inline constexpr std::size_t kSystemFileReadLimit = std::size_t{1} << 20;

// A log: Brennix's own, a guest's serial output, or the statistics of a machine's runs, which grow
// as a log does until their size limit setting cuts them.
inline constexpr std::size_t kLogFileReadLimit = std::size_t{256} << 20;

// A file shipped with Brennix (a page, a script, an icon, a help page).
inline constexpr std::size_t kResourceFileReadLimit = std::size_t{16} << 20;

}  // namespace brennix::common

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/Output.h"
#include "cli/api/RequestSender.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// ---- Text measures -------------------------------------------------------------------------

// Length in UTF-16 code units: a character outside the Basic Multilingual Plane counts as two.
std::size_t utf16Length(std::string_view text);

// Fits `text` to exactly `width` UTF-16 units: a shorter text is followed by blanks, a longer one
// is cut at the width. A cut that would split a surrogate pair leaves the pair out and puts a
// blank in its place.
std::string fitColumn(std::string_view text, std::size_t width);

// Fits `text` into a column that keeps one blank of gap: shorter than `width` it is padded to
// the width, otherwise cut to width - 1 units and followed by one blank.
std::string fitColumnWithGap(std::string_view text, std::size_t width);

// Length in user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// `text` followed by blanks up to `width` user-perceived characters; never cut.
std::string padGraphemes(std::string_view text, std::size_t width);

// `text` fitted to exactly `width` user-perceived characters: a shorter text is followed by
// blanks, a longer one is cut after its first `width` characters.
std::string fitGraphemes(std::string_view text, std::size_t width);

// ---- Dates ---------------------------------------------------------------------------------

// The medium date style and short time style of the default locale and time zone, for example
// "Mar 1, 2025, 12:00 PM" in en_US.
std::string formatMediumDateShortTime(std::chrono::system_clock::time_point date);

// "yyyy-MM-dd HH:mm:ss" in the default locale and time zone.
std::string formatLocalTimestamp(std::chrono::system_clock::time_point date);

// The date cell of the list tables: an internet date-time text shown with
// formatMediumDateShortTime, other text as it is (the server saying that a stored date is not
// readable), or empty when the value is missing or not text.
std::string listDateCell(const nlohmann::json& item, std::string_view key);

// ---- Fixed-column list tables ----------------------------------------------------------------
// Each takes the array of objects of a list answer (callArrayList hands it over) and writes a
// header, one line per element and a count line. Elements that are not objects, and values that
// are missing or of another type, show each cell's default.

void formatCheckpointList(const nlohmann::json::array_t& items,
                          Output& output = Output::standard());
void formatDiskList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatNetworkList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatPFList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatCDList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatSerialList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatNBDList(const nlohmann::json::array_t& items, Output& output = Output::standard());
void formatLinkedCloneList(const nlohmann::json::array_t& items,
                           Output& output = Output::standard());

// ---- Machine table ---------------------------------------------------------------------------

// One row of the machine table and of the watch monitor.
struct WatchEntry {
    std::string name;
    std::string state;
    std::string os;
    std::string cpu;
    std::string memory;
    std::string ip;
    // Why the server could not tell what the machine is (its message where the machine's
    // information is an error); empty when it could.
    std::string problem = {};

    bool operator==(const WatchEntry&) const = default;
};

// The glyph shown in front of a machine state: ● running, ○ stopped, ◐ paused or suspended,
// "?" for anything else.
std::string stateIndicator(std::string_view state);

// The rows of a "/vm/all" answer: nothing when the body is not an object whose "vms" is an array
// of objects; elements without a text "name" are left out. A machine whose information is an
// error shows the run state the element carries beside it, and the error's message as its
// problem.
std::optional<std::vector<WatchEntry>> watchEntriesFromBody(std::string_view body);

// GET "/vm/all" on `cfg` with a 5-second time-out, then watchEntriesFromBody. Nothing when the
// URL cannot be built or no answer arrived.
std::optional<std::vector<WatchEntry>> fetchWatchEntries(
    const ResolvedConfig& cfg, const RequestSender& send = defaultRequestSender());

// Column widths of the machine table, in user-perceived characters. `ip` is 0 when no row has
// an address.
struct MachineTableWidths {
    std::size_t name = 0;
    std::size_t state = 0;
    std::size_t os = 0;
    std::size_t cpu = 5;
    std::size_t memory = 0;
    std::size_t ip = 0;

    std::size_t total() const { return 1 + name + state + os + cpu + memory + ip; }
    bool hasIP() const { return ip > 0; }
};

MachineTableWidths machineTableWidths(const std::vector<WatchEntry>& entries);

// The column titles: capitals for `zelk list`, mixed case for the watch monitor.
struct MachineTableTitles {
    std::string_view name;
    std::string_view state;
    std::string_view os;
    std::string_view cpu;
    std::string_view memory;
    std::string_view ip;
};

inline constexpr MachineTableTitles kListTitles{"NAME", "STATE",  "OS",
                                                "CPU",  "MEMORY", "IP ADDRESS"};
inline constexpr MachineTableTitles kWatchTitles{"Name", "State",  "OS",
                                                 "CPU",  "Memory", "IP Address"};

std::string machineTableHeader(const MachineTableWidths& widths, const MachineTableTitles& titles);
std::string machineTableRow(const WatchEntry& entry, const MachineTableWidths& widths);
std::string machineTableSeparator(const MachineTableWidths& widths);
// "1 VM", "0 VMs", "2 VMs".
std::string machineCountText(std::size_t count);

// The framed table of `zelk list`: separator, header, separator, rows, separator, count line.
std::vector<std::string> machineTableLines(const std::vector<WatchEntry>& entries);

// "❌ <name>: <problem>" for each entry with a problem, in their order.
std::vector<std::string> machineProblemLines(const std::vector<WatchEntry>& entries);

// The machine table for `entries` as `zelk list` prints it: "❌ Could not reach Brennix API"
// without entries, "(none)" for none; after the table, each machine the server could not read
// with its reason, which fails the run.
void printVMTable(const std::optional<std::vector<WatchEntry>>& entries,
                  Output& output = Output::standard());

// `zelk list`: the raw "/vm/all" answer when `format` is exactly "json", else the table; an
// answer that is an error is reported as a failure, never as an empty table.
void printVMList(const ResolvedConfig& cfg, const std::string& format,
                 Output& output = Output::standard(),
                 const RequestSender& send = defaultRequestSender());

// ---- Watch monitor ---------------------------------------------------------------------------

// The keep-running flag of the monitor, shared by the refresh loop and the key reader.
struct WatchFlag {
    std::atomic<bool> value{true};
};

// One frame of the monitor: cursor home, each line with "erase line" in front (title with
// `timeText`, the table, the footer with the count and the interval, the machine problem
// lines), then "erase to the end of the screen".
std::string watchFrame(const std::vector<WatchEntry>& entries, std::int64_t interval,
                       const std::string& timeText);

// Writes the frame for the current local time and flushes.
void renderWatchTable(const std::vector<WatchEntry>& entries, std::int64_t interval,
                      Output& output = Output::standard());

// The key reader: reads single bytes from `fd` until Ctrl-C, Esc, "q" or "Q" (which clear the
// flag), or until end of input or a read error (which leave the flag as it is).
void readQuitKeys(const std::shared_ptr<WatchFlag>& flag, int fd = 0);

// What the refresh loop needs from outside; tests script it.
struct WatchHooks {
    // The rows of one pass; nothing when the server could not be reached.
    std::function<std::optional<std::vector<WatchEntry>>()> fetch;
    // Draws one frame of rows.
    std::function<void(const std::vector<WatchEntry>& entries)> render;
    // One tick of the wait between passes (0.1 s).
    std::function<void()> tick;
};

// The refresh loop: a pass (a frame, or the error line at the top), then interval × 10 ticks
// while the flag holds, until the flag is cleared.
void runWatchPasses(std::int64_t interval, WatchFlag& flag, Output& output,
                    const WatchHooks& hooks);

// The monitor of `zelk watch`: terminal in raw mode without echo, cursor hidden, screen
// cleared, a detached key reader, the refresh loop on "/vm/all" of `cfg`, then the terminal as
// it was. SIGINT, SIGTERM and SIGHUP restore the terminal before they take effect. Returns when
// a quit key was pressed.
void runWatchLoop(const ResolvedConfig& cfg, std::int64_t interval,
                  Output& output = Output::standard());

}  // namespace zelk

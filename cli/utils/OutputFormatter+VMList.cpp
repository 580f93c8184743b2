/*
 * Fetches the list of machines and lays it out as a text table whose columns fit their content.
 * The answer's body is streamed through an event reader into one entry per machine; the entries
 * are measured first, and the header, rows and separators are then built from those same widths. A
 * missing list means that no usable answer came, while an empty list means that there are no
 * machines, and the two are kept apart all the way to the output. The monitor uses the same
 * fetching and row building, so a layout change here shows in both.
 */
#include <fmt/format.h>

#include <algorithm>

#include "cli/api/APIClient.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"
#include "common/Counted.h"

namespace zelk {

namespace {

std::string blanks(std::size_t count) { return std::string(count, ' '); }

}  // namespace

// ---- Machine table ---------------------------------------------------------------------------

std::string stateIndicator(std::string_view state) {
    if (state == "running") return "●";
    if (state == "stopped") return "○";
    if (state == "paused" || state == "suspended") return "◐";
    return "?";
}

namespace {

// Reads the rows of the machine table from the parser's events instead of a parsed document: an
// answer holds many members per machine that the table does not show, and building them costs
// more than reading past them. The rules are a document's: the last of repeated members counts,
// and an answer that does not parse, or whose top-level "vms" is not an array of objects, has no
// rows.
class MachineRowsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Moves the rows out, so it is meant to be called once, after parsing has ended. Without a
    // usable top-level "vms" array it gives nothing.
    std::optional<std::vector<WatchEntry>> takeRows() { return std::move(rows_); }

    // Only text matters to the table, so each other kind of scalar is reported as "not text". A
    // machine whose name is the number 5 therefore counts as having no name.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& text) override { return scalar(&text); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }

    // The parser reports a key before its value, so this only notes where the coming value
    // belongs; scalar() or open() then acts on it. `field_` points at a member of this reader, and
    // it stays valid when `info_` is reset because the reset assigns in place.
    bool key(string_t& key) override {
        switch (open_.back()) {
            case Role::Answer:
                next_ = key == "vms" ? Slot::Machines : Slot::Ignored;
                break;
            case Role::Machine:
                // The state beside "info" is kept apart from the one inside it, since end_object()
                // chooses between them once both are known.
                field_ = key == "state" ? &runState_ : nullptr;
                next_ = key == "name"   ? Slot::Name
                        : key == "info" ? Slot::Info
                        : field_        ? Slot::Field
                                        : Slot::Ignored;
                break;
            case Role::Info:
                field_ = key == "state"     ? &info_.state
                         : key == "os"      ? &info_.os
                         : key == "cpu"     ? &info_.cpu
                         : key == "memory"  ? &info_.memory
                         : key == "result"  ? &info_.result
                         : key == "message" ? &info_.message
                                            : nullptr;
                next_ = field_ != nullptr      ? Slot::Field
                        : key == "ipAddresses" ? Slot::Addresses
                                               : Slot::Ignored;
                break;
            default:
                next_ = Slot::Ignored;
                break;
        }
        return true;
    }

    bool end_object() override {
        const Role role = close();
        // A machine without a text name gets no row, but it does not spoil the other rows. The
        // entry is built only here because the members may come in any order.
        if (role == Role::Machine && name_) {
            // Information that is an error has no state of its own: the run state the element
            // carries beside it stands, with the error's message as why the rest is not shown.
            const bool unread = info_.result == "error";
            const auto state = unread ? runState_ : info_.state;
            // For example, state "running" beside an info with result "error" and message "disk
            // missing" gives a "running" row with "-" for each text the info lacks, and the
            // problem "disk missing". Without an error the outer state is not used, and a missing
            // inner state reads "unknown".
            pending_.push_back(WatchEntry{
                *name_, state.value_or("unknown"), info_.os.value_or("-"), info_.cpu.value_or("-"),
                info_.memory.value_or("-"), info_.ip,
                unread ? info_.message.value_or("the server gave no reason") : std::string()});
        }
        return true;
    }

    bool end_array() override {
        const Role role = close();
        if (role == Role::Machines) {
            // One element that is not an object voids the whole list rather than just its own row.
            rows_ = allObjects_ ? std::optional(std::move(pending_)) : std::nullopt;
        } else if (role == Role::Addresses) {
            // Likewise, one address that is not text leaves the machine without any address.
            info_.ip = allText_ ? addresses_ : std::string();
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Rows may already be complete when the error comes, for example through stray text after
        // the closing brace, so they are dropped here.
        rows_.reset();
        return false;
    }

private:
    // What an open object or array is to the table.
    enum class Role { Answer, Machines, Machine, Info, Addresses, Ignored };
    // Where the value that begins now belongs.
    enum class Slot { Document, Machines, Machine, Name, Info, Field, Addresses, Address, Ignored };

    // What the "info" object of the current machine said; an absent or non-text member stays
    // empty.
    struct Info {
        std::optional<std::string> state, os, cpu, memory, result, message;
        std::string ip;
    };

    // Array elements have no key, so their place follows from the enclosing array. Inside an
    // ignored container everything is ignored, which keeps a nested "vms" from being taken for the
    // top-level one. For the remaining roles the last key decides.
    Slot slot() const {
        if (open_.empty()) return Slot::Document;
        switch (open_.back()) {
            case Role::Machines:
                return Slot::Machine;
            case Role::Addresses:
                return Slot::Address;
            case Role::Ignored:
                return Slot::Ignored;
            default:
                return next_;
        }
    }

    // A container begins: what it is to the table follows from where it stands and its kind.
    bool open(bool object) {
        // Taken before the new container is pushed, because slot() looks at the innermost open
        // one.
        const Slot at = slot();
        Role role = Role::Ignored;
        if (object && at == Slot::Document) {
            role = Role::Answer;
        } else if (object && at == Slot::Machine) {
            role = Role::Machine;
            // Cleared so that a machine lacking a member does not inherit it from the machine
            // before.
            name_.reset();
            runState_.reset();
            info_ = Info{};
        } else if (object && at == Slot::Info) {
            role = Role::Info;
            info_ = Info{};
        } else if (!object && at == Slot::Machines) {
            role = Role::Machines;
            // A repeated "vms" starts afresh, and so the last one counts.
            pending_.clear();
            allObjects_ = true;
        } else if (!object && at == Slot::Addresses) {
            role = Role::Addresses;
            addresses_.clear();
            allText_ = true;
        } else {
            // Must run before the push below: the container is judged as a value of the slot it
            // stands in, such as an array among the machines, which clears `allObjects_`.
            notText();
        }
        // Ignored containers are pushed as well, so that each end event pops its own start.
        open_.push_back(role);
        return true;
    }

    Role close() {
        const Role role = open_.back();
        open_.pop_back();
        return role;
    }

    // A value that is not text, or a container, where the slot wants something else.
    void notText() { scalar(nullptr); }

    // Stores a text, or for null undoes what an earlier member of the same name left behind.
    // "vms": [...] followed by "vms": null thus ends with no rows.
    bool scalar(const std::string* text) {
        switch (slot()) {
            case Slot::Machines:
                rows_.reset();
                break;
            case Slot::Machine:
                allObjects_ = false;
                break;
            case Slot::Name:
                name_ = text != nullptr ? std::optional(*text) : std::nullopt;
                break;
            case Slot::Info:
                info_ = Info{};
                break;
            case Slot::Field:
                *field_ = text != nullptr ? std::optional(*text) : std::nullopt;
                break;
            case Slot::Addresses:
                info_.ip.clear();
                break;
            case Slot::Address:
                if (text == nullptr) {
                    allText_ = false;
                } else {
                    if (!addresses_.empty()) addresses_ += ", ";
                    addresses_ += *text;
                }
                break;
            case Slot::Document:
            case Slot::Ignored:
                break;
        }
        return true;
    }

    // The open containers, innermost last.
    std::vector<Role> open_;
    // Where the value after the latest key belongs; it has no meaning inside arrays.
    Slot next_ = Slot::Ignored;
    // The target of a Field slot; key() sets it whenever it chooses that slot.
    std::optional<std::string>* field_ = nullptr;
    std::optional<std::vector<WatchEntry>> rows_;
    // Rows of the array being read; they reach `rows_` only when the array ends.
    std::vector<WatchEntry> pending_;
    bool allObjects_ = true;
    std::optional<std::string> name_;
    std::optional<std::string> runState_;
    Info info_;
    std::string addresses_;
    bool allText_ = true;
};

std::string stateCell(const WatchEntry& entry) {
    return stateIndicator(entry.state) + " " + entry.state;
}

// `text` right-aligned in `width` user-perceived characters; a longer text is written whole.
std::string rightAligned(std::string_view text, std::size_t width) {
    // Counted in characters rather than bytes, so that text outside ASCII still lines up.
    const std::size_t length = graphemeCount(text);
    return (length < width ? blanks(width - length) : std::string()) + std::string(text);
}

}  // namespace

std::optional<std::vector<WatchEntry>> watchEntriesFromBody(std::string_view body) {
    MachineRowsReader reader;
    // The parser returns false on malformed input, which includes anything but blanks after the
    // document.
    if (!nlohmann::json::sax_parse(body, &reader)) return std::nullopt;
    return reader.takeRows();
}

MachineTableWidths machineTableWidths(const std::vector<WatchEntry>& entries) {
    // Smallest column widths, which hold even when the contents are shorter. The CPU column is not
    // measured and keeps the width it has by default.
    std::size_t name = 4, state = 5, os = 2, memory = 6, ip = 10;
    bool anyIP = false;
    for (const WatchEntry& entry : entries) {
        name = std::max(name, graphemeCount(entry.name));
        // Measured with the indicator in front: "○ stopped" takes 9 characters, which gives a
        // column of 11.
        state = std::max(state, graphemeCount(stateCell(entry)));
        os = std::max(os, graphemeCount(entry.os));
        memory = std::max(memory, graphemeCount(entry.memory));
        ip = std::max(ip, graphemeCount(entry.ip));
        anyIP = anyIP || !entry.ip.empty();
    }
    MachineTableWidths widths;
    widths.name = name + 2;
    widths.state = state + 2;
    widths.os = os + 2;
    // The two extra characters pay for the two blanks that the header and the rows put before the
    // memory text; "16 GB" is padded to the minimum 6 plus 2. The IP column works the same way, so
    // these numbers and those blanks must change together.
    widths.memory = memory + 2;
    widths.ip = anyIP ? ip + 2 : 0;
    return widths;
}

std::string machineTableHeader(const MachineTableWidths& widths, const MachineTableTitles& titles) {
    // The CPU column is right-aligned and ends flush with its last digit, so the gap after it has
    // to come from the memory cell.
    std::string header = " " + padGraphemes(titles.name, widths.name) +
                         padGraphemes(titles.state, widths.state) +
                         padGraphemes(titles.os, widths.os) + rightAligned(titles.cpu, widths.cpu) +
                         padGraphemes("  " + std::string(titles.memory), widths.memory);
    if (widths.hasIP()) header += padGraphemes("  " + std::string(titles.ip), widths.ip);
    return header;
}

std::string machineTableRow(const WatchEntry& entry, const MachineTableWidths& widths) {
    std::string row = " " + padGraphemes(entry.name, widths.name) +
                      padGraphemes(stateCell(entry), widths.state) +
                      padGraphemes(entry.os, widths.os) + rightAligned(entry.cpu, widths.cpu) +
                      padGraphemes("  " + entry.memory, widths.memory);
    if (widths.hasIP()) {
        // The "-" is put in only here; the entry keeps an empty address, by which
        // machineTableWidths tells whether the column is needed.
        row += padGraphemes("  " + (entry.ip.empty() ? std::string("-") : entry.ip), widths.ip);
    }
    return row;
}

std::string machineTableSeparator(const MachineTableWidths& widths) {
    std::string separator;
    // The line character takes several bytes in UTF-8, so the string constructor that repeats a
    // single char cannot build this.
    for (std::size_t index = 0; index < widths.total(); ++index) separator += "─";
    return separator;
}

std::string machineCountText(std::size_t count) { return brennix::common::counted(count, "VM"); }

// Gives five lines more than there are machines: three separators, the header and the count.
std::vector<std::string> machineTableLines(const std::vector<WatchEntry>& entries) {
    const MachineTableWidths widths = machineTableWidths(entries);
    const std::string separator = machineTableSeparator(widths);
    std::vector<std::string> lines{separator, machineTableHeader(widths, kListTitles), separator};
    for (const WatchEntry& entry : entries) lines.push_back(machineTableRow(entry, widths));
    lines.push_back(separator);
    lines.push_back(machineCountText(entries.size()));
    return lines;
}

std::vector<std::string> machineProblemLines(const std::vector<WatchEntry>& entries) {
    std::vector<std::string> lines;
    for (const WatchEntry& entry : entries) {
        if (!entry.problem.empty()) lines.push_back("❌ " + entry.name + ": " + entry.problem);
    }
    return lines;
}

void printVMTable(const std::optional<std::vector<WatchEntry>>& entries, Output& output) {
    // No list is a failure, whereas an empty list is a normal result.
    if (!entries) {
        output.failure("❌ Could not reach Brennix API");
        return;
    }
    if (entries->empty()) {
        output.line("(none)");
        return;
    }
    output.lines(machineTableLines(*entries));
    for (const std::string& line : machineProblemLines(*entries)) output.failure(line);
}

namespace {

// The "/vm/all" request of the machine table and the monitor: 5-second time-out.
std::optional<TransportResult> requestMachines(const ResolvedConfig& cfg,
                                               const RequestSender& send) {
    const auto url = apiURL(cfg, "/vm/all");
    // Without a URL nothing is sent, and the callers treat this like a request that got no
    // response.
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = *url;
    request.token = cfg.token;
    request.timeout = kShortRequestTimeout;
    return send(request);
}

}  // namespace

std::optional<std::vector<WatchEntry>> fetchWatchEntries(const ResolvedConfig& cfg,
                                                         const RequestSender& send) {
    const auto result = requestMachines(cfg, send);
    if (!result || !result->response) return std::nullopt;
    // The status is not looked at: a refusal without a "vms" array gives nothing, just as a lost
    // connection does.
    return watchEntriesFromBody(result->response->body);
}

void printVMList(const ResolvedConfig& cfg, const std::string& format, Output& output,
                 const RequestSender& send) {
    const auto result = requestMachines(cfg, send);
    if (!result || !result->response) return printVMTable(std::nullopt, output);
    const HttpResponse& response = *result->response;
    // Handled before the error check, so in this format a refusal goes through printBody too.
    if (format == "json") {
        printBody(response, output);
        // Machines the server could not read fail the run here too.
        const auto entries = watchEntriesFromBody(response.body);
        if (entries && !machineProblemLines(*entries).empty()) output.markFailed();
        return;
    }
    // A refused request is no empty library.
    if (isErrorAnswer(response)) {
        // A body that is not JSON gives no message here, and the body's own text is shown instead.
        const nlohmann::json answer = parseJSONBody(response.body);
        const auto message = jsonText(answer, "message");
        // Outside 200 to 299 the status goes into the message. An error reported under a success
        // status shows just the server's words, so "busy" prints as "❌ busy".
        output.failure(response.status < 200 || response.status > 299
                           ? httpError(bodyText(response), response.status)
                           : "❌ " + message.value_or(bodyText(response)));
        return;
    }
    printVMTable(watchEntriesFromBody(response.body), output);
}

}  // namespace zelk

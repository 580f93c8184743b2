#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/routes/RouteRequest.h"

namespace brennix {

struct AdvancedCreateValues;
struct PatchValues;

// What a route answers: a status and a JSON text written by the dispatcher, or nothing when
// the route writes its reply itself later.
struct RouteReply {
    unsigned status = 200;
    std::string text;
    bool ownReply = false;

    bool operator==(const RouteReply&) const = default;

    static RouteReply json(std::string text, unsigned status = 200) {
        return RouteReply{status, std::move(text), false};
    }
    static RouteReply own() { return RouteReply{200, {}, true}; }
};

using RouteHandler = std::function<RouteReply(const RouteRequest& request)>;

// A route's answer on the connection's event loop, for an admitted request, from what the main
// thread published for it: the effective URI and the scoped token that authenticated the
// request (absent for the master token). None when nothing valid is published: the request then
// goes to the main thread as usual. It neither throws nor blocks, and reads no main-thread state.
using LoopRouteHandler = std::function<std::optional<RouteReply>(
    std::string_view effectiveURI, const ScopedTokenRef& token)>;

// Raised when a route is registered twice (or without a handler).
class RouteRegistrationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The REST routes by path prefix. The reserved rows are the interface clients are built on, in
// their fixed order; later code fills them and may add further prefixes. A request goes to the
// longest prefix (reserved or added) that its URI starts with; a reserved row without a handler
// answers "Unknown endpoint" and never falls through to a shorter prefix.
//
// Registration happens at wiring time, before the server starts; matching on any thread.
class RouteTable {
public:
    static constexpr std::size_t kReservedRowCount = 117;

    // The reserved prefixes in their order; row n is element n - 1.
    static const std::array<std::string_view, kReservedRowCount>& reservedPrefixes();
    // The 1-based row of a reserved prefix.
    static std::optional<std::size_t> reservedRow(std::string_view prefix);

    struct Row {
        std::string prefix;
        RouteHandler handler;               // empty while a reserved row is not filled
        LoopRouteHandler loopHandler;       // may answer on the event loop instead
        std::optional<std::size_t> number;  // the reserved row number, 1-based
        bool ascii = true;                  // the prefix is plain ASCII
        // The prefix's first eight bytes (fewer for a shorter one) and which of them count,
        // so that most rows are passed over with one comparison.
        std::uint64_t head = 0;
        std::uint64_t headMask = 0;
    };

    // The operations the creation and patch routes hand their read values to; empty ones
    // answer "Unknown endpoint".
    struct MachineOperationSlots {
        std::function<std::string(const RouteRequest&, const AdvancedCreateValues&)>
            handleVMAdvancedCreate;
        std::function<std::string(const RouteRequest&, const PatchValues&)> handleVMPatch;
    };

    RouteTable();
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    // Fills a reserved row or adds a prefix. Throws RouteRegistrationError when the prefix
    // already has a handler, the handler is empty or the prefix is empty.
    void setRoute(std::string_view prefix, RouteHandler handler);
    bool hasHandler(std::string_view prefix) const;
    // The prefixes that have a handler, in the table's order.
    std::vector<std::string> routedPrefixes() const;
    // Lets a route with a handler answer on the event loop when it can. Throws
    // RouteRegistrationError when the prefix has no handler or already has a loop handler.
    void setLoopRoute(std::string_view prefix, LoopRouteHandler handler);

    // The row with the longest prefix that `uri` starts with (stringStartsWith), or none.
    const Row* match(std::string_view uri) const;
    // The row match() answers when it has an event-loop answer, else none; a path under no
    // loop route's prefix is not held against the table at all.
    const Row* matchLoopRoute(std::string_view uri) const;

    MachineOperationSlots operationSlots;

private:
    std::vector<Row> rows_;
    // The rows that have a loop handler.
    std::vector<std::size_t> loopRows_;
};

}  // namespace brennix

#pragma once

#include <string>
#include <string_view>

namespace brennix {

// `text` without the control sequences that ask a terminal for an answer: status and cursor
// position reports, device attributes, mode and setting requests, window reports, and colour or
// clipboard queries. A terminal that replays a console's history must not answer the questions
// the guest asked long ago: the answers would be typed into whatever reads the console now.
// Everything else, incomplete sequences included, stays as it is.
std::string withoutTerminalQueries(std::string_view text);

}  // namespace brennix

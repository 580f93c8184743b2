#pragma once

#include <string>
#include <vector>

namespace brennix::test {

// "dup" as people and clients type it: white space of every kind at one end, the other or both
// (ordinary, no-break, em and ideographic spaces, tabs, line ends). Each trims to "dup".
inline const std::vector<std::string> kPaddedDup = {
    "dup",
    " dup",
    "dup  ",
    "\tdup\t",
    "\u00A0dup",
    "dup\u00A0",
    "\u2003dup\u2003",
    "\u3000dup\u3000",
    "dup\r\n",
    "\u00A0 \t\u3000dup\u2003\u00A0",
};

}  // namespace brennix::test

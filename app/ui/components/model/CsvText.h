#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// CSV as the export windows write it: a field is quoted when it holds a comma, a double quote,
// a CR or a LF, with its quotes doubled. The header row and the line ending are the caller's.
struct CsvText {
    static std::string field(std::string_view text);
    static std::string row(const std::vector<std::string>& fields);
    // The header (when not empty) and the rows, each ended by `lineEnding`.
    static std::string document(const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& rows,
                                std::string_view lineEnding = "\n");
};

}  // namespace brennix

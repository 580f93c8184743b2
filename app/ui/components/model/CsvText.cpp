/*
 * Builds CSV text in layers: document puts together rows, row joins fields with commas, and field
 * adds quotes where the text needs them.
 */
#include "ui/components/model/CsvText.h"

namespace brennix {

std::string CsvText::field(std::string_view text) {
    // Only text with a comma, a quote or a line break is quoted, and quotes inside it are doubled:
    // 5" disk becomes "5"" disk".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string CsvText::row(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += field(fields[i]);
    }
    return line;
}

std::string CsvText::document(const std::vector<std::string>& header,
                              const std::vector<std::vector<std::string>>& rows,
                              std::string_view lineEnding) {
    std::string text;
    // An empty header writes no line at all, while an empty row still writes its line ending. The
    // last row is followed by one too.
    if (!header.empty()) text += row(header) + std::string(lineEnding);
    for (const auto& fields : rows) text += row(fields) + std::string(lineEnding);
    return text;
}

}  // namespace brennix

/*
 * Prints the answers of the image-catalogue and network-source routes as terminal text. Each call
 * function fetches with getDetail and hands the result straight to its printer, which first passes
 * it to acceptCatalogAnswer; that step either finishes the output itself or gives back the parsed
 * body. The printers then read members through textArray and objectArray, which check the shape of
 * a whole list before any of it is printed. Where the shape does not fit, a printer shows the raw
 * body, an empty list or no rows, depending on the route.
 */
#include "cli/api/CatalogPrinters.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "cli/api/DetailBlock.h"
#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

namespace {

// The heading and the rows of the browse table are fitted with the same widths, so a changed width
// moves both together. The last column, the status, has no width because nothing follows it.
constexpr std::size_t kTypeWidth = 7;
constexpr std::size_t kAliasWidth = 22;
constexpr std::size_t kNameWidth = 28;
constexpr std::size_t kFileWidth = 38;

// The first tests of the catalogue printers: a transport error, "json" output and, unless the
// printer skips it, the error envelope. Answers the body (parsed, possibly discarded) and the
// answer itself when the printer goes on.
struct CatalogAnswer {
    nlohmann::json json;
    // Refers into the TransportResult given to acceptCatalogAnswer, so an answer must not outlive
    // that result. The call functions pass a temporary, which lives until the printer has
    // returned.
    const HttpResponse& response;
};

std::optional<CatalogAnswer> acceptCatalogAnswer(const TransportResult& result,
                                                 const std::string& format, bool envelope,
                                                 Output& output) {
    // Has to come first, since everything below dereferences the response.
    if (!result.response) {
        output.failure("❌ API error: " + result.error.value_or("unknown error"));
        return std::nullopt;
    }
    CatalogAnswer answer{parseJSONBody(result.response->body), *result.response};
    // Tested before the envelope, so with "json" an error envelope is printed as a body like any
    // other answer.
    if (format == "json") {
        printBody(*result.response, output);
        return std::nullopt;
    }
    if (envelope && printErrorEnvelope(answer.json, output)) return std::nullopt;
    return answer;
}

// The elements of an array of texts; nothing when the value is missing or of another shape.
std::optional<std::vector<std::string>> textArray(const nlohmann::json& object,
                                                  std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *value) {
        // One element of another type rejects the whole list: ["a.iso", 3] gives nothing, not
        // ["a.iso"]. An empty array is still a valid, empty list, and callers can tell the two
        // apart.
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// The elements of an array of objects; nothing otherwise.
const nlohmann::json::array_t* objectArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_array()) return nullptr;
    for (const auto& element : *value) {
        if (!element.is_object()) return nullptr;
    }
    // Points into the given object without copying, so that object must stay alive and unchanged
    // while the rows are read.
    return &value->get_ref<const nlohmann::json::array_t&>();
}

void printFileList(std::string_view heading, const std::vector<std::string>& files,
                   Output& output) {
    output.line(fmt::format("\n{}\n", heading));
    if (files.empty()) output.line("  (none)");
    for (const std::string& file : files) output.line("  " + file);
}

}  // namespace

void printImagesAnswer(const TransportResult& result, const std::string& format, Output& output) {
    const auto answer = acceptCatalogAnswer(result, format, true, output);
    if (!answer) return;
    // A body that did not parse is no object either, so it ends here too and is shown as received.
    if (!answer->json.is_object()) {
        printBody(answer->response, output);
        return;
    }
    // A missing or malformed "iso" list becomes an empty one and prints "(none)", just as a truly
    // empty list does. The same holds for "ipsw" below.
    printFileList("ISO images (Linux):",
                  textArray(answer->json, "iso").value_or(std::vector<std::string>{}), output);
    printFileList("IPSW images (macOS):",
                  textArray(answer->json, "ipsw").value_or(std::vector<std::string>{}), output);
    output.line("");
}

void printRows(const nlohmann::json::array_t& rows, const std::string& typeText, Output& output) {
    // A missing text leaves its cell blank and a missing flag counts as false, so an entry without
    // "downloaded" is listed as "Not Downloaded" instead of being dropped.
    for (const nlohmann::json& row : rows) {
        std::string line = fitColumnWithGap(typeText, kTypeWidth) +
                           fitColumnWithGap(jsonText(row, "alias").value_or(""), kAliasWidth) +
                           fitColumnWithGap(jsonText(row, "name").value_or(""), kNameWidth) +
                           fitColumnWithGap(jsonText(row, "file").value_or(""), kFileWidth);
        line += jsonFlag(row, "downloaded").value_or(false) ? "✓ Downloaded" : "Not Downloaded";
        if (jsonFlag(row, "custom").value_or(false)) line += " [custom]";
        output.line(line);
    }
}

void printImagesBrowseAnswer(const TransportResult& result, const std::string& format,
                             Output& output) {
    const auto answer = acceptCatalogAnswer(result, format, true, output);
    if (!answer) return;
    if (!answer->json.is_object()) {
        printBody(answer->response, output);
        return;
    }
    const std::string heading =
        fitColumnWithGap("TYPE", kTypeWidth) + fitColumnWithGap("ALIAS", kAliasWidth) +
        fitColumnWithGap("NAME", kNameWidth) + fitColumnWithGap("FILE", kFileWidth) + "STATUS";
    // The newline is added only here, to keep it out of the length measured for the rule below.
    output.line("\n" + heading);
    std::string rule;
    // The rule character takes several bytes in UTF-8, so it is appended as a string once per unit
    // of the heading's length.
    for (std::size_t index = 0; index < utf16Length(heading); ++index) rule += "─";
    output.line(rule);
    // Each system is read on its own: if one list is missing or malformed, the other is still
    // printed.
    if (const auto* rows = objectArray(answer->json, "macos")) printRows(*rows, "macOS", output);
    if (const auto* rows = objectArray(answer->json, "linux")) printRows(*rows, "Linux", output);
    output.line("");
}

void printImagesStatusAnswer(const TransportResult& result, const std::string& format,
                             Output& output) {
    // The envelope test is skipped here, so an error answer without a "downloads" list is printed
    // as a raw body below.
    const auto answer = acceptCatalogAnswer(result, format, false, output);
    if (!answer) return;
    const auto* downloads = objectArray(answer->json, "downloads");
    if (downloads == nullptr) {
        printBody(answer->response, output);
        return;
    }
    // Holds pointers to entries inside the answer, which stays in scope and unchanged until the
    // last line is printed.
    std::vector<const nlohmann::json*> active;
    for (const nlohmann::json& entry : *downloads) {
        const auto status = jsonText(entry, "status");
        // An entry without a status text compares unequal to both words and is left out, as
        // finished or failed downloads are.
        if (status == "downloading" || status == "resolving") active.push_back(&entry);
    }
    if (active.empty()) {
        output.line("No active downloads.");
        return;
    }
    output.line("\nActive downloads:\n");
    for (const nlohmann::json* entry : active) {
        // Progress arrives as a fraction: 0.456 prints as "46%", and a missing value as "0%".
        output.line(fmt::format("  {}  [{}]  {:.0f}%", jsonText(*entry, "file").value_or("?"),
                                jsonText(*entry, "status").value_or("?"),
                                jsonNumber(*entry, "progress").value_or(0.0) * 100.0));
    }
    output.line("\nTo cancel: zelk images cancel <alias|name>\n");
}

void printNetworkSourcesAnswer(const TransportResult& result, const std::string& format,
                               Output& output) {
    const auto answer = acceptCatalogAnswer(result, format, true, output);
    if (!answer) return;
    const auto sources = textArray(answer->json, "sources");
    // Unlike the image lists, a missing list is not treated as empty: the raw body is shown. An
    // empty array prints the heading with no entries.
    if (!sources) {
        printBody(answer->response, output);
        return;
    }
    output.line("\nAvailable network sources:\n");
    for (std::size_t index = 0; index < sources->size(); ++index) {
        // Numbering starts at 0 and is the position in the server's array, so the order must not
        // be changed before printing.
        output.line(fmt::format("  {}. {}", index, (*sources)[index]));
    }
    output.line("");
}

void callAPIImages(const std::string& url, const std::string& token, const std::string& format,
                   Output& output) {
    printImagesAnswer(getDetail(url, token), format, output);
}

void callAPIImagesBrowse(const std::string& url, const std::string& token,
                         const std::string& format, Output& output) {
    printImagesBrowseAnswer(getDetail(url, token), format, output);
}

void callAPIImagesStatus(const std::string& url, const std::string& token,
                         const std::string& format, Output& output) {
    printImagesStatusAnswer(getDetail(url, token), format, output);
}

void callAPINetworkSources(const std::string& url, const std::string& token,
                           const std::string& format, Output& output) {
    printNetworkSourcesAnswer(getDetail(url, token), format, output);
}

}  // namespace zelk

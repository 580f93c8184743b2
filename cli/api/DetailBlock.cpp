/*
 * Holds the steps shared by printers of single records: fetching, accepting or rejecting an
 * answer, reporting errors and laying out label and value rows. A printer usually passes a
 * getDetail result through acceptDetailAnswer and goes on only if it gets a body back; otherwise
 * the output is already done.
 */
#include "cli/api/DetailBlock.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/utils/JSONCells.h"
#include "cli/utils/OutputFormatter.h"

namespace zelk {

void printDetailBlock(const std::vector<DetailRow>& rows, Output& output) {
    std::size_t width = 0;
    // Measured in graphemes, not bytes, so accented labels align too. With "Name" and "OS" the
    // width is 4, and both colons stand in the same column.
    for (const DetailRow& row : rows) width = std::max(width, graphemeCount(row.label));
    output.line("");
    for (const DetailRow& row : rows) {
        output.line("  " + padGraphemes(row.label, width) + " : " + row.value);
    }
    output.line("");
}

std::optional<nlohmann::json> acceptDetailAnswer(const TransportResult& result,
                                                 const std::string& format, DetailAnswerKind kind,
                                                 Output& output) {
    if (!result.response) {
        output.failure("❌ API error: " + result.error.value_or("unknown error"));
        return std::nullopt;
    }
    const HttpResponse& response = *result.response;
    if (response.status < 200 || response.status > 299) {
        output.failure(httpError(response.body, response.status));
        return std::nullopt;
    }
    nlohmann::json answer = parseJSONBody(response.body);
    const bool accepted =
        kind == DetailAnswerKind::textObject ? isTextObject(answer) : answer.is_object();
    // Both cases print the body, but only after the status test, so a failed status is reported as
    // an error even with "json".
    if (format == "json" || !accepted) {
        printBody(response, output);
        // A record the server answered without its configuration, saying why, is not whole.
        if (jsonText(answer, kConfigErrorKey)) output.markFailed();
        return std::nullopt;
    }
    return answer;
}

void printConfigError(const nlohmann::json& answer, Output& output) {
    if (const auto why = jsonText(answer, kConfigErrorKey)) {
        output.failure("❌ The configuration could not be read: " + *why);
    }
}

bool printErrorEnvelope(const nlohmann::json& answer, Output& output) {
    if (jsonText(answer, "result") != "error") return false;
    const auto message = jsonText(answer, "message");
    // An error without a message text is not handled here; false tells the caller to carry on with
    // the answer.
    if (!message) return false;
    output.failure("❌ " + *message);
    return true;
}

std::optional<std::string> checkpointSizeText(std::int64_t bytes) {
    if (bytes <= 0) return std::nullopt;
    // Decimal gigabytes: 2,340,000,000 bytes give "2.3 GB". Small positive sizes can print as "0.0
    // GB", while zero and negative ones give nothing.
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'000'000'000.0);
}

TransportResult getDetail(const std::string& url, const std::string& token) {
    HttpRequest request;
    request.url = url;
    request.token = token;
    return sendRequest(request);
}

}  // namespace zelk

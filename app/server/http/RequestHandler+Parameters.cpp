// Request parameters, the response envelope and the value validators shared by every route.

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/UTF8.h"
#include "core/DiskUsage.h"
#include "model/AutoSnapshotType.h"
#include "model/CDInterface.h"
#include "model/CacheMode.h"
#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "model/EnumText.h"
#include "model/InputDeviceType.h"
#include "model/OperatingSystemDistro.h"
#include "model/PortForwardingProtocol.h"
#include "model/SerialMode.h"
#include "model/ShutdownBehavior.h"
#include "model/SleepBehavior.h"
#include "model/SyncMode.h"
#include "model/TerminalTheme.h"
#include "model/WindowCloseBehavior.h"
#include "server/http/JSONText.h"
#include "server/http/QueryItem.h"
#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

constexpr std::string_view kSerializeFailure = "Failed to serialize response";

template <class Json>
std::string serialize(const Json& value) {
    return escapedJSONText(value);
}

bool holdsOnlyFiniteNumbers(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        return std::all_of(value.begin(), value.end(), holdsOnlyFiniteNumbers);
    }
    return true;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The extended grapheme clusters of the NFC form of a UTF-8 text.
std::vector<icu::UnicodeString> graphemeClusters(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = U_SUCCESS(status) ? nfc->normalize(source, status) : source;
    if (U_FAILURE(status)) normalized = source;

    // Creating a break iterator is costly; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode creation = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), creation));
        if (U_FAILURE(creation)) made.reset();
        return made;
    }();

    std::vector<icu::UnicodeString> clusters;
    if (!iterator) {
        // No break rules: fall back to code points.
        for (int32_t i = 0; i < normalized.length(); i = normalized.moveIndex32(i, 1)) {
            clusters.emplace_back(normalized, i, normalized.moveIndex32(i, 1) - i);
        }
        return clusters;
    }
    iterator->setText(normalized);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next()) {
        clusters.emplace_back(normalized, start, end - start);
    }
    // The iterator keeps no pointer into `normalized` beyond this call.
    iterator->setText(icu::UnicodeString());
    return clusters;
}

// Space separators (general category Zs) and tabs; line breaks are not among them.
bool isTrimmedSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimSpaces(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isTrimmedSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isTrimmedSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

template <TextEnum E>
RequestHandler::ValidationResult validateEnumText(const RequestHandler::OptionalText& value,
                                                  std::string_view name) {
    if (!value || fromText<E>(*value)) return std::nullopt;
    std::string message =
        "Invalid '" + std::string(name) + "' value '" + *value + "'. Allowed values: ";
    bool first = true;
    for (const auto& entry : EnumTexts<E>::kCases) {
        if (!first) message += ", ";
        message += entry.text;
        first = false;
    }
    return RequestHandler::resultMessageJSON("error", message);
}

}  // namespace

bool stringStartsWith(std::string_view text, std::string_view prefix) {
    // Bytes that are not UTF-8 have no characters to compare; they are compared as bytes so
    // that two different malformed sequences never match each other.
    if ((isASCII(text) && isASCII(prefix)) || !common::isValidUTF8(text) ||
        !common::isValidUTF8(prefix)) {
        return text.starts_with(prefix);
    }
    const auto textClusters = graphemeClusters(text);
    const auto prefixClusters = graphemeClusters(prefix);
    if (prefixClusters.size() > textClusters.size()) return false;
    return std::equal(prefixClusters.begin(), prefixClusters.end(), textClusters.begin());
}

std::optional<std::string> RequestHandler::queryParameter(std::string_view name,
                                                          std::string_view uri) {
    const auto items = parseQueryItems(uri);
    if (!items) return std::nullopt;
    return firstQueryValue(*items, name);
}

std::string RequestHandler::resultMessageJSON(std::string_view result, std::string_view message) {
    nlohmann::ordered_json envelope;
    envelope["result"] = std::string(result);
    envelope["message"] = std::string(message);
    return serialize(envelope);
}

std::string RequestHandler::listResultJSON(std::string_view result, std::string_view key,
                                           const std::vector<nlohmann::json>& items) {
    if (!std::all_of(items.begin(), items.end(), holdsOnlyFiniteNumbers)) {
        return resultMessageJSON("error", kSerializeFailure);
    }
    nlohmann::json answer = nlohmann::json::object();
    answer[std::string(key)] = items;
    // Set last so that a key "result" cannot replace it.
    answer["result"] = std::string(result);
    try {
        return serialize(answer);
    } catch (const nlohmann::json::exception&) {
        return resultMessageJSON("error", kSerializeFailure);
    }
}

std::string RequestHandler::runForNameList(
    const std::optional<std::string>& names,
    const std::function<std::string(const std::string&)>& operation) {
    std::vector<std::string> list;
    if (names) {
        std::string_view rest = *names;
        while (true) {
            const auto comma = rest.find(',');
            const auto piece = trimSpaces(rest.substr(0, comma));
            if (!piece.empty()) list.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (list.empty()) return resultMessageJSON("error", "Missing VM name");
    if (list.size() == 1) return operation(list.front());

    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& name : list) {
        auto entry = batchResultEntry(name, operation);
        nlohmann::ordered_json object;
        object["name"] = entry["name"];
        object["result"] = entry["result"];
        object["message"] = entry["message"];
        results.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["results"] = std::move(results);
    return serialize(answer);
}

std::string RequestHandler::disksSummary(const std::vector<Disk>& disks,
                                         const std::filesystem::path& directory) {
    if (disks.empty()) return "None";
    const auto allocated = allocatedDiskSizes(disks, directory);
    std::string summary;
    for (const auto& disk : disks) {
        if (!summary.empty()) summary += "; ";
        summary += diskSummaryLine(disk, allocated);
    }
    return summary;
}

std::vector<std::string> RequestHandler::webhookUrlsParameter(std::string_view uri) {
    const auto value = queryParameter("webhookUrls", uri);
    if (!value) return {};
    const auto parsed = nlohmann::json::parse(*value, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<std::string> urls;
    for (const auto& element : parsed) {
        if (!element.is_string()) return {};
        urls.push_back(element.get<std::string>());
    }
    return urls;
}

RequestHandler::ValidationResult RequestHandler::parseDiskInterface(const OptionalText& value,
                                                                    std::string_view name) {
    return validateEnumText<DiskInterface>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseDiskType(const OptionalText& value,
                                                               std::string_view name) {
    return validateEnumText<DiskType>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseCacheMode(const OptionalText& value,
                                                                std::string_view name) {
    return validateEnumText<CacheMode>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseSyncMode(const OptionalText& value,
                                                               std::string_view name) {
    return validateEnumText<SyncMode>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parsePortForwardProtocol(const OptionalText& value,
                                                                          std::string_view name) {
    return validateEnumText<PortForwardingProtocol>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseCDInterface(const OptionalText& value,
                                                                  std::string_view name) {
    return validateEnumText<CDInterface>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseSerialMode(const OptionalText& value,
                                                                 std::string_view name) {
    return validateEnumText<SerialMode>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseSerialTheme(const OptionalText& value,
                                                                  std::string_view name) {
    return validateEnumText<TerminalTheme>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseDistro(const OptionalText& value,
                                                             std::string_view name) {
    return validateEnumText<OperatingSystemDistro>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseSleepBehavior(const OptionalText& value,
                                                                    std::string_view name) {
    return validateEnumText<SleepBehavior>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseShutdownBehavior(const OptionalText& value,
                                                                       std::string_view name) {
    return validateEnumText<ShutdownBehavior>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseWindowCloseBehavior(const OptionalText& value,
                                                                          std::string_view name) {
    return validateEnumText<WindowCloseBehavior>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseAutoSnapshotType(const OptionalText& value,
                                                                       std::string_view name) {
    return validateEnumText<AutoSnapshotType>(value, name);
}

RequestHandler::ValidationResult RequestHandler::parseInputDeviceType(const OptionalText& value,
                                                                      std::string_view name) {
    return validateEnumText<InputDeviceType>(value, name);
}

}  // namespace brennix

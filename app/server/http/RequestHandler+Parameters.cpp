// The query parameter reader and the prefix test of routes and access rules.

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "common/UTF8.h"
#include "server/http/QueryItem.h"
#include "server/http/RequestHandler.h"

namespace brennix {

namespace {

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

}  // namespace

bool stringStartsWith(std::string_view text, std::string_view prefix) {
    // Where the bytes first differ, both ASCII after equal ASCII bytes, the characters differ
    // too: each side's byte there begins a character of its own (or one side's LF ends a CR LF
    // pair the other side does not have), and a character that begins with another ASCII
    // letter is never the same one. Most prefixes a request is held against end here.
    const std::size_t common = std::min(text.size(), prefix.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto wanted = static_cast<unsigned char>(prefix[i]);
        if (byte >= 0x80 || wanted >= 0x80) break;
        if (byte != wanted) return false;
    }
    // An ASCII prefix (not ending in CR) against a text whose first prefix.size() + 1 bytes are
    // ASCII: those bytes are characters of their own, and the one after the prefix starts a new
    // character whatever follows it, so the bytes answer as the characters would; the rest of a
    // long query is not looked at.
    if (isASCII(prefix) && (prefix.empty() || prefix.back() != '\r') &&
        isASCII(text.substr(0, prefix.size() + 1))) {
        return text.starts_with(prefix);
    }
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

}  // namespace brennix

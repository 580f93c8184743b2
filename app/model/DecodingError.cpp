/*
 * Builds decoding errors whose key path grows from the inside out. The code that finds a bad value
 * reports it with an empty or short path, and each enclosing object or array wraps the error with
 * its own key or index. Every step creates a new error, because the text held by runtime_error is
 * fixed at construction.
 */
#include "model/DecodingError.h"

#include <nlohmann/json.hpp>

namespace brennix {

namespace {

std::string message(const std::string& keyPath, const std::string& reason) {
    std::string text = keyPath.empty() ? std::string(DecodingError::kDocumentName) : keyPath;
    text += ": ";
    text += reason;
    return text;
}

}  // namespace

// The base class is initialised first, so the message is composed before the two strings are moved
// from.
DecodingError::DecodingError(std::string keyPath, std::string reason)
    : std::runtime_error(message(keyPath, reason)),
      keyPath_(std::move(keyPath)),
      reason_(std::move(reason)) {}

// An error at "size" becomes "[1].size" through insideElement(1), then "disks[1].size" through
// insideKey("disks"); the dot is skipped before a bracket or an empty path.
DecodingError DecodingError::insideKey(std::string_view key) const {
    std::string path(key);
    if (!keyPath_.empty() && keyPath_.front() != '[') {
        path += '.';
    }
    path += keyPath_;
    return DecodingError(std::move(path), reason_);
}

DecodingError DecodingError::insideElement(std::size_t index) const {
    std::string path = "[" + std::to_string(index) + "]";
    if (!keyPath_.empty() && keyPath_.front() != '[') {
        path += '.';
    }
    path += keyPath_;
    return DecodingError(std::move(path), reason_);
}

DecodingError DecodingError::typeMismatch(std::string_view expected, const nlohmann::json& found) {
    return DecodingError(
        {}, "expected " + std::string(expected) + ", found " + describeJSONKind(found));
}

std::string describeJSONKind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::number_integer:
        // The parser stores non-negative integers as unsigned, a distinction that readers of the
        // message don't need.
        case nlohmann::json::value_t::number_unsigned:
            return "an integer";
        case nlohmann::json::value_t::number_float:
            return "a floating-point number";
        case nlohmann::json::value_t::binary:
            return "binary data";
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "an invalid value";
}

}  // namespace brennix

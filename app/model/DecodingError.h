#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brennix {

// A stored document that cannot be read. The text is "<key path>: <reason>", for example
// "disks[1].size: expected an integer, found a string"; the document itself (an empty key
// path) is named "config".
class DecodingError : public std::runtime_error {
public:
    static constexpr std::string_view kDocumentName = "config";

    DecodingError(std::string keyPath, std::string reason);

    // Dotted keys with "[i]" indices, relative to the document; empty for the document itself.
    const std::string& keyPath() const noexcept { return keyPath_; }
    const std::string& reason() const noexcept { return reason_; }

    // The same error seen from the object that holds it under `key`, or from the array that
    // holds it at `index`.
    DecodingError insideKey(std::string_view key) const;
    DecodingError insideElement(std::size_t index) const;

    // "expected <expected>, found <kind of value>", for a value of the wrong JSON type.
    static DecodingError typeMismatch(std::string_view expected, const nlohmann::json& found);

private:
    std::string keyPath_;
    std::string reason_;
};

// How an error names the kind of a JSON value: "a string", "an integer", "null" and so on.
std::string describeJSONKind(const nlohmann::json& value);

}  // namespace brennix

#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace brennix {

// True when the two UTF-8 texts are canonically equivalent (a precomposed letter equals the
// same letter written with a combining mark); no case folding, no trimming. Texts that are
// not well-formed UTF-8 are equal only when their bytes are.
bool canonicallyEquivalent(std::string_view lhs, std::string_view rhs);

// The text of a configuration field: a std::string whose equality is Unicode canonical
// equivalence instead of byte equality. It converts to and from std::string implicitly.
class ConfigText : public std::string {
public:
    using std::string::string;
    using std::string::operator=;

    ConfigText() = default;
    ConfigText(const std::string& text) : std::string(text) {}
    ConfigText(std::string&& text) : std::string(std::move(text)) {}

    const std::string& str() const noexcept { return *this; }

    friend bool operator==(const ConfigText& lhs, const ConfigText& rhs) {
        return canonicallyEquivalent(lhs, rhs);
    }
    friend bool operator==(const ConfigText& lhs, const std::string& rhs) {
        return canonicallyEquivalent(lhs, rhs);
    }
    friend bool operator==(const ConfigText& lhs, std::string_view rhs) {
        return canonicallyEquivalent(lhs, rhs);
    }
    friend bool operator==(const ConfigText& lhs, const char* rhs) {
        return canonicallyEquivalent(lhs, rhs);
    }
};

void to_json(nlohmann::json& json, const ConfigText& text);

}  // namespace brennix

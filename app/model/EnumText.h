#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/DecodingError.h"

namespace brennix {

template <class E>
struct EnumCase {
    E value;
    std::string_view text;
};

// Every stored enumeration specialises this with its name and its one table of texts, in
// declaration order; the table serves both directions (case to text and text to case):
//
//   template <> struct EnumTexts<Kind> {
//       static constexpr std::string_view kName = "Kind";
//       static constexpr std::array<EnumCase<Kind>, 2> kCases{{{Kind::a, "A"}, {Kind::b, "B"}}};
//   };
//
// An enumeration may add `kSelectable`, the cases an editor offers as choices.
template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
    EnumTexts<E>::kName;
    EnumTexts<E>::kCases;
};

template <class E>
concept SelectableEnum = TextEnum<E> && requires {
    EnumTexts<E>::kSelectable;
};

// The case's text: the value stored in JSON and the label shown to users.
template <TextEnum E>
constexpr std::string_view toText(E value) {
    for (const auto& entry : EnumTexts<E>::kCases) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return {};
}

// The case whose text equals `text` exactly (no trimming, no case folding), or none.
template <TextEnum E>
constexpr std::optional<E> fromText(std::string_view text) {
    for (const auto& entry : EnumTexts<E>::kCases) {
        if (entry.text == text) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <TextEnum E>
constexpr auto allCases() {
    constexpr auto& table = EnumTexts<E>::kCases;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        cases[i] = table[i].value;
    }
    return cases;
}

// The cases an editor offers as choices, in declaration order.
template <SelectableEnum E>
constexpr const auto& selectableCases() {
    return EnumTexts<E>::kSelectable;
}

template <TextEnum E>
void to_json(nlohmann::json& json, E value) {
    json = std::string(toText(value));
}

// Reads a case from its text; a value that is not a string, or a string that is not one of
// the texts, throws DecodingError.
template <TextEnum E>
void from_json(const nlohmann::json& json, E& value) {
    if (!json.is_string()) {
        throw DecodingError::typeMismatch("a string", json);
    }
    const auto& text = json.get_ref<const std::string&>();
    const auto found = fromText<E>(text);
    if (!found) {
        throw DecodingError({},
                            json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                " is not a valid " + std::string(EnumTexts<E>::kName));
    }
    value = *found;
}

}  // namespace brennix

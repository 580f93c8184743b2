#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace brennix::test {

// A parameterised test's name from the words that describe its case: "example section, twice"
// gives "ExampleSectionTwice" (gtest allows letters, digits and '_' only). For the name
// generator of INSTANTIATE_TEST_SUITE_P, so that a case keeps its name from build to build.
inline std::string caseName(std::string_view words) {
    std::string name;
    bool wordStart = true;
    for (const char c : words) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
        wordStart = false;
    }
    return name;
}

}  // namespace brennix::test

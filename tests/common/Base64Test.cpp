/*
 * Pins the Base64 encoder and decoder to the padded standard alphabet: known pairs must convert
 * both ways, and the decoder must give no value for text that strays from that form.
 */
#include "common/Base64.h"

#include <gtest/gtest.h>

namespace brennix::common {
namespace {

// The lengths cover each padding case: "f" needs two padding characters, "fo" one and "foo" none.
// Empty text decodes to an empty value, not to a refusal.
TEST(Base64Test, RoundTripsTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"/home/u/disk.img", "L2hvbWUvdS9kaXNrLmltZw=="},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encodeBase64(std::string_view(plain)), encoded);
        const auto decoded = decodeBase64(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // Bytes 00 FB FF split into the six-bit values 0, 15, 47 and 63, giving "APv/", so a zero byte
    // and the "/" are both covered.
    const std::vector<std::uint8_t> binary = {0x00, 0xFB, 0xFF, 0x3E};
    EXPECT_EQ(encodeBase64(binary), "APv/Pg==");
    EXPECT_EQ(decodeBase64("APv/Pg=="), binary);
}

// "Zg==Zg==" has eight characters and "====" four, so checking for a multiple of four would not be
// enough to refuse them.
TEST(Base64Test, RefusesAnythingButStrictPaddedText) {
    const char* refused[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zm9v\n",    // line break
        " Zm9v",     // leading blank
        "Zm 9v",     // inner blank
        "Zm9v-_==",  // URL-safe alphabet
        "Zg==Zg==",  // padding before the end
        "Z===",      // three padding characters
        "!!",
        "====",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeBase64(text).has_value());
    }
}

}  // namespace
}  // namespace brennix::common

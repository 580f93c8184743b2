/*
 * Checks the one-time-password side of dashboard access: generating and verifying six-digit codes,
 * Base32 and URI text for enrolment, secrets pending confirmation, and recovery codes. Published
 * RFC vectors anchor the algorithms, and the remaining cases probe the edges around them. Time
 * reaches the verification either as an explicit argument or through the manager's clock, and
 * randomness through an injectable generator, so that boundaries and failures can be reproduced
 * exactly. A pending secret and a recovery code are each good for one use, which the tests show by
 * trying a second time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "core/RecoveryCodes.h"
#include "server/access/Clock.h"
#include "server/access/TOTPManager.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

const std::string kRFCSecretText = "12345678901234567890";
// The same twenty ASCII characters as raw key bytes, which is the form the code functions take.
const std::vector<std::uint8_t> kRFCSecret(kRFCSecretText.begin(), kRFCSecretText.end());

TimePoint unixTime(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Integer division turns a time into its 30-second counter: 59 s gives counter 1, and 1111111109 s
// gives 37037036. Meant for times from zero up, since a negative one would wrap in the cast.
std::string codeAt(std::int64_t seconds) {
    return TOTPManager::generateCode(kRFCSecret, static_cast<std::uint64_t>(seconds / 30));
}

TEST(TOTPManagerTest, GeneratesTheRFC6238SHA1Vectors) {
    // The low six digits of the published eight-digit values.
    const std::pair<std::int64_t, const char*> vectors[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& [seconds, expected] : vectors) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(codeAt(seconds), expected);
        // The system clock's nanosecond range ends in 2262.
        if (seconds < 9'000'000'000) {
            // Verification needs a real time point, so the vector at 20000000000 s is checked
            // through its counter alone.
            EXPECT_TRUE(TOTPManager::verifyCode(kRFCSecret, expected, unixTime(seconds)));
        }
    }
}

TEST(TOTPManagerTest, VerifiesOnlyNeighbouringStepsAndSixDigits) {
    // The step begins at 37037037 * 30 = 1111111110, so this is one second into it; moving by 30 s
    // lands in the neighbouring step and by 60 s in the one after.
    const std::int64_t now = 1111111111;  // inside step 37037037
    struct Case {
        std::string name;
        std::string code;
        bool accepted;
    };
    // The codes with a letter or a leading space keep a length of six, so a length check alone
    // would not reject them; each character has to be a digit.
    const Case cases[] = {
        {"current step", codeAt(now), true},
        {"previous step", codeAt(now - 30), true},
        {"next step", codeAt(now + 30), true},
        {"two steps back", codeAt(now - 60), false},
        {"two steps ahead", codeAt(now + 60), false},
        {"five digits", codeAt(now).substr(1), false},
        {"seven digits", codeAt(now) + "0", false},
        {"a letter", codeAt(now).substr(0, 5) + "a", false},
        {"spaces around", " " + codeAt(now).substr(1), false},
        {"empty", "", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(TOTPManager::verifyCode(kRFCSecret, testCase.code, unixTime(now)),
                  testCase.accepted);
    }
}

TEST(TOTPManagerTest, BelowThirtySecondsThePreviousStepIsNotTried) {
    // At t = 29 the counter is 0; the step before would wrap to the largest counter.
    const std::string wrapped = TOTPManager::generateCode(kRFCSecret, UINT64_MAX);
    // Two counters can give the same six digits. At t = 29 the codes of counters 0 and 1 are
    // accepted, so the check means something only when the wrapped code differs from both.
    if (wrapped != TOTPManager::generateCode(kRFCSecret, 0) &&
        wrapped != TOTPManager::generateCode(kRFCSecret, 1)) {
        EXPECT_FALSE(TOTPManager::verifyCode(kRFCSecret, wrapped, unixTime(29)));
    }
    EXPECT_TRUE(TOTPManager::verifyCode(kRFCSecret, codeAt(0), unixTime(29)));
    // 29 s lies in step 0 and 30 s in step 1, so this code is accepted as the next step's.
    EXPECT_TRUE(TOTPManager::verifyCode(kRFCSecret, codeAt(30), unixTime(29)));
    // Times before the epoch count as the epoch.
    EXPECT_TRUE(TOTPManager::verifyCode(kRFCSecret, codeAt(0), unixTime(-100)));
    // At t = 30 the previous step (counter 0) is tried.
    EXPECT_TRUE(TOTPManager::verifyCode(kRFCSecret, codeAt(0), unixTime(30)));
}

TEST(TOTPManagerTest, VerifiesAgainstItsClock) {
    ManualAccessClock clock(unixTime(1234567890));
    const TOTPManager manager(clock);
    EXPECT_TRUE(manager.verifyCode(kRFCSecret, "005924"));
    // 1234567890 is the first second of step 41152263. After 90 s the clock is in step 41152266,
    // whose earliest accepted neighbour is 41152265, so the code has expired.
    clock.advance(90s);
    EXPECT_FALSE(manager.verifyCode(kRFCSecret, "005924"));
}

TEST(TOTPManagerTest, Base32EncodesWithoutPadding) {
    EXPECT_EQ(TOTPManager::base32Encode(kRFCSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // Eight bits need two five-bit characters; the second one is filled up with zero bits.
    EXPECT_EQ(TOTPManager::base32Encode(std::vector<std::uint8_t>{0}), "AA");
    EXPECT_EQ(TOTPManager::base32Encode(std::vector<std::uint8_t>{}), "");
    // RFC 4648 section 10 ("foobar"), padding left out.
    const std::string foobar = "foobar";
    // Six bytes are 48 bits, which take ten characters; standard padding would add six equals
    // signs to reach sixteen.
    EXPECT_EQ(TOTPManager::base32Encode(std::vector<std::uint8_t>(foobar.begin(), foobar.end())),
              "MZXW6YTBOI");
    const std::vector<std::uint8_t> twenty(20, 0xA5);
    // 160 bits divide evenly into 32 characters of five bits.
    EXPECT_EQ(TOTPManager::base32Encode(twenty).size(), 32u);
}

TEST(TOTPManagerTest, Base32DecodesLeniently) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // Lower case, spaces, hyphens and equals signs are tolerated, so a secret typed in groups
    // decodes to the same bytes. A result without a single whole byte is refused: "A" carries just
    // five bits, and "0189 =-" has no character of the Base32 alphabet.
    const Case cases[] = {
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", kRFCSecret},
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", kRFCSecret},
        {"GEZD GNBV-GY3T QOJQ GEZD GNBV GY3T QOJQ====", kRFCSecret},
        {"AA", std::vector<std::uint8_t>{0}},
        {"MZXW6YTBOI======", std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}},
        {"A", std::nullopt},
        {"", std::nullopt},
        {"0189 =-", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(TOTPManager::base32Decode(testCase.text), testCase.expected);
    }
}

TEST(TOTPManagerTest, ProvisioningURIPercentEncodesIssuerAndLabel) {
    EXPECT_EQ(TOTPManager::provisioningURI(kRFCSecret, "Master", "Brennix"),
              "otpauth://totp/Brennix:Master?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
              "&issuer=Brennix&algorithm=SHA1&digits=6&period=30");
    const std::string uri = TOTPManager::provisioningURI(kRFCSecret, "ci build", "Brennix");
    EXPECT_NE(uri.find("otpauth://totp/Brennix:ci%20build?secret="), std::string::npos);

    // Letters, digits and the punctuation permitted in a URI query stay as they are. A percent
    // sign is escaped so that it is not read as the start of an escape, and text outside ASCII is
    // escaped per UTF-8 byte: ü becomes %C3%BC.
    const std::pair<std::string, std::string> encodings[] = {
        {"ci build", "ci%20build"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"!$&'()*+,;=:@/?", "!$&'()*+,;=:@/?"},
        {"50%", "50%25"},
        {"#[]\"<>\\^`{|}", "%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"tab\there", "tab%09here"},
        {"Zürich é", "Z%C3%BCrich%20%C3%A9"},
    };
    for (const auto& [text, expected] : encodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TOTPManager::percentEncodeQueryText(text), expected);
    }
}

// Reading a pending secret also removes it, so a caller has to keep what it gets. The limit is
// exclusive: 599 s after storing still succeeds, 600 s does not.
TEST(TOTPManagerTest, PendingEnrolmentIsTakenOnceWithinTenMinutes) {
    const TimePoint start = unixTime(1700000000);
    ManualAccessClock clock(start);
    TOTPManager manager(clock);
    const TOTPManager::Secret secret(20, 7);

    manager.storePendingSecret("master", secret);
    clock.set(start + 599s);
    EXPECT_EQ(manager.pendingSecret("master"), secret);
    EXPECT_EQ(manager.pendingSecret("master"), std::nullopt) << "a second take";

    clock.set(start);
    manager.storePendingSecret("master", secret);
    clock.set(start + 600s);
    EXPECT_EQ(manager.pendingSecret("master"), std::nullopt) << "600 s is too late";
    // One second after storing would be in time, so an empty answer shows that the late take
    // deleted the entry.
    clock.set(start + 1s);
    EXPECT_EQ(manager.pendingSecret("master"), std::nullopt) << "the late take removed it";

    // A new setup replaces the earlier one; keys do not mix.
    clock.set(start);
    manager.storePendingSecret("token-a", TOTPManager::Secret(20, 1));
    manager.storePendingSecret("token-a", TOTPManager::Secret(20, 2));
    // Asking under another key finds nothing and leaves the entry of token-a in place for the next
    // line.
    EXPECT_EQ(manager.pendingSecret("token-b"), std::nullopt);
    EXPECT_EQ(manager.pendingSecret("token-a"), TOTPManager::Secret(20, 2));
}

TEST(TOTPManagerTest, RandomValuesComeFromTheGeneratorAndFailWithIt) {
    const TOTPManager manager;
    const auto secret = manager.generateSecret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 20u);

    const auto codes = manager.generateRecoveryCodes();
    ASSERT_TRUE(codes);
    ASSERT_EQ(codes->size(), 8u);
    // Two groups of six lower-case hex digits, which is six random bytes per code.
    const std::regex form("[0-9a-f]{6}-[0-9a-f]{6}");
    for (const auto& code : *codes) {
        EXPECT_TRUE(std::regex_match(code, form)) << code;
        EXPECT_TRUE(TOTPManager::isRecoveryCodeFormat(code)) << code;
    }

    // A known byte sequence shows how the bytes become text.
    const TOTPManager counting(AccessClock::system(), [](std::span<std::uint8_t> buffer) {
        std::uint8_t value = 0x0A;
        for (auto& byte : buffer) byte = value++;
        return true;
    });
    EXPECT_EQ(counting.generateRecoveryCode(), "0a0b0c-0d0e0f");

    const TOTPManager failing(AccessClock::system(), [](std::span<std::uint8_t>) { return false; });
    EXPECT_EQ(failing.generateSecret(), std::nullopt);
    EXPECT_EQ(failing.generateRecoveryCode(), std::nullopt);
    // The whole list fails, so a caller does not receive fewer codes than it asked for.
    EXPECT_EQ(failing.generateRecoveryCodes(8), std::nullopt);
}

TEST(TOTPManagerTest, RecoveryCodeFormHashAndConsumption) {
    EXPECT_EQ(sha256Hex("abcdef-012345"),
              "744202b4afee134f72dc4ca661a4a66773ee2e91c59a89b10b48482bfd428c0d");

    // Six hex digits, a hyphen and six more, in either case. "abcde-0123456" has the right length
    // of 13 but its hyphen sits one place early.
    const std::pair<std::string, bool> forms[] = {
        {"ABCDEF-012345", true},   {"abcdef-012345", true},   {"aBcDeF-01a3F5", true},
        {"abcdef012345", false},   {"abcde-0123456", false},  {"abcdeg-012345", false},
        {"abcdef-012345-", false}, {"abcdef--012345", false}, {"", false},
        {"-abcdef", false},
    };
    for (const auto& [text, accepted] : forms) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TOTPManager::isRecoveryCodeFormat(text), accepted);
    }

    const std::vector<std::string> codes{"abcdef-012345", "111111-222222"};
    // The digests keep the order of the codes, which the indexes below rely on.
    const auto hashes = TOTPManager::hashRecoveryCodes(codes);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], sha256Hex("abcdef-012345"));
    EXPECT_EQ(hashes[1], sha256Hex("111111-222222"));

    // Typed in upper case, consumed against the digest of its lower-case form, once.
    const auto first = TOTPManager::consumeRecoveryCode("ABCDEF-012345", hashes);
    EXPECT_TRUE(first.found);
    EXPECT_EQ(first.hashes, std::vector<std::string>{hashes[1]});
    const auto second = TOTPManager::consumeRecoveryCode("abcdef-012345", first.hashes);
    EXPECT_FALSE(second.found);
    EXPECT_EQ(second.hashes, first.hashes);
}

}  // namespace
}  // namespace brennix

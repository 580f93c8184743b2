/*
 * Checks the encryption of credentials into a small JSON text, the digests and the passphrase kept
 * in the group store. The text holds the nonce under "iv" and the ciphertext followed by its
 * 16-byte tag under "data", both in Base64. Fixed texts pin this format, so a change to the key
 * derivation or the layout fails here even if encryption and decryption still agree with each
 * other. Random nonces rule out fixed results for encryption, so those tests check the shape and
 * the round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/AtomicFile.h"
#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "common/Digest.h"
#include "common/GroupUserDefaultManager.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "support/TemporaryDirectory.h"

namespace brennix::common {
namespace {

const std::string kDefaultPassphrase(GroupUserDefaultManager::kDefaultCredentialPassphrase);
const std::string kZeroPassphrase = "00000000-0000-0000-0000-000000000000";

// "hunter2" under the default passphrase with the nonce bytes 0 to 11.
const std::string kNonce = "AAECAwQFBgcICQoL";
// Decodes to 23 bytes: bytes 0 to 6 are the ciphertext of the seven letters, bytes 7 to 22 the
// tag. The flipped bytes further down rely on these positions.
const std::string kHunter2Data = "eAeNLCiLjRNTLnzviILTWnGY236ojCq=";

// Inserts both values as they are, without escaping or checking, so that malformed Base64 reaches
// the decryption unchanged.
std::string credentialText(const std::string& nonce, const std::string& data) {
    return R"({"iv":")" + nonce + R"(","data":")" + data + R"("})";
}

// The Base64 text with one bit of its decoded byte at `index` flipped.
std::string flipByte(const std::string& base64, std::size_t index) {
    // A bad text or an index past the end throws and fails the test. The result is again
    // well-formed Base64 of the same length, so only the tag check can refuse it.
    auto bytes = decodeBase64(base64).value();
    bytes.at(index) ^= 0x01;
    return encodeBase64(bytes);
}

TEST(CredentialCipherTest, KnownTextsDecryptInEveryAcceptedForm) {
    // Key order, white space and a further member do not matter as long as that member is a
    // string; the refused cases below include the same object with a number or null instead.
    const std::string forms[] = {
        credentialText(kNonce, kHunter2Data),
        R"({"data":")" + kHunter2Data + R"(","iv":")" + kNonce + R"("})",
        R"({"iv":"AAECAwQFBgcICQoL","data":"eAdPDHcDvMPVWsgeyPGMReHS857qnWk=","note":"x\/y"})",
        R"( { "iv" : "AAECAwQFBgcICQoL" , "data" : "eAdPDHcDvMPVWsgeyPGMReHS857qnWk=" } )",
    };
    for (const auto& text : forms) {
        EXPECT_EQ(decryptAESGCM(text, kDefaultPassphrase), "hunter2") << text;
    }
    // The same nonce and plain text under another passphrase have different data, so the
    // passphrase must take part in the key.
    EXPECT_EQ(
        decryptAESGCM(credentialText(kNonce, "oq2x45oRNQYtCqXRJLFSPymIL4efxJY="), kZeroPassphrase),
        "hunter2");
}

TEST(CredentialCipherTest, EscapedSlashesInBase64AreRead) {
    // Encrypt until the Base64 holds a "/", then escape every one as a JSON writer may.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The slash in the plain text does not show, as it is encrypted. A fresh nonce changes the
        // Base64 in each round; about 65 of its characters could be a slash, so roughly one text
        // in three has none and 200 rounds are ample.
        const std::string text = encryptAESGCM("a secret / with slash", kDefaultPassphrase).value();
        if (text.find('/') == std::string::npos) continue;
        std::string escaped;
        for (char c : text) {
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        // JSON reads "\/" as "/", so the escaped text must decrypt to the same secret.
        EXPECT_EQ(decryptAESGCM(escaped, kDefaultPassphrase), "a secret / with slash");
        return;
    }
    FAIL() << "no encryption held a slash";
}

TEST(CredentialCipherTest, MalformedOrAlteredTextsGiveNothing) {
    const std::string data = kHunter2Data;
    // The cases go from broken JSON through wrong members and bad Base64 to wrong lengths. The
    // last four are well formed with one bit changed in the nonce, the ciphertext or the tag,
    // which GCM authentication must notice.
    const std::string cases[] = {
        "",
        "not json",
        R"(["AAECAwQFBgcICQoL","eAdPDHcDvMPVWsgeyPGMReHS857qnWk="])",
        R"({"iv":"AAECAwQFBgcICQoL","data":"eAdPDHcDvMPVWsgeyPGMReHS857qnWk=","n":1})",
        R"({"iv":"AAECAwQFBgcICQoL","data":"eAdPDHcDvMPVWsgeyPGMReHS857qnWk=","n":null})",
        R"({"iv":"AAECAwQFBgcICQoL"})",
        R"({"data":"eAdPDHcDvMPVWsgeyPGMReHS857qnWk="})",
        credentialText(kNonce, "eAeNLCiLjRNTLnzviILTWnGY236ojCq"),    // missing padding
        credentialText(kNonce, "eAdPDHcDvMPVWsge yPGMReHS857qnWk="),  // white space
        credentialText("AAECAwQFBgcICQo-", data),                     // foreign alphabet
        credentialText("AAECAwQFBgcICQ==", data),                     // 10-byte nonce
        credentialText(kNonce, "AEZIKZJXvOQvmzpQMBcWjQ=="),           // tag only
        credentialText(flipByte(kNonce, 0), data),
        credentialText(kNonce, flipByte(data, 0)),   // ciphertext
        credentialText(kNonce, flipByte(data, 7)),   // first tag byte
        credentialText(kNonce, flipByte(data, 22)),  // last tag byte
    };
    for (const auto& text : cases) {
        EXPECT_EQ(decryptAESGCM(text, kDefaultPassphrase), std::nullopt) << text;
    }
    // The text is unaltered here; the wrong passphrase alone must make it fail.
    EXPECT_EQ(decryptAESGCM(credentialText(kNonce, data), kZeroPassphrase), std::nullopt);
}

TEST(CredentialCipherTest, EncryptionUsesAFreshNonceAndTheDocumentedShape) {
    // The third text has characters of several bytes. Its size() counts bytes, 15 in UTF-8, which
    // the length check below needs.
    for (const std::string plaintext : {"hunter2", "", "pässwörd \xF0\x9F\x94\x91"}) {
        const auto first = encryptAESGCM(plaintext, kDefaultPassphrase);
        const auto second = encryptAESGCM(plaintext, kDefaultPassphrase);
        ASSERT_TRUE(first && second);
        // Equal texts would mean a repeated nonce, which breaks the protection GCM gives under one
        // key.
        EXPECT_NE(*first, *second);

        // The ordered type keeps the members as written; the plain json type sorts its keys and
        // would put "data" first.
        const auto object = nlohmann::ordered_json::parse(*first);
        ASSERT_EQ(object.size(), 2u);
        EXPECT_EQ(object.begin().key(), "iv");
        const std::string nonce = object.at("iv");
        EXPECT_EQ(nonce.size(), 16u);
        EXPECT_EQ(decodeBase64(nonce)->size(), 12u);
        // GCM keeps the length of the plain text and the tag adds 16 bytes, so "hunter2" gives 7 +
        // 16 = 23.
        EXPECT_EQ(decodeBase64(object.at("data").get<std::string>())->size(),
                  plaintext.size() + 16);

        if (plaintext.empty()) {
            // The tag alone is not a credential.
            EXPECT_EQ(decryptAESGCM(*first, kDefaultPassphrase), std::nullopt);
        } else {
            EXPECT_EQ(decryptAESGCM(*first, kDefaultPassphrase), plaintext);
            EXPECT_EQ(decryptAESGCM(*second, kDefaultPassphrase), plaintext);
            EXPECT_EQ(decryptAESGCM(*first, kZeroPassphrase), std::nullopt);
        }
    }
    // The byte 0xFF occurs nowhere in UTF-8, so encryption refuses the text instead of storing
    // something that is not valid text.
    EXPECT_EQ(encryptAESGCM("bad \xFF byte", kDefaultPassphrase), std::nullopt);
}

TEST(CredentialCipherTest, DigestsMatchKnownValues) {
    EXPECT_EQ(sha256Base64("password"), "XoeWqHplFNHY5IWjtjQaZ9PbRJ1vl04TUdVxxv0DWlx=");
    EXPECT_EQ(sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // 0xC3 starts a two-byte UTF-8 character whose second byte is absent, so there is no digest.
    EXPECT_EQ(sha256Base64("\xC3"), std::nullopt);

    const auto key = sha256("password");
    EXPECT_EQ(hmacSHA256Hex(key, "nonce"),
              "56e8b9435dfb0a72bb53f15223a4b06eba8cf7325e05aacc7ecaf0c6b1f2f09a");
    // RFC 4231 test case 2.
    const std::string jefe = "Jefe";
    // The span only points into jefe, so the string must outlive it.
    const std::span<const std::uint8_t> jefeKey(reinterpret_cast<const std::uint8_t*>(jefe.data()),
                                                jefe.size());
    EXPECT_EQ(hmacSHA256Hex(jefeKey, "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key and an empty message are valid HMAC input and must give a result: 32 bytes,
    // written as 64 hex digits.
    const auto emptyKey = hmacSHA256Hex({}, "");
    ASSERT_TRUE(emptyKey);
    EXPECT_EQ(emptyKey->size(), 64u);
    EXPECT_EQ(hmacSHA256Hex(key, "\xFF"), std::nullopt);
}

TEST(CredentialCipherTest, PassphraseComesFromTheGroupStore) {
    test::TemporaryDirectory folder;
    const auto path = folder / "Brennix" / "group.json";
    {
        // The "Brennix" folder does not exist yet, so the store has to create it. The default
        // passphrase must be in the file afterwards, not just returned.
        GroupUserDefaultManager store(path);
        EXPECT_EQ(store.credentialPassphrase(), kDefaultPassphrase);
        EXPECT_EQ(nlohmann::json::parse(readStoredFile(path, kRecordFileReadLimit).value()),
                  (nlohmann::json{{"credentialPassphrase", kDefaultPassphrase}}));
    }

    // The first store is gone by now, so this one starts from the file it left.
    GroupUserDefaultManager store(path);
    ASSERT_TRUE(store.setString("credentialPassphrase", "my own passphrase").success);
    const std::string passphrase = store.credentialPassphrase();
    EXPECT_EQ(passphrase, "my own passphrase");
    const auto text = encryptAESGCM("hunter2", passphrase).value();
    EXPECT_EQ(decryptAESGCM(text, passphrase), "hunter2");
    // Changing the stored passphrase really changes the key: the default no longer opens a text
    // encrypted with the new one.
    EXPECT_EQ(decryptAESGCM(text, kDefaultPassphrase), std::nullopt);
}

}  // namespace
}  // namespace brennix::common

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "platform/virt/ChildProcess.h"
#include "server/sockets/SSHPrivateKeyImport.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

class SSHPrivateKeyImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!findProgram("ssh-keygen") || !findProgram("openssl")) {
            GTEST_SKIP() << "ssh-keygen and openssl are needed to make the test keys";
        }
    }

    // Runs a key tool, expecting success.
    static void run(const std::vector<std::string>& arguments) {
        const auto result = runProgram(arguments, 60s);
        ASSERT_TRUE(result.status && result.status->code == 0)
            << arguments[0] << ": " << result.errorOutput;
    }

    // A key made by ssh-keygen with further options; its private key text.
    std::string sshKeygen(const std::string& name, std::vector<std::string> options) {
        const auto path = (folder.path() / name).string();
        std::vector<std::string> arguments{"ssh-keygen", "-q", "-f", path, "-C", "test"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        run(arguments);
        return readText(path);
    }

    // The OpenSSH public key line of a key file ("<type> <base64>").
    std::string publicLine(const std::string& name) {
        const auto result =
            runProgram({"ssh-keygen", "-y", "-f", (folder.path() / name).string()}, 60s);
        std::string line = result.output;
        if (auto space = line.find(' ', line.find(' ') + 1); space != std::string::npos) {
            line.resize(space);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }

    TemporaryDirectory folder;
};

// What libssh makes of the key it is handed: the type and public key line, or "" when it
// refuses the text.
std::string libsshPublicLine(const SSHPrivateKey& key) {
    std::string pem = key.libsshText();
    ssh_key imported = nullptr;
    if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &imported) !=
        SSH_OK) {
        return "";
    }
    char* base64 = nullptr;
    std::string line;
    if (ssh_pki_export_pubkey_base64(imported, &base64) == SSH_OK) {
        line = std::string(ssh_key_type_to_char(ssh_key_type(imported))) + " " + base64;
        ssh_string_free_char(base64);
    }
    ssh_key_free(imported);
    return line;
}

std::string withCRLF(const std::string& text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// The armoured text of `bytes` in 70-character lines.
std::string armour(const std::string& label, const std::vector<std::uint8_t>& bytes) {
    const std::string body = common::encodeBase64(bytes);
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 70) text += body.substr(i, 70) + "\n";
    return text + "-----END " + label + "-----\n";
}

std::vector<std::uint8_t> armourBytes(const std::string& text) {
    std::string body;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && !line.starts_with("-----")) body += line;
        start = end + 1;
    }
    return *common::decodeBase64(body);
}

void putUInt32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST_F(SSHPrivateKeyImportTest, ImportsEd25519AndECDSAKeysAsTheirOwnTypes) {
    const auto openssh = sshKeygen("ed", {"-t", "ed25519", "-N", ""});
    const std::string opensslEd = (folder.path() / "openssl-ed").string();
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", opensslEd});
    struct Case {
        const char* name;
        std::string text;
        std::string typeName;
        std::string file;  // whose public key the import must give
    };
    const Case cases[] = {
        {"OpenSSH Ed25519", openssh, "ssh-ed25519", "ed"},
        {"OpenSSH Ed25519 with CRLF", withCRLF(openssh), "ssh-ed25519", "ed"},
        {"PKCS#8 P-256", sshKeygen("p256", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8", "-N", ""}),
         "ecdsa-sha2-nistp256", "p256"},
        {"PKCS#8 P-384", sshKeygen("p384", {"-t", "ecdsa", "-b", "384", "-m", "PKCS8", "-N", ""}),
         "ecdsa-sha2-nistp384", "p384"},
        {"EC PRIVATE KEY P-521",
         sshKeygen("p521", {"-t", "ecdsa", "-b", "521", "-m", "PEM", "-N", ""}),
         "ecdsa-sha2-nistp521", "p521"},
        {"PKCS#8 Ed25519 from openssl", readText(opensslEd), "ssh-ed25519", "openssl-ed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = importPrivateKey(c.text);
        ASSERT_TRUE(result.key) << result.error;
        EXPECT_EQ(result.key->typeName, c.typeName);
        // The key handed on is the user's key: libssh takes it and it has the file's public key.
        const auto line = libsshPublicLine(*result.key);
        EXPECT_TRUE(line.starts_with(c.typeName + " ")) << line;
        const auto expected = publicLine(c.file);
        if (!expected.empty()) {
            EXPECT_EQ(line, expected);
        }
    }
}

TEST_F(SSHPrivateKeyImportTest, RefusesEveryOtherKeyWithTheMessageOfItsForm) {
    const auto ed = sshKeygen("ed", {"-t", "ed25519", "-N", ""});
    auto p256 = sshKeygen("p256", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8", "-N", ""});
    // A blank after the first body line.
    auto blank = p256;
    blank.insert(blank.find('\n', blank.find('\n') + 1), " ");

    // OpenSSH bodies that break one rule each: unequal check integers, two keys.
    const auto original = armourBytes(ed);
    SSHByteReader reader(original, 15);
    reader.readSSHBytes();  // cipher
    reader.readSSHBytes();  // KDF
    reader.readSSHBytes();  // KDF options
    const std::size_t keyCount = reader.position();
    reader.readUInt32();
    reader.readSSHBytes();  // public key
    const std::size_t checks = reader.position() + 4;
    auto uneven = original;
    putUInt32(uneven, checks + 4, 0x01020304);
    auto twoKeys = original;
    putUInt32(twoKeys, keyCount, 2);

    const std::string openSSH(kOpenSSHKeyError);
    const std::string rsa(kRSAKeyError);
    const std::string general(kPrivateKeyError);
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"Ed25519 with a passphrase",
         {sshKeygen("edpass", {"-t", "ed25519", "-N", "pass"}), openSSH}},
        {"OpenSSH ECDSA", {sshKeygen("ecopenssh", {"-t", "ecdsa", "-N", ""}), openSSH}},
        {"OpenSSH RSA", {sshKeygen("rsaopenssh", {"-t", "rsa", "-b", "1024", "-N", ""}), openSSH}},
        {"PKCS#1 RSA",
         {sshKeygen("rsapem", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", ""}), rsa}},
        {"PKCS#8 RSA",
         {sshKeygen("rsapkcs8", {"-t", "rsa", "-b", "1024", "-m", "PKCS8", "-N", ""}), general}},
        {"only armour", {"-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", general}},
        {"a blank in the body", {blank, general}},
        {"RSA inside a body that is no key",
         {"-----BEGIN PRIVATE KEY-----\nQRSA\n-----END PRIVATE KEY-----\n", general}},
        {"unequal check integers", {armour("OPENSSH PRIVATE KEY", uneven), openSSH}},
        {"two keys", {armour("OPENSSH PRIVATE KEY", twoKeys), openSSH}},
        {"empty", {"", general}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        const auto result = importPrivateKey(c.first);
        EXPECT_FALSE(result.key);
        EXPECT_EQ(result.error, c.second);
    }
    // The rebuilt body itself still reads: only the changed rule fails it.
    EXPECT_TRUE(importPrivateKey(armour("OPENSSH PRIVATE KEY", original)).key);
}

TEST(SSHByteReaderTest, NeverReadsPastTheEnd) {
    const std::vector<std::uint8_t> three{1, 2, 3};
    SSHByteReader shortInteger(three);
    EXPECT_FALSE(shortInteger.readUInt32());
    EXPECT_EQ(shortInteger.position(), 0u);

    const std::vector<std::uint8_t> huge{0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'};
    SSHByteReader hugeLength(huge);
    EXPECT_FALSE(hugeLength.readSSHBytes());
    EXPECT_EQ(hugeLength.position(), 0u);

    const std::vector<std::uint8_t> notUTF8{0, 0, 0, 2, 0xC3, 0x28};
    EXPECT_FALSE(SSHByteReader(notUTF8).readSSHString());
    const std::vector<std::uint8_t> text{0, 0, 0, 2, 'o', 'k', 0, 0, 0, 7};
    SSHByteReader reader(text);
    EXPECT_EQ(reader.readSSHString(), "ok");
    EXPECT_EQ(reader.readUInt32(), 7u);
    EXPECT_FALSE(reader.readUInt32());
}

}  // namespace
}  // namespace brennix::test

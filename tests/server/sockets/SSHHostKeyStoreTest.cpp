/*
 * Checks that the store keeps the first SSH host key remembered for a machine, reports a different
 * one as changed, and refuses to work over a file it cannot parse. The tests read and write the
 * store's JSON file directly, so its path, member names, time format and message texts are pinned
 * along with the verdicts. Steps within a test share that file and build on each other, so their
 * order matters. The last test holds the fingerprint against the installed ssh-keygen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ISODate.h"
#include "platform/virt/ChildProcess.h"
#include "server/sockets/SSHHostKeyStore.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Verdict = SSHHostKeyStore::Verdict;

// This text appears again as the JSON member name expected below, so the two must change together.
const auto kMachine = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
const auto kOther = *common::UUID::parse("22222222-2222-4222-8222-222222222222");
const SSHHostKey kFirst{"ssh-ed25519",
                        "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};
// Same type as kFirst, so only the blob tells the two apart.
const SSHHostKey kSecond{"ssh-ed25519",
                         "AAAAC3NzaC1lZDI1NTE5AAAAIBHH8zu1ib6TzyvLfcsQwHbmpxoP3rFiWn6bP4ty3hIF"};

class SSHHostKeyStoreTest : public CoreTestEnvironment {};

TEST_F(SSHHostKeyStoreTest, TheFirstKeyOfAMachineIsKeptAndEveryOtherRefused) {
    SSHHostKeyStore store;
    EXPECT_EQ(store.path(), configHome() / "Brennix" / "ssh_known_hosts.json");
    EXPECT_EQ(store.check(kMachine, kFirst).verdict, Verdict::unknown);

    // Midnight on 4 March 2026 plus 5h, which must be stored as 2026-03-04T05:00:00Z.
    const auto seen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h;
    ASSERT_TRUE(store.remember(kMachine, kFirst, seen).success);
    // Another connection's key never replaces the kept one.
    ASSERT_TRUE(store.remember(kMachine, kSecond).success);

    // Comparing the whole document also catches extra members, while whitespace and member order
    // don't matter.
    const auto stored = nlohmann::json::parse(readText(store.path()));
    EXPECT_EQ(stored, (nlohmann::json{{"11111111-1111-4111-8111-111111111111",
                                       {{"keyType", "ssh-ed25519"},
                                        {"publicKey", kFirst.publicKey},
                                        {"fingerprint", kFirst.fingerprint()},
                                        {"firstSeen", "2026-03-04T05:00:00Z"}}}}));
    struct stat info {};
    ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    struct Case {
        const char* name;
        common::UUID machine;
        SSHHostKey key;
        Verdict verdict;
    };
    const Case cases[] = {
        {"the kept key", kMachine, kFirst, Verdict::matches},
        {"another key", kMachine, kSecond, Verdict::changed},
        {"the same blob as another type",
         kMachine,
         {"ecdsa-sha2-nistp256", kFirst.publicKey},
         Verdict::changed},
        {"another machine", kOther, kSecond, Verdict::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so the verdict has to come from the file rather than from
        // state held in `store`.
        EXPECT_EQ(SSHHostKeyStore().check(c.machine, c.key).verdict, c.verdict);
    }
    EXPECT_EQ(store.check(kMachine, kSecond).message,
              "Host key verification failed \xE2\x80\x94 the SSH host key of this VM has changed "
              "(now " +
                  kSecond.fingerprint() + ", expected " + kFirst.fingerprint() +
                  "). Nothing was sent to it. The guest may have been reinstalled, or another "
                  "machine may be answering in its place: the host's operator must check and "
                  "accept the new key before this VM can be reached over SSH.");

    // Removing the member by hand forgets the key.
    writeText(store.path(), "{}");
    // The same object and key gave `changed` just before, so the store must notice the edited
    // file.
    EXPECT_EQ(store.check(kMachine, kSecond).verdict, Verdict::unknown);
}

TEST_F(SSHHostKeyStoreTest, AnUnreadableStoreRefusesAndIsLeftAlone) {
    SSHHostKeyStore store;
    std::filesystem::create_directories(store.path().parent_path());
    writeText(store.path(), "{");
    const auto check = store.check(kMachine, kFirst);
    EXPECT_EQ(check.verdict, Verdict::unreadable);
    EXPECT_EQ(check.message, "Cannot check the SSH host key: Settings file " +
                                 store.path().string() +
                                 " cannot be read: parse error at line 1, column 2: syntax error "
                                 "while parsing object key - unexpected end of input; expected "
                                 "string literal. It was left unchanged.");
    // Starting over with an empty store here would lose whatever keys the damaged file still
    // holds.
    EXPECT_FALSE(store.remember(kMachine, kFirst).success);
    EXPECT_EQ(readText(store.path()), "{");
}

TEST_F(SSHHostKeyStoreTest, FingerprintIsTheOneSSHKeygenPrints) {
    if (!findProgram("ssh-keygen")) GTEST_SKIP() << "ssh-keygen not found";
    const auto key = home() / "key";
    // The empty -N avoids a passphrase prompt, and -C fixes the comment to one word.
    auto made = runProgram(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f", key.string()}, 60s);
    ASSERT_TRUE(made.status && made.status->code == 0) << made.errorOutput;
    const std::string line = readText(key.string() + ".pub");
    const auto space = line.find(' ');
    // For "ssh-ed25519 AAAA… x" the first space is at 11, so the type is characters 0 to 10 and
    // the blob runs from 12 up to the next space.
    const SSHHostKey hostKey{line.substr(0, space),
                             line.substr(space + 1, line.find(' ', space + 1) - space - 1)};
    const auto printed = runProgram({"ssh-keygen", "-l", "-f", key.string() + ".pub"}, 60s);
    // "256 SHA256:… x (ED25519)"
    const auto start = printed.output.find(' ') + 1;
    // The first space is at 3, so the cut starts at 4 and keeps the "SHA256:" prefix.
    EXPECT_EQ(hostKey.fingerprint(),
              printed.output.substr(start, printed.output.find(' ', start) - start));
    // The space and "!" lie outside the base64 alphabet, and such a blob must give an empty
    // fingerprint.
    const SSHHostKey notBase64{"ssh-ed25519", "not base64!"};
    EXPECT_EQ(notBase64.fingerprint(), "");
}

}  // namespace
}  // namespace brennix::test

/*
 * Checks how UserDefaultManager keeps its scoped tokens: list edits, lookups, new secrets, use
 * stamps and recovery codes, seen through the accessors and in the JSON settings file. A test puts
 * a known list in place, acts on the shared manager, then compares what the accessors answer with
 * what the file holds. Use stamps take two steps: an accessor shows them at once, while the file
 * gets them on flush() or from a background worker, so a test must flush or poll before it reads
 * them from the file. A second UserDefaultManager on the same path stands for another process or a
 * restart, since it shares nothing with the first but the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ISODate.h"
#include "core/RecoveryCodes.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Secret and label are built from the id, so a test can look up "secret-t2" without keeping the
// token. The creation time is fixed, which lets two tokens made with the same arguments compare
// equal.
ScopedToken makeToken(std::string id, Strings vmNames = {"*"}, bool active = true) {
    ScopedToken token;
    token.tokenId = id;
    token.secret = "secret-" + id;
    token.label = "label " + id;
    token.vmNames = std::move(vmNames);
    token.createdAt = common::parseISODate("2024-05-01T10:00:00Z").value();
    token.isActive = active;
    return token;
}

// A use time with digits below the microsecond, and the stamp kept of it.
const auto kUsedAt =
    common::parseISODate("2024-06-01T12:34:56Z").value() + std::chrono::nanoseconds(123'456'789);
// 123,456,789 ns cut to whole microseconds is 123,456; rounding would give 123,457, so the pair
// tells the two apart.
const auto kStampedAt =
    common::parseISODate("2024-06-01T12:34:56Z").value() + std::chrono::microseconds(123'456);

class ScopedTokenStoreTest : public test::CoreTestEnvironment {
protected:
    fs::path settingsPath() const { return configHome() / "Brennix" / "settings.json"; }
    // A missing file reads as empty text, so two calls can be compared even before anything was
    // written.
    std::string fileText() const { return test::fileText(settingsPath()).value_or(""); }
    // Goes to the file and not to the manager, so stamps still pending do not show here. An empty
    // file or a missing list makes nlohmann throw, which fails the test.
    nlohmann::json storedTokens() const {
        return nlohmann::json::parse(fileText()).at("scopedTokens");
    }
    UserDefaultManager& settings() { return UserDefaultManager::shared(); }
};

// Removing a machine takes out each entry that equals its name, and a token left with an empty
// list becomes inactive. Renaming replaces entries where they stand.
TEST_F(ScopedTokenStoreTest, MachineRenamesAndRemovalsRewriteTheLists) {
    struct Case {
        Strings before;
        bool activeBefore;
        Strings after;
        bool activeAfter;
    };
    // {"vm1", "vm1", "vm3"} loses both copies and stays active, while {"vm1"} ends empty and
    // inactive. A list that was empty from the start is switched off too, though nothing was
    // removed from it. "*" counts as an ordinary entry that keeps the token active. "vm10" and
    // "VM1" stay, because names are compared whole and with their case.
    const Case removals[] = {
        {{"vm1", "vm2"}, true, {"vm2"}, true},
        {{"vm1"}, true, {}, false},
        {{}, true, {}, false},
        {{"*"}, true, {"*"}, true},
        {{"*", "vm1"}, true, {"*", "vm1"}, true},
        {{"vm1", "vm1", "vm3"}, true, {"vm3"}, true},
        {{"vm10", "VM1"}, false, {"vm10", "VM1"}, false},
    };
    std::vector<ScopedToken> tokens;
    // Ids follow the row number, and the checks below pair after[i] with removals[i], so the store
    // has to keep the order of the list.
    for (std::size_t i = 0; i < std::size(removals); ++i) {
        tokens.push_back(
            makeToken("t" + std::to_string(i), removals[i].before, removals[i].activeBefore));
    }
    ASSERT_TRUE(settings().setScopedTokens(tokens).success);
    ASSERT_TRUE(settings().removeVirtualMachineFromTokens("vm1").success);
    const auto after = settings().scopedTokens();
    // Fatal on purpose: the loop indexes `after` by row number and would run past its end if a
    // token were lost.
    ASSERT_EQ(after.size(), std::size(removals));
    for (std::size_t i = 0; i < std::size(removals); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].vmNames, removals[i].after);
        EXPECT_EQ(after[i].isActive, removals[i].activeAfter);
    }

    // Both copies of "a" change and the list is not made unique: {a, c, a} becomes {b, c, b}.
    ASSERT_TRUE(settings().setScopedTokens({makeToken("r", {"a", "c", "a"})}).success);
    ASSERT_TRUE(settings().renameVirtualMachineInTokens("a", "b").success);
    EXPECT_EQ(settings().scopedTokenForId("r")->vmNames, (Strings{"b", "c", "b"}));
}

// The store accepts two tokens with the same id. Lookups answer the earlier one, told apart here
// by its label, but deletion takes both.
TEST_F(ScopedTokenStoreTest, LookupsAnswerTheFirstMatch) {
    ScopedToken duplicate = makeToken("t1");
    duplicate.label = "second";
    ASSERT_TRUE(settings().setScopedTokens({makeToken("t1"), duplicate, makeToken("t2")}).success);
    EXPECT_EQ(settings().scopedTokenForId("t1")->label, "label t1");
    EXPECT_EQ(settings().scopedTokenForSecret("secret-t2")->tokenId, "t2");
    // Secrets match with their exact case, and an empty secret matches no token.
    EXPECT_FALSE(settings().scopedTokenForSecret("SECRET-t2"));
    EXPECT_FALSE(settings().scopedTokenForSecret(""));
    EXPECT_FALSE(settings().scopedTokenForId("t3"));

    // Three tokens were stored and two share the id "t1", so one is left.
    ASSERT_TRUE(settings().deleteScopedToken("t1").success);
    ASSERT_EQ(settings().scopedTokens().size(), 1u);
    EXPECT_EQ(settings().scopedTokens()[0].tokenId, "t2");
}

// Only the secret's owner changes, and it keeps its place in the list: "t2" is still at index 1
// afterwards.
TEST_F(ScopedTokenStoreTest, RegeneratedSecretReplacesTheOldOneInPlace) {
    ASSERT_TRUE(
        settings().setScopedTokens({makeToken("t1"), makeToken("t2"), makeToken("t3")}).success);
    const auto changed = settings().regenerateScopedTokenSecret("t2");
    ASSERT_TRUE(changed);
    // The new secret has the shape of an upper-case UUID: hex groups of 8, 4, 4, 4 and 12 digits.
    EXPECT_TRUE(std::regex_match(changed->secret,
                                 std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")))
        << changed->secret;
    EXPECT_FALSE(settings().scopedTokenForSecret("secret-t2"));
    // Both sides are optionals, so this compares whole tokens and also fails when the lookup finds
    // none.
    EXPECT_EQ(settings().scopedTokenForSecret(changed->secret), changed);
    EXPECT_EQ(settings().scopedTokens().at(1), *changed);

    // For an unknown id nothing is returned and the file stays the same byte for byte.
    const std::string before = fileText();
    EXPECT_FALSE(settings().regenerateScopedTokenSecret("missing"));
    EXPECT_EQ(fileText(), before);
}

TEST_F(ScopedTokenStoreTest, UseIsVisibleAtOnceAndStoredOnFlush) {
    ASSERT_TRUE(settings().setScopedTokens({makeToken("t1"), makeToken("t2")}).success);
    settings().recordScopedTokenUse("t1", "10.0.0.7", kUsedAt);
    // A use of an unknown id is ignored without an error; it must not end up on another token,
    // which the check on index 1 below confirms.
    settings().recordScopedTokenUse("missing", "10.0.0.8", kUsedAt);

    const auto seen = settings().scopedTokenForId("t1");
    ASSERT_TRUE(seen && seen->lastUsedAt);
    // Stamps keep whole microseconds, cut down rather than rounded.
    EXPECT_EQ(*seen->lastUsedAt, kStampedAt);
    EXPECT_EQ(seen->lastUsedFromIP, "10.0.0.7");
    EXPECT_EQ(settings().scopedTokenForSecret("secret-t1")->lastUsedFromIP, "10.0.0.7");
    EXPECT_FALSE(settings().scopedTokens().at(1).lastUsedAt);

    settings().flush();
    const auto stored = storedTokens();
    EXPECT_EQ(stored.at(0).at("lastUsedFromIP"), "10.0.0.7");
    // The stamp is stored as a number, not as ISO text like the dates in this test's source.
    EXPECT_TRUE(stored.at(0).at("lastUsedAt").is_number());
    EXPECT_FALSE(stored.at(1).contains("lastUsedAt"));
    // The fresh manager can only know the stamp from the file. Equality with `seen` means that the
    // microseconds survive being written as a number and read back.
    EXPECT_EQ(UserDefaultManager(settingsPath()).scopedTokenForId("t1"), seen);
}

TEST_F(ScopedTokenStoreTest, WorkerWritesStampsWithoutAFlush) {
    ASSERT_TRUE(settings().setScopedTokens({makeToken("t1")}).success);
    settings().recordScopedTokenUse("t1", "10.0.0.9", kUsedAt);
    // A hang guard only: the worker writes within about a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the file, because the accessors would show the pending stamp straight away and prove
    // nothing about the worker. A read may fall in the middle of a write, so the file has to be
    // replaced atomically: half a document would make the parse throw.
    while (!storedTokens().at(0).contains("lastUsedFromIP") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The default "" turns a timeout into a failed comparison instead of an exception for a
    // missing key.
    EXPECT_EQ(storedTokens().at(0).value("lastUsedFromIP", ""), "10.0.0.9");
}

// Requests on many threads stamp at once: every token's latest use is seen at once and
// written, whichever thread made it, also after those threads ended.
TEST_F(ScopedTokenStoreTest, UsesStampedOnManyThreadsAreSeenAndWrittenWithTheLatestOfEach) {
    ASSERT_TRUE(settings()
                    .setScopedTokens({makeToken("t0"), makeToken("t1"), makeToken("t2"),
                                      makeToken("t3"), makeToken("shared")})
                    .success);
    using namespace std::chrono_literals;
    // Each thread stamps its own token at +0 to +199 s, so +199 s is the latest there. For
    // "shared", thread 2 goes from +500 to +699 s while the others stay at or below +199 s, so
    // +699 s and thread 2's address must win even if another thread stamps last.
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
        // `index` is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([this, index] {
            const std::string own = "t" + std::to_string(index);
            const std::string address = "10.0.0." + std::to_string(index);
            for (int use = 0; use < 200; ++use) {
                settings().recordScopedTokenUse(own, address, kUsedAt + std::chrono::seconds(use));
                // Thread 2 holds the latest use of the shared token, whatever the order.
                settings().recordScopedTokenUse("shared", address,
                                                kUsedAt + std::chrono::seconds(index == 2 ? 500 + use
                                                                                          : use));
            }
        });
    }
    // The joins come before the checks, so the stamps are looked up when the threads that made
    // them are gone.
    for (auto& thread : threads) thread.join();

    // Run once on the pending state and once on the written one. A failed ASSERT leaves just this
    // lambda, before the fixed indexes below could go out of range.
    const auto check = [](const std::vector<ScopedToken>& tokens, const char* when) {
        ASSERT_EQ(tokens.size(), 5u) << when;
        for (int index = 0; index < 4; ++index) {
            EXPECT_EQ(tokens[index].lastUsedAt, kStampedAt + 199s) << when << ": t" << index;
            EXPECT_EQ(tokens[index].lastUsedFromIP, "10.0.0." + std::to_string(index))
                << when << ": t" << index;
        }
        EXPECT_EQ(tokens[4].lastUsedAt, kStampedAt + 699s) << when << ": shared";
        EXPECT_EQ(tokens[4].lastUsedFromIP, "10.0.0.2") << when << ": shared";
    };
    check(settings().scopedTokens(), "pending");
    EXPECT_EQ(settings().scopedTokenForId("shared")->lastUsedAt, kStampedAt + 699s);
    EXPECT_EQ(settings().scopedTokenForSecret("secret-shared")->lastUsedAt, kStampedAt + 699s);
    settings().flush();
    check(UserDefaultManager(settingsPath()).scopedTokens(), "written");

    // A later use on a new thread is written on the next flush.
    std::thread([this] { settings().recordScopedTokenUse("t0", "10.0.0.9", kUsedAt + 900s); })
        .join();
    // The first flush has already emptied what was pending, so this one must pick up a stamp from
    // a thread that started and ended since.
    settings().flush();
    EXPECT_EQ(UserDefaultManager(settingsPath()).scopedTokenForId("t0")->lastUsedAt,
              kStampedAt + 900s);
}

TEST_F(ScopedTokenStoreTest, StampOfADeletedTokenIsDropped) {
    ASSERT_TRUE(settings().setScopedTokens({makeToken("t1"), makeToken("t2")}).success);
    settings().recordScopedTokenUse("t1", std::nullopt, kUsedAt);
    // The second manager deletes "t1" in the file while the first still holds a pending stamp for
    // it.
    UserDefaultManager other(settingsPath());
    ASSERT_TRUE(other.deleteScopedToken("t1").success);
    // The flush has to apply stamps to the list as it now stands in the file. Writing back the
    // first manager's own list would bring the deleted token to life again.
    settings().flush();
    const auto stored = storedTokens();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(0).at("tokenId"), "t2");
    EXPECT_FALSE(stored.at(0).contains("lastUsedAt"));
}

// Dates are stored as seconds since 2001-01-01 00:00 UTC: 00:01:40 on that day is 1 min 40 s
// later, hence 100. An unset expiry leaves its key out, while "extendedPermissions" is written
// even though makeToken does not set it.
TEST_F(ScopedTokenStoreTest, StoredFormUsesReferenceDateNumbers) {
    ScopedToken token = makeToken("t1");
    token.createdAt = common::parseISODate("2001-01-01T00:01:40Z").value();
    ASSERT_TRUE(settings().setScopedTokens({token}).success);
    const auto stored = storedTokens().at(0);
    EXPECT_TRUE(stored.at("createdAt").is_number());
    EXPECT_EQ(stored.at("createdAt"), 100);
    EXPECT_TRUE(stored.contains("extendedPermissions"));
    EXPECT_FALSE(stored.contains("expiresAt"));
    EXPECT_EQ(settings().scopedTokens(), std::vector<ScopedToken>{token});
}

TEST_F(ScopedTokenStoreTest, UndecodableListReadsEmptyAndIsNeverOverwritten) {
    // Records keyed by id where the list belongs: no record can be told apart.
    nlohmann::json good = makeToken("t1");
    // One record is complete and the other lacks its secret, so even a record that would decode
    // alone must not be picked out of the object.
    nlohmann::json bad = makeToken("t2");
    bad.erase("secret");
    fs::create_directories(settingsPath().parent_path());
    // nlohmann turns a brace list of pairs that start with a string into an object, so
    // "scopedTokens" becomes an object keyed by id instead of an array.
    std::ofstream(settingsPath()) << nlohmann::json{
        {"scopedTokens", {{"t1", good}, {"t2", bad}}},
        {"favorites", false}}.dump(2);
    const std::string before = fileText();

    EXPECT_TRUE(settings().scopedTokens().empty());
    EXPECT_FALSE(settings().scopedTokenForSecret("secret-t1"));
    // Every kind of change is refused here, even replacing the whole list with an empty one,
    // because saving would destroy records that could not be read.
    EXPECT_FALSE(settings().deleteScopedToken("t2").success);
    EXPECT_FALSE(settings().removeVirtualMachineFromTokens("vm1").success);
    EXPECT_FALSE(settings()
                     .modifyScopedTokens([](std::vector<ScopedToken>& tokens) {
                         tokens.push_back(makeToken("t3"));
                     })
                     .success);
    EXPECT_FALSE(settings().setScopedTokens({}).success);
    // The stamp finds no token to go to, and the flush must not write the file for it.
    settings().recordScopedTokenUse("t1", "10.0.0.1", kUsedAt);
    settings().flush();
    EXPECT_EQ(fileText(), before);
    // Alerts pass through the main queue, so it has to run before their absence means anything.
    mainQueue.runPending();
    EXPECT_TRUE(alerts.alerts().empty()) << "the file itself is readable";

    // The rest of the file stays usable.
    EXPECT_FALSE(settings().boolForKey("favorites"));
    ASSERT_TRUE(settings().addRecentTemplate("x").success);
    // Saving another setting carries the undecoded value along: both records are still there.
    EXPECT_EQ(nlohmann::json::parse(fileText()).at("scopedTokens").size(), 2u);
}

// A code is matched by its hash, and its hash is removed on use. The stored hashes are of
// lower-case codes, yet "AAAA-1111" is accepted, so the entry is lower-cased before it is hashed.
TEST_F(ScopedTokenStoreTest, TokenRecoveryCodesAreUsedUpOnce) {
    ScopedToken token = makeToken("t1");
    token.totpSecret = "JBFHX9CSUMMI2IFV";
    token.totpRecoveryCodeHashes = Strings{sha256Hex("aaaa-1111"), sha256Hex("bbbb-2222")};
    ASSERT_TRUE(settings().setScopedTokens({token, makeToken("t2")}).success);

    EXPECT_TRUE(settings().consumeTokenRecoveryCode("t1", "AAAA-1111"));
    EXPECT_FALSE(settings().consumeTokenRecoveryCode("t1", "AAAA-1111"));
    EXPECT_FALSE(settings().consumeTokenRecoveryCode("t2", "bbbb-2222")) << "no codes";
    EXPECT_FALSE(settings().consumeTokenRecoveryCode("t3", "bbbb-2222"));
    EXPECT_EQ(settings().scopedTokenForId("t1")->totpRecoveryCodeHashes,
              Strings{sha256Hex("bbbb-2222")});

    EXPECT_TRUE(settings().consumeTokenRecoveryCode("t1", "bbbb-2222"));
    // Using the last code clears the optional itself instead of leaving an empty list, and the key
    // disappears from the file. The TOTP secret stays.
    EXPECT_FALSE(settings().scopedTokenForId("t1")->totpRecoveryCodeHashes);
    EXPECT_FALSE(storedTokens().at(0).contains("totpRecoveryCodeHashes"));
    EXPECT_EQ(storedTokens().at(0).at("totpSecret"), "JBFHX9CSUMMI2IFV");
}

// Stamps written by one store and secret changes made by another never undo each other.
TEST_F(ScopedTokenStoreTest, ConcurrentStampsAndChangesLoseNothing) {
    ASSERT_TRUE(settings().setScopedTokens({makeToken("t1"), makeToken("t2")}).success);
    // The two managers share no memory, only the file, so each change has to be made on the list
    // as the file holds it at that moment.
    UserDefaultManager stamping(settingsPath());
    UserDefaultManager changing(settingsPath());

    std::thread stamps([&] {
        for (int i = 0; i < 500; ++i) stamping.recordScopedTokenUse("t1", "10.0.0.7", kUsedAt);
    });
    // Written by one thread and read here after its join, so it needs no lock.
    std::string lastSecret;
    std::thread changes([&] {
        ASSERT_TRUE(changing.deleteScopedToken("t2").success);
        for (int i = 0; i < 100; ++i) {
            const auto changed = changing.regenerateScopedTokenSecret("t1");
            ASSERT_TRUE(changed);
            lastSecret = changed->secret;
        }
    });
    stamps.join();
    changes.join();
    // Runs after the last new secret was stored. If it wrote an older list, "t2" or an earlier
    // secret would come back.
    stamping.flush();

    UserDefaultManager reader(settingsPath());
    const auto tokens = reader.scopedTokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].tokenId, "t1");
    EXPECT_EQ(tokens[0].secret, lastSecret);
    EXPECT_EQ(tokens[0].lastUsedFromIP, "10.0.0.7");
    EXPECT_EQ(tokens[0].lastUsedAt, kStampedAt);
}

}  // namespace
}  // namespace brennix

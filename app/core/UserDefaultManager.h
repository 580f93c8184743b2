#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Outcome.h"
#include "common/SettingsFile.h"
#include "common/StoredRead.h"
#include "core/AppAppearance.h"
#include "core/ScopedToken.h"
#include "core/Secrets.h"
#include "core/SortOption.h"
#include "core/SortOptionBasic.h"

namespace brennix {

// The application's settings, in $XDG_CONFIG_HOME/Brennix/settings.json.
//
// Value types: Bool as a JSON boolean, Int as a JSON integer, Double as a JSON number, text
// as a string, array of text as an array of strings, data as a Base64 string. A stored value
// of another JSON type reads as absent. Registered defaults answer for keys never written;
// they are held in memory only. Every read is served from a cached snapshot of the file that
// is refreshed when the file changes; every write is a locked read-modify-write of the file.
//
// A write refused because the file cannot be read (or failing otherwise) is answered as a
// failed Outcome; the first such failure of an instance is also reported as an error under
// "Brennix".
class UserDefaultManager {
public:
    static constexpr std::string_view kFileName = "settings.json";

    static constexpr std::string_view kServerModeKey = "serverMode";
    static constexpr std::string_view kVmSortOptionKey = "vmSortOption";
    static constexpr std::string_view kTemplateSortOptionKey = "templateSortOption";
    static constexpr std::string_view kSnapshotSortOptionKey = "snapshotSortOption";
    static constexpr std::string_view kRecentVirtualMachinesKey = "recentVirtualMachines";
    static constexpr std::string_view kRecentTemplatesKey = "recentTemplates";
    static constexpr std::string_view kRecentSnapshotsKeyPrefix = "recentSnapshots_";
    static constexpr std::string_view kUpdateReminderDateKey = "updateReminderDate";
    static constexpr std::string_view kAppearanceKey = "appearance";
    static constexpr std::string_view kMasterTotpRecoveryCodeHashesKey =
        "masterTotpRecoveryCodeHashes";
    static constexpr std::string_view kScopedTokensKey = "scopedTokens";
    static constexpr std::size_t kRecentListLimit = 10;

    // Over $XDG_CONFIG_HOME/Brennix/settings.json of this moment's environment.
    UserDefaultManager();
    explicit UserDefaultManager(std::filesystem::path path);
    // Writes pending token-use stamps.
    ~UserDefaultManager();
    UserDefaultManager(const UserDefaultManager&) = delete;
    UserDefaultManager& operator=(const UserDefaultManager&) = delete;

    static std::filesystem::path defaultPath();
    static UserDefaultManager& shared();

    const std::filesystem::path& path() const { return file_.path(); }
    // Set while settings.json exists but cannot be read.
    std::optional<common::SettingsFileError> fileError() const { return file_.error(); }

    // The registered defaults, by key (a JSON boolean, integer or string each).
    static const std::map<std::string, nlohmann::json, std::less<>>& registeredDefaults();

    // --- Generic access. Each read answers the stored value of the key's type, else the
    // registered default, else `fallback` (or none).
    bool boolForKey(std::string_view key, bool fallback = false) const;
    std::int64_t integerForKey(std::string_view key, std::int64_t fallback = 0) const;
    double doubleForKey(std::string_view key, double fallback = 0) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
    std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) const;
    // True when a value is stored (not null) or registered under the key.
    bool objectExists(std::string_view key) const;

    common::Outcome set(std::string_view key, bool value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) common::Outcome set(std::string_view key, T value) {
        return setInteger(key, static_cast<std::int64_t>(value));
    }
    common::Outcome set(std::string_view key, double value);
    common::Outcome set(std::string_view key, std::string_view value);
    common::Outcome set(std::string_view key, const char* value) {
        return set(key, std::string_view(value));
    }
    common::Outcome set(std::string_view key, const std::string& value) {
        return set(key, std::string_view(value));
    }
    common::Outcome set(std::string_view key, const std::vector<std::string>& value);
    // Data: stored as Base64 text.
    common::Outcome set(std::string_view key, const std::vector<std::uint8_t>& value);
    common::Outcome removeObject(std::string_view key);

    // --- Typed operations.
    bool serverMode() const;
    // Stores the flag, then tells the main window (when a MainWindowHook is installed).
    common::Outcome setServerMode(bool on);

    // A stored text that is not one of the cases reads as nameAscending.
    SortOption vmSortOption() const;
    common::Outcome setVmSortOption(SortOption option);
    SortOptionBasic templateSortOption() const;
    common::Outcome setTemplateSortOption(SortOptionBasic option);
    SortOptionBasic snapshotSortOption() const;
    common::Outcome setSnapshotSortOption(SortOptionBasic option);

    // Most recent first, at most ten; adding moves the first equal entry to the front.
    std::vector<std::string> recentVirtualMachines() const;
    std::vector<std::string> recentTemplates() const;
    std::vector<std::string> recentSnapshots(std::string_view vmName) const;
    common::Outcome addRecentVirtualMachine(std::string_view name);
    common::Outcome addRecentTemplate(std::string_view name);
    common::Outcome addRecentSnapshot(std::string_view vmName, std::string_view snapshotName);
    static std::string recentSnapshotsKey(std::string_view vmName);

    // Seconds since 1970 stored; 0 or absent reads as none; none removes the key.
    std::optional<std::chrono::system_clock::time_point> updateReminderDate() const;
    common::Outcome setUpdateReminderDate(
        std::optional<std::chrono::system_clock::time_point> date);

    // "System", "Light" or "Dark" exactly; anything else reads as system.
    AppAppearance appearance() const;
    common::Outcome setAppearance(AppAppearance appearance);

    // The client allowlist the HTTP server enforces now: none while "ipAllowlistEnabled" is off
    // or absent (its default); "ipAllowlist" while it is on. A guard fails closed: while the
    // file, the switch or the list cannot be read (a switch that is not a JSON boolean, a list
    // that is not an array of texts), the list is empty, which admits only loopback clients.
    std::optional<std::vector<std::string>> enforcedAllowlist() const;

    std::optional<std::vector<std::string>> masterTotpRecoveryCodeHashes() const;
    // None removes the key.
    common::Outcome setMasterTotpRecoveryCodeHashes(
        const std::optional<std::vector<std::string>>& hashes);
    // True when the code matched a stored digest, which is then used up (the key goes when
    // the last one is used).
    bool consumeMasterRecoveryCode(std::string_view code);

    // --- Scoped tokens. The list reads as empty when absent or undecodable; an undecodable
    // list is never overwritten (every write answers a failure). Each record is read on its
    // own: one that does not read admits nobody, hides no other and is written back as it was
    // until it is deleted by its id. A change that would store a record that does not read
    // back is refused whole. Reads include token-use stamps not yet written.
    std::vector<ScopedToken> scopedTokens() const;
    // The stored records that do not read as tokens, in their order.
    std::vector<UnreadableScopedToken> unreadableScopedTokens() const;
    // The list as stored: the tokens (with their pending use stamps) and the records that do not
    // read as tokens; or why the list cannot be read (the settings file, or its "scopedTokens"
    // value). No list yet is no tokens.
    common::StoredRead<StoredScopedTokens> scopedTokensRead() const;
    // False while the settings file or the stored "scopedTokens" value cannot be read: the list
    // then reads as empty and every change of it is refused.
    bool scopedTokensReadable() const;
    common::Outcome setScopedTokens(const std::vector<ScopedToken>& tokens);
    // The one way to change the list: `change` gets the current list, read afresh under the
    // file's lock, and the result is written. Used for adding and editing tokens.
    common::Outcome modifyScopedTokens(
        const std::function<void(std::vector<ScopedToken>&)>& change);

    // The first token whose secret equals `secret`; every token is compared in constant time.
    std::optional<ScopedToken> scopedTokenForSecret(std::string_view secret) const;
    // The same for a secret already hashed with secretDigest.
    std::optional<ScopedToken> scopedTokenForDigest(const SecretDigest& presented) const;
    // The stored token itself, shared with the decoded list it belongs to: no copy and no last
    // use applied, for the request path, which decides on the token's access alone.
    std::shared_ptr<const ScopedToken> storedTokenForDigest(const SecretDigest& presented) const;
    std::optional<ScopedToken> scopedTokenForId(std::string_view tokenId) const;
    // Removes every token with that id, or the unreadable record named so (one that bears a
    // token's id goes by a name of its own, and stays); writes the list also when none
    // matched. `found`, when given, tells whether one did.
    common::Outcome deleteScopedToken(std::string_view tokenId, bool* found = nullptr);
    // Gives the first token with that id a new secret (upper-case UUID text) and answers it;
    // none (and nothing written) when no token has that id or the write failed.
    std::optional<ScopedToken> regenerateScopedTokenSecret(std::string_view tokenId);
    // Uses up one recovery code of the token; the field goes when the last one is used.
    bool consumeTokenRecoveryCode(std::string_view tokenId, std::string_view code);
    // Stamps the token's last use, at `usedAt` (to the microsecond), at once in memory; the
    // stamps are written by a worker at most once per second, before any other change of the
    // list, and on flush(). A stamp of a token deleted meanwhile is dropped.
    void recordScopedTokenUse(std::string_view tokenId,
                              const std::optional<std::string>& clientAddress,
                              std::chrono::system_clock::time_point usedAt);
    // Replaces every entry equal to `oldName` in the machines of every token, or of the tokens
    // with the ids `onlyIn` when given; writes only when some token names `oldName`.
    // `renamedIn`, when given, receives the ids of the tokens changed.
    common::Outcome renameVirtualMachineInTokens(std::string_view oldName, std::string_view newName,
                                                 std::vector<std::string>* renamedIn = nullptr,
                                                 const std::vector<std::string>* onlyIn = nullptr);
    // Removes the machine from every token without "*"; a token left without machines is
    // made inactive. Writes only when such a token names the machine.
    common::Outcome removeVirtualMachineFromTokens(std::string_view name);

    // Writes pending token-use stamps now.
    void flush();
    // Writes the pending stamps and takes no more: later uses are not stamped. The
    // application's orderly end calls it once its server has stopped, so that the stamps are
    // written before the process's exit handlers run; the destructor does it otherwise.
    void finishStamps();

private:
    struct Stamp {
        std::chrono::system_clock::time_point at;
        std::optional<std::string> address;
        bool operator==(const Stamp&) const = default;
    };
    struct DecodedTokens {
        common::SettingsFile::Snapshot source;
        std::shared_ptr<const std::vector<ScopedToken>> tokens;  // null: undecodable
        std::shared_ptr<const std::vector<UnreadableScopedToken>> unreadable;
        // The digests of the tokens' secrets, in the same order.
        std::shared_ptr<const std::vector<SecretDigest>> digests;
    };

    std::optional<nlohmann::json> stored(std::string_view key) const;
    std::optional<nlohmann::json> storedOrRegistered(std::string_view key) const;
    common::Outcome setInteger(std::string_view key, std::int64_t value);
    common::Outcome setValue(std::string_view key, nlohmann::json value);
    common::Outcome write(const std::function<bool(nlohmann::json&)>& change);
    common::Outcome addRecent(const std::string& key, std::string_view name);
    void reportFailure(const common::Outcome& outcome);

    std::shared_ptr<const std::vector<ScopedToken>> storedTokens() const;
    // The stored tokens with the digests of their secrets (tokens null: undecodable).
    DecodedTokens decodedTokens() const;
    // The same as the calling thread last took it, answered without a lock or a shared count
    // while the settings object it was decoded from is still current on this thread; valid
    // until the thread's next call.
    const DecodedTokens& threadTokens() const;
    // Reads the list afresh under the lock, applies pending stamps and `change`, and writes
    // when `change` answers true.
    common::Outcome changeTokens(const std::function<bool(std::vector<ScopedToken>&)>& change);
    // The same with the unreadable records at hand.
    common::Outcome changeStoredTokens(const std::function<bool(StoredScopedTokens&)>& change);
    // Sets the last use of the first token of each stamped id; true when any was set.
    bool applyStamps(std::vector<ScopedToken>& tokens,
                     const std::map<std::string, Stamp, std::less<>>& stamps) const;
    // Every pending stamp, the latest of each token's.
    std::map<std::string, Stamp, std::less<>> pendingStamps() const;
    // Forgets each pending stamp no newer than the one written for its token.
    void forgetStamps(const std::map<std::string, Stamp, std::less<>>& written);
    // The calling thread's own pending stamps, made on its first use.
    struct StampShard;
    StampShard& threadShard();
    std::vector<std::shared_ptr<StampShard>> stampShards() const;
    void writeStamps(bool dropOnFailure);
    void runStampWorker();

    common::SettingsFile file_;
    std::atomic<bool> reportedFailure_{false};

    mutable std::mutex tokenCacheMutex_;
    mutable DecodedTokens tokenCache_;

    // Each thread that stamps a use keeps its pending stamps apart, so that requests on
    // different threads meet no shared lock; the worker and readers gather them.
    const std::uint64_t instance_;
    mutable std::mutex shardsMutex_;
    std::vector<std::shared_ptr<StampShard>> shards_;

    mutable std::mutex stampMutex_;
    // A thread stamped a token it held no stamp of since the last write.
    bool stampsWaiting_ = false;
    std::condition_variable stampWake_;
    std::chrono::steady_clock::time_point lastStampWrite_{};
    std::atomic<bool> stopping_{false};
    std::thread stampWorker_;
};

}  // namespace brennix

/*
 * Keeps the application's settings in one JSON object on disk and reads them by type, with
 * registered defaults behind some keys. A write hands the settings file a change function, whose
 * result says whether there is something to store. Scoped tokens live in the same object: they are
 * decoded once per snapshot of the file into a shared cache, of which threads that look up secrets
 * keep their own copy. Uses of tokens collect as stamps in per-thread shards; a background worker
 * writes them into the list, and the listing calls lay the pending ones over the stored tokens.
 */
#include "core/UserDefaultManager.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "common/Base64.h"
#include "common/UUID.h"
#include "common/XDGPaths.h"
#include "core/Alerts.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MainWindowHook.h"
#include "core/RecoveryCodes.h"
#include "core/Secrets.h"
#include "core/SharedInstance.h"

namespace brennix {

namespace {

using Clock = std::chrono::system_clock;
using common::Outcome;

constexpr std::string_view kUndecodableTokensMessage =
    "The stored scoped tokens cannot be read. They were left unchanged.";

std::string keyText(std::string_view key) { return std::string(key); }

// The value under `key` when present and not null.
const nlohmann::json* findValue(const nlohmann::json& object, const std::string& key) {
    // The result points into `object`, so it holds only until that member is changed or erased. A
    // null counts as absent, which lets the callers treat both alike.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Whether a token that admitted requests before the change no longer does with its secret,
// or does for less: removed (revoked), deactivated, given a new secret, given an expiry that
// has passed, or narrowed (a machine fewer, a lower scope, a permission less).
bool takesAccessBack(const std::vector<ScopedToken>& before,
                     const std::vector<ScopedToken>& after) {
    // One moment serves every comparison, so a token cannot expire between the look at its old
    // form and the look at its new one.
    const auto moment = Clock::now();
    return std::any_of(before.begin(), before.end(), [&](const ScopedToken& old) {
        // A token that admitted nobody before the change has no access to lose.
        if (!old.isActive || old.isExpired(moment)) return false;
        const auto now = std::find_if(after.begin(), after.end(), [&](const ScopedToken& token) {
            return token.tokenId == old.tokenId;
        });
        // The test for a missing token comes first because the others dereference `now`. An old
        // "*" is covered only by a new "*": going from "*" to "dev" takes access back, going from
        // "dev" to "*" does not.
        return now == after.end() || !now->isActive || now->isExpired(moment) ||
               !secretEquals(now->secret, old.secret) ||
               std::any_of(old.vmNames.begin(), old.vmNames.end(),
                           [&](const std::string& name) { return !now->covers(name); }) ||
               now->grantsLessThan(old.scope, old.extendedPermissions);
    });
}

}  // namespace

UserDefaultManager::UserDefaultManager() : UserDefaultManager(defaultPath()) {}

namespace {

// Numbers start at 1, so the 0 of a thread's fresh `Held` matches no manager. Unlike an address, a
// number is not used again for a later manager. Relaxed order is enough, since only uniqueness
// counts.
std::uint64_t nextInstance() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

UserDefaultManager::UserDefaultManager(std::filesystem::path path)
    : file_(std::move(path)), instance_(nextInstance()) {}

// The stamp worker calls methods of this object, so it has to be joined before the members are
// destroyed.
UserDefaultManager::~UserDefaultManager() { finishStamps(); }

std::filesystem::path UserDefaultManager::defaultPath() {
    return common::configHome() / "Brennix" / std::string(kFileName);
}

UserDefaultManager& UserDefaultManager::shared() {
    static SharedInstance<UserDefaultManager> instance;
    return instance.get([] { return std::make_unique<UserDefaultManager>(); });
}

// Built on first use and read only afterwards. Reads fall back to these values, but nothing here
// writes them to the file. For a key listed with a fitting type the caller's own fallback has no
// effect: `boolForKey("favorites", false)` gives true when nothing is stored. The transparent
// compare allows a lookup by `std::string_view`.
const std::map<std::string, nlohmann::json, std::less<>>& UserDefaultManager::registeredDefaults() {
    static const std::map<std::string, nlohmann::json, std::less<>> defaults{
        {"screenshotBackground", true},
        {"favorites", true},
        {"tagColors", true},
        {"groups", false},
        {"menuBarIcon", true},
        {"modernScreenCapture", false},
        {"maxLogFileSize", 20},
        {"minimizeOnClose", false},
        {"spotlightIndex", false},
        {"windowBorderTag", true},
        {"widgetEnabled", false},
        {"externalAccess", false},
        {"safeSnapshotRestore", true},
        {"updateLookupURL", ""},
        {"usbPassthroughEnabled", false},
        {"webStreamHEVC", false},
    };
    return defaults;
}

// --- Generic access

std::optional<nlohmann::json> UserDefaultManager::stored(std::string_view key) const {
    return file_.value(key);
}

// A stored value wins here whatever its type, while the typed readers below pass over one of the
// wrong type.
std::optional<nlohmann::json> UserDefaultManager::storedOrRegistered(std::string_view key) const {
    if (auto value = stored(key)) return value;
    const auto& defaults = registeredDefaults();
    const auto found = defaults.find(key);
    if (found == defaults.end()) return std::nullopt;
    return found->second;
}

// Tries the stored value, then the registered default, then `fallback`, and passes over whatever
// is not a boolean. A file that holds the text "no" under "favorites" therefore reads as true, the
// registered value.
bool UserDefaultManager::boolForKey(std::string_view key, bool fallback) const {
    if (const auto value = stored(key); value && value->is_boolean()) return value->get<bool>();
    const auto& defaults = registeredDefaults();
    if (const auto found = defaults.find(key);
        found != defaults.end() && found->second.is_boolean()) {
        return found->second.get<bool>();
    }
    return fallback;
}

// Follows the same three steps, with `common::integerValue` deciding what counts as an integer for
// the stored and the registered value alike.
std::int64_t UserDefaultManager::integerForKey(std::string_view key, std::int64_t fallback) const {
    if (const auto value = stored(key)) {
        if (const auto number = common::integerValue(*value)) return *number;
    }
    const auto& defaults = registeredDefaults();
    if (const auto found = defaults.find(key); found != defaults.end()) {
        if (const auto number = common::integerValue(found->second)) return *number;
    }
    return fallback;
}

double UserDefaultManager::doubleForKey(std::string_view key, double fallback) const {
    // Integers pass this test too, so a stored 20 reads as 20.0.
    if (const auto value = stored(key); value && value->is_number()) return value->get<double>();
    const auto& defaults = registeredDefaults();
    if (const auto found = defaults.find(key);
        found != defaults.end() && found->second.is_number()) {
        return found->second.get<double>();
    }
    return fallback;
}

std::optional<std::string> UserDefaultManager::stringForKey(std::string_view key) const {
    if (const auto value = stored(key); value && value->is_string()) {
        return value->get<std::string>();
    }
    const auto& defaults = registeredDefaults();
    if (const auto found = defaults.find(key);
        found != defaults.end() && found->second.is_string()) {
        return found->second.get<std::string>();
    }
    return std::nullopt;
}

// Looks at the stored value only: no registered default is a list. None can mean that the key is
// absent or that its value is not a list of texts.
std::optional<std::vector<std::string>> UserDefaultManager::stringArrayForKey(
    std::string_view key) const {
    const auto value = stored(key);
    if (!value) return std::nullopt;
    return common::stringArrayValue(*value);
}

// Reverses the `set` overload for bytes, which stores them as Base64 text. Registered defaults are
// not consulted.
std::optional<std::vector<std::uint8_t>> UserDefaultManager::dataForKey(
    std::string_view key) const {
    const auto value = stored(key);
    if (!value || !value->is_string()) return std::nullopt;
    return common::decodeBase64(value->get_ref<const std::string&>());
}

// True for a key with a registered default even when the file does not hold it, so this does not
// tell whether someone has set the value.
bool UserDefaultManager::objectExists(std::string_view key) const {
    return storedOrRegistered(key).has_value();
}

void UserDefaultManager::reportFailure(const Outcome& outcome) {
    // The order matters: a success leaves the flag alone, and `exchange` lets just one of several
    // failing threads through. Later failures raise no message, but their callers still get the
    // outcome.
    if (outcome.success || reportedFailure_.exchange(true)) return;
    reportMessage(outcome.message, true, "Brennix");
}

// Changes made on someone's behalf pass through here so that a failure is shown; the stamp writes
// go to the file directly and stay silent. A change that returns false stores nothing and still
// yields a successful outcome, so callers that refuse a change have to note that themselves.
Outcome UserDefaultManager::write(const std::function<bool(nlohmann::json&)>& change) {
    Outcome outcome = file_.modifyIfNeeded(change);
    reportFailure(outcome);
    return outcome;
}

Outcome UserDefaultManager::setValue(std::string_view key, nlohmann::json value) {
    return write([&](nlohmann::json& object) {
        // The value is moved into the object, so this change is good for one run only.
        object[keyText(key)] = std::move(value);
        return true;
    });
}

Outcome UserDefaultManager::set(std::string_view key, bool value) { return setValue(key, value); }

Outcome UserDefaultManager::setInteger(std::string_view key, std::int64_t value) {
    return setValue(key, value);
}

Outcome UserDefaultManager::set(std::string_view key, double value) {
    // JSON has no form for infinity or NaN, and the library would write null in their place, so
    // such a value is refused before the file is touched.
    if (!std::isfinite(value)) {
        return Outcome::failure("The setting " + keyText(key) + " cannot hold " +
                                std::to_string(value) + ".");
    }
    return setValue(key, value);
}

Outcome UserDefaultManager::set(std::string_view key, std::string_view value) {
    return setValue(key, std::string(value));
}

Outcome UserDefaultManager::set(std::string_view key, const std::vector<std::string>& value) {
    return setValue(key, value);
}

// JSON has no byte type, so the bytes go in as Base64 text.
Outcome UserDefaultManager::set(std::string_view key, const std::vector<std::uint8_t>& value) {
    return setValue(key, common::encodeBase64(std::span<const std::uint8_t>(value)));
}

// Afterwards reads of the key give its registered default, if there is one. Removing an absent key
// is no failure.
Outcome UserDefaultManager::removeObject(std::string_view key) {
    return write([&](nlohmann::json& object) {
        object.erase(keyText(key));
        return true;
    });
}

// --- Typed operations

bool UserDefaultManager::serverMode() const { return boolForKey(kServerModeKey); }

Outcome UserDefaultManager::setServerMode(bool on) {
    Outcome outcome = set(kServerModeKey, on);
    // The window is told only once the mode is stored, so a failed write does not leave it showing
    // a mode the settings lack.
    if (outcome.success) {
        if (MainWindowHook* hook = MainWindowHook::installed()) hook->serverModeChanged(on);
    }
    return outcome;
}

namespace {

// Absent text and text that names no case both give `fallback`, and the stored value stays
// untouched. For the machine list "dateNewest" gives that order, while "size" gives the name
// order.
template <class E>
E storedCase(const std::optional<std::string>& text, E fallback) {
    if (!text) return fallback;
    return fromText<E>(*text).value_or(fallback);
}

}  // namespace

SortOption UserDefaultManager::vmSortOption() const {
    return storedCase(stringForKey(kVmSortOptionKey), SortOption::nameAscending);
}

Outcome UserDefaultManager::setVmSortOption(SortOption option) {
    return set(kVmSortOptionKey, toText(option));
}

SortOptionBasic UserDefaultManager::templateSortOption() const {
    return storedCase(stringForKey(kTemplateSortOptionKey), SortOptionBasic::nameAscending);
}

Outcome UserDefaultManager::setTemplateSortOption(SortOptionBasic option) {
    return set(kTemplateSortOptionKey, toText(option));
}

SortOptionBasic UserDefaultManager::snapshotSortOption() const {
    return storedCase(stringForKey(kSnapshotSortOptionKey), SortOptionBasic::nameAscending);
}

Outcome UserDefaultManager::setSnapshotSortOption(SortOptionBasic option) {
    return set(kSnapshotSortOptionKey, toText(option));
}

// A missing value and one that is no list of names both read as empty here; `addRecent` tells them
// apart and refuses to write over the second.
std::vector<std::string> UserDefaultManager::recentVirtualMachines() const {
    return stringArrayForKey(kRecentVirtualMachinesKey).value_or(std::vector<std::string>{});
}

std::vector<std::string> UserDefaultManager::recentTemplates() const {
    return stringArrayForKey(kRecentTemplatesKey).value_or(std::vector<std::string>{});
}

std::vector<std::string> UserDefaultManager::recentSnapshots(std::string_view vmName) const {
    return stringArrayForKey(recentSnapshotsKey(vmName)).value_or(std::vector<std::string>{});
}

std::string UserDefaultManager::recentSnapshotsKey(std::string_view vmName) {
    return std::string(kRecentSnapshotsKeyPrefix) + std::string(vmName);
}

// Puts `name` at the front of the list under `key`, creating the list when absent: adding "a" to
// "b", "a", "c" gives "a", "b", "c". The whole step runs inside one change of the file, on the
// object being changed, so it does not work from an older read.
Outcome UserDefaultManager::addRecent(const std::string& key, std::string_view name) {
    bool unusable = false;
    Outcome outcome = write([&](nlohmann::json& object) {
        std::vector<std::string> list;
        if (const nlohmann::json* value = findValue(object, key)) {
            // A value that is no list of names is the person's to change: it stays as written.
            auto names = common::stringArrayValue(*value);
            if (!names) {
                unusable = true;
                return false;
            }
            list = std::move(*names);
        }
        // Only the first equal entry goes; a list written elsewhere may hold more.
        if (const auto found = std::find(list.begin(), list.end(), name); found != list.end()) {
            list.erase(found);
        }
        // Inserting after the erase means that a repeated name only moves: a full list then loses
        // no entry, and just a new name pushes the oldest one out.
        list.insert(list.begin(), std::string(name));
        if (list.size() > kRecentListLimit) list.resize(kRecentListLimit);
        object[key] = list;
        return true;
    });
    // The refused change counts as a success for the file, so it is turned into a failure here. It
    // is only logged, and it does not use up the single message of `reportFailure`.
    if (outcome.success && unusable) {
        outcome = Outcome::failure("The setting \"" + key + "\" in " + path().string() +
                                   " is not a list of names: it was left as it is.");
        LogManager::shared().log("Brennix", LogType::error, outcome.message);
    }
    return outcome;
}

Outcome UserDefaultManager::addRecentVirtualMachine(std::string_view name) {
    return addRecent(keyText(kRecentVirtualMachinesKey), name);
}

Outcome UserDefaultManager::addRecentTemplate(std::string_view name) {
    return addRecent(keyText(kRecentTemplatesKey), name);
}

Outcome UserDefaultManager::addRecentSnapshot(std::string_view vmName,
                                              std::string_view snapshotName) {
    return addRecent(recentSnapshotsKey(vmName), snapshotName);
}

// The date is stored as seconds since the clock's epoch, fraction included. Zero and negative
// numbers read as no date, and the negated comparison would turn away NaN as well.
std::optional<Clock::time_point> UserDefaultManager::updateReminderDate() const {
    const auto value = stored(kUpdateReminderDateKey);
    if (!value || !value->is_number()) return std::nullopt;
    const double seconds = value->get<double>();
    // Beyond about 9.2e9 seconds the clock's nanosecond count would overflow.
    if (!(seconds > 0) || seconds >= 9.0e9) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Outcome UserDefaultManager::setUpdateReminderDate(std::optional<Clock::time_point> date) {
    if (!date) return removeObject(kUpdateReminderDateKey);
    return setValue(kUpdateReminderDateKey,
                    std::chrono::duration<double>(date->time_since_epoch()).count());
}

AppAppearance UserDefaultManager::appearance() const {
    return storedCase(stringForKey(kAppearanceKey), AppAppearance::system);
}

Outcome UserDefaultManager::setAppearance(AppAppearance appearance) {
    return set(kAppearanceKey, toText(appearance));
}

// None means that no allowlist is in force, an empty list that one is in force without entries.
// Whatever cannot be understood gives the empty list, so that damage does not look like a list
// switched off: an unreadable file, a switch that is no boolean such as the text "yes", or a
// switch that is on beside a missing or malformed list.
std::optional<std::vector<std::string>> UserDefaultManager::enforcedAllowlist() const {
    const auto enabled = stored("ipAllowlistEnabled");
    const auto list = stored("ipAllowlist");
    // Read after the values: a file that turned unreadable meanwhile is caught here.
    if (fileError()) return std::vector<std::string>();
    if (!enabled || enabled->is_null()) return std::nullopt;
    if (!enabled->is_boolean()) return std::vector<std::string>();
    if (!enabled->get<bool>()) return std::nullopt;
    auto entries = list ? common::stringArrayValue(*list) : std::nullopt;
    return entries.value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> UserDefaultManager::masterTotpRecoveryCodeHashes() const {
    return stringArrayForKey(kMasterTotpRecoveryCodeHashesKey);
}

// None removes the key, while an empty list is stored as such and reads back as an empty list.
Outcome UserDefaultManager::setMasterTotpRecoveryCodeHashes(
    const std::optional<std::vector<std::string>>& hashes) {
    if (!hashes) return removeObject(kMasterTotpRecoveryCodeHashesKey);
    return set(kMasterTotpRecoveryCodeHashesKey, *hashes);
}

// The code is looked up and removed within one change of the file, so the check runs on the same
// list the removal is written to.
bool UserDefaultManager::consumeMasterRecoveryCode(std::string_view code) {
    const std::string key = keyText(kMasterTotpRecoveryCodeHashesKey);
    bool found = false;
    const Outcome outcome = write([&](nlohmann::json& object) {
        const nlohmann::json* value = findValue(object, key);
        if (value == nullptr) return false;
        const auto hashes = common::stringArrayValue(*value);
        if (!hashes) return false;
        ConsumedRecoveryCode consumed = consumeRecoveryCode(code, *hashes);
        if (!consumed.found) return false;
        found = true;
        // With the last code gone the key goes too, so `masterTotpRecoveryCodeHashes` then gives
        // none and not an empty list.
        if (consumed.hashes.empty()) {
            object.erase(key);
        } else {
            object[key] = consumed.hashes;
        }
        return true;
    });
    // A code whose removal could not be stored is not accepted; otherwise it would still be in the
    // file and would work again.
    return outcome.success && found;
}

// --- Scoped tokens

UserDefaultManager::DecodedTokens UserDefaultManager::decodedTokens() const {
    const common::SettingsFile::Snapshot snapshot = file_.snapshot();
    std::lock_guard lock(tokenCacheMutex_);
    // The cache is tied to the identity of the snapshot, not to its content. Keeping `source`
    // holds that object alive, so a later snapshot cannot turn up at the same address and pass for
    // it.
    if (tokenCache_.source != snapshot) {
        tokenCache_.source = snapshot;
        // Cleared before decoding because two of the three branches below leave them unset and
        // would otherwise keep the lists of the previous snapshot.
        tokenCache_.digests = nullptr;
        tokenCache_.unreadable = nullptr;
        const nlohmann::json* value = findValue(*snapshot, keyText(kScopedTokensKey));
        // The three results differ on purpose: no value is an empty list, an array gives its
        // tokens and unreadable records, and any other value leaves `tokens` null, which callers
        // take as a list that cannot be read.
        if (value == nullptr) {
            tokenCache_.tokens = std::make_shared<const std::vector<ScopedToken>>();
        } else if (auto decoded = decodeScopedTokens(*value)) {
            tokenCache_.tokens =
                std::make_shared<const std::vector<ScopedToken>>(std::move(decoded->tokens));
            tokenCache_.unreadable = std::make_shared<const std::vector<UnreadableScopedToken>>(
                std::move(decoded->unreadable));
        } else {
            tokenCache_.tokens = nullptr;
        }
        if (tokenCache_.tokens) {
            // One digest per token in the same order, since `storedTokenForDigest` pairs the two
            // lists by index. They are worked out once per snapshot, so a request hashes only the
            // secret it presents.
            auto digests = std::make_shared<std::vector<SecretDigest>>();
            digests->reserve(tokenCache_.tokens->size());
            for (const ScopedToken& token : *tokenCache_.tokens) {
                digests->push_back(secretDigest(token.secret));
            }
            tokenCache_.digests = std::move(digests);
        }
    }
    // The caller gets its own shared pointers, so its lists stay alive when another thread refills
    // the cache after the lock is released.
    return tokenCache_;
}

// Lets a request look up its token without the cache mutex as long as the file's object is
// unchanged. The reference is to a slot of the calling thread, which that thread's next call may
// refill, also for another manager.
const UserDefaultManager::DecodedTokens& UserDefaultManager::threadTokens() const {
    // The object is held by what was decoded from it, so its address names it alone.
    thread_local DecodedTokens kept;
    if (kept.source.get() != &file_.threadObject()) {
        kept = decodedTokens();
        // The thread's own copy of the tokens: the shared counts of the tokens its requests
        // hold change on this thread's memory alone, not on one every thread writes.
        if (kept.tokens) kept.tokens = std::make_shared<const std::vector<ScopedToken>>(*kept.tokens);
    }
    return kept;
}

std::shared_ptr<const std::vector<ScopedToken>> UserDefaultManager::storedTokens() const {
    return decodedTokens().tokens;
}

// Returns whether a token was changed, which `writeStamps` uses to leave the file alone. A stamp
// whose token is not in the list has no effect.
bool UserDefaultManager::applyStamps(
    std::vector<ScopedToken>& tokens,
    const std::map<std::string, Stamp, std::less<>>& stamps) const {
    bool applied = false;
    for (const auto& [tokenId, stamp] : stamps) {
        const auto token = std::find_if(tokens.begin(), tokens.end(),
                                        [&](const ScopedToken& t) { return t.tokenId == tokenId; });
        // A stamp another writer already stored (the background worker and a flush can both
        // hold it) changes nothing, so the file is not written again.
        if (token == tokens.end() ||
            (token->lastUsedAt == stamp.at && token->lastUsedFromIP == stamp.address)) {
            continue;
        }
        token->lastUsedAt = stamp.at;
        token->lastUsedFromIP = stamp.address;
        applied = true;
    }
    return applied;
}

// The stamps one thread has made for one manager and not yet seen written. The mutex guards both
// the map and the flag; the owning thread meets others on it only while they gather, look up or
// clear stamps.
struct UserDefaultManager::StampShard {
    std::mutex mutex;
    std::map<std::string, Stamp, std::less<>> stamps;
    // The thread that stamped here has ended or stamps for another manager now: once empty,
    // the shard goes.
    bool abandoned = false;
};

// Gives the calling thread its shard for this manager, making and registering one on first use.
// `shards_` shares ownership, so stamps outlive the thread that made them. A thread that turns to
// another manager gives up its shard and gets a new one, also when it comes back later.
UserDefaultManager::StampShard& UserDefaultManager::threadShard() {
    struct Held {
        std::uint64_t instance = 0;
        std::shared_ptr<StampShard> shard;
        void abandon() {
            if (!shard) return;
            std::lock_guard lock(shard->mutex);
            // Only marked here, since the shard may still hold stamps to write; `forgetStamps`
            // takes it off the list once it is empty.
            shard->abandoned = true;
        }
        ~Held() { abandon(); }
    };
    thread_local Held held;
    if (held.instance != instance_ || !held.shard) {
        held.abandon();
        held.shard = std::make_shared<StampShard>();
        held.instance = instance_;
        std::lock_guard lock(shardsMutex_);
        shards_.push_back(held.shard);
    }
    return *held.shard;
}

std::vector<std::shared_ptr<UserDefaultManager::StampShard>> UserDefaultManager::stampShards()
    const {
    // Copied so that callers can lock one shard after another without holding up threads that
    // register a new one.
    std::lock_guard lock(shardsMutex_);
    return shards_;
}

// Several threads may have used the same token, and the newest use counts: stamps at 10:00:01 and
// 10:00:03 give the second, with its address. On equal times the one met first stays.
std::map<std::string, UserDefaultManager::Stamp, std::less<>> UserDefaultManager::pendingStamps()
    const {
    std::map<std::string, Stamp, std::less<>> merged;
    for (const auto& shard : stampShards()) {
        std::lock_guard lock(shard->mutex);
        for (const auto& [tokenId, stamp] : shard->stamps) {
            const auto [entry, added] = merged.try_emplace(tokenId, stamp);
            if (!added && entry->second.at < stamp.at) entry->second = stamp;
        }
    }
    return merged;
}

// Takes what a caller has finished with out of all shards. `written` has to be what
// `pendingStamps` gave before the write, since stamps made in the meantime are told apart by their
// later time.
void UserDefaultManager::forgetStamps(const std::map<std::string, Stamp, std::less<>>& written) {
    bool left = false;
    for (const auto& shard : stampShards()) {
        std::lock_guard lock(shard->mutex);
        for (const auto& [tokenId, stamp] : written) {
            // A newer stamp of the same token stays pending.
            const auto found = shard->stamps.find(tokenId);
            if (found != shard->stamps.end() && found->second.at <= stamp.at) {
                shard->stamps.erase(found);
            }
        }
        left = left || !shard->stamps.empty();
    }
    {
        // This is the one place that holds two of these locks together, the list's first and then
        // a shard's. Code that took them the other way round could deadlock with it.
        std::lock_guard lock(shardsMutex_);
        std::erase_if(shards_, [](const std::shared_ptr<StampShard>& shard) {
            std::lock_guard shardLock(shard->mutex);
            return shard->abandoned && shard->stamps.empty();
        });
    }
    if (left) {
        std::lock_guard lock(stampMutex_);
        stampsWaiting_ = true;
    }
}

bool UserDefaultManager::scopedTokensReadable() const {
    // Single records that do not read leave this true; it turns false for a file error or for a
    // value that is not a list.
    return !fileError() && storedTokens() != nullptr;
}

std::vector<UnreadableScopedToken> UserDefaultManager::unreadableScopedTokens() const {
    const auto unreadable = decodedTokens().unreadable;
    // The pointer is null when no list is stored or when the value is not an array; both give an
    // empty result here.
    return unreadable ? *unreadable : std::vector<UnreadableScopedToken>();
}

// Unlike `scopedTokens`, which gives an empty list in every failing case, this says why nothing
// could be read. The file error is looked at before the decoding result, so an unreadable file is
// not reported as a malformed list.
common::StoredRead<StoredScopedTokens> UserDefaultManager::scopedTokensRead() const {
    const auto stamps = pendingStamps();
    if (const auto error = fileError()) return error->readFailure();
    const DecodedTokens decoded = decodedTokens();
    if (!decoded.tokens) {
        return common::undecodable(path(), "its \"" + std::string(kScopedTokensKey) +
                                               "\" value is not a list of token records");
    }
    StoredScopedTokens stored{*decoded.tokens, decoded.unreadable
                                                   ? *decoded.unreadable
                                                   : std::vector<UnreadableScopedToken>()};
    applyStamps(stored.tokens, stamps);
    return common::StoredRead<StoredScopedTokens>(std::move(stored), path());
}

std::vector<ScopedToken> UserDefaultManager::scopedTokens() const {
    // Pending stamps are taken before the file: the worker writes a stamp to the file before
    // it forgets it, so in this order one of the two always holds it.
    const auto stamps = pendingStamps();
    const auto stored = storedTokens();
    // An unreadable list looks like an empty one here; `scopedTokensReadable` tells the two apart.
    if (!stored) return {};
    std::vector<ScopedToken> tokens = *stored;
    applyStamps(tokens, stamps);
    return tokens;
}

// Shows `change` only the readable tokens; the unreadable records are carried through and written
// back as they were.
Outcome UserDefaultManager::changeTokens(
    const std::function<bool(std::vector<ScopedToken>&)>& change) {
    return changeStoredTokens([&](StoredScopedTokens& stored) { return change(stored.tokens); });
}

// Every deliberate change of the token list passes through here. The list is decoded afresh from
// the object being changed, `change` edits it, and the result is encoded, checked and stored. What
// went wrong inside is noted in the flags, because the change function can only answer whether to
// store; messages, cleared stamps and events follow once the outcome is known.
Outcome UserDefaultManager::changeStoredTokens(
    const std::function<bool(StoredScopedTokens&)>& change) {
    const std::string key = keyText(kScopedTokensKey);
    // Stamps not yet written go in first, so that no change of the list overtakes them.
    const auto stamps = pendingStamps();
    bool undecodable = false;
    std::optional<std::string> unstorable;
    bool written = false;
    bool revoked = false;
    bool changed = false;
    const Outcome outcome = write([&](nlohmann::json& object) {
        StoredScopedTokens stored;
        if (const nlohmann::json* value = findValue(object, key)) {
            auto decoded = decodeScopedTokens(*value);
            if (!decoded) {
                undecodable = true;
                return false;
            }
            stored = std::move(*decoded);
        }
        applyStamps(stored.tokens, stamps);
        // Copied after the stamps are laid on, so that a use recorded by a stamp does not count as
        // a change of the list and posts no event by itself.
        const std::vector<ScopedToken> before = stored.tokens;
        // Nothing is stored in this case, so the pending stamps stay pending as well.
        if (!change(stored)) return false;
        nlohmann::json list = encodeScopedTokens(stored.tokens, stored.unreadable);
        // What is written must read back: a token the stored form cannot hold is refused
        // before it can hide or break the others.
        const auto reread = decodeScopedTokens(list);
        // One more unreadable record than before means that an edited token did not survive the
        // round trip. Tokens are encoded ahead of the unreadable records, so the first one found
        // is such a token and not an older record.
        if (reread->unreadable.size() != stored.unreadable.size()) {
            const auto& refused = reread->unreadable.front();
            unstorable = "Token " + refused.tokenId + " cannot be stored: " + refused.reason;
            return false;
        }
        object[key] = std::move(list);
        written = true;
        // Worked out here because `before` and `stored` end with this function; the events wait
        // until the write has succeeded, so a listener that reads the list finds the new one.
        revoked = takesAccessBack(before, stored.tokens);
        changed = before != stored.tokens;
        return true;
    });
    if (!outcome.success) return outcome;
    if (undecodable) return Outcome::failure(std::string(kUndecodableTokensMessage));
    if (unstorable) return Outcome::failure(*unstorable);
    // Only after the write: until then the shards are the one place that holds these uses.
    if (written) forgetStamps(stamps);
    // The web tokens handed out while the old list held go with it.
    if (revoked) EventBus::shared().post(AppEvent::accessRevoked());
    // The windows that show the list read it again.
    if (written && changed) EventBus::shared().post(AppEvent::tokensChanged());
    return outcome;
}

// Replaces all readable tokens, last-use fields included: pending stamps are laid on the old list,
// so the values in `tokens` stand. Unreadable records stay.
Outcome UserDefaultManager::setScopedTokens(const std::vector<ScopedToken>& tokens) {
    return changeTokens([&](std::vector<ScopedToken>& list) {
        list = tokens;
        return true;
    });
}

// Counts as a change to store even when `change` leaves the list as it was; callers that may have
// nothing to do use `changeTokens` and return false.
Outcome UserDefaultManager::modifyScopedTokens(
    const std::function<void(std::vector<ScopedToken>&)>& change) {
    return changeTokens([&](std::vector<ScopedToken>& list) {
        change(list);
        return true;
    });
}

std::optional<ScopedToken> UserDefaultManager::scopedTokenForSecret(std::string_view secret) const {
    return scopedTokenForDigest(secretDigest(secret));
}

// Matches by the secret alone, so an inactive or expired token is returned too and the caller has
// to check both. Last-use fields are those of the file, without pending stamps.
std::shared_ptr<const ScopedToken> UserDefaultManager::storedTokenForDigest(
    const SecretDigest& presented) const {
    const DecodedTokens& stored = threadTokens();
    if (!stored.tokens) return nullptr;
    // Every secret is compared, so the time taken tells nothing about which one matched.
    const ScopedToken* match = nullptr;
    for (std::size_t index = 0; index < stored.tokens->size(); ++index) {
        const bool equal = secretDigestsEqual((*stored.digests)[index], presented);
        // The first match stays if two tokens share a secret, and the loop runs on to the end.
        if (equal && match == nullptr) match = &(*stored.tokens)[index];
    }
    if (match == nullptr) return nullptr;
    // Points at one token but shares ownership of the whole list, so the token stays valid without
    // a copy after this thread has moved on to a newer list.
    return std::shared_ptr<const ScopedToken>(stored.tokens, match);
}

// Gives a copy where `storedTokenForDigest` gives a shared token, because the newest pending use
// is written into it.
std::optional<ScopedToken> UserDefaultManager::scopedTokenForDigest(
    const SecretDigest& presented) const {
    const auto match = storedTokenForDigest(presented);
    if (!match) return std::nullopt;
    ScopedToken found = *match;
    // Only this token's stamps not yet written matter: no copy of every pending stamp.
    std::optional<Stamp> latest;
    for (const auto& shard : stampShards()) {
        std::lock_guard lock(shard->mutex);
        if (const auto stamp = shard->stamps.find(found.tokenId);
            stamp != shard->stamps.end() && (!latest || latest->at < stamp->second.at)) {
            latest = stamp->second;
        }
    }
    if (latest) {
        found.lastUsedAt = latest->at;
        found.lastUsedFromIP = std::move(latest->address);
    }
    return found;
}

std::optional<ScopedToken> UserDefaultManager::scopedTokenForId(std::string_view tokenId) const {
    const auto stamps = pendingStamps();
    const auto stored = storedTokens();
    if (!stored) return std::nullopt;
    const auto token = std::find_if(stored->begin(), stored->end(),
                                    [&](const ScopedToken& t) { return t.tokenId == tokenId; });
    if (token == stored->end()) return std::nullopt;
    // A list of one lets `applyStamps` serve here as well; stamps of other tokens find no match in
    // it.
    std::vector<ScopedToken> found{*token};
    applyStamps(found, stamps);
    return found.front();
}

// An unknown id is no failure, so `found` is what tells whether something was removed. It is set
// before the write is known to succeed and left alone when the list cannot be decoded, so it means
// something only together with a successful outcome.
Outcome UserDefaultManager::deleteScopedToken(std::string_view tokenId, bool* found) {
    return changeStoredTokens([&](StoredScopedTokens& stored) {
        // An unreadable record goes by a name no token bears (decodeScopedTokens): the rows
        // removed are the ones the list shows under that id, and no other.
        const auto removed =
            std::erase_if(stored.tokens,
                          [&](const ScopedToken& token) { return token.tokenId == tokenId; }) +
            std::erase_if(stored.unreadable, [&](const UnreadableScopedToken& record) {
                return record.tokenId == tokenId;
            });
        if (found != nullptr) *found = removed > 0;
        return true;
    });
}

// Gives none for an unknown id as well as for a failed write, so a new secret is handed out only
// once it is stored. For a token that admitted requests, the changed secret also makes
// `changeStoredTokens` post the revocation event.
std::optional<ScopedToken> UserDefaultManager::regenerateScopedTokenSecret(
    std::string_view tokenId) {
    std::optional<ScopedToken> changed;
    const Outcome outcome = changeTokens([&](std::vector<ScopedToken>& tokens) {
        const auto token = std::find_if(tokens.begin(), tokens.end(),
                                        [&](const ScopedToken& t) { return t.tokenId == tokenId; });
        if (token == tokens.end()) return false;
        token->secret = common::UUID::random().toString();
        changed = *token;
        return true;
    });
    if (!outcome.success) return std::nullopt;
    return changed;
}

// Works like `consumeMasterRecoveryCode`, on the codes of one token: the code is matched and
// removed in one change, and it is accepted only if that change was stored.
bool UserDefaultManager::consumeTokenRecoveryCode(std::string_view tokenId, std::string_view code) {
    bool found = false;
    const Outcome outcome = changeTokens([&](std::vector<ScopedToken>& tokens) {
        const auto token = std::find_if(tokens.begin(), tokens.end(),
                                        [&](const ScopedToken& t) { return t.tokenId == tokenId; });
        if (token == tokens.end() || !token->totpRecoveryCodeHashes) return false;
        ConsumedRecoveryCode consumed = consumeRecoveryCode(code, *token->totpRecoveryCodeHashes);
        if (!consumed.found) return false;
        found = true;
        // The last code takes the whole member with it, so the token then carries no list and not
        // an empty one.
        if (consumed.hashes.empty()) {
            token->totpRecoveryCodeHashes.reset();
        } else {
            token->totpRecoveryCodeHashes = std::move(consumed.hashes);
        }
        return true;
    });
    return outcome.success && found;
}

// Notes the use in the calling thread's shard and leaves the file to the worker, so a request does
// not wait for the disk. A further use of the same token updates the pending stamp and returns
// without touching `stampMutex_`.
void UserDefaultManager::recordScopedTokenUse(std::string_view tokenId,
                                              const std::optional<std::string>& clientAddress,
                                              Clock::time_point usedAt) {
    // To the microsecond: what the stored form keeps, so the stamp reads the same once written.
    const Clock::time_point at = std::chrono::floor<std::chrono::microseconds>(usedAt);
    if (stopping_.load(std::memory_order_acquire)) return;
    // The token was found in the stored list by this request; if it is deleted before the
    // stamp is written, the write drops the stamp.
    StampShard& shard = threadShard();
    {
        std::lock_guard lock(shard.mutex);
        if (const auto pending = shard.stamps.find(tokenId); pending != shard.stamps.end()) {
            // Assigned in place: the worker already knows this thread holds a stamp to write.
            pending->second.at = at;
            if (pending->second.address != clientAddress) pending->second.address = clientAddress;
            return;
        }
        shard.stamps.emplace(std::string(tokenId), Stamp{at, clientAddress});
    }
    // The stamp is already in the shard at this point, so a worker that sees the flag set below
    // also finds the stamp.
    bool wasIdle = false;
    {
        std::lock_guard lock(stampMutex_);
        // Asked again under the lock that `finishStamps` sets the flag with; without it a worker
        // could be started after that call had looked for one to join.
        if (stopping_) return;
        wasIdle = !stampsWaiting_;
        stampsWaiting_ = true;
        if (!stampWorker_.joinable()) stampWorker_ = std::thread([this] { runStampWorker(); });
    }
    // The worker waits for the first pending stamp only; while stamps are pending it is on its
    // way to writing them, and waking it for each further use would only cost a switch.
    if (wasIdle) stampWake_.notify_all();
}

// Replaces exact names only: "dev" to "dev2" turns "dev", "db" into "dev2", "db", and a token that
// lists just "*" is left alone. `onlyIn` limits the change to the given token ids, and `renamedIn`
// receives the ids changed, on success only. For a token in use that does not list "*", the old
// name is no longer covered, so the rename also posts the revocation event.
Outcome UserDefaultManager::renameVirtualMachineInTokens(std::string_view oldName,
                                                         std::string_view newName,
                                                         std::vector<std::string>* renamedIn,
                                                         const std::vector<std::string>* onlyIn) {
    std::vector<std::string> renamed;
    const Outcome outcome = changeTokens([&](std::vector<ScopedToken>& tokens) {
        for (ScopedToken& token : tokens) {
            if (onlyIn &&
                std::find(onlyIn->begin(), onlyIn->end(), token.tokenId) == onlyIn->end()) {
                continue;
            }
            auto& names = token.vmNames;
            if (std::find(names.begin(), names.end(), oldName) == names.end()) continue;
            std::replace(names.begin(), names.end(), std::string(oldName), std::string(newName));
            renamed.push_back(token.tokenId);
        }
        // Without a match nothing is written, and the outcome is still a success with an empty
        // `renamedIn`.
        return !renamed.empty();
    });
    if (outcome.success && renamedIn) *renamedIn = std::move(renamed);
    return outcome;
}

// Takes a machine out of the tokens that list machines by name; a token with "*" keeps its list,
// even when the name stands beside the "*".
Outcome UserDefaultManager::removeVirtualMachineFromTokens(std::string_view name) {
    return changeTokens([&](std::vector<ScopedToken>& tokens) {
        const auto scoped = [](const ScopedToken& token) {
            return std::find(token.vmNames.begin(), token.vmNames.end(), "*") ==
                   token.vmNames.end();
        };
        // A first pass over the list spares the file a write when no such token names the machine.
        if (std::none_of(tokens.begin(), tokens.end(), [&](const ScopedToken& token) {
                return scoped(token) && std::find(token.vmNames.begin(), token.vmNames.end(),
                                                  name) != token.vmNames.end();
            })) {
            return false;
        }
        for (ScopedToken& token : tokens) {
            if (!scoped(token)) continue;
            std::erase(token.vmNames, std::string(name));
            // A token for "dev" alone is left without machines and switched off; one for "dev" and
            // "db" keeps "db" and its state.
            if (token.vmNames.empty()) token.isActive = false;
        }
        return true;
    });
}

// Writes straight to the file, past `reportFailure` and the events. `dropOnFailure` says what
// becomes of the stamps when that fails: the worker gives them up, so it does not retry the same
// ones every second, while `flush` and `finishStamps` leave them pending.
void UserDefaultManager::writeStamps(bool dropOnFailure) {
    const auto stamps = pendingStamps();
    if (stamps.empty()) return;
    const std::string key = keyText(kScopedTokensKey);
    // Background work: a failure is not reported; stamps of tokens that are gone are dropped.
    const Outcome outcome = file_.modifyIfNeeded([&](nlohmann::json& object) {
        const nlohmann::json* value = findValue(object, key);
        if (value == nullptr) return false;
        auto stored = decodeScopedTokens(*value);
        // An undecodable list and stamps that change nothing both leave the file alone. That is
        // still a successful outcome, so the stamps are forgotten below and not tried again.
        if (!stored || !applyStamps(stored->tokens, stamps)) return false;
        object[key] = encodeScopedTokens(stored->tokens, stored->unreadable);
        return true;
    });
    if (outcome.success || dropOnFailure) forgetStamps(stamps);
}

void UserDefaultManager::flush() { writeStamps(false); }

// Ends the worker first and writes afterwards, because the worker leaves without writing once it
// sees the flag. The flag is set under the lock so that the worker cannot miss it between its test
// and its wait.
void UserDefaultManager::finishStamps() {
    {
        std::lock_guard lock(stampMutex_);
        stopping_ = true;
    }
    stampWake_.notify_all();
    if (stampWorker_.joinable()) stampWorker_.join();
    writeStamps(false);
}

void UserDefaultManager::runStampWorker() {
    std::unique_lock lock(stampMutex_);
    for (;;) {
        stampWake_.wait(lock, [&] { return stopping_ || stampsWaiting_; });
        if (stopping_) return;
        // At most one write per second, however many requests stamp their tokens.
        const auto due = lastStampWrite_ + std::chrono::seconds(1);
        if (std::chrono::steady_clock::now() < due) {
            // True only when stopping; a timeout gives false and goes on to the write. With the
            // last write at 10.0 s, a stamp at 10.3 s is written at 11.0 s, along with those that
            // came in between.
            if (stampWake_.wait_until(lock, due, [&] { return stopping_.load(); })) return;
        }
        lastStampWrite_ = std::chrono::steady_clock::now();
        // Cleared before the stamps are gathered: a thread that stamps a token anew after
        // this sets it again; stamps left after the write set it again in forgetStamps.
        stampsWaiting_ = false;
        // Released for the write because `forgetStamps` may take this same mutex, which is not
        // recursive, and because requests with a first stamp need it meanwhile.
        lock.unlock();
        writeStamps(true);
        lock.lock();
    }
}

}  // namespace brennix

/*
 * Turns each machine into a search index entry and keeps the index in step as machines change, go
 * away or are indexed anew. An entry is keyed by the MD5 of the machine's name, so indexing and
 * deleting meet on the same key without a stored id. Updates of one machine return at once and log
 * from their completion, while clearing and rebuilding block in awaitIndex until the index has
 * answered. The Async forms run those two through runInBackground. The setting under
 * kSpotlightIndexKey gates updates, removals and rebuilds, but not the clear.
 */
#include <exception>
#include <future>
#include <memory>

#include "common/AtomicFile.h"
#include "common/Digest.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/DisplayFormats.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/ConfigUnreadable.h"
#include "model/Stats.h"

namespace brennix {

namespace {

constexpr std::string_view kApplicationIconName = "AppIcon";

// Starts an index operation and waits for its completion, which may run on any thread; answers
// its error text, if any.
std::optional<std::string> awaitIndex(
    const std::function<void(SearchIndex::Completion)>& operation) {
    // Shared, because a promise cannot be copied and the completion may be; it also keeps the
    // promise alive for a completion that is called again after this function has returned.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    auto reported = std::make_shared<std::once_flag>();
    operation([promise, reported](const std::optional<std::string>& error) {
        // Setting a promise twice throws, so the first report wins and later ones are ignored.
        std::call_once(*reported, [&] { promise->set_value(error); });
    });
    // Waits without a time limit: the operation must call its completion, and must not need the
    // thread that is blocked here to do so.
    return answer.get();
}

// The entry of a machine whose configuration gave no value: its name, and that its
// configuration cannot be read, with the file and why.
SearchableItem unreadableSearchableItem(const std::string& name, const common::ReadFailure& failure,
                                        std::chrono::system_clock::time_point now) {
    SearchableItem item;
    // The same key makeSearchableItem derives, so removeSpotlightItem finds this entry as well.
    item.uniqueIdentifier = common::md5Hex(name);
    item.title = name;
    item.displayName = name;
    item.contentCreationDate = now;
    item.kind = "Virtual Machine";
    item.contentDescription = configUnreadableLine(failure);
    item.textContent = item.contentDescription;
    item.keywords = {"virtual machine", "vm", name};
    item.thumbnailIcon = std::string(kApplicationIconName);
    return item;
}

// For messages about the index as a whole; those about one machine are logged under its name
// instead.
void logLibrary(LogType type, const std::string& message) {
    LogManager::shared().log(std::string(BrennixManager::kLogSourceName), type, message);
}

}  // namespace

// Answers nothing when the name gives no bundle, when the statistics file yields no text, or when
// that text does not parse; the parse error is swallowed, since a missing date only shortens the
// entry.
std::optional<std::chrono::system_clock::time_point> BrennixManager::lastStartedAt(
    const std::string& name) {
    if (const auto bundle = bundleURL(name)) {
        if (const auto text =
                common::readStoredFile(statsPath(*bundle), common::kLogFileReadLimit)) {
            try {
                return Stats::fromJSONText(*text).lastStartedAt;
            } catch (const std::exception&) {
            }
        }
    }
    return std::nullopt;
}

SearchableItem BrennixManager::makeSearchableItem(const VirtualMachineConfig& config) {
    const std::string name = config.general.name;
    const std::string os = config.general.os == OperatingSystem::linux ? "Linux" : "macOS";
    const OperatingSystemDistro distro = config.general.distro;
    // A distro that merely repeats the operating system is left out of the description.
    const std::string distroText =
        distro == OperatingSystemDistro::macOS || distro == OperatingSystemDistro::linux
            ? std::string()
            : std::string(toText(distro));

    SearchableItem item;
    item.uniqueIdentifier = common::md5Hex(name);
    item.title = name;
    item.displayName = name;
    item.contentCreationDate = config.date;
    item.kind = "Virtual Machine";
    item.contentDescription = "Brennix " + os + " " + distroText + " Virtual Machine";
    // With statistics turned off the file is not even read, and the entry carries no last used
    // date.
    if (config.security.stats) {
        // A start that was not recorded (or does not read) is not made up.
        if (const auto lastStart = lastStartedAt(name)) {
            item.contentDescription += " - Last Used: " + formatMediumDateShortTime(*lastStart);
            item.lastUsedDate = lastStart;
        }
    }
    item.textContent = config.general.descr;
    item.keywords = {"virtual machine", "vm", os, name};
    item.thumbnailIcon =
        hooks_.mainWindowIconName(name).value_or(std::string(kApplicationIconName));
    return item;
}

// The shortcut parameters are refreshed before the setting is looked at, so they follow the change
// even with indexing turned off.
void BrennixManager::updateSpotlightItem(const VirtualMachineConfig& config) {
    hooks_.refreshShortcutParameters();
    if (!settings().boolForKey(kSpotlightIndexKey, false)) return;
    const std::string name = config.general.name;
    // Does not wait for the index. The completion holds its own copy of the name and nothing of
    // the manager or the configuration, so it may run after this call has returned. A failure
    // reaches the machine's log, not the caller.
    services_.searchIndex->indexSearchableItems(
        {makeSearchableItem(config)}, [name](const std::optional<std::string>& error) {
            if (error) {
                LogManager::shared().log(
                    name, LogType::error,
                    "Search indexing failed for Virtual Machine " + name + ". " + *error);
            } else {
                LogManager::shared().log(
                    name, LogType::info,
                    "Virtual Machine " + name + " entered into the search index.");
            }
        });
}

// Needs only the name, so it does not depend on a configuration that still reads. After a rename
// it has to be given the old name, because the new one hashes to another key.
void BrennixManager::removeSpotlightItem(const std::string& name) {
    hooks_.refreshShortcutParameters();
    if (!settings().boolForKey(kSpotlightIndexKey, false)) return;
    services_.searchIndex->deleteSearchableItems(
        {common::md5Hex(name)}, [name](const std::optional<std::string>& error) {
            if (error) {
                LogManager::shared().log(
                    name, LogType::error,
                    "Search index deletion failed for Virtual Machine " + name + ". " + *error);
            } else {
                LogManager::shared().log(
                    name, LogType::info,
                    "Virtual Machine " + name + " removed from the search index.");
            }
        });
}

// Runs whatever the setting says, so the index can also be emptied while indexing is off. Blocks
// until the index answers, and a failure is only logged.
void BrennixManager::clearSpotlightIndex() {
    const auto index = services_.searchIndex;
    const auto error = awaitIndex(
        [&](SearchIndex::Completion completion) { index->deleteAllSearchableItems(completion); });
    if (error) {
        logLibrary(LogType::error, "Search index deletion failed. " + *error);
    } else {
        logLibrary(LogType::info, "Search index deleted.");
    }
}

// The completion tells that the clear has ended, not that it succeeded: the work answers true
// either way, merely to give runInBackground a value to pass on.
void BrennixManager::clearSpotlightIndexAsync(std::function<void()> completion) {
    runInBackground<bool>(
        [this] {
            clearSpotlightIndex();
            return true;
        },
        [completion = std::move(completion)](bool) {
            // Calling an empty std::function throws, so a caller may pass none.
            if (completion) completion();
        });
}

// Clears first, so that entries of machines no longer in the library do not linger, then hands
// over all entries in one call. Blocks twice, once for each index operation.
void BrennixManager::reindexSpotlight() {
    hooks_.refreshShortcutParameters();
    if (!settings().boolForKey(kSpotlightIndexKey, false)) return;
    // The rebuild goes on after a failed clear; that failure is only logged.
    clearSpotlightIndex();

    std::vector<SearchableItem> entries;
    for (const std::string& name : items()) {
        // The loader reports a configuration it cannot read; that machine's entry says so.
        const auto config = configRead(name);
        // The present time stands in for the creation date, which only the configuration could
        // tell.
        entries.push_back(config ? makeSearchableItem(*config)
                                 : unreadableSearchableItem(name, config.failure(), now()));
    }
    const auto index = services_.searchIndex;
    // The lambda may refer to the local entries because awaitIndex does not return before the
    // index has answered.
    const auto error = awaitIndex([&](SearchIndex::Completion completion) {
        index->indexSearchableItems(entries, completion);
    });
    if (error) {
        logLibrary(LogType::error, "Search indexing failed. " + *error);
        // Leaves before the notification, so the user is told only of a rebuild that succeeded.
        return;
    }
    AppNotificationCenter::notify("Search Index", "Search indexing completed successfully.");
    logLibrary(LogType::info, "Search indexing finished.");
}

// The completion also runs when the rebuild failed or the setting made it return at once.
void BrennixManager::reindexSpotlightAsync(std::function<void()> completion) {
    runInBackground<bool>(
        [this] {
            reindexSpotlight();
            return true;
        },
        [completion = std::move(completion)](bool) {
            if (completion) completion();
        });
}

}  // namespace brennix

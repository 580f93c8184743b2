/*
 * Reads and writes settings across two stores: four keys go to the group store, the others to the
 * application store. Writes made through the setters pass through written(), which refreshes a
 * snapshot of the watched values and then emits the change signal. Changes made elsewhere arrive
 * through the file watcher, where fileChanged() compares a fresh snapshot with the previous one
 * and emits once for each key that differs. Both paths share lastValues_, which is why a write
 * made here is not announced a second time when its file event arrives.
 */
#include "ui/components/model/SettingsKeys.h"

#include <QFileInfo>
#include <filesystem>

#include "common/GroupUserDefaultManager.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

// Indexed by the numeric value of ListWindow, as is the table below, so the order must follow that
// enum: templates is 2 and gives "templateFilter". A new window needs an entry in both tables at
// the same position.
constexpr std::string_view kFilterKeys[] = {"contentViewFilter", "snapshotFilter", "templateFilter",
                                            "checkpointFilter"};
constexpr std::string_view kPresentationKeys[] = {"contentViewMode", "snapshotContentViewMode",
                                                  "templateContentViewMode",
                                                  "checkpointContentViewMode"};

}  // namespace

SettingsKeys::SettingsKeys(UserDefaultManager& store, QObject* parent)
    : SettingsKeys(store, common::GroupUserDefaultManager::shared(), parent) {}

SettingsKeys::SettingsKeys(UserDefaultManager& store, common::GroupUserDefaultManager& group,
                           QObject* parent)
    : QObject(parent), store_(store), group_(group) {
    // The store replaces the file on every write; the folder's watch sees each replacement. The
    // folder is made (private, as the store makes it) when settings were never written.
    std::error_code ignored;
    // The result is true only when a folder was created, so the permissions of an existing folder
    // are left alone. An error is ignored here; watchFiles() then skips a folder that does not
    // exist.
    if (std::filesystem::create_directories(store_.path().parent_path(), ignored)) {
        std::filesystem::permissions(store_.path().parent_path(), std::filesystem::perms::owner_all,
                                     ignored);
    }
    watchFiles();
    // Both signals lead to the same slot, which drops the path argument and compares all watched
    // keys whichever file or folder was reported.
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SettingsKeys::fileChanged);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SettingsKeys::fileChanged);
    // Takes the baseline that the first fileChanged() compares with. Without it, every key would
    // count as new and be announced on the first file event.
    rememberValues();
}

// Can be called again at any time, since paths already watched are skipped. It has to be, because
// QFileSystemWatcher stops watching a file once it has been removed or replaced, and a file that
// did not exist earlier can only be added after it appears.
void SettingsKeys::watchFiles() {
    // Both files and their folders (usually one): a replaced file is seen through its folder.
    for (const auto& path : {store_.path(), group_.path()}) {
        const QString file = QString::fromStdString(path.string());
        const QString folder = QFileInfo(file).absolutePath();
        if (QFileInfo::exists(folder) && !watcher_.directories().contains(folder)) {
            watcher_.addPath(folder);
        }
        if (QFileInfo::exists(file) && !watcher_.files().contains(file)) watcher_.addPath(file);
    }
}

// The value() and set() overloads and rememberValues() compare these names themselves instead of
// calling this, so another group key must be added in each of those places too.
bool SettingsKeys::isGroupKey(std::string_view name) {
    return name == httpPort.name || name == cliServer.name || name == httpsEnabled.name ||
           name == cliToken.name;
}

// Built once, on the first call. A key missing from this list can still be read and written, and a
// write made here is still announced, but a change made by another writer goes unnoticed.
const std::vector<std::string_view>& SettingsKeys::watchedKeys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> all = {favorites.name,
                                             tagColors.name,
                                             groups.name,
                                             showSearchBar.name,
                                             showExtraDetails.name,
                                             snapshotShowSearchBar.name,
                                             snapshotShowExtraDetails.name,
                                             templateShowSearchBar.name,
                                             templateShowExtraDetails.name,
                                             checkpointShowSearchBar.name,
                                             checkpointShowExtraDetails.name,
                                             schedulerEnabled.name,
                                             hasSeenOnboarding.name,
                                             logs.name,
                                             spotlightIndex.name,
                                             serverMode.name,
                                             minimizeOnClose.name,
                                             vmSwitcherKeyCode.name,
                                             vmSwitcherModifiers.name,
                                             appearance.name,
                                             vmSortOption.name,
                                             snapshotSortOption.name,
                                             templateSortOption.name,
                                             virtIoMount.name,
                                             notifications.name,
                                             screenshotBackground.name,
                                             windowBorderTag.name,
                                             widgetEnabled.name,
                                             launchAtLogin.name,
                                             menuBarIcon.name,
                                             modernScreenCapture.name,
                                             webStreamHiDPI.name,
                                             maxLogFileSize.name,
                                             externalAccess.name,
                                             safeSnapshotRestore.name,
                                             usbPassthroughEnabled.name,
                                             ipAllowlistEnabled.name,
                                             ipAllowlist,
                                             masterTotpSecret.name,
                                             httpPort.name,
                                             cliServer.name,
                                             httpsEnabled.name,
                                             cliToken.name};
        for (auto key : kFilterKeys) all.push_back(key);
        for (auto key : kPresentationKeys) all.push_back(key);
        return all;
    }();
    return keys;
}

// Rebuilds the whole snapshot, with an entry for every watched key even when it is absent from the
// store. Group keys are read through their typed getters, the rest as an array of five readings.
void SettingsKeys::rememberValues() {
    lastValues_.clear();
    for (auto key : watchedKeys()) {
        if (key == httpPort.name) {
            lastValues_[std::string(key)] = group_.httpPort();
        } else if (key == cliServer.name) {
            lastValues_[std::string(key)] = group_.cliServer();
        } else if (key == httpsEnabled.name) {
            lastValues_[std::string(key)] = group_.httpsEnabled();
        } else if (key == cliToken.name) {
            lastValues_[std::string(key)] = group_.cliToken();
        } else {
            // The value as each type reads it: a change of any kind shows in one of them.
            lastValues_[std::string(key)] = nlohmann::json::array(
                {store_.objectExists(key), store_.boolForKey(key), store_.integerForKey(key),
                 store_.stringForKey(key).value_or(""),
                 store_.stringArrayForKey(key).value_or(std::vector<std::string>{})});
        }
    }
}

// Group keys are picked out by name, so the default held in the key is used only for the
// application store.
bool SettingsKeys::value(const SettingKey<bool>& key) const {
    if (key.name == cliServer.name) return group_.cliServer();
    if (key.name == httpsEnabled.name) return group_.httpsEnabled();
    return store_.boolForKey(key.name, key.defaultValue);
}

std::int64_t SettingsKeys::value(const SettingKey<std::int64_t>& key) const {
    if (key.name == httpPort.name) return group_.httpPort();
    return store_.integerForKey(key.name, key.defaultValue);
}

std::string SettingsKeys::value(const SettingKey<std::string_view>& key) const {
    if (key.name == cliToken.name) return group_.cliToken();
    return store_.stringForKey(key.name).value_or(std::string(key.defaultValue));
}

// Finishes a write. The snapshot is refreshed before the signal, so the later file event finds no
// difference for this key. The signal also fires when the new value equals the old one; a failed
// write leaves the snapshot alone and emits nothing.
common::Outcome SettingsKeys::written(std::string_view key, const common::Outcome& outcome) {
    if (outcome.success) {
        rememberValues();
        emit changed(QString::fromUtf8(key.data(), int(key.size())));
    }
    return outcome;
}

common::Outcome SettingsKeys::set(const SettingKey<bool>& key, bool value) {
    if (key.name == cliServer.name) return written(key.name, group_.setCliServer(value));
    if (key.name == httpsEnabled.name) return written(key.name, group_.setHttpsEnabled(value));
    return written(key.name, store_.set(key.name, value));
}

common::Outcome SettingsKeys::set(const SettingKey<std::int64_t>& key, std::int64_t value) {
    if (key.name == httpPort.name) {
        // A number that is no port at all stands for the default port.
        if (value < 0 || value > 65535) value = httpPort.defaultValue;
        // The range check has to come before this narrowing: 4294967376 would otherwise become 80
        // with a 32-bit int. As it is, 70000 and -1 are both stored as 49152, while 0 passes
        // unchanged.
        return written(key.name, group_.setHttpPort(int(value)));
    }
    return written(key.name, store_.set(key.name, value));
}

common::Outcome SettingsKeys::set(const SettingKey<std::string_view>& key, std::string_view value) {
    if (key.name == cliToken.name) {
        // Compared before the write, because afterwards the group store already holds the new
        // token. Saving the same token again therefore revokes nothing.
        const bool changed = group_.cliToken() != value;
        auto outcome = written(key.name, group_.setCliToken(value));
        // The machines' web tokens are made with the master token and go with it.
        if (outcome.success && changed) EventBus::shared().post(AppEvent::accessRevoked());
        return outcome;
    }
    return written(key.name, store_.set(key.name, value));
}

common::Outcome SettingsKeys::remove(const SettingKey<std::string_view>& key) {
    return written(key.name, store_.removeObject(key.name));
}

std::vector<std::string> SettingsKeys::allowlist() const {
    return store_.stringArrayForKey(ipAllowlist).value_or(std::vector<std::string>{});
}

// Replaces the whole list; an empty vector is stored as an empty array, which allowlist() returns
// the same way as a missing key.
common::Outcome SettingsKeys::setAllowlist(const std::vector<std::string>& entries) {
    return written(ipAllowlist, store_.set(ipAllowlist, entries));
}

std::string_view SettingsKeys::filterKey(ListWindow window) { return kFilterKeys[int(window)]; }

std::string_view SettingsKeys::presentationKey(ListWindow window) {
    return kPresentationKeys[int(window)];
}

// Falls back twice: a missing key and a text that filterTypeFromRaw does not recognise both give
// FilterType::all. presentation() does the same with ViewType::list.
FilterType SettingsKeys::filter(ListWindow window) const {
    const auto stored = store_.stringForKey(filterKey(window));
    return stored ? filterTypeFromRaw(*stored).value_or(FilterType::all) : FilterType::all;
}

ViewType SettingsKeys::presentation(ListWindow window) const {
    const auto stored = store_.stringForKey(presentationKey(window));
    return stored ? viewTypeFromRaw(*stored).value_or(ViewType::list) : ViewType::list;
}

common::Outcome SettingsKeys::setFilter(ListWindow window, FilterType filter) {
    return written(filterKey(window), store_.set(filterKey(window), rawValue(filter)));
}

common::Outcome SettingsKeys::setPresentation(ListWindow window, ViewType view) {
    return written(presentationKey(window), store_.set(presentationKey(window), rawValue(view)));
}

// Watches are renewed before the values are read, so a write that lands in between raises another
// event instead of being lost.
void SettingsKeys::fileChanged() {
    watchFiles();
    // A copy is needed because rememberValues() clears the map. If logs goes from false to true
    // while the other values stay equal, only "logs" is emitted.
    const auto before = lastValues_;
    rememberValues();
    for (const auto& [key, value] : lastValues_) {
        const auto old = before.find(key);
        if (old == before.end() || old->second != value) emit changed(QString::fromStdString(key));
    }
}

}  // namespace brennix

#include "ui/components/model/SettingsKeys.h"

#include <QFileInfo>
#include <filesystem>

#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

constexpr std::string_view kFilterKeys[] = {"contentViewFilter", "snapshotFilter", "templateFilter",
                                            "checkpointFilter"};
constexpr std::string_view kPresentationKeys[] = {"contentViewMode", "snapshotContentViewMode",
                                                  "templateContentViewMode",
                                                  "checkpointContentViewMode"};

}  // namespace

SettingsKeys::SettingsKeys(UserDefaultManager& store, QObject* parent)
    : QObject(parent), store_(store) {
    const QString file = QString::fromStdString(store_.path().string());
    const QString folder = QFileInfo(file).absolutePath();
    // The store replaces the file on every write; the folder's watch sees each replacement. The
    // folder is made (private, as the store makes it) when settings were never written.
    std::error_code ignored;
    if (std::filesystem::create_directories(store_.path().parent_path(), ignored)) {
        std::filesystem::permissions(store_.path().parent_path(), std::filesystem::perms::owner_all,
                                     ignored);
    }
    if (QFileInfo::exists(folder)) watcher_.addPath(folder);
    if (QFileInfo::exists(file)) watcher_.addPath(file);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SettingsKeys::fileChanged);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SettingsKeys::fileChanged);
    rememberValues();
}

const std::vector<std::string_view>& SettingsKeys::watchedKeys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> all = {favorites.name,
                                             tagColors.name,
                                             groups.name,
                                             showSearchBar.name,
                                             showExtraDetails.name,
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
                                             templateSortOption.name};
        for (auto key : kFilterKeys) all.push_back(key);
        for (auto key : kPresentationKeys) all.push_back(key);
        return all;
    }();
    return keys;
}

void SettingsKeys::rememberValues() {
    lastValues_.clear();
    for (auto key : watchedKeys()) {
        // The value as each type reads it: a change of any kind shows in one of them.
        lastValues_[std::string(key)] = nlohmann::json::array(
            {store_.objectExists(key), store_.boolForKey(key), store_.integerForKey(key),
             store_.stringForKey(key).value_or("")});
    }
}

bool SettingsKeys::value(const SettingKey<bool>& key) const {
    return store_.boolForKey(key.name, key.defaultValue);
}

std::int64_t SettingsKeys::value(const SettingKey<std::int64_t>& key) const {
    return store_.integerForKey(key.name, key.defaultValue);
}

std::string SettingsKeys::value(const SettingKey<std::string_view>& key) const {
    return store_.stringForKey(key.name).value_or(std::string(key.defaultValue));
}

common::Outcome SettingsKeys::written(std::string_view key, const common::Outcome& outcome) {
    if (outcome.success) {
        rememberValues();
        emit changed(QString::fromUtf8(key.data(), int(key.size())));
    }
    return outcome;
}

common::Outcome SettingsKeys::set(const SettingKey<bool>& key, bool value) {
    return written(key.name, store_.set(key.name, value));
}

common::Outcome SettingsKeys::set(const SettingKey<std::int64_t>& key, std::int64_t value) {
    return written(key.name, store_.set(key.name, value));
}

common::Outcome SettingsKeys::set(const SettingKey<std::string_view>& key, std::string_view value) {
    return written(key.name, store_.set(key.name, value));
}

std::string_view SettingsKeys::filterKey(ListWindow window) { return kFilterKeys[int(window)]; }

std::string_view SettingsKeys::presentationKey(ListWindow window) {
    return kPresentationKeys[int(window)];
}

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

void SettingsKeys::fileChanged() {
    const QString file = QString::fromStdString(store_.path().string());
    if (QFileInfo::exists(file) && !watcher_.files().contains(file)) watcher_.addPath(file);
    const auto before = lastValues_;
    rememberValues();
    for (const auto& [key, value] : lastValues_) {
        const auto old = before.find(key);
        if (old == before.end() || old->second != value) emit changed(QString::fromStdString(key));
    }
}

}  // namespace brennix

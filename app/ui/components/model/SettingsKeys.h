#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/Outcome.h"
#include "ui/components/model/ListChoices.h"

namespace brennix {

class UserDefaultManager;
namespace common {
class GroupUserDefaultManager;
}

// One setting the windows read: its key and the value it has while absent or unreadable.
template <typename T>
struct SettingKey {
    std::string_view name;
    T defaultValue;
};

// The list windows whose filter and presentation are stored.
enum class ListWindow { machines, snapshots, templates, checkpoints };

// Typed access to the settings the windows read, over the application's settings store. A value
// of the wrong type, or a text that names no case, reads as the key's default. `changed` fires
// after a write made here and, through a watch on the settings file, for every key below whose
// value another writer (the REST server-mode route, a second store, the user) changed. Main
// thread.
class SettingsKeys : public QObject {
    Q_OBJECT
public:
    static constexpr SettingKey<bool> favorites{"favorites", true};
    static constexpr SettingKey<bool> tagColors{"tagColors", true};
    static constexpr SettingKey<bool> groups{"groups", false};
    static constexpr SettingKey<bool> showSearchBar{"showSearchBar", false};
    static constexpr SettingKey<bool> showExtraDetails{"showExtraDetails", false};
    static constexpr SettingKey<bool> snapshotShowSearchBar{"snapshotShowSearchBar", false};
    static constexpr SettingKey<bool> snapshotShowExtraDetails{"snapshotShowExtraDetails", false};
    static constexpr SettingKey<bool> templateShowSearchBar{"templateShowSearchBar", false};
    static constexpr SettingKey<bool> templateShowExtraDetails{"templateShowExtraDetails", false};
    static constexpr SettingKey<bool> checkpointShowSearchBar{"checkpointShowSearchBar", false};
    static constexpr SettingKey<bool> checkpointShowExtraDetails{"checkpointShowExtraDetails",
                                                                 false};
    static constexpr SettingKey<bool> schedulerEnabled{"schedulerEnabled", true};
    static constexpr SettingKey<bool> hasSeenOnboarding{"hasSeenOnboarding", false};
    static constexpr SettingKey<bool> logs{"logs", false};
    static constexpr SettingKey<bool> spotlightIndex{"spotlightIndex", false};
    static constexpr SettingKey<bool> serverMode{"serverMode", false};
    static constexpr SettingKey<bool> minimizeOnClose{"minimizeOnClose", false};
    static constexpr SettingKey<std::int64_t> vmSwitcherKeyCode{"vmSwitcherKeyCode", 9};
    static constexpr SettingKey<std::int64_t> vmSwitcherModifiers{"vmSwitcherModifiers", 0xC0000};
    static constexpr SettingKey<std::string_view> appearance{"appearance", "System"};
    static constexpr SettingKey<std::string_view> vmSortOption{"vmSortOption", "nameAscending"};
    static constexpr SettingKey<std::string_view> snapshotSortOption{"snapshotSortOption",
                                                                     "nameAscending"};
    static constexpr SettingKey<std::string_view> templateSortOption{"templateSortOption",
                                                                     "nameAscending"};
    // The settings window's keys.
    static constexpr SettingKey<std::string_view> virtIoMount{"virtIoMount", "macOS"};
    static constexpr SettingKey<bool> notifications{"notifications", false};
    static constexpr SettingKey<bool> screenshotBackground{"screenshotBackground", true};
    static constexpr SettingKey<bool> windowBorderTag{"windowBorderTag", true};
    static constexpr SettingKey<bool> widgetEnabled{"widgetEnabled", false};
    static constexpr SettingKey<bool> launchAtLogin{"launchAtLogin", false};
    static constexpr SettingKey<bool> menuBarIcon{"menuBarIcon", true};
    static constexpr SettingKey<bool> modernScreenCapture{"modernScreenCapture", false};
    static constexpr SettingKey<bool> webStreamHiDPI{"webStreamHiDPI", false};
    static constexpr SettingKey<std::int64_t> maxLogFileSize{"maxLogFileSize", 20};
    static constexpr SettingKey<bool> externalAccess{"externalAccess", false};
    static constexpr SettingKey<bool> safeSnapshotRestore{"safeSnapshotRestore", true};
    static constexpr SettingKey<bool> usbPassthroughEnabled{"usbPassthroughEnabled", false};
    static constexpr SettingKey<bool> ipAllowlistEnabled{"ipAllowlistEnabled", false};
    // Empty while no second factor is enrolled.
    static constexpr SettingKey<std::string_view> masterTotpSecret{"masterTotpSecret", ""};
    // Keys of the group store shared with zelk (group.json); read and written through
    // GroupUserDefaultManager, which stores its default for a missing key.
    static constexpr SettingKey<std::int64_t> httpPort{"httpPort", 49152};
    static constexpr SettingKey<bool> cliServer{"cliServer", true};
    static constexpr SettingKey<bool> httpsEnabled{"httpsEnabled", false};
    static constexpr SettingKey<std::string_view> cliToken{"cliToken", ""};
    // An array of text, read and written whole.
    static constexpr std::string_view ipAllowlist = "ipAllowlist";

    // `store` must outlive this object; the group keys go to the process's group store.
    explicit SettingsKeys(UserDefaultManager& store, QObject* parent = nullptr);
    // `store` and `group` must outlive this object.
    SettingsKeys(UserDefaultManager& store, common::GroupUserDefaultManager& group,
                 QObject* parent = nullptr);

    bool value(const SettingKey<bool>& key) const;
    std::int64_t value(const SettingKey<std::int64_t>& key) const;
    std::string value(const SettingKey<std::string_view>& key) const;
    common::Outcome set(const SettingKey<bool>& key, bool value);
    common::Outcome set(const SettingKey<std::int64_t>& key, std::int64_t value);
    common::Outcome set(const SettingKey<std::string_view>& key, std::string_view value);
    // Removes the key from its store (it then reads as its default).
    common::Outcome remove(const SettingKey<std::string_view>& key);

    std::vector<std::string> allowlist() const;
    common::Outcome setAllowlist(const std::vector<std::string>& entries);

    // Whether a key lives in the group store.
    static bool isGroupKey(std::string_view name);
    UserDefaultManager& store() const { return store_; }
    common::GroupUserDefaultManager& group() const { return group_; }

    // The stored filter and presentation of a list window (the default for anything else).
    FilterType filter(ListWindow window) const;
    ViewType presentation(ListWindow window) const;
    common::Outcome setFilter(ListWindow window, FilterType filter);
    common::Outcome setPresentation(ListWindow window, ViewType view);
    static std::string_view filterKey(ListWindow window);
    static std::string_view presentationKey(ListWindow window);

    // Every key `changed` reports on.
    static const std::vector<std::string_view>& watchedKeys();

signals:
    void changed(const QString& key);

private:
    void fileChanged();
    void rememberValues();
    common::Outcome written(std::string_view key, const common::Outcome& outcome);

    void watchFiles();

    UserDefaultManager& store_;
    common::GroupUserDefaultManager& group_;
    QFileSystemWatcher watcher_;
    std::map<std::string, nlohmann::json, std::less<>> lastValues_;
};

}  // namespace brennix

/*
 * Changes the labels of machines (favorite, tag color, group) and serves and replaces their icons.
 * A label change reads the configuration, alters one field, saves it and posts a refresh to the
 * main thread. Icon lookups check a cache under the mutex, release it for the file work and take
 * it again to store the result. Replacing or removing an icon claims the owning machine first and
 * checks its identity before it touches the file.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"

namespace brennix {

namespace {

// Used for both width and height, so a picture of any shape is stored as a square.
constexpr int kBundleIconSize = 256;

}  // namespace

void BrennixManager::setFavorite(const std::string& name, bool favorite) {
    // A configuration that does not read ends the call with nothing saved, so the stored file is
    // never replaced by one built from defaults. The other label setters keep the same rule.
    auto read = configRead(name, false);
    if (!read) return;
    VirtualMachineConfig config = std::move(read).value();
    config.favorite = favorite;
    saveConfig(config);
    postToMain([this] { refreshRunningState(); });
}

void BrennixManager::setTagColor(const std::string& name,
                                 const std::optional<std::string>& tagColor) {
    auto read = configRead(name, false);
    if (!read) return;
    VirtualMachineConfig config = std::move(read).value();
    // No value clears the color; the field is then empty instead of holding an empty text.
    config.tagColor = tagColor ? std::optional<ConfigText>(*tagColor) : std::nullopt;
    saveConfig(config);
    postToMain([this] { refreshRunningState(); });
}

void BrennixManager::setGroup(const std::string& name, const std::optional<std::string>& group) {
    auto read = configRead(name, false);
    if (!read) return;
    VirtualMachineConfig config = std::move(read).value();
    config.group = group ? std::optional<ConfigText>(*group) : std::nullopt;
    saveConfig(config);
    postToMain([this] { refreshRunningState(); });
}

// The set removes duplicates and sorts: machines in "b", "a" and "b" give "a", "b". A machine
// whose configuration does not load is passed over here, whereas renameGroup stops at it.
std::vector<std::string> BrennixManager::allGroups() {
    std::set<std::string> groups;
    for (const std::string& name : items()) {
        if (const auto config = loadConfigAs(name, true, false); config && config->group) {
            groups.insert(*config->group);
        }
    }
    return {groups.begin(), groups.end()};
}

void BrennixManager::renameGroup(const std::string& oldName, const std::string& newName) {
    const std::string trimmed = common::trimmedWhiteSpace(newName);
    // The comparison uses the trimmed text, so renaming "lab" to " lab " changes nothing.
    if (trimmed.empty() || trimmed == oldName) return;
    // Every machine is read before any is written: one that does not read may be in the group,
    // and a rename that left it behind would split the group in two.
    std::vector<VirtualMachineConfig> members;
    for (const std::string& name : items()) {
        auto read = configRead(name, true);
        if (!read) {
            reportMessage("Cannot rename the group \"" + oldName + "\": " + read.message() +
                              " Nothing was changed.",
                          true, name);
            return;
        }
        if (!read->group || !(*read->group == oldName)) continue;
        members.push_back(std::move(read).value());
    }
    for (VirtualMachineConfig& config : members) {
        config.group = ConfigText(trimmed);
        saveConfig(config);
    }
    // One refresh serves all the saved members, and none is posted when the group had no machine.
    if (!members.empty()) postToMain([this] { refreshRunningState(); });
}

std::string BrennixManager::osIconName(const std::string& name) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = icons_.find(name); found != icons_.end()) return found->second;
    }
    // The mutex is not held while the configuration loads. A failed load answers "mac" without
    // storing it, so a later call tries again.
    const auto config = loadConfigAs(name, true, false);
    if (!config) return "mac";
    const std::string icon = config->general.os == OperatingSystem::macOS
                                 ? std::string("mac")
                                 : distroIconName(config->general.distro);
    const std::lock_guard lock(mutex_);
    icons_[name] = icon;
    return icon;
}

std::string BrennixManager::distroIconName(OperatingSystemDistro distro) {
    return std::string(linuxIconName(distro));
}

std::optional<RasterImage> BrennixManager::bundleIcon(const std::filesystem::path& bundle) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = bundleIconCache_.find(bundle.string());
            found != bundleIconCache_.end()) {
            return found->second;
        }
    }
    auto image = loadImageFile(iconPath(bundle));
    // A missing picture is not remembered either, so a call after an icon file appears finds it.
    if (!image) return std::nullopt;
    const std::lock_guard lock(mutex_);
    bundleIconCache_[bundle.string()] = *image;
    return image;
}

std::optional<std::string> BrennixManager::bundleOwner(const std::filesystem::path& bundle) const {
    // Only a bundle lying directly in the application's folder has an owner. For others there is
    // no machine to claim, and the icon functions work on the bundle alone.
    const auto folder = appURL();
    if (!folder || bundle.parent_path() != *folder || bundle.extension() != ".zelk") {
        return std::nullopt;
    }
    return bundle.stem().string();
}

std::optional<std::string> BrennixManager::iconChangeRefusal(
    const std::filesystem::path& bundle, const std::optional<std::string>& owner,
    const std::optional<common::UUID>& expected) {
    // Without an expected identifier there is no identity check. With one, a bundle that has no
    // owner counts as a machine that is gone.
    if (!expected) return std::nullopt;
    if (!owner) return noLongerExistsMessage(bundle.stem().string());
    return identityRefusal(*owner, *expected);
}

Outcome BrennixManager::setBundleIcon(const std::filesystem::path& bundle,
                                      const RasterImage& image,
                                      const std::optional<common::UUID>& expected) {
    const RasterImage icon = resized(image, kBundleIconSize, kBundleIconSize);
    if (icon.isEmpty()) return Outcome::failure("The picture is empty");
    const auto owner = bundleOwner(bundle);
    // Declared outside the block so that the claim lasts until the function returns, not just to
    // the end of the if.
    std::optional<MachineOperation> busy;
    if (owner) {
        busy.emplace(*owner, MachineLocks::kChangingIcon);
        if (!*busy) return Outcome::failure(busy->refusal());
    }
    if (auto refusal = iconChangeRefusal(bundle, owner, expected)) {
        return Outcome::failure(std::move(*refusal));
    }
    if (const auto png = encodePNG(icon)) {
        // A failed write keeps the older file; the new picture is still shown.
        common::writeFileAtomically(
            iconPath(bundle),
            std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }
    // Taken after encoding and writing, so that lookups on other threads do not wait for the file
    // work.
    const std::lock_guard lock(mutex_);
    bundleIconCache_[bundle.string()] = icon;
    return Outcome::ok();
}

Outcome BrennixManager::removeBundleIcon(const std::filesystem::path& bundle,
                                         const std::optional<common::UUID>& expected) {
    const auto owner = bundleOwner(bundle);
    std::optional<MachineOperation> busy;
    if (owner) {
        busy.emplace(*owner, MachineLocks::kChangingIcon);
        if (!*busy) return Outcome::failure(busy->refusal());
    }
    if (auto refusal = iconChangeRefusal(bundle, owner, expected)) {
        return Outcome::failure(std::move(*refusal));
    }
    std::error_code ignored;
    std::filesystem::remove(iconPath(bundle), ignored);
    // The cache entry goes after the file. The other way round, a lookup in between could load the
    // old picture and store it again.
    dropBundleIcon(bundle);
    return Outcome::ok();
}

}  // namespace brennix

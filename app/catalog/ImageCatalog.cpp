/*
 * Builds the list of images on offer by joining the built-in rows with the matching entries of the
 * custom catalog. One process-wide replacement function, guarded by a mutex, can take over the
 * whole answer: entries() looks for it on each call and otherwise runs the merge. No result is
 * kept here between calls.
 */
#include "catalog/ImageCatalog.h"

#include <mutex>

#include "catalog/CatalogHashing.h"
#include "catalog/CustomCatalogStore.h"

namespace brennix {

namespace {

std::mutex sourceMutex;
// Hands out a reference to shared state, so callers hold sourceMutex while they use it.
ImageCatalog::Source& installedSource() {
    static ImageCatalog::Source source;
    return source;
}

std::vector<ImageCatalogEntry> mergedCatalog(
    ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder) {
    std::vector<ImageCatalogEntry> entries = ImageCatalog::builtIn(kind);
    if (!bundlesFolder) return entries;
    const bool macOS = kind == ImageCatalogKind::macOSRestoreImages;
    const char* osType = macOS ? "macOS" : "Linux";
    for (const auto& custom : CustomCatalogStore::shared().load(*bundlesFolder).entries) {
        // The match is exact: an entry whose osType is neither "macOS" nor "Linux" shows up in
        // neither catalog.
        if (custom.osType != osType) continue;
        ImageCatalogEntry entry;
        entry.alias = CustomCatalogStore::alias(custom);
        entry.name = custom.name;
        entry.shortName = custom.name;
        entry.fileName = custom.fileName;
        entry.downloadURL = custom.url;
        entry.distro = macOS ? OperatingSystemDistro::macOS : OperatingSystemDistro::linux;
        entry.isCustom = true;
        entry.customEntryID = custom.id;
        entry.isLocalFile = custom.isLocalFile;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

void ImageCatalog::setSource(Source source) {
    const std::lock_guard lock(sourceMutex);
    installedSource() = std::move(source);
}

std::vector<ImageCatalogEntry> ImageCatalog::entries(
    ImageCatalogKind kind, const std::optional<std::filesystem::path>& bundlesFolder) {
    Source source;
    {
        const std::lock_guard lock(sourceMutex);
        // Copied under the lock but called after its release, so a source may itself call
        // entries() or setSource() without deadlocking.
        source = installedSource();
    }
    return source ? source(kind, bundlesFolder) : mergedCatalog(kind, bundlesFolder);
}

}  // namespace brennix

// Equal entries must hash equal, so a field dropped from the comparison has to be dropped here
// too.
std::size_t std::hash<brennix::ImageCatalogEntry>::operator()(
    const brennix::ImageCatalogEntry& entry) const noexcept {
    std::size_t seed = 0;
    brennix::combineHash(seed, entry.alias);
    brennix::combineHash(seed, entry.name);
    brennix::combineHash(seed, entry.shortName);
    brennix::combineHash(seed, entry.fileName);
    brennix::combineHash(seed, entry.downloadURL);
    brennix::combineHash(seed, entry.distro);
    brennix::combineHash(seed, entry.isCustom);
    brennix::combineHash(seed, entry.customEntryID);
    brennix::combineHash(seed, entry.isLocalFile);
    return seed;
}

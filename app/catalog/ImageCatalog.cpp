#include "catalog/ImageCatalog.h"

#include <mutex>

namespace brennix {

namespace {

std::mutex sourceMutex;
ImageCatalog::Source& installedSource() {
    static ImageCatalog::Source source;
    return source;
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
        source = installedSource();
    }
    return source ? source(kind, bundlesFolder) : std::vector<ImageCatalogEntry>{};
}

}  // namespace brennix

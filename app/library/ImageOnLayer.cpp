#include "library/ImageOnLayer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "platform/diskimage/DiskImageInfo.h"

namespace brennix {

namespace {

namespace fs = std::filesystem;

// Whether `backing`, named by an image in `folder`, lies inside `bundle`, as written or once
// links on the way are resolved.
bool namesInside(const fs::path& bundle, const fs::path& folder, const std::string& backing) {
    const fs::path resolved = (folder / backing).lexically_normal();
    if (isInsideFolder(bundle, resolved)) return true;
    std::error_code ignored;
    const fs::path real = fs::weakly_canonical(resolved, ignored);
    const fs::path realBundle = fs::weakly_canonical(bundle, ignored);
    return !real.empty() && !realBundle.empty() && isInsideFolder(realBundle, real);
}

}  // namespace

std::vector<ImageOnLayer> imagesRestingOn(const fs::path& bundle, const fs::path& bundlesFolder) {
    // bundles / snapshots / <machine> / <copy>.zelk / checkpoints / <layer> is the deepest a
    // layer lies; a little more room costs nothing.
    constexpr int kMaximumDepth = 7;
    std::vector<ImageOnLayer> found;
    const fs::path own = bundle.lexically_normal();
    std::error_code scan;
    fs::recursive_directory_iterator entries(bundlesFolder, scan);
    for (; !scan && entries != fs::recursive_directory_iterator(); entries.increment(scan)) {
        const fs::path path = entries->path();
        std::error_code statusError;
        const fs::file_status status = entries->symlink_status(statusError);
        if (statusError) {
            found.push_back({path, {}, statusError.message()});
            continue;
        }
        // Where Brennix keeps overlays, under their name: what is there has to be one.
        const bool overlayName = path.extension().string() == kOverlayExtension &&
                                 path.parent_path().filename().string() == kCheckpointsFolderName;
        if (fs::is_directory(status)) {
            if (overlayName) found.push_back({path, {}, std::strerror(EISDIR)});
            if (overlayName || path.lexically_normal() == own || entries.depth() >= kMaximumDepth) {
                entries.disable_recursion_pending();
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            if (overlayName) {
                found.push_back({path, {}, "not a regular file"});
            }
            continue;
        }
        try {
            const ImageHeader header = readImageHeader(path);
            const auto& backing = header.backingFile;
            if (backing && namesInside(own, path.parent_path(), *backing)) {
                found.push_back({path, (path.parent_path() / *backing).lexically_normal(), {}});
            } else if (!header.qcow2 && overlayName) {
                // Every overlay Brennix makes is a qcow2 image: this one cannot tell what it
                // rested on.
                found.push_back({path, {}, "not a qcow2 image"});
            }
        } catch (const DiskImageError& error) {
            found.push_back({path, {}, error.what()});
        }
    }
    if (scan) found.push_back({bundlesFolder, {}, scan.message()});
    return found;
}

}  // namespace brennix

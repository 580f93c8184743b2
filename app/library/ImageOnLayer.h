#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

// An image file somewhere in the bundles folder, outside one bundle, whose header names a
// backing file inside it: a linked clone (or a copy of one) stands on that bundle's disks,
// whatever the lists say. `failure` instead says why a file that could be such an image does
// not read.
struct ImageOnLayer {
    std::filesystem::path path;
    std::filesystem::path backing;  // the backing file, resolved against the image's folder
    std::optional<std::string> failure;

    bool operator==(const ImageOnLayer&) const = default;
};

// The images in `bundlesFolder` (snapshots and templates included, `bundle` itself left out)
// whose qcow2 header names a file inside `bundle`, and those that do not read: a regular file
// that cannot be opened or read, and under an overlay's name in a "checkpoints" folder anything
// but a qcow2 image. The folder is walked without following links, to a bounded depth; a
// folder that cannot be read is a failure too. Reads a few hundred bytes of each regular file.
std::vector<ImageOnLayer> imagesRestingOn(const std::filesystem::path& bundle,
                                          const std::filesystem::path& bundlesFolder);

}  // namespace brennix

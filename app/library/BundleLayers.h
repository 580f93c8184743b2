#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/Checkpoint.h"
#include "model/Disk.h"

namespace brennix {

// Whether a layer file name read from a stored list may be used inside the "checkpoints"
// folder: one path component, not hidden, ending in ".asif" and not an active overlay's name.
bool isValidLayerFileName(std::string_view name);

// The first layer `checkpoint` records for the disk, or nullptr.
const CheckpointDiskLayer* layerForDisk(const Checkpoint& checkpoint, const common::UUID& diskId);

// The file of a stored layer record inside the "checkpoints" folder `folder`. A name that
// could reach another file throws DiskImageError `Invalid layer file name "<name>"`.
std::filesystem::path layerPath(const std::filesystem::path& folder,
                                const CheckpointDiskLayer& layer);

// Why the qcow2 layer `layer` of `disk` does not pass "qemu-img check", naming its file.
std::optional<std::string> layerNotWholeReason(const std::filesystem::path& layer,
                                               const Disk& disk);

// Why a layer that `disk` keeps in the "checkpoints" folder of `bundle` is not whole, naming its
// file; none when each is. The layers are those `list` records for the disk, in list order, up
// to the checkpoint `fork` or, without it, all of them and the disk's active overlay when it is
// there. Each is opened as a layer (a regular
// file, never a link, beginning as a qcow2 image) and passes "qemu-img check". Runs qemu-img:
// never on the main thread.
std::optional<std::string> ownLayersNotWholeReason(const std::filesystem::path& bundle,
                                                   const Disk& disk,
                                                   const std::vector<Checkpoint>& list,
                                                   const std::optional<common::UUID>& fork = {});

// ownLayersNotWholeReason for every disk of the machine in `bundle` whose image lies in it, the
// disks and checkpoint list read from its files (why they do not read, when they do not), and
// each disk's active overlay there once sealed layers rest on its base, as a start needs. What
// a copy of the machine's bundle carries of its layers is judged with it before the copy's
// first byte: a copy of a layer that is not whole would not be.
std::optional<std::string> bundleLayersNotWholeReason(const std::filesystem::path& bundle);

}  // namespace brennix

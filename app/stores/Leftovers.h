#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

// What start-up found of the work of operations that a crash or a kill cut short.
struct LeftoverSweep {
    // Paths relative to the bundles folder, in the order they were handled.
    std::vector<std::string> removed;
    // Sealed checkpoint layers made the active overlay of their disk again.
    std::vector<std::string> restored;
    // Allocated bytes of what was removed.
    std::uintmax_t freedBytes = 0;
    // What could not be removed, with the reason.
    std::vector<std::string> failures;

    bool empty() const { return removed.empty() && restored.empty() && failures.empty(); }
};

// Removes Brennix's own leftovers from the bundles folder, and nothing else: only entries
// named as Brennix names its temporaries are touched.
//  - In the bundles folder, the templates folder and each machine's snapshot folder: hidden
//    bundles being built (".<name>.zelk.partial") and a restore's ".<name>.zelk.restore-tmp".
//  - In the images folder: uploads (".upload-XXXXXX.part"), imports (".import-XXXXXX.part")
//    and downloads (".<file>.part-XXXXXX").
//  - In each machine's "checkpoints" folder: a sealed layer "<CHECKPOINT>-<DISK>.asif" that
//    no checkpoint names is the disk's active overlay from before a checkpoint creation that
//    did not finish: the overlay made on top of it goes and the layer takes its place again.
//    A ".discard-<random>" folder of a checkpoint operation whose list was written is removed;
//    one of an operation that did not get that far still holds what the list needs and stays.
// A checkpoint list that cannot be read leaves its folder untouched. Runs before any machine
// starts.
LeftoverSweep sweepLeftovers(const std::filesystem::path& bundlesFolder);

// The one log line about a sweep: what was removed and how much space that freed; none when
// there was nothing.
std::optional<std::string> leftoverSweepLine(const LeftoverSweep& sweep);

// Sweeps the folder and logs the line under "Brennix" (as an error when something could not be
// removed).
void removeLeftoversAtStartUp(const std::filesystem::path& bundlesFolder);

}  // namespace brennix

/*
 * Reports the relocation of a recovery partition as failed, by exception in one form and through
 * the main queue in the other; neither touches the image.
 */
#include "core/RecoveryPartition.h"

#include "common/HostWords.h"
#include "core/MainQueue.h"

namespace brennix {

namespace {

constexpr const char* kUnsupported = common::kMacGuestsUnsupported;

}  // namespace

void relocateRecoveryPartitionBlocking(const std::filesystem::path&) {
    throw RelocationError(std::string("Failed to relocate recovery partition: ") + kUnsupported);
}

void relocateRecoveryPartition(
    const std::filesystem::path& image,
    std::function<void(const std::optional<RelocationError>&)> completion) {
    RelocationError error("Failed to Relocate Recovery Partition in disk image: " + image.string() +
                          ". Output: . Error Output: " + kUnsupported);
    // A queue must have been installed before, or shared() aborts the process. Once it is
    // uninstalled, the post is dropped and the completion does not run.
    MainQueue::shared().post([completion = std::move(completion), error = std::move(error)] {
        if (completion) completion(error);
    });
}

}  // namespace brennix

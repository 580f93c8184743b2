/*
 * Decides whether a checkpoint or linked clone may be made, using one chain of checks for both.
 * The two public functions supply the library's answer on support and the wording; the chain
 * returns the first refusal it meets. Nothing is reserved, so the answer holds only for the moment
 * of the call.
 */
#include "ui/sheets/model/CheckpointPrechecks.h"

#include "library/BrennixManager.h"

namespace brennix {

namespace {

// `what` names the thing made ("a checkpoint", "a linked clone").
std::optional<PrecheckRefusal> layeredCopyRefusal(BrennixManager& library, const std::string& name,
                                          const common::StoredRead<bool>& supported,
                                          const std::string& unsupported,
                                          const std::string& what) {
    // The order picks the message: a locked machine that is also running gets the password text,
    // not the request to stop it.
    if (library.isLocked(name)) return PrecheckRefusal{"Virtual Machine is Password Protected", true};
    if (auto refusal = common::refusalUnless(supported, unsupported)) {
        return PrecheckRefusal{std::move(*refusal), true};
    }
    if (library.machineState(name) != MachineState::stopped) {
        return PrecheckRefusal{"Please stop the virtual machine before creating " + what + ".", true};
    }
    // A machine can count as stopped and still have a suspend state, so this is asked separately.
    if (library.hasSuspendState(name)) {
        return PrecheckRefusal{"Please resume & stop the virtual machine before creating " + what + ".",
                       true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<PrecheckRefusal> checkpointRefusal(BrennixManager& library, const std::string& name) {
    return layeredCopyRefusal(
        library, name, library.supportsCheckpoints(name),
        "Checkpoints require at least one dynamic disk inside the VM bundle", "a checkpoint");
}

std::optional<PrecheckRefusal> linkedCloneRefusal(BrennixManager& library, const std::string& name) {
    return layeredCopyRefusal(
        library, name, library.supportsLinkedClones(name),
        "Linked clones require at least one dynamic or fixed disk inside the VM bundle",
        "a linked clone");
}

}  // namespace brennix

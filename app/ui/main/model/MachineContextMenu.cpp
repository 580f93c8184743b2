/*
 * Turns the facts about one machine into the ordered entries of its context menu, and maps a USB
 * device listed there back to its present place. A small collector keeps dividers from leading or
 * doubling, so each block can ask for one without looking at its neighbours. The run state picks
 * the first block, while most management entries need a stopped, unlocked machine. The USB lists
 * are built beforehand and travel inside the facts; after the menu is shown they are compared with
 * the passthrough list of that moment, which may have changed.
 */
#include "ui/main/model/MachineContextMenu.h"

#include <algorithm>
#include <utility>

#include "common/HostWords.h"

namespace brennix {

namespace {

// Collects the menu's items; the order of the calls is the order of the menu.
class Entries {
public:
    void add(std::string id, std::string title, std::string symbol,
             std::optional<std::uint64_t> data = std::nullopt) {
        MenuItemSpec item = MenuItemSpec::item(std::move(id), std::move(title), "",
                                               std::move(symbol));
        item.data = data;
        items_.push_back(std::move(item));
    }
    // No divider at the top or right after another.
    void divider() {
        if (!items_.empty() && !items_.back().separator) {
            items_.push_back(MenuItemSpec::separatorItem());
        }
    }
    // The lambdas passed in capture this same object, so what they add lands in the items_ that
    // addGated is handed.
    template <class Add>
    void gated(const common::StoredRead<bool>& allowed, Add&& add) {
        addGated(items_, allowed, std::forward<Add>(add));
    }
    // Moves the list out, so it must be the last call on the object. One pop is enough, because
    // divider() does not put a second divider after another.
    std::vector<MenuItemSpec> take() {
        if (!items_.empty() && items_.back().separator) items_.pop_back();
        return std::move(items_);
    }

private:
    std::vector<MenuItemSpec> items_;
};

void addRunningEntries(Entries& entries, const MachineMenuFacts& facts) {
    entries.add("restart", "Restart", "restart");
    entries.add("shutdown", "Shutdown", "stop.fill");
    entries.add("stop", "Stop", "power");
    entries.add("pause", "Pause", "pause.fill");
    // Everything below comes from the run-time manager; without one a running machine has just the
    // four power entries.
    if (!facts.hasManager) return;
    if (!facts.serialPortNames.empty() || facts.balloonAvailable) {
        entries.divider();
        const auto& names = facts.serialPortNames;
        for (std::size_t index = 0; index < names.size(); ++index) {
            // Ports can share a name. The id uses the port's own index and stays unique, while the
            // data points at the first port so named: for the names a, b, a the entries Serial0,
            // Serial1 and Serial2 carry 0, 1 and 0.
            const auto first = std::find(names.begin(), names.end(), names[index]);
            entries.add("Serial" + std::to_string(index), names[index], "serialport",
                        std::uint64_t(first - names.begin()));
        }
        if (facts.balloonAvailable) entries.add("balloon", "Memory Balloon", "memorychip");
    }
    if (facts.features.usbPassthrough) {
        const auto candidates = availableUsbCandidates(facts.usb);
        if (!facts.usb.attached.empty() || !candidates.empty()) {
            entries.divider();
            for (const auto& attached : facts.usb.attached) {
                // The index is the device's place when the lists were built; usbDetachPosition
                // translates it to the place it has later.
                entries.add("USBDetach" + std::to_string(attached.index), "Detach " + attached.path,
                            "minus.circle", attached.index);
            }
            for (const auto& candidate : candidates) {
                entries.add("USBAttach" + std::to_string(candidate.registryId),
                            candidate.displayName, "usb", candidate.registryId);
            }
        }
    }
    if (facts.openDisplay) {
        entries.divider();
        entries.add("openDisplay", "Open Display", "display");
    }
}

}  // namespace

UsbMenuLists usbMenuLists(const std::vector<HostUsbDevice>& host,
                          const std::vector<UsbDevice>& heldHere,
                          const std::vector<std::vector<UsbDevice>>& heldElsewhere,
                          const std::function<std::string(const HostUsbDevice&)>& displayName) {
    UsbMenuLists lists;
    // A device without an accessory id still gets its entry in `attached`, but cannot be matched
    // to a host device and so is not noted here.
    const auto noteHeld = [&lists](const UsbDevice& device) {
        if (device.accessory) lists.attachedAnywhere.push_back(*device.accessory);
    };
    for (std::size_t index = 0; index < heldHere.size(); ++index) {
        lists.attached.push_back({index, heldHere[index].path, heldHere[index].accessory});
        noteHeld(heldHere[index]);
    }
    for (const auto& devices : heldElsewhere) {
        for (const auto& device : devices) noteHeld(device);
    }
    // Host devices already held are listed too; `attachedAnywhere` is what tells them apart. With
    // host devices 7 and 9 and device 7 held here, the candidates are 7 and 9 and attachedAnywhere
    // holds 7.
    for (const auto& device : host) lists.candidates.push_back({device.registryID, displayName(device)});
    return lists;
}

std::optional<std::size_t> usbDetachPosition(const UsbMenuLists& shown, std::size_t index,
                                             const std::vector<UsbDevice>& current) {
    const auto entry = std::find_if(shown.attached.begin(), shown.attached.end(),
                                    [index](const UsbAttachment& a) { return a.index == index; });
    if (entry != shown.attached.end() && entry->registryId) {
        // The id is known to be set here, so a device without an accessory id cannot match. If the
        // menu listed id 9 at index 1 and the device before it has since gone, the result is 0.
        const auto found = std::find_if(current.begin(), current.end(), [&](const UsbDevice& d) {
            return d.accessory == entry->registryId;
        });
        // No fall back to the index: that place may now belong to another device.
        if (found == current.end()) return std::nullopt;
        return std::size_t(found - current.begin());
    }
    // Reached when the listed device had no id, or when nothing was listed at `index`; then only
    // the bounds are checked.
    if (index < current.size()) return index;
    return std::nullopt;
}

std::vector<MenuItemSpec> machineContextMenu(const MachineMenuFacts& facts) {
    Entries entries;
    const bool running = facts.machineState == kMachineRunning;
    // Running is tested before locked, so a running machine keeps its power entries even when
    // locked.
    if (running) {
        addRunningEntries(entries, facts);
    } else if (facts.locked) {
        entries.add("unlock", "Unlock", "lock");
    } else {
        // Only the title differs; the id stays "start" for a resume as well.
        const bool resume = facts.hasSuspendState || facts.machineState == kMachinePaused;
        entries.add("start", resume ? "Resume" : "Start", "play.fill");
    }
    entries.divider();
    entries.add("quickCreate", "Quick Create", "bolt");
    entries.add("create", "Create", "plus");

    // A paused machine is not manageable, but a stopped one with a suspend state is.
    const bool manageable = facts.machineState == kMachineStopped && !facts.locked;
    if (manageable) {
        entries.add("clone", "Clone", "document.on.document");
        entries.add("delete", "Delete", "trash");
        entries.add("export", "Export", "square.and.arrow.up");
        entries.add("rename", "Rename...", "pencil");
        entries.divider();
        entries.gated(facts.snapshotAllowed,
                      [&] { entries.add("createTemplate", "Create Template", "text.document"); });
    }
    entries.add("template", "Templates", "document.badge.plus");
    entries.divider();
    entries.add("statsAll", "Dashboard All", "chart.bar");

    // No value leaves out this whole block, whereas a value of false leaves out only the Dashboard
    // entry.
    if (manageable && facts.statsEnabled) {
        if (*facts.statsEnabled) {
            entries.add("stats", "Dashboard", "chart.bar");
            entries.divider();
        }
        // Each gated block adds its own closing divider, so a block that is left out takes its
        // divider with it.
        entries.gated(facts.snapshotAllowed, [&] {
            entries.add("createSnapshot", "Take Snapshot", "plus");
            entries.add("snapshots", "Snapshots", "arrow.clockwise.circle");
            entries.divider();
        });
        if (facts.features.checkpoints) {
            entries.gated(facts.supportsCheckpoints, [&] {
                entries.add("createCheckpoint", "Create Checkpoint", "plus");
                entries.add("checkpoints", "Checkpoints", "checklist");
                entries.divider();
            });
        }
        if (facts.features.linkedClones) {
            entries.gated(facts.supportsLinkedClones, [&] {
                entries.add("createLinkedClone", "Create Linked Clone", "link");
                entries.divider();
            });
        }
        entries.add("finder", common::kShowInFolder, "folder");
        entries.add("diagnostics", "Diagnostic Logs", "stethoscope");
        entries.divider();
        entries.add("config", "Configuration", "gearshape");
    }
    if (facts.tagColors) {
        entries.divider();
        entries.add("tagColors", "Tag Colors", "tag");
    }
    if (facts.groups) entries.add("assignGroup", "Assign Group...", "folder");
    return entries.take();
}

}  // namespace brennix

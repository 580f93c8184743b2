/*
 * Turns facts about machines into the switcher's cards and key presses into effects. switcherItems
 * filters with isSwitcherListed, sorts what is left and labels each entry. switcherKeyEffect only
 * describes what a key should do, with positions counted from 0 in that sorted list, and
 * movedSwitcherSelection computes the new position for a move. Nothing here keeps state, so the
 * caller holds the selection and passes it in with the current count.
 */
#include "ui/quickviews/model/SwitcherItems.h"

#include <Qt>
#include <algorithm>

namespace brennix {

bool isSwitcherListed(const SwitcherMachineFacts& facts) {
    if (facts.headless) return false;
    return facts.state != MachineState::stopped || facts.suspended;
}

namespace {

SwitcherItem labelledItem(const SwitcherMachineFacts& facts) {
    // These values stand for any state without a branch below; "Starting" changes the label only
    // and so keeps the secondary colour.
    SwitcherItem item{facts.name, "Active", SwitcherStateColor::secondary};
    if (facts.suspended) {
        item.stateLabel = "Suspended";
        item.stateColor = SwitcherStateColor::blue;
    } else if (facts.state == MachineState::running) {
        item.stateLabel = "Running";
        item.stateColor = SwitcherStateColor::green;
    } else if (facts.state == MachineState::starting) {
        item.stateLabel = "Starting";
    } else if (facts.state == MachineState::paused) {
        item.stateLabel = "Paused";
        item.stateColor = SwitcherStateColor::orange;
    }
    return item;
}

}  // namespace

std::vector<SwitcherItem> switcherItems(const std::vector<SwitcherMachineFacts>& machines) {
    std::vector<SwitcherMachineFacts> listed;
    std::copy_if(machines.begin(), machines.end(), std::back_inserter(listed), isSwitcherListed);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<SwitcherItem> items;
    items.reserve(listed.size());
    for (const auto& facts : listed) items.push_back(labelledItem(facts));
    return items;
}

int movedSwitcherSelection(int selected, int step, int count) {
    // The lower bound is applied last, so a count of 0 gives max(0, min(-1, …)) = 0 and not -1.
    // With 5 cards, 4 moved by 1 stays 4.
    return std::max(0, std::min(count - 1, selected + step));
}

SwitcherKeyEffect switcherKeyEffect(int key, bool keypad, int selected, int count) {
    using Kind = SwitcherKeyEffect::Kind;
    const auto openAt = [count](int position) {
        if (position < 0 || position >= count) return SwitcherKeyEffect{Kind::ignore, 0};
        return SwitcherKeyEffect{Kind::open, position};
    };
    switch (key) {
        case Qt::Key_Left:
            return {Kind::move, -1};
        case Qt::Key_Right:
            return {Kind::move, 1};
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return openAt(selected);
        case Qt::Key_Escape:
            return {Kind::dismiss, 0};
        default:
            break;
    }
    // Qt numbers the digit keys consecutively, so Key_3 gives position 2, the third card.
    if (key >= Qt::Key_1 && key <= Qt::Key_9 && !keypad) return openAt(key - Qt::Key_1);
    return {Kind::pass, 0};
}

}  // namespace brennix

#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMainWindow;

namespace brennix {
class SectionedItemView;
}

namespace brennix::test {

enum class ConfirmBy { returnKey, button };

// Renames the group `group` of a list as a person does: a click on the pencil in its section's
// header opens the rename popover, the name in the field is selected and `newName` typed over
// it, then Return or a click on "Rename" confirms. Fails when no popover opens, when the popover
// or its view is deleted while the key or click that confirmed is still being handled, when
// the popover does not close afterwards, or when the list's sections do not then show the new
// name in place of the old one.
::testing::AssertionResult renameGroupThroughPopover(SectionedItemView& items,
                                                     const std::string& group,
                                                     const QString& newName, ConfirmBy confirm);

// One rename of a table: the group `from` becomes `to`, confirmed by `confirm`; `member` is one
// of its entries.
struct GroupRename {
    ConfirmBy confirm;
    std::string from;
    std::string to;
    std::string member;
};

// Runs each rename in turn through renameGroupThroughPopover and expects `groupOf(member)` to
// answer the new name afterwards.
void expectGroupRenames(
    SectionedItemView& items, const std::vector<GroupRename>& renames,
    const std::function<std::optional<std::string>(const std::string& member)>& groupOf);

// Opens the menu titled `title` on the window's bar by a click on its title, as a person does,
// and answers its entry `id` as the open menu shows it (the menu is closed again); none when the
// bar or the open menu does not hold it.
QAction* openMenuEntry(QMainWindow& window, const QString& title, const QString& id);

}  // namespace brennix::test

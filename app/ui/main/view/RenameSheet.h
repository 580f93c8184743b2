#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

#include "ui/sheets/view/CreationSheet.h"

namespace brennix {

// "Rename Virtual Machine": the machine's name in a field, "Cancel" and "Rename". "Rename" is
// enabled once the trimmed text is a usable new name (see checkRename); pressed, or Return
// pressed in the field, the sheet closes and hands the new name to `rename`.
class RenameSheet : public CreationSheet {
    Q_OBJECT
public:
    RenameSheet(std::optional<std::string> current, QWidget* parent,
                std::function<void(const std::string& newName)> rename);

    QLineEdit* nameField() const { return name_; }
    QPushButton* renameButton() const { return rename_; }
    // Why the typed name cannot be used; hidden while it can.
    QLabel* messageLabel() const { return message_; }

private:
    void updateCheck();
    void confirm();

    std::optional<std::string> current_;
    std::function<void(const std::string&)> renameAction_;
    QLineEdit* name_;
    QLabel* message_;
    QPushButton* rename_;
};

}  // namespace brennix

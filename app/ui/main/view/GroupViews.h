#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace brennix {

class BrennixManager;

// A typed group name trimmed as every name is (common::trimmedWhiteSpace).
QString trimmedGroupText(const QString& text);

// The column "Assign Group": one button per existing group (a check mark on `current`), a field
// for a new group with "Add", and "Remove from Group" when `showRemove`. It only reports what
// was chosen; the caller writes it.
class GroupAssignView : public QWidget {
    Q_OBJECT
public:
    struct Spec {
        std::vector<std::string> groups;
        std::optional<std::string> current;
        bool showRemove = false;
        int spacing = 12;
    };

    GroupAssignView(Spec spec, std::function<void(const std::string&)> assign,
                    std::function<void()> remove, QWidget* parent = nullptr);

    const std::vector<QToolButton*>& groupButtons() const { return groupButtons_; }
    QLineEdit* nameField() const { return field_; }
    QPushButton* addButton() const { return add_; }
    QToolButton* removeButton() const { return remove_; }

private:
    void addTyped();

    Spec spec_;
    std::function<void(const std::string&)> assign_;
    std::function<void()> removeAction_;
    std::vector<QToolButton*> groupButtons_;
    QLineEdit* field_ = nullptr;
    QPushButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
};

// Puts one machine into an existing group, a new one or none, through the library, then calls
// `onDismiss`.
class GroupPickerView : public GroupAssignView {
    Q_OBJECT
public:
    GroupPickerView(std::string vmName, BrennixManager& configManager,
                    std::function<void()> onDismiss, QWidget* parent = nullptr);
};

// Renames a group on every machine that carries it; a name that exists already merges the two.
class GroupRenameView : public QWidget {
    Q_OBJECT
public:
    GroupRenameView(std::string groupName, BrennixManager& configManager,
                    std::function<void()> onDismiss, QWidget* parent = nullptr);
    // The same over any store: `renameGroup` gets the old and the trimmed new name.
    using Rename = std::function<void(const std::string& oldName, const std::string& newName)>;
    GroupRenameView(std::string groupName, Rename renameGroup, std::function<void()> onDismiss,
                    QWidget* parent = nullptr);

    QLineEdit* nameField() const { return field_; }
    QPushButton* renameButton() const { return rename_; }

private:
    bool canRename() const;
    void rename();

    std::string groupName_;
    Rename renameGroup_;
    std::function<void()> onDismiss_;
    QLineEdit* field_ = nullptr;
    QPushButton* rename_ = nullptr;
};

}  // namespace brennix

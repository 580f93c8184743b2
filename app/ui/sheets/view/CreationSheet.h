#pragma once

#include <QPointer>
#include <functional>
#include <string>
#include <nlohmann/json.hpp>

#include "ui/components/view/Sheets.h"

class QBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brennix {

// A sheet that creates or edits a record for its opener: window-modal over the opener's window
// (a plain window without one). The opener need not know which sheet it holds: every edit is
// reported with the sheet's whole value, and so is the value that was saved.
class CreationSheet : public Sheet {
    Q_OBJECT
public:
    explicit CreationSheet(QWidget* parent);

    // Whether the sheet's work runs (the busy sheet covers it).
    bool isBusy() const { return busy_ != nullptr; }

protected:
    // Adds a divider, then the row of "Cancel" (which closes the sheet), `confirm` and the help
    // button for `helpTopic` (opened in the main window, when there is one; none without a
    // topic).
    void addButtonRow(QBoxLayout& column, QPushButton* confirm, const std::string& helpTopic);
    // The whole sheet of a name and notes: `width` wide, the title with `symbol`, the rows
    // "Name" (`name`) and "Notes" (`notes`, 100 high), then the button row of `confirm`.
    void layOutNameAndNotes(int width, const QString& title, const QString& symbol,
                            QLineEdit& name, QPlainTextEdit& notes, QPushButton& confirm,
                            const std::string& helpTopic);
    // Writes every change of `name` and `notes` into `nameTarget` and `notesTarget` at once,
    // keeps `confirm` enabled while the name is not empty (blanks count) and emits valueChanged
    // with `value()` after each change.
    void bindNameAndNotes(QLineEdit& name, QPlainTextEdit& notes, QPushButton& confirm,
                          std::string& nameTarget, std::string& notesTarget,
                          std::function<nlohmann::json()> value);
    // "Please wait..." over the sheet, until hidden.
    void showBusy();
    void hideBusy();

signals:
    // The value after each edit of a field.
    void valueChanged(const nlohmann::json& value);
    // The value as saved, just before the sheet closes.
    void saved(const nlohmann::json& value);

private:
    QPointer<BusySheet> busy_;
};

}  // namespace brennix

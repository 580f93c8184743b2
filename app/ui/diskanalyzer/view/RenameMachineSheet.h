#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "common/UTF8.h"
#include "ui/components/view/Sheets.h"

namespace brennix {

// "Rename Virtual Machine": a name field starting with the machine's name, "Cancel" and
// "Rename". "Rename" stays disabled while the name is blank; pressing it closes the sheet
// first and then emits `renameRequested` with the name trimmed of blanks and line breaks at
// both ends. "Cancel" closes it and does nothing else.
class RenameMachineSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr int kWidth = 380;

    RenameMachineSheet(const QString& currentName, QWidget* parent);

    QLineEdit* nameField() const { return name_; }
    QPushButton* renameButton() const { return rename_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The name "Rename" would pass on.
    QString trimmedName() const {
        return QString::fromStdString(common::trimmedWhiteSpace(name_->text().toStdString()));
    }

signals:
    void renameRequested(const QString& newName);

private:
    void commit();

    QLineEdit* name_;
    QPushButton* cancel_;
    QPushButton* rename_;
};

}  // namespace brennix

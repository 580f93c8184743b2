#pragma once

#include <QPointer>
#include <filesystem>
#include <functional>
#include <string>

#include "common/Outcome.h"
#include "ui/catalog/model/AddCustomEntryModel.h"
#include "ui/components/view/Sheets.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QWidget;

namespace brennix {

class MiddleElidedLabel;
class Services;

// "Add Custom Entry": a download address or a local file becomes a custom catalog entry.
// "Add" (Return) hands the trimmed input to the window's callbacks; a local file is copied
// while a busy sheet covers this one. A refused entry or a failed import keeps the sheet and its
// input for another try, and says why. Every entry is a Linux installer image (ISO): restore
// images install macOS guests, which this computer cannot run, and are not offered.
class AddCustomEntrySheet : public Sheet {
    Q_OBJECT
public:
    // Answers whether the entry was added; a refusal has been reported.
    using AddURL = std::function<Outcome(const std::string& name, const std::string& url,
                                         const std::string& osType, const std::string& fileName)>;
    using AddLocalFile = std::function<void(const std::string& name,
                                            const std::filesystem::path& file,
                                            const std::string& osType, const std::string& fileName,
                                            std::function<void(const Outcome&)> completion)>;

    AddCustomEntrySheet(Services& services, AddURL onAdd, AddLocalFile onAddLocalFile,
                        QWidget* parent);

    AddCustomEntryModel& model() { return *model_; }
    QToolButton* modeButton(AddCustomEntryModel::EntryMode mode) const;
    QLineEdit* nameField() const { return name_; }
    QLineEdit* urlField() const { return url_; }
    QLineEdit* fileNameField() const { return fileName_; }
    QLabel* urlHint() const { return urlHint_; }
    QLabel* fileNameHint() const { return fileNameHint_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }
    bool isCopying() const { return copying_; }

    void chooseFile();
    void addEntry();

public slots:
    // Does nothing while a copy runs.
    void reject() override;

private:
    void updateFromModel();

    AddCustomEntryModel* model_;
    Services& services_;
    AddURL onAdd_;
    AddLocalFile onAddLocalFile_;
    bool copying_ = false;
    QPointer<BusySheet> busy_;
    QToolButton* urlMode_ = nullptr;
    QToolButton* fileMode_ = nullptr;
    QLineEdit* name_ = nullptr;
    QWidget* urlGroup_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLabel* urlHint_ = nullptr;
    QWidget* fileGroup_ = nullptr;
    QPushButton* choose_ = nullptr;
    MiddleElidedLabel* chosen_ = nullptr;
    QLabel* chooseHint_ = nullptr;
    QLabel* autoNote_ = nullptr;
    QLineEdit* fileName_ = nullptr;
    QLabel* fileNameHint_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace brennix

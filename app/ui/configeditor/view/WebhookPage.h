#pragma once

#include "ui/configeditor/model/WebhookList.h"
#include "ui/configeditor/view/ConfigPage.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace brennix {

// "Webhooks": the addresses that are told about each state change of the machine, with a field
// to add one and an example of what is posted.
class WebhookPage : public ConfigPage {
    Q_OBJECT
public:
    explicit WebhookPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    QLineEdit* addField() const { return newURL_; }
    QPushButton* addButton() const { return add_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* emptyLabel() const { return empty_; }
    QScrollArea* rowsArea() const { return scroll_; }
    // The text fields of the shown rows, in list order.
    std::vector<QLineEdit*> rowFields() const;
    // The remove button of a row.
    QAbstractButton* removeButton(std::size_t row) const;

    // "Add" and Return in the add field.
    void addTyped();

private:
    std::vector<std::string> storedURLs() const;
    void store();
    void rebuildRows();
    void updateAddState();

    WebhookList list_;
    QWidget* rowsHolder_;
    QVBoxLayout* rows_;
    QScrollArea* scroll_;
    QLabel* empty_;
    QLineEdit* newURL_;
    QPushButton* add_;
    QLabel* error_;
    std::vector<QLineEdit*> fields_;
    std::vector<QAbstractButton*> removes_;
};

}  // namespace brennix

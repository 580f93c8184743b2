#pragma once

#include <QMainWindow>
#include <filesystem>

#include "ui/importer/model/ImportModel.h"

class QDialog;
class QLabel;
class QPushButton;

namespace brennix {

class BrennixManager;
class WindowRouter;

// The window through which a machine bundle from outside enters the library: it shows the
// bundle's path and offers "Cancel" and "Import". Closing it deletes it.
class ImportWindow : public QMainWindow {
    Q_OBJECT
public:
    ImportWindow(BrennixManager& library, WindowRouter& router, QWidget* parent = nullptr);

    // The bundle the window was opened with.
    void openURL(const std::filesystem::path& url);

    const ImportModel& model() const { return model_; }

protected:
    bool event(QEvent* event) override;

private:
    void refresh();
    void becomeActiveView();

    ImportModel model_;
    QLabel* path_;
    QPushButton* import_;
    QDialog* busy_;
};

}  // namespace brennix

/*
 * Builds file dialogs and turns their outcome into an optional path. The `make` functions return a
 * configured dialog that is not yet shown; the `choose` functions build one, run it modally and
 * return the path, or nothing when the user cancels. `beginSavePanel` is the one that does not
 * block: it opens the dialog and reports through a callback.
 */
#include "ui/components/FilePanels.h"

#include <QPointer>

namespace brennix {

namespace {

// `AnyFile` lets the user name a file that does not exist yet. The default suffix is added to a
// name typed without one: with "mov", "clip" becomes "clip.mov".
std::unique_ptr<QFileDialog> makeSavePanel(const std::string& proposedName, const QString& filter,
                                           const QString& suffix, QWidget* parent) {
    auto panel = std::make_unique<QFileDialog>(parent);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(filter);
    panel->setDefaultSuffix(suffix);
    panel->selectFile(QString::fromStdString(proposedName));
    return panel;
}

// An empty list and an empty first entry both count as no choice, so callers never get an empty
// path.
std::optional<std::filesystem::path> firstChosen(const QFileDialog& panel) {
    const QStringList files = panel.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

// Blocks in a nested event loop until the dialog ends, so timers and other events still run in the
// meantime.
std::optional<std::filesystem::path> runModal(QFileDialog& panel) {
    if (panel.exec() != QDialog::Accepted) return std::nullopt;
    return firstChosen(panel);
}

// Empty texts leave the dialog's own wording and filter in place, so this runs after the dialog is
// built and overrides only what was given.
void applyOptions(QFileDialog& panel, const PanelOptions& options) {
    if (!options.title.empty()) panel.setWindowTitle(QString::fromStdString(options.title));
    if (!options.prompt.empty()) {
        panel.setLabelText(QFileDialog::Accept, QString::fromStdString(options.prompt));
    }
    if (!options.message.empty()) {
        panel.setLabelText(QFileDialog::LookIn, QString::fromStdString(options.message));
    }
    // Set in both cases, unlike the texts. Folder creation is tied to the dialog's read-only mode,
    // which also rules out renaming and deleting files in it.
    panel.setOption(QFileDialog::ReadOnly, !options.canCreateFolders);
    if (!options.nameFilter.empty()) panel.setNameFilter(QString::fromStdString(options.nameFilter));
}

}  // namespace

std::unique_ptr<QFileDialog> makeDirectoryPanel(QWidget* parent) {
    auto panel = std::make_unique<QFileDialog>(parent);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    return panel;
}

std::unique_ptr<QFileDialog> makeFilePanel(QWidget* parent) {
    auto panel = std::make_unique<QFileDialog>(parent);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    return panel;
}

std::unique_ptr<QFileDialog> makePNGSavePanel(const std::string& proposedName, QWidget* parent) {
    return makeSavePanel(proposedName, "PNG Image (*.png)", "png", parent);
}

std::unique_ptr<QFileDialog> makeMovieSavePanel(const std::string& proposedName, QWidget* parent) {
    return makeSavePanel(proposedName, "MOV movie (*.mov)", "mov", parent);
}

std::optional<std::filesystem::path> chooseDirectoryPanel(QWidget* parent) {
    // The temporary dialog lives until the end of the full expression, so it still exists when
    // `runModal` reads the chosen path.
    return runModal(*makeDirectoryPanel(parent));
}

std::optional<std::filesystem::path> chooseFilePanel(QWidget* parent) {
    return runModal(*makeFilePanel(parent));
}

std::optional<std::filesystem::path> chooseDirectoryPanel(const PanelOptions& options,
                                                          QWidget* parent) {
    auto panel = makeDirectoryPanel(parent);
    applyOptions(*panel, options);
    return runModal(*panel);
}

std::optional<std::filesystem::path> chooseFilePanel(const PanelOptions& options, QWidget* parent) {
    auto panel = makeFilePanel(parent);
    applyOptions(*panel, options);
    return runModal(*panel);
}

std::optional<std::filesystem::path> chooseTextSavePanel(const std::string& proposedName,
                                                         QWidget* parent) {
    return runModal(*makeSavePanel(proposedName, "Text (*.txt *.csv *.ndjson)", "", parent));
}

std::optional<std::filesystem::path> choosePNGSavePanel(const std::string& proposedName,
                                                        QWidget* parent, const std::string& title) {
    auto panel = makePNGSavePanel(proposedName, parent);
    if (!title.empty()) panel->setWindowTitle(QString::fromStdString(title));
    return runModal(*panel);
}

void beginSavePanel(const std::string& proposedName,
                    std::function<void(std::optional<std::filesystem::path>)> completion,
                    QWidget* parent) {
    // `open()` returns at once, so a unique pointer would destroy the dialog as this function
    // ends. It is released, and the dialog deletes itself on closing instead.
    QFileDialog* panel = makeMovieSavePanel(proposedName, parent).release();
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The path is read inside the handler, while the dialog still exists. The callback gets
    // nothing both on cancel and when an accepted dialog holds no file, and it may itself be
    // empty.
    QObject::connect(
        panel, &QDialog::finished, panel, [panel, completion = std::move(completion)](int result) {
            if (!completion) return;
            completion(result == QDialog::Accepted ? firstChosen(*panel) : std::nullopt);
        });
    panel->open();
}

}  // namespace brennix

#pragma once

#include <QFileDialog>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/components/model/Services.h"

namespace brennix {

// The standard open and save panels. The modal ones block until the person answers; an answer
// counts only when the panel is accepted, every other ending gives none. Main thread.

// One existing folder.
std::optional<std::filesystem::path> chooseDirectoryPanel(QWidget* parent = nullptr);
// One existing file of any kind; folders cannot be chosen.
std::optional<std::filesystem::path> chooseFilePanel(QWidget* parent = nullptr);
// Where to save a PNG picture, the name field preset with `proposedName`; a non-empty `title`
// names the panel.
std::optional<std::filesystem::path> choosePNGSavePanel(const std::string& proposedName,
                                                        QWidget* parent = nullptr,
                                                        const std::string& title = {});
// The same two panels with a title, a message and a button text of the caller's.
std::optional<std::filesystem::path> chooseDirectoryPanel(const PanelOptions& options,
                                                          QWidget* parent = nullptr);
std::optional<std::filesystem::path> chooseFilePanel(const PanelOptions& options,
                                                     QWidget* parent = nullptr);
// Where to save plain text (logs, reports), the name field preset with `proposedName`.
std::optional<std::filesystem::path> chooseTextSavePanel(const std::string& proposedName,
                                                         QWidget* parent = nullptr);
// Where to save a movie, without blocking: `completion` runs once, with the chosen file or with
// none.
void beginSavePanel(const std::string& proposedName,
                    std::function<void(std::optional<std::filesystem::path>)> completion,
                    QWidget* parent = nullptr);

// The panels above, set up but not yet opened.
std::unique_ptr<QFileDialog> makeDirectoryPanel(QWidget* parent = nullptr);
std::unique_ptr<QFileDialog> makeFilePanel(QWidget* parent = nullptr);
std::unique_ptr<QFileDialog> makePNGSavePanel(const std::string& proposedName,
                                              QWidget* parent = nullptr);
std::unique_ptr<QFileDialog> makeMovieSavePanel(const std::string& proposedName,
                                                QWidget* parent = nullptr);

}  // namespace brennix

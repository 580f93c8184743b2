#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

namespace brennix {

class MiddleElidedLabel;
class Services;

// The form element that chooses one file or one folder: a button opening the open panel, a drop
// zone for a file dragged in, the chosen path with "Show in Folder" and, when offered, a clear
// button. It shows the path its creator passes and reports every choice to `action` (the path,
// or none for clearing, and whether it came from a drop); the creator decides what to keep.
class FilePickerView : public QWidget {
    Q_OBJECT
public:
    using Action =
        std::function<void(const std::optional<std::filesystem::path>& path, bool fromDrop)>;

    FilePickerView(bool isDirectory, const QString& path, const QString& selectText,
                   const QString& dragDropText, Action action, bool clearButton, Services& services,
                   QWidget* parent = nullptr);

    void setPath(const QString& path);
    QString path() const { return path_; }
    bool isDraggingOver() const { return isDraggingOver_; }

    // A drop of these items, as a drag onto the zone delivers it.
    void dropURLs(const QList<QUrl>& urls);
    // Asks the open panel and reports its answer.
    void choose();

    QPushButton* revealButton() const { return reveal_; }
    QWidget* clearButton() const { return clear_; }
    MiddleElidedLabel* pathLabel() const { return pathLabel_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void report(const std::optional<std::filesystem::path>& path, bool fromDrop);
    void refresh();

    bool isDirectory_;
    QString path_;
    Action action_;
    Services& services_;
    bool isDraggingOver_ = false;
    QLabel* dropZone_;
    QPushButton* reveal_;
    QWidget* pathRow_;
    MiddleElidedLabel* pathLabel_;
    QWidget* clear_ = nullptr;
};

}  // namespace brennix

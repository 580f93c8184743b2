#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <vector>

#include "model/SharedFolder.h"
#include "ui/components/view/Sheets.h"

class QWidget;

namespace brennix {

class VmWindow;
struct UiContext;

// Asks which writable shared folder the dropped files go into.
class DropToSharedFolderSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    DropToSharedFolderSheet(std::size_t itemCount, const std::vector<SharedFolder>& folders,
                            std::function<void(const SharedFolder&)> onSelect, QWidget* parent);
};

// Files dragged from the desktop onto a machine window: an overlay while they hover (green
// with a writable shared folder to copy into, red without), and on the drop a copy into the
// one writable folder, or into the folder chosen on a sheet when there are several. The copy
// runs on a worker while the window stays live; its message comes back on the main thread.
class VmDropTarget : public QObject {
    Q_OBJECT
public:
    // Runs `work` away from the main thread (the store workers when empty).
    using Worker = std::function<void(std::function<void()> work)>;

    VmDropTarget(UiContext& context, VmWindow& window, Worker worker = {});

    QWidget* overlay() const { return overlay_; }
    std::vector<SharedFolder> writableFolders() const;
    // What a drop of these local items does.
    void handleDrop(const std::vector<std::filesystem::path>& items);
    // Copies into `folder` and reports the outcome.
    void copyInto(const std::vector<std::filesystem::path>& items, const SharedFolder& folder);
    // The sheet open now, if any.
    DropToSharedFolderSheet* sheet() const { return sheet_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showOverlay(bool shown);

    UiContext& context_;
    VmWindow& window_;
    Worker worker_;
    QWidget* overlay_;
    QPointer<DropToSharedFolderSheet> sheet_;
    std::vector<std::filesystem::path> pending_;
};

}  // namespace brennix

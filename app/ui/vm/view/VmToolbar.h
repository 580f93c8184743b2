#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "core/DisplayModes.h"

#include "ui/components/view/Popover.h"
#include "ui/vm/model/VmToolbarModel.h"

class QAction;
class QToolBar;
class QWidget;

namespace boost::signals2 {
class scoped_connection;
}

namespace brennix {

class USBPassthroughManager;
class VmWindow;
struct UiContext;

// The machine window's toolbar: rebuilt from `toolbarItems` whenever what it reads changes
// (the window's model, the library's machines and run states, the settings), and only when the
// items differ, so an open popover survives an unrelated change. Popovers open below their
// button; Quick Info and Balloon close again on a second click, the others reopen.
class VmToolbar : public QObject {
    Q_OBJECT
public:
    // `usb` lists the host devices that can be passed through (the shared list when none).
    VmToolbar(UiContext& context, VmWindow& window, USBPassthroughManager* usb = nullptr);
    ~VmToolbar() override;

    QToolBar* bar() const { return bar_; }
    ToolbarState state() const;
    const std::vector<VmToolbarItem>& items() const { return items_; }
    // The button of an item on the toolbar now; none when it is not there.
    QWidget* button(VmToolbarItemId id) const;
    // The popover open now, if any.
    Popover* popover() const { return popover_; }
    // Re-reads the state and rebuilds the toolbar when its items changed.
    void refresh();
    // Runs the item's action as its button does.
    void trigger(VmToolbarItemId id);
    // Opens the viewer of the running machine's serial port `index`: its console, or its log.
    void openSerialPort(std::size_t index);
    // Asks for an image file and plugs it into the running machine as a USB disk.
    void attachDisk(bool readOnly);
    // Unplugs the hot-plugged disk at `index` (attach order).
    void ejectDisk(std::size_t index);
    // The display sizes the resolution popover offers; the host's displays when never set.
    void setResolutions(std::vector<Resolution> sizes) { resolutions_ = std::move(sizes); }

private:
    void rebuild(std::vector<VmToolbarItem> items);
    void openPopover(VmToolbarItemId id, QWidget* content, bool toggles);
    QWidget* screenshotMenu();
    QWidget* serialPortMenu();
    QWidget* sharedFolderMenu();
    QWidget* attachDiskMenu();
    QWidget* ejectDiskMenu();
    QWidget* usbPassthroughMenu();
    // Asks for a host folder and shares it into the running machine.
    void addSharedFolder();
    // The completion of a disk attach or detach.
    std::function<void(bool)> disksChanged();
    QWidget* resolutionMenu();
    // A size chosen in the resolution popover: the same request a remote client makes.
    void chooseDisplaySize(int width, int height);
    // A column of popover rows; each row closes the popover and then runs its action.
    QWidget* menuColumn(const char* objectName,
                        const std::vector<std::tuple<QString, QString, std::function<void()>>>& rows,
                        const QString& caption = {}, const QString& emptyText = {});
    void openHelp();

    UiContext& context_;
    VmWindow& window_;
    USBPassthroughManager& usb_;
    std::unique_ptr<boost::signals2::scoped_connection> usbChanged_;
    QToolBar* bar_;
    std::vector<VmToolbarItem> items_;
    std::vector<std::pair<VmToolbarItemId, QPointer<QWidget>>> buttons_;
    QPointer<Popover> popover_;
    VmToolbarItemId popoverItem_ = VmToolbarItemId::help;
    bool refreshQueued_ = false;
    std::optional<std::vector<Resolution>> resolutions_;
};

}  // namespace brennix

#pragma once

#include <QPointer>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "ui/components/view/Sheets.h"
#include "ui/configeditor/view/ConfigPage.h"

#ifndef Q_MOC_RUN
#include "ui/configeditor/model/DiskPageLogic.h"
#endif

class QCheckBox;
class QComboBox;
class QPushButton;

namespace brennix {

class BrennixManager;
class FilePickerView;
class MachineLease;
class Services;

// One disk of the edited configuration: a warning when the image of an existing disk in a
// bundle is missing, its size (and, for an existing disk in the bundle, a resize of its image),
// read-only switch, type, interface, cache and sync modes, "Import Disk" and an image file outside
// the bundle. Import and resize change the image at once; the disk record reaches the configuration
// file when the editor saves.
class DiskPage : public ConfigPage {
    Q_OBJECT
public:
    DiskPage(ConfigEditorModel& model, std::size_t diskIndex, BrennixManager& manager,
             Services& services, QWidget* parent = nullptr);
    ~DiskPage() override;

    void refresh() override;

    IntegerStepperField* sizeField() const { return size_; }
    IntegerStepperField* resizeField() const { return resize_; }
    QPushButton* resizeButton() const { return resizeButton_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* importButton() const { return import_; }
    QCheckBox* readOnlySwitch() const { return readOnly_; }
    QComboBox* typePicker() const { return type_; }
    QComboBox* interfacePicker() const { return interface_; }
    QComboBox* cacheModePicker() const { return cacheMode_; }
    QComboBox* syncModePicker() const { return syncMode_; }
    FilePickerView* picker() const { return picker_; }
    std::int64_t newSize() const { return newSize_; }
    // The sheet shown while an import runs (none otherwise).
    BusySheet* busySheet() const { return busy_; }

    // "Resize Disk": grows the image to newSize() after the guard and the question.
    void resizeDisk();
    // "Import Disk": asks for a file, then for the replacement, and copies off the main thread.
    // A machine that runs, is suspended or busy, and a disk that linked clones or checkpoint
    // layers rest on, are refused with the reason; the machine is busy ("importing disk") from
    // the checks after the question until the result is reported.
    void importDiskImage();
    // The copy of `source` over the disk's image, asked about first.
    void importFrom(const std::filesystem::path& source);
    // Waits for a running import's copy; its result arrives through the main queue.
    void waitForImport();
    // The file picker's answer: an image outside the bundle, or none from its clear button.
    void existingFileChosen(const std::optional<std::filesystem::path>& path);

private:
    const Disk* disk() const;
    DiskPageInputs inputs() const;
    void editDisk(const std::function<void(Disk&)>& change);
    void finishImport(const common::UUID& diskId, const std::filesystem::path& destination,
                      const DiskImportResult& result);
    void updateControls();
    // Reports why the disk's image may not be changed now (diskChangeRefusal, and with
    // `whenBusy` another operation holding the machine); true then.
    bool refuseChange(const Disk& current, const std::string& verb, bool whenBusy);
    // Says that the disk's image is missing; true then.
    bool refuseMissingImage(const Disk& current);
    // The edited machine marked busy with `operation` (an empty lease for a template); none,
    // with the busy message reported, when another operation holds it.
    std::optional<MachineLease> markBusy(std::string_view operation);

    std::size_t index_;
    BrennixManager& manager_;
    Services& services_;
    std::int64_t newSize_ = kInitialNewDiskSize;
    IntegerStepperField* size_;
    IntegerStepperField* resize_ = nullptr;
    QPushButton* resizeButton_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* import_ = nullptr;
    // The note that names a missing image; hidden once an import has put one in place.
    QWidget* missingNote_ = nullptr;
    QCheckBox* readOnly_;
    QComboBox* type_;
    QComboBox* interface_ = nullptr;
    QComboBox* cacheMode_;
    QComboBox* syncMode_;
    FilePickerView* picker_;
    QPointer<BusySheet> busy_;
    std::thread copier_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brennix

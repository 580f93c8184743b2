#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <optional>
#include <string>

#include "ui/components/view/Popover.h"

#ifndef Q_MOC_RUN
#include "model/VirtualMachineConfig.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"
#endif

namespace brennix {

class IconButtonView;
class LinuxISOView;
class QuickNumberField;
struct UiContext;

// "Quick Create Virtual Machine": a Linux machine from a name, processors, memory, disk size,
// an installer image and the headless flag; everything else is the default configuration.
// Create runs the library's creation; once the machine exists the window opens the
// configuration editor on it ("Open Advanced Config") or starts it through the main window,
// then closes. Nothing is kept from one opening to the next.
class QuickCreateWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "quickcreate-view";

    // `downloads` defaults to the application's download manager.
    explicit QuickCreateWindow(UiContext& context,
                               std::optional<CatalogDownloads> downloads = std::nullopt,
                               QWidget* parent = nullptr);

    const VirtualMachineConfig& config() const { return config_; }
    // Why Create is disabled now; none when it is enabled.
    std::optional<std::string> disabledReason() const;
    bool isCreating() const { return creating_; }

    QLineEdit* nameField() const { return name_; }
    QComboBox* osPicker() const { return os_; }
    QComboBox* processorPicker() const { return processors_; }
    QuickNumberField* memoryField() const { return memory_; }
    QuickNumberField* diskField() const { return disk_; }
    QCheckBox* headlessToggle() const { return headless_; }
    QCheckBox* advancedToggle() const { return advanced_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    IconButtonView* reasonButton() const { return reasonButton_; }
    IconButtonView* regenerateButton() const { return regenerate_; }
    LinuxISOView* imageView() const { return image_; }
    // The popover with the disabled reason, while shown.
    Popover* reasonPopover() const { return reasonPopover_; }

    // Draws a name no machine of the library has.
    void regenerateName();
    // Create: refuses a duplicate name, else hands the configuration to the library.
    void createMachine();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateState();
    void handleCreationResult(bool created, const std::string& name);
    void showReason();

    UiContext& context_;
    VirtualMachineConfig config_;
    bool creating_ = false;

    QLineEdit* name_;
    IconButtonView* regenerate_;
    QComboBox* os_;
    QComboBox* processors_;
    QuickNumberField* memory_;
    QuickNumberField* disk_;
    LinuxISOView* image_ = nullptr;
    QCheckBox* headless_;
    QCheckBox* advanced_;
    QPushButton* cancel_;
    QPushButton* create_;
    IconButtonView* reasonButton_;
    QPointer<Popover> reasonPopover_;
};

// A whole-number field in the person's locale with up and down buttons beside it. The buttons
// step within their range; a typed value is taken as it is, out of range or not.
class QuickNumberField : public QWidget {
    Q_OBJECT
public:
    QuickNumberField(std::int64_t value, std::int64_t minimum, std::int64_t maximum,
                     std::int64_t step, QWidget* parent = nullptr);

    std::int64_t value() const { return value_; }
    void setValue(std::int64_t value);
    QLineEdit* field() const { return field_; }
    void stepUp();
    void stepDown();

signals:
    void valueChanged(qint64 value);

private:
    void showValue();

    std::int64_t value_;
    std::int64_t minimum_;
    std::int64_t maximum_;
    std::int64_t step_;
    QLineEdit* field_;
};

}  // namespace brennix

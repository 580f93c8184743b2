/*
 * Lets the user fill in a few values for a new virtual machine and creates it. All inputs write
 * into one configuration, config_, and those that bear on the check then call updateState, which
 * enables "Create" or shows the button with the reason it is disabled. createMachine hands the
 * configuration to the manager, whose callback leads to handleCreationResult; that opens the
 * advanced configuration or starts the machine, then closes the window. The number field used for
 * memory and disk size keeps its own value and announces changes by signal.
 */
#include "ui/quickviews/view/QuickCreateWindow.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLocale>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "catalog/DownloadManager.h"
#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/configeditor/view/LinuxISOView.h"
#include "ui/quickviews/model/QuickCreateRules.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

namespace {

// Memory in MB and disk size in GB: the steppers' ranges and steps.
constexpr std::int64_t kMemoryMin = 256, kMemoryMax = 65536, kMemoryStep = 256;
constexpr std::int64_t kDiskMin = 5, kDiskMax = 500, kDiskStep = 5;

// The layout takes over the widgets and makes them children of the new row, so one created without
// a parent gets its owner here. The stretch at the end keeps them at their own size at the leading
// edge.
QWidget* rowOf(QWidget* parent, std::initializer_list<QWidget*> widgets) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    layout->addStretch();
    return row;
}

}  // namespace

// Pairs a text field with two arrow buttons around one number, value_. Typing changes value_ and
// leaves the text alone, while setValue and the arrows also rewrite the text. The range binds the
// arrows only: the starting value and a typed number are taken as they are.
QuickNumberField::QuickNumberField(std::int64_t value, std::int64_t minimum,
                                   std::int64_t maximum, std::int64_t step, QWidget* parent)
    : QWidget(parent),
      value_(value),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      field_(new QLineEdit(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    field_->setFixedWidth(100);
    layout->addWidget(field_);
    auto* arrows = new QVBoxLayout;
    arrows->setSpacing(0);
    for (const bool up : {true, false}) {
        auto* button = new QToolButton(this);
        button->setObjectName(up ? "stepUp" : "stepDown");
        button->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
        button->setFixedSize(18, 12);
        // Holding an arrow down repeats clicked, so the value keeps stepping until it reaches the
        // end of the range.
        button->setAutoRepeat(true);
        connect(button, &QToolButton::clicked, this, [this, up] { up ? stepUp() : stepDown(); });
        arrows->addWidget(button);
    }
    layout->addLayout(arrows);
    layout->addStretch();
    // textEdited fires for the user's typing only. With textChanged, the setText in showValue
    // would come back here and announce the value twice.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qlonglong typed = QLocale().toLongLong(text.trimmed(), &ok);
        // An empty or half-typed text leaves the last good number in place and sends no signal, so
        // the configuration never sees a value that did not parse.
        if (!ok) return;
        // Kept unclamped, since correcting it at each key would get in the way: on the way to 1024
        // the user passes through 1, 10 and 102, all below the memory minimum of 256.
        value_ = typed;
        emit valueChanged(value_);
    });
    // A text that is not a number gives way to the value when editing ends.
    connect(field_, &QLineEdit::editingFinished, this, [this] { showValue(); });
    showValue();
}

// Does not clamp, and signals even when the value is unchanged, for instance on a step up at the
// maximum.
void QuickNumberField::setValue(std::int64_t value) {
    value_ = value;
    showValue();
    emit valueChanged(value_);
}

// The step is added first and the result then clamped, so a typed value outside the range returns
// to it: with memory at 100 a step up gives 356, and at 70000 it gives 65536. Values are not
// rounded to multiples of the step, so 1000 becomes 1256.
void QuickNumberField::stepUp() { setValue(std::clamp(value_ + step_, minimum_, maximum_)); }

void QuickNumberField::stepDown() { setValue(std::clamp(value_ - step_, minimum_, maximum_)); }

void QuickNumberField::showValue() {
    // A figure to edit, not to read: no grouping separator ("1024", not "1,024").
    QLocale locale;
    // The option is added to those the locale already has, so its other number settings stay in
    // force.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    field_->setText(locale.toString(qlonglong(value_)));
}

// Builds the whole form from config_. The memory and disk fields read their starting values from
// it in the initialiser list, so config_ must be declared before them in the class. The start
// configuration must hold at least one disk, and a CD as well once the boot image section is used,
// because both are reached with front().
QuickCreateWindow::QuickCreateWindow(UiContext& context,
                                     std::optional<CatalogDownloads> downloads, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      config_(quickCreateStartConfig(freeMachineName(context.manager))),
      name_(new QLineEdit(this)),
      regenerate_(new IconButtonView([this] { regenerateName(); }, "arrow.clockwise", 0, 14)),
      os_(new QComboBox(this)),
      processors_(new QComboBox(this)),
      memory_(new QuickNumberField(config_.cpuMemory.memorySize, kMemoryMin, kMemoryMax,
                                   kMemoryStep, this)),
      disk_(new QuickNumberField(config_.disks.front().size, kDiskMin, kDiskMax, kDiskStep,
                                 this)),
      headless_(new QCheckBox(this)),
      advanced_(new QCheckBox(this)),
      cancel_(new QPushButton("Cancel", this)),
      create_(new QPushButton("Create", this)),
      reasonButton_(new IconButtonView([this] { showReason(); },
                                       "exclamationmark.triangle.fill", 2, 16,
                                       QColor(0xff, 0x95, 0x00))) {
    setObjectName("quickCreateWindow");
    setWindowTitle("Quick Create Virtual Machine");
    reasonButton_->followTint(warningColor);
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);
    // Closing destroys the window, so anything that may answer later, such as the creation
    // callback, must check that it still exists.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* toolbar = addToolBar("Quick Create");
    toolbar->setMovable(false);
    addToolbarSpacer(*toolbar);
    auto* help = makeHelpButton("quickcreate", toolbar);
    help->setObjectName("help");
    toolbar->addWidget(help);

    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setAlignment(Qt::AlignTop);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    name_->setObjectName("name");
    name_->setFixedWidth(200);
    // Set before textChanged is connected below, so filling in the name does not run updateState
    // while the form is half built.
    name_->setText(QString::fromStdString(config_.general.name));
    regenerate_->setObjectName("regenerateName");
    regenerate_->setToolTip("Regenerate a unique name");
    addLabeledGridRow(*grid, "Name", rowOf(body, {name_, regenerate_}));
    os_->setObjectName("os");
    os_->setFixedWidth(100);
    os_->addItem("Linux", QString("linux"));
    addLabeledGridRow(*grid, "OS", rowOf(body, {os_}));
    processors_->setObjectName("processors");
    processors_->setFixedWidth(75);
    // The lower bound of 1 keeps the list from ever being empty.
    const int hostProcessors = std::max(1, QThread::idealThreadCount());
    for (int count = 1; count <= hostProcessors; ++count) {
        // The count travels as item data, which findData below and the activated handler read
        // back, so the visible text can change without affecting the configuration.
        processors_->addItem(QString::number(count), count);
    }
    processors_->setCurrentIndex(processors_->findData(int(config_.cpuMemory.cpuCount)));
    addLabeledGridRow(*grid, "Processors", rowOf(body, {processors_}));
    memory_->setObjectName("memory");
    addLabeledGridRow(*grid, "Memory (MB)", memory_);
    disk_->setObjectName("diskSize");
    addLabeledGridRow(*grid, "Disk Size (GB)", disk_);
    column->addLayout(grid);

    // Without a folder for the bundles the image section is left out and the rest of the form
    // still works.
    if (const auto bundlesFolder = context_.manager.appURL()) {
        // The image view holds no copy of the configuration to hand back: it reads and changes
        // config_ through these functions. They capture this window, which owns the view through
        // body and so outlives it.
        LinuxISOBinding binding{
            .cd = [this] { return config_.cds.front(); },
            .editCD =
                [this](const std::function<void(Path&)>& change) {
                    // The change is made in place on the first CD, and the check must follow it,
                    // or "Create" would still reflect the previous image.
                    change(config_.cds.front());
                    updateState();
                },
            .setDistro =
                [this](OperatingSystemDistro distro) {
                    config_.general.distro = distro;
                    updateState();
                }};
        image_ = new LinuxISOView(std::move(binding),
                                  downloads ? std::move(*downloads)
                                            : CatalogDownloads::of(DownloadManager::shared()),
                                  context_.services, *bundlesFolder, config_.general.name,
                                  "Select Boot ISO", true, body);
        image_->setObjectName("bootImage");
        column->addWidget(image_);
    }

    headless_->setObjectName("headless");
    auto* headlessRow = rowOf(body, {new QLabel("Headless", body), headless_});
    headlessRow->layout()->setContentsMargins(8, 0, 8, 0);
    column->addWidget(headlessRow);
    advanced_->setObjectName("advancedConfig");
    auto* advancedRow = rowOf(body, {new QLabel("Open Advanced Config", body), advanced_});
    advancedRow->layout()->setContentsMargins(8, 0, 8, 0);
    column->addWidget(advancedRow);
    column->addStretch();

    auto* line = new QFrame(body);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_->setObjectName("cancel");
    create_->setObjectName("create");
    reasonButton_->setObjectName("disabledReason");
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    buttons->addWidget(reasonButton_);
    column->addLayout(buttons);
    setCentralWidget(body);

    // textChanged is needed here, not textEdited: regenerateName sets the text from code and
    // counts on this handler to carry it into config_.
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
        config_.general.name = text.toStdString();
        updateState();
    });
    // activated reports only a choice made by the user, so selecting an entry from code does not
    // write to the configuration.
    connect(processors_, &QComboBox::activated, this, [this](int index) {
        config_.cpuMemory.cpuCount = processors_->itemData(index).toInt();
    });
    connect(memory_, &QuickNumberField::valueChanged, this, [this](qint64 value) {
        config_.cpuMemory.memorySize = value;
        updateState();
    });
    connect(disk_, &QuickNumberField::valueChanged, this, [this](qint64 value) {
        config_.disks.front().size = value;
        updateState();
    });
    connect(headless_, &QCheckBox::toggled, this,
            [this](bool on) { config_.general.headless = on; });
    connect(cancel_, &QPushButton::clicked, this, [this] { close(); });
    connect(create_, &QPushButton::clicked, this, [this] { createMachine(); });
    // Runs last because it touches the button, the reason and their visibility, and because no
    // signal has yet triggered the check for the starting values.
    updateState();
}

std::optional<std::string> QuickCreateWindow::disabledReason() const {
    return quickCreateDisabledReason(config_);
}

// Has to run after each change to config_ that can affect the reason, since nothing else refreshes
// the button. A reason popover still open is closed once there is nothing left to explain.
void QuickCreateWindow::updateState() {
    const auto reason = disabledReason();
    create_->setEnabled(!reason);
    reasonButton_->setVisible(reason.has_value());
    reasonButton_->setToolTip(reason ? QString::fromStdString(*reason) : QString());
    if (!reason && reasonPopover_) reasonPopover_->close();
}

void QuickCreateWindow::showReason() {
    const auto reason = disabledReason();
    if (!reason) return;
    // A second click replaces the popover instead of stacking another on top of it.
    if (reasonPopover_) reasonPopover_->close();
    auto* popover = new Popover(reasonButton_, Popover::Edge::above);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popover);
    auto* text = new QLabel(QString::fromStdString(*reason), popover);
    text->setObjectName("reason");
    text->setWordWrap(true);
    text->setMinimumWidth(200);
    layout->addWidget(text);
    reasonPopover_ = popover;
    popover->showAt();
}

void QuickCreateWindow::regenerateName() {
    // The field's change writes the configuration.
    name_->setText(QString::fromStdString(freeMachineName(context_.manager)));
}

// Checks again what the button's state already implies, and refuses while an earlier creation is
// running, so a double click creates one machine. A name already taken is reported before
// creating_ is set, which leaves the form ready for another name.
void QuickCreateWindow::createMachine() {
    if (disabledReason() || creating_) return;
    // Copied because the name field stays editable during the creation; the result must refer to
    // the name the machine was created with.
    const std::string name = config_.general.name;
    if (const auto duplicate = quickCreateDuplicateMessage(context_.manager.items(), name)) {
        context_.services.report(*duplicate, true);
        return;
    }
    // Set before the call, so that a callback arriving during it clears the flag and is not
    // overwritten afterwards.
    creating_ = true;
    QPointer<QuickCreateWindow> self(this);
    const Outcome started =
        context_.manager.createVirtualMachine(config_, [self, name](bool created) {
            // If the window was closed meanwhile, self is null and the result is dropped here: no
            // refresh event is posted from this window and the machine is not started.
            if (self) self->handleCreationResult(created, name);
        });
    // What stopped the creation at once is answered, for the window to show.
    if (!started.success) context_.services.report(started.message, true);
}

void QuickCreateWindow::handleCreationResult(bool created, const std::string& name) {
    creating_ = false;
    // A failure was shown; the values stay for another try.
    if (!created) return;
    // Posted before the configuration window is opened or the machine started, so listeners are
    // told of the new machine first.
    context_.events.bus().post(AppEvent::refreshExtraDetails());
    // The two outcomes exclude each other: with the advanced box ticked the machine is opened for
    // editing and not started. Without a main view it is neither opened nor started, and the
    // window just closes.
    if (advanced_->isChecked()) {
        context_.router.open("config-view", nlohmann::json(name));
    } else if (MainWindowActions* main = DockMenu::shared().mainView()) {
        // Selected and started: headless or in its window, as its configuration says.
        main->startVM(name, true, OperationSource::ui);
    }
    close();
}

void QuickCreateWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void QuickCreateWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Activation changes arrive both on gaining and on losing focus. Only the gain may claim the
    // menu, or a window going to the background would take it from the one replacing it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix

/*
 * Edits a machine's name, system, distribution, notes, switches and icon. Settings go through
 * edit() into the configuration, and refresh() brings the widgets that depend on other settings
 * back in line with it. The icon takes a separate path: with a bundle it is read from and written
 * to the library at once, without one it waits in the model as a pending icon. customIcon_ holds
 * the page's own copy in both cases, and showIcon() draws it or a default picked from system and
 * distribution.
 */
#include "ui/configeditor/view/GeneralPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>

#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

// The length is passed along, so the text needs no terminating zero.
QString distroText(OperatingSystemDistro distro) {
    const auto text = toText(distro);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Draws the image into a 32 x 32 pixmap with rounded corners, stretching it if it isn't square.
// The QImage borrows the RGBA bytes instead of copying them, so `image` must stay alive while it
// is drawn. Rows are taken as tightly packed at 4 bytes a pixel: a width of 256 gives a stride of
// 1024.
QPixmap iconPixmap(const RasterImage& image) {
    const QImage source(image.rgba.data(), image.width, image.height, image.width * 4,
                        QImage::Format_RGBA8888);
    QPixmap pixmap(32, 32);
    // A new pixmap's content is undefined, and the corners outside the clip are never painted, so
    // they have to be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, 32, 32), 4, 4);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(0, 0, 32, 32), source);
    return pixmap;
}

}  // namespace

// The order here is the order in the picker. The list is static, so the returned reference stays
// valid.
const std::vector<OperatingSystemDistro>& linuxDistroChoices() {
    using D = OperatingSystemDistro;
    static const std::vector<D> choices = {D::linux,  D::ubuntu,   D::debian, D::fedora,
                                           D::alpine, D::manjaro,  D::opensuse, D::kali,
                                           D::nixos,  D::zorin,    D::popOS,  D::rocky};
    return choices;
}

const std::vector<OperatingSystemDistro>& macOSVersionChoices() {
    using D = OperatingSystemDistro;
    static const std::vector<D> choices = {D::macOS,  D::goldengate, D::tahoe,  D::sequoia,
                                           D::sonoma, D::ventura,    D::monterey};
    return choices;
}

// A macOS guest gets its icon by appearance alone, whatever its version; `dark` has no effect on
// Linux guests. Distributions without a case, such as zorin, share the "linux" icon.
std::string defaultMachineIconName(const General& general, bool dark) {
    if (general.os == OperatingSystem::macOS) return dark ? "mac-white" : "mac";
    using D = OperatingSystemDistro;
    switch (general.distro) {
        case D::ubuntu: return "ubuntu";
        case D::debian: return "debian";
        case D::fedora: return "fedora";
        case D::alpine: return "alpine";
        case D::manjaro: return "manjaro";
        case D::opensuse: return "opensuse";
        case D::kali: return "kali";
        case D::nixos: return "nixos";
        case D::popOS: return "Popos";
        case D::rocky: return "rocky";
        default: return "linux";
    }
}

// Offers just the formats that Qt's image plugins can read here. If those were png and jpg alone,
// the result would be "Images (*.png *.jpg)".
std::string iconFileFilter() {
    const auto formats = QImageReader::supportedImageFormats();
    QStringList patterns;
    for (const char* format : {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "gif", "heic", "heif"}) {
        if (formats.contains(QByteArray(format))) patterns << QStringLiteral("*.%1").arg(format);
    }
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' '))).toStdString();
}

GeneralPage::GeneralPage(ConfigEditorModel& model, GeneralPageSources sources, QWidget* parent)
    : ConfigPage(model, parent),
      sources_(std::move(sources)),
      name_(new QLineEdit(this)),
      os_(new QComboBox(this)),
      distro_(new QComboBox(this)),
      notes_(new QPlainTextEdit(this)),
      icon_(new QLabel(this)),
      reset_(new QPushButton(tr("Reset"), this)),
      shownOS_(config().general.os) {
    const auto& general = config().general;

    auto* nameRow = new QWidget(this);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    name_->setFixedWidth(200);
    name_->setText(QString::fromStdString(general.name));
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The change below holds `typed` by reference, so it has to run before this handler
        // returns.
        const std::string typed = text.toStdString();
        edit([&typed](VirtualMachineConfig& c) { c.general.name = typed; });
    });
    auto* regenerate =
        new IconButtonView([this] { regenerateName(); }, QStringLiteral("arrow.clockwise"), 0, 14,
                           QColor(), nameRow);
    regenerate->setToolTip(tr("Regenerate a unique name"));
    nameLayout->addWidget(name_);
    nameLayout->addWidget(regenerate);
    nameLayout->addStretch(1);
    addRow(tr("Name"), nameRow);

    // Only Linux guests are made here; an imported macOS configuration shows its system.
    os_->addItem(QStringLiteral("Linux"), static_cast<int>(OperatingSystem::linux));
    if (general.os == OperatingSystem::macOS) {
        os_->addItem(QStringLiteral("macOS"), static_cast<int>(OperatingSystem::macOS));
    }
    // The lookup goes by the stored enum value and not by position, so the macOS entry must
    // already be in the list; otherwise an imported macOS configuration would show no selection.
    os_->setCurrentIndex(os_->findData(static_cast<int>(general.os)));
    os_->setFixedWidth(100);
    os_->setEnabled(!model.isEditing());
    connect(os_, &QComboBox::activated, this, [this](int index) {
        const auto os = static_cast<OperatingSystem>(os_->itemData(index).toInt());
        // Only the system changes here. A distribution that doesn't fit it is replaced in
        // refresh().
        edit([os](VirtualMachineConfig& c) { c.general.os = os; });
    });
    addRow(tr("OS"), os_);

    distro_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    distro_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(distro_, &QComboBox::activated, this, [this](int index) {
        const auto distro = static_cast<OperatingSystemDistro>(distro_->itemData(index).toInt());
        edit([distro](VirtualMachineConfig& c) { c.general.distro = distro; });
    });
    fillDistros();
    const int distroRow = grid().rowCount();
    addRow(general.os == OperatingSystem::macOS ? tr("Version") : tr("Distro"), distro_);
    if (auto* item = grid().itemAtPosition(distroRow, 0)) {
        distroLabel_ = qobject_cast<QLabel*>(item->widget());
    }

    notes_->setFixedSize(300, 100);
    notes_->setPlainText(QString::fromStdString(general.descr));
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = notes_->toPlainText().toStdString();
        // Unlike a line edit's textEdited, textChanged also fires when code sets the text, so text
        // equal to the stored notes is dropped here instead of becoming an edit.
        if (text == config().general.descr.str()) return;
        edit([&text](VirtualMachineConfig& c) { c.general.descr = text; });
    });
    addRow(tr("Notes"), notes_);

    headless_ = makeSwitch(general.headless, [this](bool on) {
        edit([on](VirtualMachineConfig& c) {
            c.general.headless = on;
            // A headless machine can't be full screen, so both change in one edit. Switching
            // headless off again doesn't bring full screen back; refresh() just enables its
            // switch.
            if (on) c.general.fullScreen = false;
        });
    });
    addRow(tr("Headless"), headless_);
    fullScreen_ = makeSwitch(general.fullScreen, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.general.fullScreen = on; });
    });
    addRow(tr("Full Screen"), fullScreen_);
    if (general.os == OperatingSystem::linux) {
        if (sources_.nestedVirtualization) {
            addRow(tr("Nested Virt"), makeSwitch(general.nestedVirt, [this](bool on) {
                       edit([on](VirtualMachineConfig& c) { c.general.nestedVirt = on; });
                   }));
        }
        addRow(tr("Entropy"), makeSwitch(general.entropy, [this](bool on) {
                   edit([on](VirtualMachineConfig& c) { c.general.entropy = on; });
               }));
    }

    auto* iconRow = new QWidget(this);
    auto* iconLayout = new QHBoxLayout(iconRow);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->setSpacing(8);
    icon_->setFixedSize(32, 32);
    auto* setIcon = new QPushButton(tr("Set Icon…"), iconRow);
    connect(setIcon, &QPushButton::clicked, this, [this] { chooseIcon(); });
    connect(reset_, &QPushButton::clicked, this, [this] { resetIcon(); });
    icon_->setParent(iconRow);
    reset_->setParent(iconRow);
    iconLayout->addWidget(icon_);
    iconLayout->addWidget(setIcon);
    iconLayout->addWidget(reset_);
    iconLayout->addStretch(1);
    addRow(tr("Icon"), iconRow);

    // This must come before refresh(), which draws the icon from customIcon_.
    if (sources_.iconBundle) {
        customIcon_ = sources_.library.bundleIcon(*sources_.iconBundle);
    } else {
        customIcon_ = model.pendingCustomIcon();
    }
    refresh();
}

void GeneralPage::fillDistros() {
    const auto& general = config().general;
    const auto& choices = general.os == OperatingSystem::macOS ? macOSVersionChoices()
                                                               : linuxDistroChoices();
    // Clearing and refilling moves the current index several times; the picker's signals stay
    // blocked until the function ends.
    const QSignalBlocker block(distro_);
    distro_->clear();
    for (auto distro : choices) distro_->addItem(distroText(distro), static_cast<int>(distro));
    // A distribution that isn't in the list gives -1, which leaves the picker without a selection.
    distro_->setCurrentIndex(distro_->findData(static_cast<int>(general.distro)));
}

void GeneralPage::refresh() {
    const auto& general = config().general;
    if (general.os != shownOS_) {
        // Recorded before the edit below, so that the refresh following it finds the system
        // unchanged and doesn't enter this branch again. Switching from Linux with ubuntu to
        // macOS, for example, first stores the macOS fallback and returns; the next refresh then
        // fills the version list with it selected.
        shownOS_ = general.os;
        if (distroLabel_) {
            distroLabel_->setText(general.os == OperatingSystem::macOS ? tr("Version")
                                                                       : tr("Distro"));
        }
        // A distribution of the other system's list falls back to the system itself.
        const auto& choices = general.os == OperatingSystem::macOS ? macOSVersionChoices()
                                                                   : linuxDistroChoices();
        if (std::find(choices.begin(), choices.end(), general.distro) == choices.end()) {
            const auto fallback = general.os == OperatingSystem::macOS
                                      ? OperatingSystemDistro::macOS
                                      : OperatingSystemDistro::linux;
            // The editor refreshes the page again after this change.
            edit([fallback](VirtualMachineConfig& c) { c.general.distro = fallback; });
            return;
        }
    }
    fillDistros();
    // Setting the text moves the cursor to the end, so it is left alone while it already matches,
    // as it does during typing.
    if (name_->text().toStdString() != general.name.str()) {
        name_->setText(QString::fromStdString(general.name));
    }
    {
        // Showing the stored value must not come back as an edit, so the switch is silent while it
        // is set.
        const QSignalBlocker block(fullScreen_);
        fullScreen_->setChecked(general.fullScreen);
    }
    fullScreen_->setEnabled(!general.headless);
    showIcon();
}

// Reset depends on whether a custom icon exists, not on whether it can be drawn: an empty or
// invalid one shows the default but can still be removed.
void GeneralPage::showIcon() {
    if (customIcon_ && customIcon_->isValid() && !customIcon_->isEmpty()) {
        icon_->setPixmap(iconPixmap(*customIcon_));
    } else {
        const auto name = defaultMachineIconName(config().general, isDarkAppearance());
        icon_->setPixmap(SymbolIcon::machineIcon(QString::fromStdString(name)).pixmap(32, 32));
    }
    reset_->setVisible(customIcon_.has_value());
}

void GeneralPage::regenerateName() {
    const auto taken = sources_.library.items();
    // The name is drawn against the library's items as they are at this moment. The name field
    // itself is filled by refresh().
    const std::string name = freeMachineName(sources_.drawName, taken);
    edit([&name](VirtualMachineConfig& c) { c.general.name = name; });
}

void GeneralPage::chooseIcon() {
    PanelOptions options;
    options.title = tr("Choose an Icon").toStdString();
    options.nameFilter = iconFileFilter();
    const auto file = sources_.services.chooseFile(options);
    // A cancelled dialog, or a file that gives no image, leaves the current icon as it is.
    if (!file) return;
    auto image = loadImageFile(*file);
    if (!image) return;
    if (sources_.iconBundle) {
        // With a bundle the icon is stored right away, not when the configuration is saved. On
        // failure the message is reported and customIcon_ keeps the previous icon, so the preview
        // doesn't show one that wasn't stored.
        if (const auto set = sources_.library.setBundleIcon(*sources_.iconBundle, *image,
                                                            config().general.id);
            !set.success) {
            sources_.services.report(set.message, true);
            return;
        }
    } else {
        model().setPendingCustomIcon(*image);
    }
    customIcon_ = std::move(image);
    showIcon();
}

void GeneralPage::resetIcon() {
    if (sources_.iconBundle) {
        if (const auto removed = sources_.library.removeBundleIcon(*sources_.iconBundle,
                                                                  config().general.id);
            !removed.success) {
            sources_.services.report(removed.message, true);
            return;
        }
    } else {
        // Without a bundle there is nothing on disk to remove; clearing the pending icon is
        // enough.
        model().setPendingCustomIcon(std::nullopt);
    }
    // Reached only once the removal succeeded; showIcon() then falls back to the default and hides
    // Reset.
    customIcon_.reset();
    showIcon();
}

}  // namespace brennix

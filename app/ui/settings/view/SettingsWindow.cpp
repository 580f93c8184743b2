/*
 * Builds the settings window: a tab bar, six pages made once in the constructor, and a footer.
 * Simple switches are tied to their keys by SettingBinding; controls that need more add a function
 * to refreshers_, which copies the stored settings and the CLI model into the widgets. A changed
 * setting, a changed CLI model and showing the window each run the refreshers. User edits go the
 * other way, into the settings or the CLI model, and come back through the same refresh.
 * SettingsReactions carries out what a changed setting entails.
 */
#include "ui/settings/view/SettingsWindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/GroupUserDefaultManager.h"
#include "core/AppAppearance.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "server/http/CertificateManager.h"
#include "ui/components/FilePanels.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SettingBinding.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/help/model/HelpContext.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/settings/model/CliSettingsModel.h"
#include "ui/settings/model/ServerControl.h"
#include "ui/settings/model/StorageSettings.h"

namespace brennix {

namespace {

// A function static, made on first use, so it can be set whatever the order in which globals are
// initialised. It stays empty until setNetworkTabFactory is called, and buildNetwork then shows
// its placeholder.
SettingsWindow::NetworkTabFactory& networkTabFactory() {
    static SettingsWindow::NetworkTabFactory factory;
    return factory;
}

// The tones of state symbols and texts (errors take errorColor); each is moved, in the palette shown, until it stands
// apart from the window and from fields.
const QColor kGreen(0x28, 0xA7, 0x45);
const QColor kOrange(0xF0, 0x8C, 0x00);
// A bare declaration without a selector, so it can be set directly as the style of one label. The
// palette reference lets the colour follow the appearance.
const QString kSecondaryText = "color: palette(placeholder-text);";

QFrame* settingsDivider(QWidget* parent = nullptr) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame line is painted in the foreground colour, so the style's colour is what tints
    // the line.
    line->setStyleSheet("color: palette(mid);");
    return line;
}

// The size is taken from the application's default font for both kinds. The system's fixed font
// may have another size of its own, and the two would then not match when they stand side by side.
QFont captionFont(bool monospaced = false) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    font.setPointSizeF(QFont().pointSizeF() * 0.85);
    return font;
}

// An empty style sets no sheet at all, which leaves the label to a later setErrorTextStyle or
// setPaletteStyleSheet.
QLabel* caption(const QString& text, const QString& style = {}, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setFont(captionFont());
    if (!style.isEmpty()) label->setStyleSheet(style);
    return label;
}

// A row of the settings grids: the label right-aligned, the content left-aligned. Answers the
// label so that the row can be hidden with its content.
QLabel* gridRow(QGridLayout* grid, const QString& text, QWidget* content) {
    // Appends below the rows there are, hidden ones included, so rows appear in the order of the
    // calls. The first and second columns are used; a widget that spans both is added to the grid
    // directly.
    const int row = grid->rowCount();
    auto* label = new QLabel(text);
    grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(content, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// Gives a wrapped label the height its lines need at the width it is given. A grid aligned to
// the top measures its rows by their size hints, and a wrapped label's hint guesses a wider
// line than the grid gives, which cuts its last lines.
class WholeHeight : public QObject {
public:
    using QObject::QObject;

    // heightForWidth gives -1 for a label that does not wrap, and such a label is left alone. The
    // comparison with the present minimum also ends the cycle: setting a minimum causes a new
    // layout, which may resize the label and come back here with the same height.
    static void fit(QLabel& label) {
        const int height = label.heightForWidth(label.width());
        if (height > 0 && label.minimumHeight() != height) label.setMinimumHeight(height);
    }

    // The cast is unchecked, so the filter may be installed on a QLabel only. False is returned so
    // that the label still handles its own resize.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) fit(*static_cast<QLabel*>(watched));
        return false;
    }
};

// Aligned to the top centre, the grid keeps its natural size and is not stretched over the page.
// Rows that are hidden later make the ones below move up.
QGridLayout* settingsGrid(QWidget* page) {
    auto* grid = new QGridLayout(page);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return grid;
}

// The binding looks after the stored value, so boxes made here need no refresher for their check
// mark. The CLI tab's refresher touches some of them, but just to enable or disable them.
QCheckBox* boundCheckBox(SettingsKeys& settings, const SettingKey<bool>& key) {
    auto* box = new QCheckBox;
    SettingBinding::bind(settings, key, box);
    return box;
}

QPushButton* linkButton(const QString& text, std::function<void()> action) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(captionFont());
    // The link colour, deepened where needed so that its small letters read on the window.
    setPaletteStyleSheet(*button, [](const QPalette& palette) {
        return QString("QPushButton { %1 border: none; padding: 0; }"
                       "QPushButton:disabled { color: palette(placeholder-text); }")
            .arg(textColorStyle(linkColor(palette)));
    });
    // The connection has no context object, so it lasts as long as the button. The actions passed
    // in capture the window, which owns the button through its page.
    QObject::connect(button, &QPushButton::clicked, [action = std::move(action)] { action(); });
    return button;
}

// Wraps the widgets in one parentless widget, because a grid cell of gridRow takes a single one.
// The closing stretch keeps them together at the left. Hiding the returned widget hides them all,
// as the password row does.
QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing = 8, bool stretch = true) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets) layout->addWidget(widget, 0, Qt::AlignVCenter);
    if (stretch) layout->addStretch();
    return row;
}

// Two small arrow buttons that step a number by one: `step` gets +1 or -1.
QWidget* stepperButtons(std::function<void(int delta)> step) {
    auto* stepper = new QWidget;
    auto* column = new QVBoxLayout(stepper);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Up is made first and therefore stands on top. The two buttons are 12 pixels high, so the
    // pair is 24.
    for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, 1}, std::pair{Qt::DownArrow, -1}}) {
        auto* button = new QToolButton;
        button->setArrowType(arrow);
        button->setFixedSize(18, 12);
        // Both buttons keep their own copy of `step`, and the delta is copied out of the loop's
        // pair, since the lambda runs long after the loop has ended.
        QObject::connect(button, &QToolButton::clicked, [step, delta = delta] { step(delta); });
        column->addWidget(button);
    }
    return stepper;
}

// A symbol in `tone`, moved where needed to stand apart from the window in the palette shown.
QLabel* symbolLabel(const QString& name, const QColor& tone, int size) {
    auto* label = new QLabel;
    showTintedSymbol(*label, name, tone, size);
    label->setFixedSize(size, size);
    return label;
}

// A symbol in a colour of the palette.
QLabel* symbolLabel(const QString& name, QPalette::ColorRole role, int size) {
    auto* label = new QLabel;
    showTintedSymbol(*label, name, role, size);
    label->setFixedSize(size, size);
    return label;
}

}  // namespace

// Has to be called before a settings window is made: buildNetwork asks for the factory once, in
// the constructor, and a window that exists keeps the tab it has.
void SettingsWindow::setNetworkTabFactory(NetworkTabFactory factory) {
    networkTabFactory() = std::move(factory);
}

// The order is binding. The CLI model comes before the pages, whose controls call it, and the
// refreshers run only at the end, when the widgets they write to exist. The connection to the
// settings is made after the pages too, since settingChanged uses widgets of the Advanced page.
SettingsWindow::SettingsWindow(UiContext& context, Parts parts, QWidget* parent)
    : QWidget(parent), context_(context), parts_(std::move(parts)) {
    setWindowTitle("Settings");
    setFixedSize(550, 625);
    // A probe from the caller is borrowed and must outlive the window; otherwise the window makes
    // its own and keeps it in ownProbe_. Afterwards parts_.probe is not null, and showEvent uses
    // it without a check.
    if (parts_.probe == nullptr) {
        ownProbe_ = std::make_unique<HostPermissionProbe>();
        parts_.probe = ownProbe_.get();
    }
    reactions_ = new SettingsReactions(context_.settings, context_.services, context_.server,
                                       parts_.probe, context_.features, parts_.hooks, this);
    // Uses the certificate manager from the parts when there is one and the shared one otherwise.
    // The pointer is dereferenced here, so a manager passed in must outlive this model.
    cli_ = new CliSettingsModel(context_.settings, context_.manager, context_.services,
                                parts_.certificates ? *parts_.certificates
                                                    : CertificateManager::shared(),
                                context_.server, parts_.sessions, this);
    // The reactions can empty the allowlist behind the CLI model's back; without the reload its
    // copy would still list the old entries.
    connect(reactions_, &SettingsReactions::allowlistCleared, cli_,
            &CliSettingsModel::reloadAllowlist);
    connect(cli_, &CliSettingsModel::changed, this, &SettingsWindow::refreshCli);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Tab bar.
    auto* bar = new QWidget(this);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 6, 12, 6);
    barRow->setSpacing(4);
    barRow->addStretch();
    // A button group is exclusive unless told otherwise, so one tab button at most is checked.
    auto* group = new QButtonGroup(this);
    for (const auto& info : kSettingsTabs) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QString("tab-") + QString::fromUtf8(info.label.data(), int(info.label.size())));
        button->setText(QString::fromUtf8(info.label.data(), int(info.label.size())));
        button->setIcon(SymbolIcon::icon(QString::fromUtf8(info.symbol.data(), int(info.symbol.size()))));
        button->setIconSize(QSize(22, 22));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedWidth(76);
        button->setFont(captionFont());
        // The chosen tab's label: the accent, deepened where needed to read on the accent's tint;
        // small text, with the margin its smoothed edges need.
        setPaletteStyleSheet(*button, [](const QPalette& palette) {
            QColor tint = palette.color(QPalette::Highlight);
            // The 31 of 255, about 12 percent, appears again in the style below. readableTone
            // chooses the label's colour against this very tint, so the two numbers have to be
            // changed together.
            tint.setAlpha(31);
            const QColor label = readableTone(palette.color(QPalette::Highlight), tint, palette,
                                              kSmallTextContrast);
            return QString("QToolButton { border: none; border-radius: 8px; padding: 8px 0; "
                           "color: palette(placeholder-text); }"
                           "QToolButton:checked { background: rgba(%1,%2,%3,31); %4 }")
                .arg(tint.red())
                .arg(tint.green())
                .arg(tint.blue())
                .arg(textColorStyle(label));
        });
        group->addButton(button);
        const SettingsTab tab = info.tab;
        connect(button, &QToolButton::clicked, this, [this, tab] { selectTab(tab); });
        barRow->addWidget(button);
        tabButtons_.push_back(button);
    }
    barRow->addStretch();
    column->addWidget(bar);
    column->addWidget(settingsDivider(this));

    // Content: every page built once, the selected one shown.
    auto* scroll = new QScrollArea(this);
    // The holder follows the width of the view, and the horizontal bar is off, so a page wider
    // than the window would be cut and not scrolled.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget(scroll);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    // The position in this list is the value of the SettingsTab that selects the page. selectTab
    // uses one index for pages_ and tabButtons_, so this order, the order of kSettingsTabs and the
    // enum's values must agree. Building a page also registers its refreshers, in the order of the
    // calls.
    pages_ = {buildStorage(), buildGeneral(), buildInterface(), buildCli(), buildAdvanced(),
              buildNetwork()};
    // The Network tab's list and editor take the tab's whole height.
    for (QWidget* page : pages_) holderColumn->addWidget(page, page == pages_.back() ? 1 : 0);
    // Keeps a short page at the top. This stretch has factor 0 and the Network page factor 1, so
    // when that page is shown it gets the spare height instead.
    holderColumn->addStretch();
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);
    column->addWidget(settingsDivider(this));
    column->addWidget(buildFooter());

    connect(&context_.settings, &SettingsKeys::changed, this, &SettingsWindow::settingChanged);
    // The storage page shows the folder in use, which is not among the settings keys, so it
    // follows the library's changes and not settingChanged.
    connect(&context_.library, &LibraryModel::itemsChanged, this, [this] { refreshStorage(); });
    // Lets other parts of the application lead the user to the Advanced tab. Only the selection
    // changes here; showing the window is not done by this handler.
    context_.events.subscribe(this, [this](const AppEvent& event) {
        if (event.kind == AppEventKind::showSettingsAdvanced) selectTab(SettingsTab::advanced);
    });
    if (selectedTab_ == SettingsTab::storage) selectTab(SettingsTab::storage);
    // The widgets start without content, so they are filled once here. refreshCli runs every
    // refresher, which covers the General and Advanced fields as well.
    refreshStorage();
    refreshCli();
    refreshAdvanced();
}

SettingsWindow::~SettingsWindow() = default;

// Serves clicks as well as calls from code, which is why it also sets the check marks. An
// exclusive group refuses to uncheck its checked button, so going from the first tab to the fifth,
// the first is let go only when the loop reaches the fifth and checks it. The pages are not
// refreshed here, since the refreshers keep hidden pages up to date too.
void SettingsWindow::selectTab(SettingsTab tab) {
    selectedTab_ = tab;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        pages_[i]->setVisible(i == std::size_t(tab));
        tabButtons_[i]->setChecked(i == std::size_t(tab));
    }
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
    // Without a permission to ask for, a stored "on" stays on.
    if (context_.features.screenCapturePermission &&
        context_.settings.value(SettingsKeys::modernScreenCapture) &&
        !parts_.probe->screenCaptureGranted()) {
        // Reached when the system has a permission to ask for, the setting is on and the
        // permission is missing, for instance after it was withdrawn. The setting is corrected
        // before the refreshers run, so the page shows the corrected value.
        context_.settings.set(SettingsKeys::modernScreenCapture, false);
    }
    for (const auto& refresh : refreshers_) refresh();
    // Asks for the certificate again at every show, since it may have changed while the window was
    // hidden.
    cli_->refreshCertificate();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The event comes when the window gains focus and also when it loses it; the second test keeps
    // the gain. A window that was visible all along gets no show event on returning to the front,
    // so the menus have to be claimed here too.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

// Takes the extra steps for two settings and then refreshes every page, whichever key changed. The
// shortcut and widget steps run only while the tab holding their controls is selected, so the same
// key changed from elsewhere with another tab open updates the display and nothing more here.
void SettingsWindow::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (selectedTab_ == SettingsTab::general && (name == SettingsKeys::vmSwitcherKeyCode.name ||
                                                 name == SettingsKeys::vmSwitcherModifiers.name)) {
        rearmSwitcherMenuAction();
    }
    // The hook is optional, so it is tested before the call. It gets the value now stored, not the
    // one the user clicked.
    if (selectedTab_ == SettingsTab::interface_ && name == SettingsKeys::widgetEnabled.name &&
        parts_.setWidget) {
        parts_.setWidget(context_.settings.value(SettingsKeys::widgetEnabled));
    }
    for (const auto& refresh : refreshers_) refresh();
    refreshAdvanced();
}

// --- Storage

QWidget* SettingsWindow::buildStorage() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* header = new QLabel("Virtual Machines Storage Path");
    QFont headline = header->font();
    headline.setBold(true);
    header->setFont(headline);
    column->addWidget(header);
    storageHint_ = new QLabel("Please set a Storage Folder first");
    // The error colour depends on the palette, so the helper sets it and the padding is passed
    // along; a separate setStyleSheet would replace the whole sheet, colour included.
    setErrorTextStyle(*storageHint_, " padding-top: 5px;");
    column->addWidget(storageHint_);
    folderPicker_ = new FilePickerView(
        true, QString(), "Choose Folder", "Drag & Drop Folder here",
        [this](const std::optional<std::filesystem::path>& folder, bool dropped) {
            // The picker's result is passed on as it is, with no folder as a possible value and
            // with the note whether it was dropped. The page is not updated here; that happens in
            // refreshStorage when the library reports a change.
            selectStorageFolder(context_.manager, context_.services, context_.events.bus(), folder,
                                dropped);
        },
        false, context_.services);
    column->addWidget(folderPicker_);
    column->addWidget(settingsDivider());
    auto* gridHolder = new QWidget;
    auto* grid = new QGridLayout(gridHolder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(16);
    auto* mount = new QLineEdit;
    mount->setFixedWidth(200);
    SettingBinding::bind(context_.settings, SettingsKeys::virtIoMount, mount);
    gridRow(grid, "VirtIO Shared Folder Mount", mount);
    gridRow(grid, "Search Indexing",
            boundCheckBox(context_.settings, SettingsKeys::spotlightIndex));
    // The empty third column takes the spare width, which keeps labels and fields together at the
    // left.
    grid->setColumnStretch(2, 1);
    column->addWidget(gridHolder);
    return page;
}

// No folder is a normal state: the hint is shown and the picker gets an empty path. With a folder
// the hint disappears and the picker shows the path.
void SettingsWindow::refreshStorage() {
    const auto folder = context_.manager.appURL();
    storageHint_->setVisible(!folder);
    folderPicker_->setPath(folder ? QString::fromStdString(folder->string()) : QString());
}

// --- General and Interface

QWidget* SettingsWindow::buildGeneral() {
    auto* page = new QWidget;
    auto* grid = settingsGrid(page);
    auto& settings = context_.settings;

    auto* appearance = new QWidget;
    appearance->setObjectName("appearancePicker");
    auto* segments = new QHBoxLayout(appearance);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* choices = new QButtonGroup(appearance);
    int index = 0;
    for (const auto& entry : EnumTexts<AppAppearance>::kCases) {
        auto* button = new QPushButton(QString::fromUtf8(entry.text.data(), int(entry.text.size())));
        button->setCheckable(true);
        button->setFixedWidth(55);
        // The id is the position in kCases, and appearanceChosen turns it back into an
        // AppAppearance by a cast. The table therefore has to follow the enum's values from 0
        // upwards.
        choices->addButton(button, index++);
        segments->addWidget(button);
    }
    choices->setExclusive(true);
    appearance->setStyleSheet(
        "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text); "
        "border: 1px solid palette(highlight); }");
    // idClicked is emitted for a click and not when code sets a check mark. The refresher below
    // can thus mark the stored choice without storing it again.
    connect(choices, &QButtonGroup::idClicked, this, &SettingsWindow::appearanceChosen);
    // The buttons are not bound to a key, so this function brings them up to date, including when
    // the walkthrough or another place changes the appearance. A stored value without a button
    // leaves the marks as they are.
    refreshers_.push_back([this, choices] {
        const auto stored = context_.settings.store().appearance();
        if (auto* button = choices->button(int(stored))) button->setChecked(true);
    });
    gridRow(grid, "Appearance", appearance);
    gridRow(grid, "Launch at Login", boundCheckBox(settings, SettingsKeys::launchAtLogin));
    gridRow(grid, "Minimize Ctl Center on Close",
            boundCheckBox(settings, SettingsKeys::minimizeOnClose));
    gridRow(grid, "Screenshot Background",
            boundCheckBox(settings, SettingsKeys::screenshotBackground));
    auto* recorder = new KeyRecorderView(settings);
    recorder->setFixedSize(120, 22);
    recorder->setToolTip("Press the shortcut key that will display the VM Switcher");
    // The shortcut is kept under two keys, so both are put back. For either key reported as
    // changed while this tab is selected, settingChanged arms the menu action again.
    auto* reset = new IconButtonView(
        [this] {
            context_.settings.set(SettingsKeys::vmSwitcherKeyCode,
                                  SettingsKeys::vmSwitcherKeyCode.defaultValue);
            context_.settings.set(SettingsKeys::vmSwitcherModifiers,
                                  SettingsKeys::vmSwitcherModifiers.defaultValue);
        },
        "arrow.counterclockwise", 4, 12);
    reset->setObjectName("resetSwitcherHotkey");
    reset->setToolTip("Reset to the default shortcut");
    gridRow(grid, "VM Switcher Shortcut", hbox({recorder, reset}));
    return page;
}

void SettingsWindow::appearanceChosen(int index) {
    chooseAppearance(context_.settings, AppAppearance(index));
}

// Every row is a bound box, so this page registers no refresher. The Widget box has one more
// effect, which settingChanged carries out through the setWidget hook.
QWidget* SettingsWindow::buildInterface() {
    auto* page = new QWidget;
    auto* grid = settingsGrid(page);
    auto& settings = context_.settings;
    gridRow(grid, "Notifications", boundCheckBox(settings, SettingsKeys::notifications));
    gridRow(grid, "Tray Icon", boundCheckBox(settings, SettingsKeys::menuBarIcon));
    gridRow(grid, "Favorites", boundCheckBox(settings, SettingsKeys::favorites));
    gridRow(grid, "Tag Colors", boundCheckBox(settings, SettingsKeys::tagColors));
    gridRow(grid, "Groups", boundCheckBox(settings, SettingsKeys::groups));
    gridRow(grid, "Window Border", boundCheckBox(settings, SettingsKeys::windowBorderTag));
    gridRow(grid, "Widget", boundCheckBox(settings, SettingsKeys::widgetEnabled));
    return page;
}

// --- Advanced and Network

QWidget* SettingsWindow::buildAdvanced() {
    auto* page = new QWidget;
    auto* grid = settingsGrid(page);
    auto& settings = context_.settings;
    // Kept as a member because refreshAdvanced shows it only while modern capture is on. It has to
    // exist before the first refresh.
    captureTest_ = new QPushButton("Test");
    captureTest_->setToolTip("Press to test modern screen recording functionality.");
    connect(captureTest_, &QPushButton::clicked, this, &SettingsWindow::testScreenCapture);
    gridRow(grid, "Modern ScreenCapture",
            hbox({boundCheckBox(settings, SettingsKeys::modernScreenCapture), captureTest_}));
    gridRow(grid, "Logs", boundCheckBox(settings, SettingsKeys::logs));

    auto* size = new QLineEdit;
    size->setObjectName("maxLogFileSize");
    size->setFixedWidth(50);
    size->setAlignment(Qt::AlignRight);
    // Runs on Return and when the field loses the focus. The number is read in the user's locale,
    // and the field is then rewritten from the store in either case, so "abc" turns back into the
    // value that was there before.
    connect(size, &QLineEdit::editingFinished, this, [this, size] {
        bool ok = false;
        const int value = QLocale().toInt(size->text(), &ok);
        // Text that is not a number changes nothing.
        if (ok) context_.settings.set(SettingsKeys::maxLogFileSize, value);
        size->setText(QLocale().toString(context_.settings.value(SettingsKeys::maxLogFileSize)));
    });
    auto stepLog = [this](int delta) {
        const auto value = context_.settings.value(SettingsKeys::maxLogFileSize);
        // The sum is held between 5 and 200: at 200 the up arrow changes nothing, and a stored 300
        // goes to 200 on the first click in either direction. The type is named because clamp
        // needs its three arguments to be of one type.
        const auto next = std::clamp<std::int64_t>(value + delta, 5, 200);
        context_.settings.set(SettingsKeys::maxLogFileSize, next);
    };
    auto* stepper = stepperButtons(stepLog);
    // Leaves the field alone while it has the focus, since any changed setting runs the refreshers
    // and would overwrite a number that is half typed.
    refreshers_.push_back([this, size] {
        if (!size->hasFocus()) {
            size->setText(QLocale().toString(context_.settings.value(SettingsKeys::maxLogFileSize)));
        }
    });
    gridRow(grid, "Max Log Size (MB)", hbox({size, stepper}, 4));
    gridRow(grid, "Scheduler", boundCheckBox(settings, SettingsKeys::schedulerEnabled));
    gridRow(grid, "Safe Snapshot Restore",
            boundCheckBox(settings, SettingsKeys::safeSnapshotRestore));
    gridRow(grid, "Web Stream HiDPI", boundCheckBox(settings, SettingsKeys::webStreamHiDPI));
    // The row exists only where the feature does. It is decided once, while the page is built.
    if (context_.features.usbPassthrough) {
        gridRow(grid, "USB Passthrough",
                boundCheckBox(settings, SettingsKeys::usbPassthroughEnabled));
    }
    return page;
}

// Called for every changed setting, so the button comes and goes with the box beside it without a
// connection of its own.
void SettingsWindow::refreshAdvanced() {
    captureTest_->setVisible(context_.settings.value(SettingsKeys::modernScreenCapture));
}

void SettingsWindow::testScreenCapture() {
    // Renders this window's own widgets into a pixmap that is not kept. Whether it is null decides
    // the message, and the second argument of report is true for the failure.
    const QPixmap picture = grab();
    if (picture.isNull()) {
        context_.services.report(
            "Screen Capture failed. Please disable and re-enable the checkbox, then try testing "
            "again.",
            true);
    } else {
        context_.services.report("Screen Capture successful!", false);
    }
}

QWidget* SettingsWindow::buildNetwork() {
    // Falls through to the placeholder in two cases: no factory was set, or the factory returned
    // null. The content is made without a parent and gets one when the constructor adds it to the
    // holder's layout.
    if (auto& factory = networkTabFactory()) {
        if (QWidget* content = factory(context_, nullptr)) return content;
    }
    auto* page = new QWidget;
    // A minimum height gives the stretches above and below room to centre the notice, although the
    // page is otherwise small.
    page->setMinimumHeight(320);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(8);
    column->addStretch();
    auto* lock = new QLabel;
    showTintedSymbol(*lock, "lock.laptopcomputer", 30, errorColor);
    lock->setFixedSize(30, 30);
    column->addWidget(lock, 0, Qt::AlignHCenter);
    auto* text = new QLabel("Network Manager is not available.");
    QFont headline = text->font();
    headline.setBold(true);
    text->setFont(headline);
    setErrorTextStyle(*text);
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QWidget* SettingsWindow::buildFooter() {
    auto* footer = new QWidget(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(12, 10, 12, 10);
    // No app store on this system: nothing to review.
    if (context_.features.storeReview) {
        row->addWidget(new QPushButton("Leave a Review", footer));
    }
    row->addStretch();
    auto* updates = new QPushButton("Check for updates", footer);
    connect(updates, &QPushButton::clicked, this, [this] {
        // The function is looked up at the click and not when the footer is built, so it may be
        // set after the window was made. An empty one makes the button do nothing.
        if (context_.checkForUpdates) context_.checkForUpdates(true);
    });
    row->addWidget(updates);
    auto* help = new IconButtonView([this] { openTabHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("settingsHelp");
    help->setToolTip("Help");
    row->addWidget(help);
    return footer;
}

// Without a main view there is nothing to open the help in, and the button has no effect.
void SettingsWindow::openTabHelp() {
    if (MainWindowActions* main = DockMenu::shared().mainView()) {
        // The settings topics follow each other in tab order.
        const HelpContext topic =
            allHelpContexts()[std::size_t(HelpContext::settingsStorage) +
                              std::size_t(settingsTabPosition(selectedTab_))];
        // The topic was found by counting from settingsStorage: position 0 gives that topic
        // itself, position 3 the third one after it. A new tab therefore needs its topic at the
        // same place in the help contexts, or the later tabs open the wrong page.
        main->openHelp(std::string(toRawValue(topic)));
    }
}

// --- CLI

QWidget* SettingsWindow::buildCli() {
    // Creates the controls and their connections but leaves texts, visibility and enabled states
    // to the one refresher at the end. A new control whose look depends on the model needs a line
    // there, not here.
    auto* page = new QWidget;
    auto* grid = settingsGrid(page);
    auto& settings = context_.settings;
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    // Why the port and the token shown are not the stored ones: the group store does not read.
    auto* groupUnreadable = caption(QString(), "color: " + kOrange.name() + ";");
    groupUnreadable->setObjectName("groupStoreUnreadable");
    groupUnreadable->setWordWrap(true);
    groupUnreadable->setMaximumWidth(520);
    // The filter is a child of the label it watches, so it goes when the label does.
    groupUnreadable->installEventFilter(new WholeHeight(groupUnreadable));
    grid->addWidget(groupUnreadable, grid->rowCount(), 0, 1, 2);

    // CLI Port.
    auto* serverSwitch = boundCheckBox(settings, SettingsKeys::cliServer);
    serverSwitch->setObjectName("cliServer");
    auto* port = new QLineEdit;
    port->setObjectName("httpPort");
    port->setFixedWidth(100);
    connect(port, &QLineEdit::editingFinished, this, [this, port] {
        bool ok = false;
        // Tries the user's locale first, which accepts grouped digits: "41,234" reads as 41234 in
        // US English. Plain digits are the second attempt, for locales that write numbers
        // differently. If both fail, nothing is stored.
        qlonglong value = QLocale().toLongLong(port->text(), &ok);
        if (!ok) value = port->text().toLongLong(&ok);
        if (ok) context_.settings.set(SettingsKeys::httpPort, value);
        // Writes back what is stored, so refused text does not stay in the field as if it had been
        // taken.
        port->setText(QString::number(context_.settings.value(SettingsKeys::httpPort)));
    });
    auto stepPort = [this](int delta) {
        const auto value = context_.settings.value(SettingsKeys::httpPort);
        // Steps stay between 40000 and 50000: at 50000 the up arrow has no effect, and from a
        // stored 8080 either arrow leads to 40000.
        context_.settings.set(SettingsKeys::httpPort,
                              std::clamp<std::int64_t>(value + delta, 40000, 50000));
    };
    auto* stepper = stepperButtons(stepPort);
    // The tab then shows what the restarted server serves (HTTPS may not have started).
    auto* restart = new IconButtonView(
        [this] {
            // The restart changes no setting, so no signal can be counted on to update the tab,
            // and it is refreshed by hand.
            restartServer(context_.server, context_.settings);
            refreshCli();
        },
        "arrow.clockwise.circle", 2, 20);
    restart->setObjectName("restartServer");
    restart->setToolTip("Restart CLI Server");
    gridRow(grid, "CLI Port", hbox({serverSwitch, port, stepper, restart}));

    auto* external = boundCheckBox(settings, SettingsKeys::externalAccess);
    external->setObjectName("externalAccess");
    gridRow(grid, "External Access", external);

    // Token.
    auto* token = new QLabel;
    token->setObjectName("cliToken");
    QFont tokenFont = mono;
    tokenFont.setPointSizeF(captionFont().pointSizeF());
    token->setFont(tokenFont);
    token->setMaximumWidth(260);
    token->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Copies through the model and not from the label, whose text is shortened to fit.
    auto* copy = new IconButtonView([this] { cli_->copyToken(); }, "doc.on.doc", 2, 20);
    copy->setObjectName("copyToken");
    copy->setToolTip("Copy token to clipboard");
    auto* regenerate =
        new IconButtonView([this] { cli_->regenerateToken(); }, "arrow.clockwise.circle", 2, 20);
    regenerate->setObjectName("regenerateToken");
    regenerate->setToolTip(
        "Generate a new token — existing sessions will need to re-authenticate");
    gridRow(grid, "Token", hbox({token, copy, regenerate}));

    // HTTPS.
    auto* https = new QCheckBox;
    https->setObjectName("httpsEnabled");
    // Uses clicked and not toggled, because the refresher sets the check mark itself and must not
    // call the model again. True from setHttpsEnabled means that a certificate is still to be
    // chosen.
    connect(https, &QCheckBox::clicked, this, [this](bool on) {
        if (cli_->setHttpsEnabled(on)) openCertificatePicker();
        // The box has already flipped by itself at the click. The refresh sets it to the stored
        // value, so it does not claim HTTPS is on when the model has not stored that.
        refreshCli();
    });
    // Both symbols are made once, and the refresher shows at most one of them.
    auto* seal = symbolLabel("checkmark.seal.fill", kGreen, 14);
    auto* warning = symbolLabel("exclamationmark.triangle.fill", kOrange, 14);
    auto* httpsText = caption(QString());
    httpsText->setObjectName("httpsStatus");
    auto* replace = linkButton("Replace", [this] { openCertificatePicker(); });
    auto* import = linkButton("Import Certificate", [this] { openCertificatePicker(); });
    gridRow(grid, "HTTPS", hbox({https, seal, warning, httpsText, replace, import}));

    auto* certError = caption(QString());
    setErrorTextStyle(*certError);
    certError->setObjectName("certError");
    certError->setWordWrap(true);
    certError->setMinimumWidth(320);
    certError->setMaximumWidth(340);
    // The label is empty but still takes part in the row, so it is kept and hidden with the text;
    // a row that is half visible would leave a gap in the grid.
    auto* certErrorLabel = gridRow(grid, QString(), certError);

    auto* password = new QLineEdit;
    password->setObjectName("certPassword");
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText("Password");
    password->setFixedWidth(200);
    auto* importButton = new QPushButton("Import");
    importButton->setObjectName("importCertificate");
    // textEdited fires for typing only. The refresher can therefore clear the field without
    // sending an empty password to the model.
    connect(password, &QLineEdit::textEdited, this, [this, importButton](const QString& text) {
        cli_->setCertPassword(text.toStdString());
        importButton->setEnabled(!text.isEmpty());
    });
    connect(importButton, &QPushButton::clicked, this, [this] { cli_->importCertificate(); });
    auto* cancel = linkButton("Cancel", [this] { cli_->cancelImport(); });
    auto* passwordRow = hbox({password, importButton, cancel});
    auto* passwordLabel = gridRow(grid, "Certificate Password", passwordRow);

    auto* address = caption(QString(), kSecondaryText);
    address->setObjectName("dashboardAddress");
    gridRow(grid, QString(), address);

    int row = grid->rowCount();
    grid->addWidget(settingsDivider(), row, 0, 1, 2);

    auto* manage = new QPushButton("Manage Access Tokens…");
    connect(manage, &QPushButton::clicked, this, [] {
        if (MainWindowActions* main = DockMenu::shared().mainView()) {
            main->openWindow("access-tokens-view", "access-tokens-view");
        }
    });
    gridRow(grid, "Scoped Tokens", manage);

    auto* shieldOn = symbolLabel("checkmark.shield.fill", kGreen, 14);
    auto* shieldOff = symbolLabel("shield", QPalette::PlaceholderText, 14);
    auto* twoFactorText = caption(QString(), kSecondaryText);
    twoFactorText->setObjectName("twoFactorStatus");
    auto* disable = linkButton("Disable", [this] { cli_->disableTwoFactor(); });
    gridRow(grid, "Two-Factor Auth", hbox({shieldOn, shieldOff, twoFactorText, disable}));

    row = grid->rowCount();
    auto* secondDivider = settingsDivider();
    grid->addWidget(secondDivider, row, 0, 1, 2);

    auto* allowSwitch = new QCheckBox("Allow access from specific IPs / CIDRs only");
    allowSwitch->setObjectName("allowlistEnabled");
    // clicked again, for the same reason as the HTTPS box: the refresher sets the mark from the
    // model.
    connect(allowSwitch, &QCheckBox::clicked, this,
            [this](bool on) { cli_->setAllowlistEnabled(on); });
    auto* allowLabel = gridRow(grid, "IP Allowlist", allowSwitch);

    // The list editor.
    auto* editor = new QFrame;
    editor->setObjectName("allowlistEditor");
    editor->setStyleSheet("#allowlistEditor { background: rgba(128, 128, 128, 20); "
                          "border-radius: 8px; }");
    auto* editorColumn = new QVBoxLayout(editor);
    editorColumn->setContentsMargins(10, 10, 10, 10);
    editorColumn->setSpacing(6);
    auto* entriesScroll = new QScrollArea;
    entriesScroll->setWidgetResizable(true);
    entriesScroll->setFrameShape(QFrame::NoFrame);
    entriesScroll->setMaximumHeight(90);
    entriesScroll->setStyleSheet("background: transparent;");
    auto* entriesHolder = new QWidget;
    auto* entriesColumn = new QVBoxLayout(entriesHolder);
    entriesColumn->setContentsMargins(0, 0, 0, 0);
    entriesColumn->setSpacing(0);
    entriesScroll->setWidget(entriesHolder);
    editorColumn->addWidget(entriesScroll);
    auto* noEntries = caption(
        "No entries — all remote IPs are blocked when the allowlist is enabled but empty.");
    setPaletteStyleSheet(*noEntries, [](const QPalette& palette) {
        return textColorStyle(readableTone(kOrange, Qt::transparent, palette, kSmallTextContrast)) +
               " padding: 4px 0;";
    });
    noEntries->setWordWrap(true);
    editorColumn->addWidget(noEntries);
    editorColumn->addWidget(settingsDivider());
    auto* entryField = new QLineEdit;
    entryField->setObjectName("allowlistEntry");
    entryField->setPlaceholderText("e.g. 192.168.1.0/24 or 10.0.0.5");
    entryField->setFixedWidth(260);
    entryField->setFont(mono);
    auto* add = new QPushButton("Add");
    add->setObjectName("addAllowlistEntry");
    // Passes the raw text to the model and enables Add when something other than blanks is there.
    // The refresher repeats that test, since text set from code does not come through here.
    connect(entryField, &QLineEdit::textEdited, this, [this, add](const QString& text) {
        cli_->setNewAllowlistEntry(text.toStdString());
        add->setEnabled(!text.trimmed().isEmpty());
    });
    // Return and the Add button go through the same call, so checking the entry is left to the
    // model, and the field is not read here.
    connect(entryField, &QLineEdit::returnPressed, this, [this] { cli_->addAllowlistEntry(); });
    connect(add, &QPushButton::clicked, this, [this] { cli_->addAllowlistEntry(); });
    editorColumn->addWidget(hbox({entryField, add}, 6));
    auto* invalid = caption(QString::fromUtf8(CliSettingsModel::kInvalidEntry.data(),
                                              int(CliSettingsModel::kInvalidEntry.size())));
    setErrorTextStyle(*invalid);
    invalid->setObjectName("allowlistInvalid");
    editorColumn->addWidget(invalid);
    auto* localhost =
        caption("Localhost (127.0.0.1, ::1) always has access regardless of this list.",
                kSecondaryText);
    localhost->setWordWrap(true);
    editorColumn->addWidget(localhost);
    editor->setFixedWidth(360);
    auto* editorLabel = gridRow(grid, QString(), editor);

    // Shows the model and the stored settings.
    refreshers_.push_back([=, this] {
        // The notice has a value while the group store cannot be read. The height is fitted by
        // hand afterwards, because new text at an unchanged width sends no resize event and the
        // filter would not run.
        const auto notice = context_.settings.group().unreadableNotice();
        groupUnreadable->setText(notice ? QString::fromStdString(*notice) : QString());
        groupUnreadable->setVisible(notice.has_value());
        WholeHeight::fit(*groupUnreadable);
        const bool on = context_.settings.value(SettingsKeys::cliServer);
        const bool httpsOn = context_.settings.value(SettingsKeys::httpsEnabled);
        const bool externalOn = context_.settings.value(SettingsKeys::externalAccess);
        // A port is a number to type, not a quantity: no digit grouping.
        if (!port->hasFocus()) {
            port->setText(QString::number(context_.settings.value(SettingsKeys::httpPort)));
        }
        // These make sense only with the server on. The server's own switch is left out, since it
        // is the way to turn it on again.
        for (QWidget* control : std::initializer_list<QWidget*>{port, stepper, restart, external,
                                                                copy, regenerate, https, manage,
                                                                disable}) {
            control->setEnabled(on);
        }
        const QString tokenText = on ? QString::fromStdString(cli_->cliToken()) : QString();
        // The 260 is also the label's maximum width, so the shortened token just fits. The tooltip
        // holds the full text. With the server off both are empty.
        token->setText(token->fontMetrics().elidedText(tokenText, Qt::ElideMiddle, 260));
        token->setToolTip(tokenText);
        token->setStyleSheet(on ? QString() : kSecondaryText);
        if (cli_->tokenCopied()) {
            copy->setSymbol("checkmark.circle");
            copy->followTint([](const QPalette& palette) {
                return readableTone(kGreen, Qt::transparent, palette, kControlContrast);
            });
        } else {
            copy->setSymbol("doc.on.doc");
        }

        https->setChecked(httpsOn);
        const auto serverError = cli_->serverCertificateError();
        // Having a certificate counts only with HTTPS on. That leaves four states for the text
        // below: off, certificate refused by the server, certificate in use, and none imported. In
        // the second neither symbol is shown, since the text itself is styled as an error, but
        // Replace is still offered.
        const bool hasCert = httpsOn && cli_->certDisplayName().has_value();
        seal->setVisible(hasCert && !serverError);
        warning->setVisible(httpsOn && !cli_->certDisplayName());
        replace->setVisible(hasCert);
        import->setVisible(httpsOn && !cli_->certDisplayName());
        // Every style of the text is computed from the palette shown, so that the last one set
        // is the one kept through a switch of the appearance.
        const auto styleHttpsText = [httpsText](const QString& sheet) {
            setPaletteStyleSheet(*httpsText, [sheet](const QPalette&) { return sheet; });
        };
        if (!httpsOn) {
            httpsText->setText("Disabled");
            styleHttpsText(kSecondaryText);
        } else if (hasCert && serverError) {
            httpsText->setText(
                QString::fromStdString(CliSettingsModel::httpsFailureText(*serverError)));
            httpsText->setWordWrap(true);
            setErrorTextStyle(*httpsText);
        } else if (hasCert) {
            httpsText->setText(QString::fromStdString(*cli_->certDisplayName()));
            styleHttpsText(QString());
            httpsText->setFont(captionFont(true));
        } else {
            httpsText->setText("No certificate — import a .p12 to enable");
            styleHttpsText(kSecondaryText);
        }
        certError->setText(QString::fromStdString(cli_->certError().value_or("")));
        certError->setVisible(cli_->certError().has_value());
        certErrorLabel->setVisible(cli_->certError().has_value());
        // Both are needed: the model asks for a password and a chosen file is waiting for it. When
        // either ends, the row disappears and the typed password is wiped from the field.
        const bool askPassword = cli_->showPasswordEntry() && cli_->pendingCertURL();
        passwordRow->setVisible(askPassword);
        passwordLabel->setVisible(askPassword);
        if (!askPassword) password->clear();
        // Judged by the model's password and not by the field, so the button matches what an
        // import would use.
        importButton->setEnabled(!cli_->certPassword().empty());

        address->setText(QString::fromStdString(cli_->dashboardAddress()));

        const bool active = cli_->twoFactorActive();
        shieldOn->setVisible(active);
        shieldOff->setVisible(!active);
        disable->setVisible(active);
        twoFactorText->setText(active ? "2FA active — set up from the web dashboard"
                                      : "Not enabled — use the web dashboard to enroll");

        // The list concerns remote addresses, so its rows appear only with the server on and
        // external access allowed. The editor also needs the allowlist itself to be on.
        const bool allowRows = on && externalOn;
        secondDivider->setVisible(allowRows);
        allowSwitch->setVisible(allowRows);
        allowLabel->setVisible(allowRows);
        allowSwitch->setChecked(cli_->allowlistEnabled());
        const bool showEditor = allowRows && cli_->allowlistEnabled();
        editor->setVisible(showEditor);
        editorLabel->setVisible(showEditor);
        invalid->setVisible(cli_->allowlistEntryInvalid());
        // Written only when the two differ. While the user types they are equal, and setting the
        // same text again would move the cursor to the end; once the model empties its entry after
        // an addition, the field follows.
        if (entryField->text().toStdString() != cli_->newAllowlistEntry()) {
            entryField->setText(QString::fromStdString(cli_->newAllowlistEntry()));
        }
        add->setEnabled(!entryField->text().trimmed().isEmpty());
        // The entries, made afresh. A line goes later: its remove button may be the one whose
        // click is being handled.
        while (QLayoutItem* item = entriesColumn->takeAt(0)) {
            if (QWidget* line = item->widget()) {
                // Hidden at once, since the deletion waits for the event loop and the old line
                // would otherwise show among the new ones.
                line->hide();
                line->deleteLater();
            }
            // takeAt hands the layout item over to the caller. Deleting the item does not delete
            // the widget it stood for.
            delete item;
        }
        for (const auto& entry : cli_->allowlistEntries()) {
            auto* line = new QWidget;
            auto* lineRow = new QHBoxLayout(line);
            lineRow->setContentsMargins(2, 4, 2, 4);
            lineRow->setSpacing(6);
            lineRow->addWidget(symbolLabel("network", QPalette::PlaceholderText, 14));
            auto* text = new QLabel(QString::fromStdString(entry));
            text->setFont(mono);
            lineRow->addWidget(text);
            lineRow->addStretch();
            // The entry is captured by value: removing it changes the model's list, so a reference
            // into that list could not be relied on after this loop.
            auto* remove = new IconButtonView([this, entry] { cli_->removeAllowlistEntry(entry); },
                                              "trash", 2, 16);
            remove->followTint(errorColor);
            remove->setToolTip(QString::fromStdString("Remove " + entry));
            lineRow->addWidget(remove);
            entriesColumn->addWidget(line);
            entriesColumn->addWidget(settingsDivider());
        }
        // As high as its lines up to 90 pixels, after which it scrolls: 50 stays 50 and 200
        // becomes 90. Old lines waiting for deletion are out of the layout and do not count.
        entriesScroll->setFixedHeight(std::min(90, entriesHolder->sizeHint().height()));
        entriesScroll->setVisible(!cli_->allowlistEntries().empty());
        noEntries->setVisible(cli_->allowlistEntries().empty());
    });
    return page;
}

// Runs for a changed CLI model, an HTTPS click and a server restart. The refreshers read settings
// and model and write to widgets without storing anything, so running them does not set off
// another round.
void SettingsWindow::refreshCli() {
    // The CLI refresher is the last one the CLI tab added; running all keeps them in step.
    for (const auto& refresh : refreshers_) refresh();
}

void SettingsWindow::openCertificatePicker() {
    // Ownership is released from the smart pointer because the panel stays open after this
    // function returns; WA_DeleteOnClose then frees it.
    auto panel = makeFilePanel(this).release();
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle("Select Certificate");
    panel->setLabelText(QFileDialog::Accept, "Import");
    panel->setNameFilter("PKCS#12 (*.p12 *.pfx)");
    panel->setFileMode(QFileDialog::ExistingFile);
    // The message above the list, where the dialog has one.
    panel->setToolTip("Choose a PKCS#12 certificate file (.p12 or .pfx) for the HTTPS server.");
    QPointer<SettingsWindow> self(this);
    // The answer comes when the panel closes. Cancelling passes an empty optional, so the model
    // hears of that too and can settle a request for HTTPS that was waiting for a file. The
    // selection is tested before its first entry is read.
    connect(panel, &QFileDialog::finished, this, [self, panel](int result) {
        if (!self) return;
        std::optional<std::filesystem::path> file;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
            file = std::filesystem::path(panel->selectedFiles().front().toStdString());
        }
        self->cli_->certificateChosen(file);
    });
    // Opens without blocking, so the caller goes on at once: the HTTPS click handler refreshes the
    // tab while the panel is still up.
    panel->open();
}

}  // namespace brennix

// ui-gallery: shows the shared window components for people to look at (not a test).
//
//   ui-gallery [--dark] [--grab <out.png>]   the gallery window (grabbed to a PNG, then quits)
//   ui-gallery --sectioned [--dark] [--grab <out.png>]
//                                            the sectioned list and grid of machine rows
//   ui-gallery --permissions [--dark]        the permissions window as this host answers
//   ui-gallery --write-bundles <folder>      two stopped machines, "beta" in the group "Lab"
//   ui-gallery --menus <folder> [--dark]     the main window's Tools menu and the Virtual
//                                            Machine menu of a selected stopped machine, opened
//                                            and saved as PNGs into the folder
//   ui-gallery --sheet <bundles folder> <sheet id> <value JSON> [--dark]
//                                            a creation sheet over that bundles folder, in a
//                                            window of its own
//   ui-gallery --editor <bundles folder> <machine> <page> [--dark]
//                                            the machine's configuration editor on that page,
//                                            with the custom shared network "lab"
//   ui-gallery --success-alert [--dark]      the alert after a file was written
//   ui-gallery --controls <folder> [--dark]  the log window with its Info/Error toggles and the
//                                            settings window's General page (its segmented
//                                            Appearance control), saved as PNGs into the folder
//   ui-gallery --alert <title> <message> [--dark]
//                                            an error alert with that text
//   ui-gallery --help <topic> [--dark]       the help window on that topic ("controlcenter")
//   ui-gallery --whats-new [--dark]          the What's New sheet of this release, on its own
//   ui-gallery --quick-info <bundles folder> <machine> [--dark]
//                                            the main window with extra details on, the machine
//                                            selected and its Quick Info popover open
//   ui-gallery --onboarding <step> [--external-access] [--https] [--dark]
//                                            the walkthrough over a plain window on that step
//   ui-gallery --catalog-add <bundles folder> [--dark]
//                                            the image catalog on its macOS section with the
//                                            Add Custom Entry sheet open
//   ui-gallery --badge <bundles folder> <machine> [--dark]
//                                            the main window with the warning badge of the
//                                            machine's row clicked open
//   ui-gallery --quick-create-alpine <bundles folder> [--dark]
//                                            Quick Create after Select Boot ISO (a file of the
//                                            folder) and then "Alpine" (downloaded) in the catalog

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "catalog/DownloadManager.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/SheetOpening.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/catalog/view/ImageCatalogView.h"
#include "ui/components/LoaderView.h"
#include "ui/components/QtMainQueue.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/QtServices.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/configeditor/view/LinuxISOView.h"
#include "ui/help/model/HelpContext.h"
#include "ui/help/model/WebViewModel.h"
#include "ui/help/view/HelpWindow.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/quickviews/view/QuickCreateWindow.h"
#include "ui/settings/model/OnboardingModel.h"
#include "ui/settings/view/OnboardingSheet.h"
#include "ui/settings/view/SettingsWindow.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/sheets/view/SheetRegistry.h"
#include "ui/whatsnew/view/WhatsNewView.h"

namespace brennix {
namespace {

// Writes both configuration files without touching Qt, because main calls this for --write-bundles
// before any QApplication exists. Only beta gets a group, so a window over the folder has one
// grouped and one ungrouped machine to show.
void writeBundles(const std::filesystem::path& folder) {
    test::writeMachineConfig(folder / "alpha.zelk", "alpha",
                             [](VirtualMachineConfig& c) { c.security.stats = true; });
    test::writeMachineConfig(folder / "beta.zelk", "beta",
                             [](VirtualMachineConfig& c) { c.group = "Lab"; });
}

// A titled box holding one component.
QWidget* section(const QString& title, QWidget* content) {
    // The box starts without a parent; the layout the caller adds it to takes it over. The caption
    // and the content become children of the box, so deleting the window deletes them all.
    auto* box = new QFrame();
    box->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(box);
    auto* caption = new QLabel(title, box);
    caption->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(caption);
    // The stretch factor gives all spare height to the content, so the caption keeps its one line
    // at the top.
    layout->addWidget(content, 1);
    return box;
}

// A sheet shown inside the gallery instead of over it.
QWidget* embedded(QDialog* sheet) {
    // A dialog is a top-level window by its flags. Clearing them to a plain widget is what lets a
    // layout place it among other children.
    sheet->setWindowFlags(Qt::Widget);
    sheet->setWindowModality(Qt::NonModal);
    // Changing the window flags hides a widget, so it needs an explicit show. While its parent is
    // still hidden this only marks it, and it appears together with the window.
    sheet->show();
    return sheet;
}

// Builds the window section by section and returns it without a parent, so the caller must delete
// it. The warning badge is handed back through badgeOut because its popover can only be opened
// sensibly once the window is shown.
QWidget* makeGallery(Services& services, SettingsKeys& settings, QWidget** badgeOut) {
    auto* window = new QWidget();
    window->setWindowTitle("UI Gallery");
    auto* grid = new QGridLayout(window);
    grid->setSpacing(10);
    int cell = 0;
    // Places sections left to right in three columns by a running cell number: the fourth call
    // sees cell 3 and lands in row 1, column 0. A span moves the counter on by as many cells, and
    // must not reach past the third column.
    const auto add = [&](const QString& title, QWidget* content, int span = 1) {
        grid->addWidget(section(title, content), cell / 3, cell % 3, 1, span);
        cell += span;
    };

    add("TitleView", new TitleView("Snapshots", QString("camera")));

    auto* buttons = new QWidget();
    auto* row = new QHBoxLayout(buttons);
    row->addWidget(new IconButtonView([] {}, "play.fill", 4, 18));
    row->addWidget(new IconButtonView([] {}, "star.fill", 4, 18, QColor(0xF2, 0xA9, 0x3B)));
    // Passes no callable at all, unlike the buttons above with a handler that does nothing, so
    // both kinds can be compared side by side.
    row->addWidget(new IconButtonView({}, "trash", 4, 18));
    row->addWidget(new IconButtonBlinkingView({}, "record.circle", 4, 18, true, Qt::red));
    row->addStretch();
    add("IconButtonView, IconButtonBlinkingView", buttons);

    auto* radios = new QWidget();
    auto* radioRow = new QHBoxLayout(radios);
    radioRow->addWidget(new RadioButtonView(true, "List", [] {}));
    radioRow->addWidget(new RadioButtonView(false, "Grid", [] {}));
    add("RadioButtonView", radios);

    add("TagColorPickerView", new TagColorPickerView([](const auto&) {}, QString("#FF9500")));

    auto* form = new QWidget();
    auto* formGrid = new QGridLayout(form);
    addLabeledGridRow(*formGrid, "Name:", new QLineEdit("alpha"));
    addLabeledGridRow(*formGrid, "Memory:", new QLabel("4096 MB"));
    add("LabeledGridRowView", form);

    auto* menuItems = new QWidget();
    auto* menuColumn = new QVBoxLayout(menuItems);
    menuColumn->addWidget(new PopoverMenuItemView([] {}, "folder", "Show in Files"));
    menuColumn->addWidget(new PopoverMenuItemView([] {}, "pencil", "Rename..."));
    auto* contextButton = new QToolButton();
    contextButton->setText("Context menu \u25BE");
    // With InstantPopup a click opens the menu at once; the button has no action of its own.
    contextButton->setPopupMode(QToolButton::InstantPopup);
    // The button is made the menu's parent because setMenu does not take ownership.
    auto* context = new QMenu(contextButton);
    context->addAction(makeContextMenuItem([] {}, "play.fill", QString("Start"), context));
    // The missing title shows the item next to the titled one above it.
    context->addAction(makeContextMenuItem([] {}, "trash", std::nullopt, context));
    contextButton->setMenu(context);
    menuColumn->addWidget(contextButton);
    add("PopoverMenuItemView, ContextMenuItemView", menuItems);

    add("FilePickerView",
        new FilePickerView(
            false, "/srv/vm-images/debian-12.7.0-amd64-netinst.iso", "Select Installer Image",
            "Drop an installer image here", [](const auto&, bool) {}, true, services));

    auto* recorders = new QWidget();
    auto* recorderColumn = new QVBoxLayout(recorders);
    auto* idle = new KeyRecorderView(settings);
    auto* recording = new KeyRecorderButton();
    // Started by hand, so the recording state can be seen beside the idle one without a click.
    recording->startRecording();
    recorderColumn->addWidget(new QLabel("Stored:"));
    recorderColumn->addWidget(idle);
    recorderColumn->addWidget(new QLabel("Recording:"));
    recorderColumn->addWidget(recording);
    add("KeyRecorderView", recorders);

    auto* badges = new QWidget();
    auto* badgeRow = new QHBoxLayout(badges);
    // The sample paths contain spaces and a non-ASCII letter, to show how the popover copes with
    // both.
    auto* badge = new WarningBadgeView(
        true, {"/srv/VM Images/disk 1.img", QString::fromUtf8("/home/j\u00fcrgen/boot.iso")});
    badgeRow->addWidget(new QLabel("alpha"));
    badgeRow->addWidget(badge);
    badgeRow->addStretch();
    *badgeOut = badge;
    add("WarningBadgeView", badges);

    // Switches on the optional parts of the bar together, so that one section shows them all at
    // once.
    ControlBarSpec barSpec;
    barSpec.sortRows = machineSortRows();
    barSpec.tagColor = true;
    barSpec.extras = true;
    barSpec.groups = true;
    auto* bars = new QWidget();
    auto* barColumn = new QVBoxLayout(bars);
    auto* controlBar = new ControlBar(barSpec, settings);
    controlBar->setCurrentSort("dateNewest");
    // The stretch comes first and so pushes the search field and the bar to the bottom of their
    // section.
    barColumn->addStretch();
    // The bar leaves the placing of its search field to its user, so the field has to be added to
    // a layout separately; here it sits above the bar.
    barColumn->addWidget(controlBar->searchField());
    barColumn->addWidget(controlBar);
    // Bypasses the cell counter and takes the whole of row 4. The twelve sections placed through
    // add fill rows 0 to 3 exactly; a thirteenth would get 12 / 3 = 4 and overlap the bar, so the
    // bar must then move down.
    grid->addWidget(section("ControlBar", bars), 4, 0, 1, 3);

    add("EmptyStateView",
        new EmptyStateView(
            "plus", "No Snapshots", "Take a snapshot to keep this machine's state.", [] {},
            QString("Take Snapshot")));
    add("LoaderView", new LoaderView("Please wait..."));
    // The window is only the first parent of both sheets. Once embedded they are added to a layout
    // below, which makes them children of their section.
    auto* busy = new BusySheet("Exporting alpha...", window);
    auto* progress = new ProgressSheet("Copying disk image (12.4 of 64.0 GB)", true, window);
    // Matches the caption: 12.4 of 64.0 is about 0.19. Change both together.
    progress->setProgress(0.19);
    auto* sheets = new QWidget();
    auto* sheetColumn = new QVBoxLayout(sheets);
    sheetColumn->addWidget(embedded(busy));
    sheetColumn->addWidget(embedded(progress));
    add("BusySheet, ProgressSheet", sheets);
    window->resize(1380, 990);
    return window;
}

// A machine row or card of the sectioned views: symbol, name, state and a favourite star.
QWidget* machineItem(const std::string& key, bool card) {
    struct Machine {
        const char* state;
        const char* symbol;
        bool favorite;
    };
    // Built once and shared by the calls for rows and cards, so the same key shows the same state
    // in the list and in the grid.
    static const std::map<std::string, Machine> machines = {
        {"alpha", {"Running", "play.fill", true}},  {"beta", {"Stopped", "stop.fill", false}},
        {"gamma", {"Paused", "pause.fill", false}}, {"delta", {"Stopped", "stop.fill", true}},
        {"epsilon", {"Suspended", "pause.fill", false}}, {"zeta", {"Stopped", "stop.fill", false}},
    };
    // at() throws for an unknown key, so the keys given to the sectioned views must all be in this
    // table.
    const Machine& machine = machines.at(key);
    auto* item = new QWidget();
    const QString name = QString::fromStdString(key);
    auto* symbol = new QLabel(item);
    const int size = card ? 48 : 24;
    symbol->setPixmap(SymbolIcon::icon("server.rack").pixmap(size, size));
    auto* title = new QLabel(name, item);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    // Only the state comes from the table; the memory and CPU text is the same for every machine.
    auto* state = new QLabel(QString("%1  ·  %2").arg(machine.state, "4 GB, 2 CPUs"), item);
    state->setForegroundRole(QPalette::PlaceholderText);
    // A default QColor is invalid, which stands for no colour of its own; only a favourite gets
    // the filled star and the orange.
    auto* star = new IconButtonView([] {}, machine.favorite ? "star.fill" : "star", 2, 16,
                                    machine.favorite ? QColor(0xF2, 0xA9, 0x3B) : QColor());
    // The button was made without a parent, unlike the labels above, so it is attached to the item
    // here.
    star->setParent(item);
    if (card) {
        auto* column = new QVBoxLayout(item);
        column->addWidget(symbol, 0, Qt::AlignHCenter);
        column->addWidget(title, 0, Qt::AlignHCenter);
        column->addWidget(state, 0, Qt::AlignHCenter);
        column->addWidget(star, 0, Qt::AlignHCenter);
    } else {
        auto* line = new QHBoxLayout(item);
        // Made without a parent because it is nested: addLayout below hands it to the outer
        // layout.
        auto* texts = new QVBoxLayout();
        texts->addWidget(title);
        texts->addWidget(state);
        line->addWidget(symbol);
        // The texts take the spare width, which keeps the symbol at the left edge and the star at
        // the right.
        line->addLayout(texts, 1);
        line->addWidget(star);
    }
    return item;
}

// Builds the same sample data as list or grid, depending on card. The view asks the first callback
// for a widget per key; the second does nothing, since the sample machines never change. The flag
// is captured by value so the callback stays valid after this function returns.
SectionedItemView* sectionedMachines(bool card) {
    auto* view = new SectionedItemView([card](const std::string& key) { return machineItem(key, card); },
                                       [](QWidget&, const std::string&) {});
    view->setHeaderFactory([](const ListSection& section) {
        auto* header = new QLabel(QString::fromStdString(section.name));
        QFont font = header->font();
        font.setBold(true);
        header->setFont(font);
        header->setContentsMargins(6, 8, 0, 2);
        return header;
    });
    view->setPresentation(card ? ViewType::grid : ViewType::list, 170);
    // Each key listed here must exist in the table of machineItem, which throws otherwise. The
    // order within a section is the order of this list, not an alphabetical one.
    view->setSections({{"Lab", "Lab", {"alpha", "gamma", "epsilon"}},
                       {"", "Default", {"beta", "delta", "zeta"}}});
    // The selected keys come from both sections, so a selection across a section border can be
    // seen; the single key passed first is one of them.
    view->setSelection(std::string("gamma"), {"gamma", "delta"});
    return view;
}

QWidget* makeSectionedGallery() {
    auto* window = new QWidget();
    window->setWindowTitle("UI Gallery: Sectioned Items");
    auto* row = new QHBoxLayout(window);
    // The stretch factors 2, 3 and 2 divide the width, which gives the grid more room for its
    // columns than the lists.
    row->addWidget(section("SectionedItemView (list)", sectionedMachines(false)), 2);
    row->addWidget(section("SectionedItemView (grid)", sectionedMachines(true)), 3);
    // setSections is not called on this view, so it has no keys and shows its empty state instead
    // of items.
    auto* empty = new SectionedItemView([](const std::string&) { return new QWidget(); }, {});
    empty->setEmptyState(new EmptyStateView("server.rack", "No Machines",
                                            "Create a machine to see it here."));
    row->addWidget(section("SectionedItemView (no keys)", empty), 2);
    window->resize(1240, 620);
    return window;
}

// The library and window context of a program over one bundles folder.
struct GalleryApp {
    // Stores the folder and installs the main queue before the library exists.
    struct Setup {
        explicit Setup(const std::filesystem::path& bundles) {
            test::storeBundlesFolder(bundles);
            MainQueue::install(&mainQueue);
        }
        // A destructor body runs before the members are destroyed, so the global pointer is
        // cleared while mainQueue still exists and never refers to a dead queue.
        ~Setup() { MainQueue::install(nullptr); }
        QtMainQueue mainQueue;
    };

    explicit GalleryApp(const std::filesystem::path& bundles) : setup(bundles) {}

    // Must stay the first member. Members are built in order of declaration and destroyed in
    // reverse, so the folder and the queue are in place before the library is built, and the queue
    // is removed only after the library and the context are gone.
    Setup setup;
    BrennixManager library;
    WindowRouter router;
    QtServices services;
    SettingsKeys settings{UserDefaultManager::shared()};
    LibraryModel libraryModel{library};
    EventBridge events{EventBus::shared()};
    StoreAccess stores{library};
    // Built from the members above, so it has to stay behind them; moved further up it would be
    // given objects that are not constructed yet.
    UiContext context{.library = libraryModel,
                      .manager = library,
                      .stores = stores,
                      .settings = settings,
                      .events = events,
                      .router = router,
                      .services = services,
                      .features = HostFeatures::linuxHost()};
};

// Opens the sheet over the folder until it closes.
int runSheet(const std::filesystem::path& bundles, const std::string& id, const std::string& value) {
    GalleryApp app(bundles);
    // The router can only open sheets that were registered with it, so this has to come before the
    // sheet is requested.
    registerCreationSheets(app.router, app.context);
    // The value must be valid JSON, as parse throws on anything else. A plain text therefore needs
    // its own quotes inside the argument: "alpha" with the quotes, not alpha.
    CreationSheet* sheet =
        test::openSheetNamed(app.router, app.library, id, nlohmann::json::parse(value), nullptr);
    if (sheet == nullptr) {
        std::cerr << "ui-gallery: no sheet " << id << " for that value\n";
        return 1;
    }
    // Ties the event loop to the destruction of the sheet, so the program ends with it even if
    // another window is still open. The app object lives on this stack frame and outlasts the
    // loop.
    QObject::connect(sheet, &QObject::destroyed, [] { QApplication::quit(); });
    return QApplication::exec();
}

// The walkthrough on `step` over a plain window, until the window closes.
int runOnboarding(int step, bool externalAccess, bool https) {
    // Declared first so that the folder outlives everything using it. XDG_CONFIG_HOME is
    // redirected before the app is built, because the app takes its settings from
    // UserDefaultManager::shared().
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    std::filesystem::create_directories(home.path() / "bundles");
    GalleryApp app(home.path() / "bundles");
    // Both switches are stored before the sheet is created, so the walkthrough finds them already
    // set when it reads them.
    app.settings.set(SettingsKeys::externalAccess, externalAccess);
    app.settings.set(SettingsKeys::httpsEnabled, https);
    // Declared after the app and therefore destroyed before it, together with a sheet that is
    // still its child; the sheet was given the app's context and must not outlive it.
    QWidget parent;
    parent.setWindowTitle("Control Center");
    parent.resize(900, 640);
    parent.show();
    auto* sheet = new OnboardingSheet(
        app.context, {}, [] {}, &parent);
    sheet->open();
    // The sheet is opened first and then moved to the requested step. The number comes straight
    // from the command line and is not checked here.
    sheet->model().goToStep(step);
    QObject::connect(sheet, &QObject::destroyed, [] { QApplication::quit(); });
    return QApplication::exec();
}

// The main window over the folder with the warning badge of `name`'s row clicked open.
int runBadge(const std::filesystem::path& bundles, const std::string& name) {
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    GalleryApp gallery(bundles);
    // The shared menu manager receives a pointer to the services of this local object, so the
    // hooks have to be cleared again before the function returns.
    TopMenuManager::shared().setAppHooks({&gallery.services, gallery.context.features, {}});
    auto* main = new MainWindow(gallery.context);
    main->resize(900, 640);
    main->show();
    // Runs from the event loop after a delay, so the window is up and its rows have had time to
    // appear before one is looked for.
    QTimer::singleShot(700, [main, name] {
        // The cast yields null both when there is no such row and when the widget is of another
        // type. The problem is then reported, but the window stays open and the exit status is not
        // changed.
        auto* row = qobject_cast<MachineRow*>(main->itemView().rowWidget(name));
        if (row == nullptr || row->warningBadge() == nullptr) {
            std::cerr << "ui-gallery: no warning badge on " << name << "\n";
            return;
        }
        // Sends a real mouse click instead of calling the badge directly, so the popover opens the
        // way it does for a user.
        QTest::mouseClick(row->warningBadge(), Qt::LeftButton);
    });
    const int status = QApplication::exec();
    TopMenuManager::shared().setAppHooks({});
    return status;
}

// Quick Create over the folder after Select Boot ISO answered with a file of the folder and then
// "Alpine", downloaded before, was chosen in the catalog menu with a click and the arrow keys.
int runQuickCreateAlpine(const std::filesystem::path& bundles) {
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    GalleryApp gallery(bundles);
    // Supplies a context whose services take file panel answers from a list, over the same library
    // and router. The window below must get this context, not the one of the gallery object, or a
    // real file panel would open.
    test::TestUiContext ui(gallery.library, gallery.router);
    const auto iso = bundles / "debian.iso";
    // Written into the bundles folder that was passed in, not into the temporary home, and it
    // replaces a file of that name.
    std::ofstream(iso) << "iso";
    // Has to be set before the button is clicked, since the click asks for a file and takes its
    // answer from here.
    ui.services.panelAnswers = {iso};
    auto* window = new QuickCreateWindow(ui.context);
    window->show();
    LinuxISOView* image = window->imageView();
    // Both timers capture locals by reference. That holds because the event loop runs inside this
    // function, so the locals are alive whenever a timer fires during it.
    QTimer::singleShot(500, [&] {
        for (const auto& entry : image->entries()) {
            if (entry.shortName != "Alpine") continue;
            // Puts a small file where the catalog keeps its images, under the entry's own file
            // name, so that Alpine counts as downloaded when it is chosen later.
            const auto file = DownloadManager::imagesFolderURL(bundles) / entry.fileName;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "alpine";
        }
        // The button is found by its caption, so a change of that text in the picker must be
        // repeated here, or nothing is clicked.
        for (auto* button : image->picker()->findChildren<QPushButton*>()) {
            if (button->text() == "Select Boot ISO") QTest::mouseClick(button, Qt::LeftButton);
        }
    });
    // Fires half a second after the first timer, because the image file must exist and the boot
    // ISO must be chosen before the catalog entry is picked.
    QTimer::singleShot(1000, [&] {
        QComboBox* menu = image->catalog();
        // findText returns -1 if there is no such entry. The key loop below is then skipped, and
        // Return confirms whatever entry is current.
        const int row = menu->findText("Alpine");
        QTest::mouseClick(menu, Qt::LeftButton);
        QAbstractItemView* list = menu->view();
        // qWaitFor keeps processing events while it waits, so the popup can open; it gives up
        // after five seconds. A failure is only reported, and the key presses follow all the same.
        if (!QTest::qWaitFor([list] { return list->isVisible(); }, 5000)) {
            std::cerr << "ui-gallery: the catalog menu did not open\n";
        }
        // Walks the highlight towards the wanted row, one key at a time: from row 0 to row 3 it
        // sends Down three times. The index is read again after each press, as the list may skip
        // rows that can't be selected, and the bound on presses ends the loop if the row is never
        // reached.
        for (int presses = 0;
             row >= 0 && list->currentIndex().row() != row && presses <= menu->count(); ++presses) {
            QTest::keyClick(list, list->currentIndex().row() < row ? Qt::Key_Down : Qt::Key_Up);
        }
        // Confirms the highlighted row, so the choice goes through the same path as one made at
        // the keyboard.
        QTest::keyClick(list, Qt::Key_Return);
    });
    QObject::connect(window, &QObject::destroyed, [] { QApplication::quit(); });
    return QApplication::exec();
}

// The image catalog over the folder on its macOS section, with Add Custom Entry open as a click
// opens it, until the window closes.
int runCatalogAdd(const std::filesystem::path& bundles) {
    GalleryApp app(bundles);
    auto* window = new ImageCatalogView(app.context);
    // Without this attribute closing only hides the window, and the destroyed signal that ends the
    // loop below would not be sent.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->selectSection(ImageSection::macOS);
    // Waits until the window is on screen, then presses the button found by its object name. If
    // there is no button of that name, the catalog simply stays open without the sheet.
    QTimer::singleShot(300, [window] {
        if (auto* add = window->findChild<QToolButton*>("addCustomEntry")) add->click();
    });
    QObject::connect(window, &QObject::destroyed, [] { QApplication::quit(); });
    return QApplication::exec();
}

// Opens the machine's configuration editor on `page` until it closes.
int runEditor(const std::filesystem::path& bundles, const std::string& name,
              const std::string& page) {
    GalleryApp app(bundles);
    // Replaces the networks in the shared store before the editor is opened, so that the custom
    // network is there to be offered.
    NetworkStore::shared().setNetworks({test::UiLibraryFixture::labNetwork()});
    registerConfigEditorWindows(app.router, app.context, ConfigEditorEnvironment::system());
    // The router gets the machine name as a JSON value and returns a general window. The cast
    // makes one null check cover both a window that could not be opened and one of another type.
    auto* window = dynamic_cast<ConfigEditorWindow*>(
        app.router.open(ConfigEditorWindow::kMachineWindowId, nlohmann::json(name)));
    if (window == nullptr) {
        std::cerr << "ui-gallery: no editor for " << name << "\n";
        return 1;
    }
    window->show();
    // The page is chosen through the model, after the window is shown, rather than by a click in
    // the window.
    window->model().select(page);
    QObject::connect(window, &QObject::destroyed, [] { QApplication::quit(); });
    return QApplication::exec();
}

// The help window on `topic` until it closes.
int runHelp(const std::string& topic) {
    // Help needs no library, so there is no GalleryApp here and the main queue is installed by
    // hand. It must be removed again below before this local object goes away.
    QtMainQueue mainQueue;
    MainQueue::install(&mainQueue);
    QtServices services;
    WebViewModel model;
    auto* window = new HelpWindow(model, services,
                                  helpContextFromRawValue(topic).value_or(HelpContext::index));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    // No signal is connected here: Qt ends the loop by itself when the last window is closed.
    const int status = QApplication::exec();
    MainQueue::install(nullptr);
    return status;
}

// The main window over the folder, extra details on, `name` selected and its Quick Info open.
int runQuickInfo(const std::filesystem::path& bundles, const std::string& name) {
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    // Stored before the main window is built, so the window starts with the extra details on.
    UserDefaultManager::shared().set(SettingsKeys::showExtraDetails.name, true);
    GalleryApp gallery(bundles);
    TopMenuManager::shared().setAppHooks({&gallery.services, gallery.context.features, {}});
    auto* main = new MainWindow(gallery.context);
    main->resize(900, 640);
    main->show();
    // The selection comes before the delayed click on Quick Info, which needs a machine to
    // describe.
    main->setSelectedName(QString::fromStdString(name));
    QTimer::singleShot(500, [main] {
        // The toolbar button is found by object name, "toolbar-" followed by the numeric value of
        // the enum. The toolbar must name its buttons in the same way, or the popover stays closed
        // without a message.
        auto* info =
            main->findChild<QToolButton*>(QString("toolbar-%1").arg(int(ToolbarItemId::quickInfo)));
        if (info != nullptr) info->click();
    });
    const int status = QApplication::exec();
    TopMenuManager::shared().setAppHooks({});
    return status;
}

// A fresh home for the application, with the gallery's machines and logging on.
void useGalleryHome(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // Callers have to give GalleryApp this same subfolder, and must call this function first,
    // since the app reads the folder and the settings while it is built.
    writeBundles(home / "bundles");
    UserDefaultManager::shared().set("logs", true);
}

// Returns 1 if a menu is missing or an image can't be saved, otherwise 0. A failure does not stop
// the other menu from being saved.
int runMenus(const std::filesystem::path& out) {
    test::TemporaryDirectory home;
    useGalleryHome(home.path());
    UserDefaultManager::shared().set("spotlightIndex", true);
    GalleryApp gallery(home.path() / "bundles");
    UiContext& context = gallery.context;
    QtServices& services = gallery.services;
    TopMenuManager::shared().setAppHooks({&services, context.features, {}});
    auto* main = new MainWindow(context);
    main->show();
    // Selected before the menus are opened, because the Virtual Machine menu depends on the
    // selected machine.
    main->setSelectedName("alpha");
    // Saving an image does not create missing folders, so the output folder must exist first.
    std::filesystem::create_directories(out);
    int status = 0;
    const auto save = [&](QMenu* menu, const std::string& name) {
        if (menu == nullptr) {
            status = 1;
            return;
        }
        // Lets the handlers that fill or update the menu run before it is laid out. popup emits
        // the same signal again, so those handlers must bear being run twice in a row.
        emit menu->aboutToShow();
        menu->popup(main->mapToGlobal(QPoint(40, 40)));
        // Lets the popup handle its pending show and layout events before it is grabbed.
        QApplication::processEvents();
        const auto path = out / name;
        if (!menu->grab().save(QString::fromStdString(path.string()))) status = 1;
        std::cout << path.string() << "\n";
        menu->hide();
    };
    // The menus are opened inside a running event loop, after the window has settled. quit then
    // ends the loop, so this mode needs nobody to close a window.
    QTimer::singleShot(300, [&] {
        save(main->menus().menu("Tools"), "tools-menu.png");
        save(main->menus().menu("Virtual Machine"), "vm-menu.png");
        QApplication::quit();
    });
    QApplication::exec();
    // The window uses the context and the menu hooks, so it is deleted before the hooks are
    // cleared and the gallery object is destroyed.
    delete main;
    TopMenuManager::shared().setAppHooks({});
    return status;
}

int runControls(const std::filesystem::path& out) {
    test::TemporaryDirectory home;
    useGalleryHome(home.path());
    GalleryApp gallery(home.path() / "bundles");
    // Writes one entry before the log window opens, so there is a log named "Server" to select and
    // a line to show in it. The write is immediate, so it need not wait for the event loop.
    LogManager::shared().writeImmediately(
        LogEntry{std::chrono::system_clock::now(), "Server", LogType::info, "listening"});
    registerLogWindows(gallery.router, gallery.context);
    auto* logs = dynamic_cast<LogsView*>(gallery.router.open(LogsView::kWindowId));
    auto* settings = new SettingsWindow(gallery.context, SettingsWindow::Parts{});
    settings->show();
    if (logs == nullptr) return 1;
    logs->selectName("Server");
    // The tab is chosen by clicking the button with this object name; if it isn't found, the
    // window is saved with the page it opened on.
    if (auto* general = settings->findChild<QToolButton*>("tab-General")) general->click();
    std::filesystem::create_directories(out);
    int status = 0;
    // The delay gives both windows time to load and paint before they are grabbed; then the loop
    // is ended from here.
    QTimer::singleShot(700, [&] {
        for (const auto& [window, name] : {std::pair<QWidget*, const char*>{logs, "logs.png"},
                                           {settings, "settings-general.png"}}) {
            const auto path = out / name;
            // A failed save sets the exit status but does not keep the other window from being
            // saved. The path is printed either way.
            if (!window->grab().save(QString::fromStdString(path.string()))) status = 1;
            std::cout << path.string() << "\n";
        }
        QApplication::quit();
    });
    QApplication::exec();
    // Created without a parent, so it is deleted here, while the gallery whose context it was
    // given still exists.
    delete settings;
    return status;
}

}  // namespace
}  // namespace brennix

int main(int argc, char** argv) {
    using namespace brennix;
    // Copied before QApplication removes Qt's own options from argv. The loop below therefore
    // still sees an option such as -platform and answers it with the usage text; the platform can
    // be chosen through QT_QPA_PLATFORM instead.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Handled before QApplication is created, so the bundles can be written on a host without a
    // display. It must be the only option given.
    if (args.size() == 2 && args[0] == "--write-bundles") {
        writeBundles(args[1]);
        return 0;
    }
    QApplication app(argc, argv);
    // Comes after QApplication, as icons need it, and before the first window that draws a symbol.
    SymbolIcon::installFallbackTheme();
    bool dark = false;
    std::optional<std::string> grabTo;
    std::optional<std::string> menusTo;
    std::optional<std::string> controlsTo;
    bool sectioned = false;
    bool permissions = false;
    std::optional<std::array<std::string, 3>> sheet;
    std::optional<std::array<std::string, 3>> editor;
    bool successAlert = false;
    std::optional<std::array<std::string, 2>> alert;
    std::optional<std::string> help;
    bool whatsNew = false;
    std::optional<std::array<std::string, 2>> quickInfo;
    std::optional<int> onboardingStep;
    bool externalAccess = false;
    bool https = false;
    std::optional<std::string> catalogAdd;
    std::optional<std::array<std::string, 2>> rowBadge;
    std::optional<std::string> quickCreateAlpine;
    // An option is accepted only if all its values follow: "--sheet folder id" has three
    // arguments, 0 + 3 < 3 is false, and the usage text is printed. The index is moved onto the
    // last value so the loop goes on behind it. A repeated option overwrites the earlier one.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--sheet" && i + 3 < args.size()) {
            sheet = {args[i + 1], args[i + 2], args[i + 3]};
            i += 3;
        } else if (args[i] == "--editor" && i + 3 < args.size()) {
            editor = {args[i + 1], args[i + 2], args[i + 3]};
            i += 3;
        } else if (args[i] == "--success-alert") {
            successAlert = true;
        } else if (args[i] == "--alert" && i + 2 < args.size()) {
            alert = {args[i + 1], args[i + 2]};
            i += 2;
        } else if (args[i] == "--whats-new") {
            whatsNew = true;
        } else if (args[i] == "--help" && i + 1 < args.size()) {
            help = args[++i];
        } else if (args[i] == "--quick-info" && i + 2 < args.size()) {
            quickInfo = {args[i + 1], args[i + 2]};
            i += 2;
        } else if (args[i] == "--onboarding" && i + 1 < args.size()) {
            // atoi reports no errors: text that isn't a number gives step 0.
            onboardingStep = std::atoi(args[++i].c_str());
        } else if (args[i] == "--external-access") {
            externalAccess = true;
        } else if (args[i] == "--https") {
            https = true;
        } else if (args[i] == "--catalog-add" && i + 1 < args.size()) {
            catalogAdd = args[++i];
        } else if (args[i] == "--badge" && i + 2 < args.size()) {
            rowBadge = {args[i + 1], args[i + 2]};
            i += 2;
        } else if (args[i] == "--quick-create-alpine" && i + 1 < args.size()) {
            quickCreateAlpine = args[++i];
        } else if (args[i] == "--dark") {
            dark = true;
        } else if (args[i] == "--grab" && i + 1 < args.size()) {
            grabTo = args[++i];
        } else if (args[i] == "--sectioned") {
            sectioned = true;
        } else if (args[i] == "--permissions") {
            permissions = true;
        } else if (args[i] == "--menus" && i + 1 < args.size()) {
            menusTo = args[++i];
        } else if (args[i] == "--controls" && i + 1 < args.size()) {
            controlsTo = args[++i];
        } else {
            std::cerr << "usage: ui-gallery [--sectioned] [--dark] [--grab out.png] | --menus <folder> | "
                         "--write-bundles <folder>\n";
            return 2;
        }
    }
    // Set before any window is created. Without --dark the light appearance is forced, whatever
    // the desktop uses.
    applyAppearance(dark ? AppAppearance::dark : AppAppearance::light);
    // The order of these checks decides when several modes are given: the first match runs and the
    // others are ignored. --grab is read only by the code at the end, so it has no effect on the
    // modes that return here.
    if (menusTo) return runMenus(*menusTo);
    if (controlsTo) return runControls(*controlsTo);
    if (sheet) return runSheet((*sheet)[0], (*sheet)[1], (*sheet)[2]);
    if (editor) return runEditor((*editor)[0], (*editor)[1], (*editor)[2]);
    if (alert) {
        // No event loop is started here, so the program ends as soon as showAlert returns.
        QtAlertPresenter().showAlert((*alert)[0], (*alert)[1], true);
        return 0;
    }
    if (help) return runHelp(*help);
    if (whatsNew) {
        // The view lives on the stack, so it must not delete itself when closed. Closing it, as
        // the last window, ends the loop.
        WhatsNewView view(loadWhatsNewEntry());
        view.show();
        return QApplication::exec();
    }
    if (quickInfo) return runQuickInfo((*quickInfo)[0], (*quickInfo)[1]);
    if (onboardingStep) return runOnboarding(*onboardingStep, externalAccess, https);
    if (catalogAdd) return runCatalogAdd(*catalogAdd);
    if (rowBadge) return runBadge((*rowBadge)[0], (*rowBadge)[1]);
    if (quickCreateAlpine) return runQuickCreateAlpine(*quickCreateAlpine);
    if (successAlert) {
        QtAlertPresenter().showFileSuccessAlert("/home/user/Pictures/alpha.png",
                                                "Screenshot saved successfully!", true);
        return 0;
    }

    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    // The remaining modes need no library, so the queue, services and settings are set up singly.
    // They are locals and outlive the gallery window, which is deleted explicitly below.
    QtMainQueue mainQueue;
    MainQueue::install(&mainQueue);
    QtServices services;
    SettingsKeys settings(UserDefaultManager::shared());
    // Stays null unless makeGallery runs, which is how the code below knows whether there is a
    // popover to open.
    QWidget* badge = nullptr;
    // Permissions wins over sectioned if both are given; the plain gallery is the fallback.
    QWidget* gallery = permissions ? new PermissionsWindow(settings)
                       : sectioned ? makeSectionedGallery()
                                   : makeGallery(services, settings, &badge);
    gallery->show();
    // The badge's popover open, as a click opens it.
    if (badge != nullptr) {
        // Opens the popover well before the grab at 700 ms. The cast holds because makeGallery
        // stores nothing but a WarningBadgeView in this pointer.
        QTimer::singleShot(300,
                           [badge] { static_cast<WarningBadgeView*>(badge)->togglePopover(); });
    }
    if (grabTo) {
        // Leaves the window time to appear and paint, saves it and ends the loop without waiting
        // for someone to close it.
        QTimer::singleShot(700, [&] {
            gallery->grab().save(QString::fromStdString(*grabTo));
            QApplication::quit();
        });
    }
    const int status = QApplication::exec();
    // Deleted while the services, settings and main queue it may use still exist; only then is the
    // queue removed.
    delete gallery;
    MainQueue::install(nullptr);
    return status;
}

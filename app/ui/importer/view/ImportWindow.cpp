/*
 * Shows the path of a received bundle and lets the person start or cancel its import. The window
 * owns the `ImportModel` and gives it three hooks: one opens the main window through the router,
 * one closes this window, and one calls `refresh`. Clicks go to the model, and the model's state
 * comes back only through `refresh`, which sets the path, the "Import" button and the busy sheet.
 * The window also makes itself the menu bar's active view when it shows or is activated.
 */
#include "ui/importer/view/ImportWindow.h"

#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include "ui/components/LoaderView.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/MiddleElidedLabel.h"

namespace brennix {

namespace {

// The busy sheet: the person cannot dismiss it; it goes when the import ends.
class BusySheet : public QDialog {
public:
    // Window modality blocks the import window behind the sheet but leaves unrelated windows, such
    // as the main one, usable during a long copy.
    explicit BusySheet(QWidget* parent) : QDialog(parent, Qt::Sheet) {
        setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new LoaderView("Importing Virtual Machine...", this));
        setFixedSize(300, 120);
    }

    // QDialog sends both Escape and a close request through `reject`, so an empty override keeps
    // the sheet open. `refresh` takes it away with `hide`, which does not pass through here.
    void reject() override {}
};

}  // namespace

// The hooks capture `this` before `path_`, `import_` and `busy_` are set. That works because the
// model's constructor calls no hook; one called there would run `refresh` on unset pointers.
ImportWindow::ImportWindow(BrennixManager& library, WindowRouter& router, QWidget* parent)
    : QMainWindow(parent),
      model_(library, ImportModel::Hooks{[&router] { router.open(std::string(kMainWindowId)); },
                                         [this] { close(); }, [this] { refresh(); }}),
      path_(new MiddleElidedLabel(this)),
      import_(new QPushButton("Import", this)),
      busy_(new BusySheet(this)) {
    setObjectName(QString::fromUtf8(kImportWindowId.data(), int(kImportWindowId.size())));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Import");
    if (const WindowKind* kind = findWindowKind(kImportWindowId)) {
        WindowFrame::applyFrame(*this, *kind);
    }

    auto* toolbar = addToolBar("Import");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Without this the toolbar's context menu would offer to hide it, and the help button with it.
    toolbar->toggleViewAction()->setVisible(false);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    QAction* help = toolbar->addAction(QIcon::fromTheme("help-contents"), "Help");
    help->setObjectName("help");
    help->setToolTip("Help");
    connect(help, &QAction::triggered, this, [this] { model_.showHelp(); });

    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);

    auto* header = new QHBoxLayout;
    const QIcon importIcon = QIcon::fromTheme("document-import");
    // An icon theme may lack this icon; the header then shows the title alone.
    if (!importIcon.isNull()) {
        auto* icon = new QLabel(content);
        icon->setPixmap(importIcon.pixmap(20, 20));
        header->addWidget(icon);
    }
    auto* title = new QLabel("Import", content);
    title->setObjectName("header");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    // Scaled from the system font, so a 10 point font gives a 12 point title, and the path below
    // gets 8.5.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);

    auto* form = new QFormLayout;
    path_->setObjectName("path");
    QFont caption = path_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    path_->setFont(caption);
    form->addRow("Path", path_);
    layout->addLayout(form);

    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", content);
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(cancel);
    import_->setParent(content);
    import_->setObjectName("import");
    import_->setDefault(true);
    connect(import_, &QPushButton::clicked, this, [this] { model_.startImport(); });
    buttons->addWidget(import_);
    layout->addLayout(buttons);
    setCentralWidget(content);

    busy_->setObjectName("busy");
    // No hook has run yet, so the first state of the button and path is set here.
    refresh();
}

void ImportWindow::openURL(const std::filesystem::path& url) { model_.receive(url); }

void ImportWindow::refresh() {
    static_cast<MiddleElidedLabel*>(path_)->setFullText(QString::fromStdString(model_.path()));
    import_->setEnabled(model_.canImport());
    // Called on every model change, so the sheet is opened or hidden only when its visibility
    // differs from the busy state.
    if (model_.isImporting() && !busy_->isVisible()) {
        busy_->open();
    } else if (!model_.isImporting() && busy_->isVisible()) {
        busy_->hide();
    }
}

void ImportWindow::becomeActiveView() {
    auto& menus = TopMenuManager::shared();
    menus.activeView = this;
    menus.scheduleMenuUpdate();
}

bool ImportWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // The base class handles the event first, so the window's own state is up to date when the
    // menus are told.
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) {
        becomeActiveView();
    }
    return handled;
}

}  // namespace brennix

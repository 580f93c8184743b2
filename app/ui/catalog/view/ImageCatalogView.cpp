/*
 * Shows the catalog's rows as cards in a window with a section sidebar. Sidebar clicks, card
 * clicks and the model's rowsChanged signal all end in redraw(), which rebuilds the card column
 * from the model's rows, section_ and selectedRowID_. Cards are cached in cards_, so a refresh
 * updates widgets instead of replacing them. Showing the window starts the model's refresh timer
 * and hiding it stops the timer.
 */
#include "ui/catalog/view/ImageCatalogView.h"

#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "catalog/DownloadManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"
#include "ui/catalog/view/AddCustomEntrySheet.h"
#include "ui/catalog/view/ImageCatalogRowView.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

ImageCatalogView::ImageCatalogView(UiContext& context, const CatalogDownloads* downloads,
                                   QWidget* parent)
    : QMainWindow(parent), context_(context) {
    setObjectName("imageCatalogView");
    setWindowTitle("Image Catalog");
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);
    // Made before the widgets, because selecting the first sidebar row below already runs
    // redraw(), which reads the model. The window is its parent and deletes it.
    model_ = new ImageCatalogViewModel(
        downloads ? *downloads : CatalogDownloads::of(DownloadManager::shared()), context.services,
        this);

    auto* toolbar = addToolBar("Image Catalog");
    toolbar->setObjectName("imageCatalogToolbar");
    toolbar->setMovable(false);
    auto* add = new IconButtonView([this] { showAddSheet(); }, "plus", 2, 20);
    add->setObjectName("addCustomEntry");
    add->setToolTip("Add Custom Entry");
    toolbar->addWidget(add);
    auto* refresh = new IconButtonView([this] { model_->refresh(); }, "arrow.clockwise", 2, 20);
    refresh->setObjectName("refreshCatalog");
    refresh->setToolTip("Refresh");
    toolbar->addWidget(refresh);
    // The expanding spacer takes the free width and pushes the help button to the far end of the
    // toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    auto* help = new IconButtonView([this] { openHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("catalogHelp");
    help->setToolTip("Help");
    toolbar->addWidget(help);

    auto* splitter = splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    sections_ = new QListWidget(splitter);
    sections_->setObjectName("catalogSections");
    sections_->setFixedWidth(160);
    sections_->setFrameShape(QFrame::NoFrame);
    sections_->setIconSize(QSize(18, 18));
    // Sidebar rows follow the order of allImageSections(), so a row number doubles as an index
    // into that list, both in the handler below and in selectSection(). The section stored under
    // UserRole lets redraw() choose the icon.
    for (ImageSection section : allImageSections()) {
        auto* item = new QListWidgetItem(QString::fromStdString(imageSectionText(section)), sections_);
        QFont font = item->font();
        font.setWeight(QFont::Medium);
        item->setFont(font);
        item->setData(Qt::UserRole, int(section));
    }
    connect(sections_, &QListWidget::currentRowChanged, this, [this](int row) {
        // The row is -1 when the list has no current item, which would be an invalid index.
        if (row >= 0) selectSection(allImageSections()[std::size_t(row)]);
    });

    stack_ = new QStackedWidget(splitter);
    // The empty state must be added first: redraw() and showsEmptyState() count on page 0 being
    // this one and page 1 the cards.
    stack_->addWidget(new EmptyStateView("photo.on.rectangle.angled", "No Images",
                                         "No catalog entries available.", {}, std::nullopt, stack_));
    auto* scroll = new QScrollArea(stack_);
    scroll->setObjectName("catalogCards");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    cardsLayout_ = new QVBoxLayout(content);
    cardsLayout_->setContentsMargins(16, 12, 16, 12);
    cardsLayout_->setSpacing(8);
    // This stretch keeps a short list of cards at the top. It has to stay the last layout item,
    // since redraw() removes items from the front until one is left.
    cardsLayout_->addStretch();
    scroll->setWidget(content);
    stack_->addWidget(scroll);
    splitter->addWidget(sections_);
    splitter->addWidget(stack_);
    // Extra width goes to the cards, while the sidebar keeps its 160 pixels.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({160, 700});
    setCentralWidget(splitter);

    // Fires currentRowChanged and so runs selectSection() and redraw(), which is why the stack and
    // card layout must exist by now. The first entry of allImageSections() thus decides which
    // section the window opens on.
    sections_->setCurrentRow(0);
    connect(model_, &ImageCatalogViewModel::rowsChanged, this, &ImageCatalogView::redraw);
    redraw();
}

// Can be entered from code or from the sidebar. When called from code, setCurrentRow() signals
// back into this method, but by then section_ and the current row both match, so the nested call
// keeps the selection and stops after a redraw.
void ImageCatalogView::selectSection(ImageSection section) {
    if (section != section_) selectedRowID_.reset();
    section_ = section;
    const auto& order = allImageSections();
    const int row = int(std::find(order.begin(), order.end(), section) - order.begin());
    if (sections_->currentRow() != row) sections_->setCurrentRow(row);
    redraw();
}

// At most one id is selected: clicking A and then B leaves B, and clicking B again leaves none.
void ImageCatalogView::toggleSelection(const std::string& rowID) {
    if (selectedRowID_ == rowID) {
        selectedRowID_.reset();
    } else {
        selectedRowID_ = rowID;
    }
    redraw();
}

bool ImageCatalogView::showsEmptyState() const { return stack_->currentIndex() == 0; }

std::vector<ImageCatalogRowView*> ImageCatalogView::cards() const {
    std::vector<ImageCatalogRowView*> shown;
    for (int i = 0; i < cardsLayout_->count(); ++i) {
        // The trailing stretch has no widget, so the cast gives null and it is skipped.
        if (auto* card = qobject_cast<ImageCatalogRowView*>(cardsLayout_->itemAt(i)->widget())) {
            shown.push_back(card);
        }
    }
    return shown;
}

// Finds cards of the rows drawn last. For rows sharing an id, the plain id gives the first one's
// card.
ImageCatalogRowView* ImageCatalogView::card(const std::string& rowID) const {
    auto found = cards_.find(rowID);
    return found == cards_.end() ? nullptr : found->second;
}

void ImageCatalogView::redraw() {
    // Section icons follow the palette.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    for (int i = 0; i < sections_->count(); ++i) {
        QListWidgetItem* item = sections_->item(i);
        const bool macOS = ImageSection(item->data(Qt::UserRole).toInt()) == ImageSection::macOS;
        // A window colour of lightness 40 counts as dark and takes the white icon, one of 200 the
        // other.
        const char* mac = dark ? ":/machine-icons/mac-white.svg" : ":/machine-icons/mac.svg";
        item->setIcon(macOS ? QIcon(mac) : SymbolIcon::machineIcon("linux"));
    }

    const auto& rows = model_->rows(section_);
    stack_->setCurrentIndex(rows.empty() ? 0 : 1);
    // Take the cards out of the layout (the stretch stays last), keeping each by its id.
    while (cardsLayout_->count() > 1) delete cardsLayout_->takeAt(0);
    // Cards are kept by row id; rows sharing a file name share the id, so a later one is told
    // apart by how many came before it.
    std::set<std::string> shown;
    std::map<std::string, int> seen;
    int index = 0;
    for (const auto& row : rows) {
        const int occurrence = seen[row.id]++;
        // Three rows with the id "a.img" get the keys "a.img", "a.img\n1" and "a.img\n2", so each
        // has its own card.
        const std::string key = occurrence == 0 ? row.id : row.id + "\n" + std::to_string(occurrence);
        shown.insert(key);
        // A new key inserts a null pointer. As this is a reference into the map, assigning the new
        // card below also stores it.
        ImageCatalogRowView*& card = cards_[key];
        if (card == nullptr) {
            card = new ImageCatalogRowView(*model_, context_.services);
            // The handler outlives this loop and the row reference, so it holds its own copy of
            // the id. Cards with the same id toggle, and show, the same selection.
            const std::string id = row.id;
            connect(card, &ImageCatalogRowView::clicked, this, [this, id] { toggleSelection(id); });
        }
        card->setRow(row, selectedRowID_ == row.id);
        // Inserting at a rising index keeps the model's order and leaves the stretch last. It also
        // gives a new card its parent, the scroll area's content widget.
        cardsLayout_->insertWidget(index++, card);
        card->show();
    }
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (shown.count(it->first) == 0) {
            // The card is out of the layout but still a child of the content widget, so it would
            // stay visible at its old place until deleted. Deletion waits for the event loop
            // because redraw() can be running inside a card's clicked signal.
            it->second->hide();
            it->second->deleteLater();
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
}

// open() returns at once, so the sheet lives on the heap and deletes itself on close. Its
// callbacks use this window, which is its parent and therefore outlives it. Adding an entry
// answers by return value, importing a file through the completion.
void ImageCatalogView::showAddSheet() {
    auto* sheet = new AddCustomEntrySheet(
        context_.services,
        [this](const std::string& name, const std::string& url, const std::string& osType,
               const std::string& fileName) {
            return model_->addCustomEntry(name, url, osType, fileName);
        },
        [this](const std::string& name, const std::filesystem::path& file,
               const std::string& osType, const std::string& fileName,
               std::function<void(const Outcome&)> completion) {
            model_->importLocalFile(name, file, osType, fileName, std::move(completion));
        },
        this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void ImageCatalogView::openHelp() {
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("imagecatalog");
}

void ImageCatalogView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
    // Spontaneous events come from the window system, for instance on restoring a minimized
    // window. hideEvent() ignores their counterparts too, so the timer is still running then.
    if (event->spontaneous()) return;
    // The real width is known only now: 860 gives 160 and 700, and a width below 160 gives the
    // cards 0 instead of a negative size.
    splitter_->setSizes({160, std::max(0, splitter_->width() - 160)});
    model_->startRefreshTimer(context_.manager.appURL());
}

void ImageCatalogView::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    if (!event->spontaneous()) model_->stopRefreshTimer();
}

void ImageCatalogView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event also arrives when the window loses activation, and then the menu must not be
    // claimed.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix

/*
 * Draws the linked-clone family tree as a canvas of machine cards, and the window that holds it.
 * The window builds its fixed parts once, then `loadTopology` runs at construction, on each
 * library list change and from the toolbar: it collects the records, lays them out and hands the
 * canvas new cards and links. A card copies its node and icon when made and has no way to change
 * them, so fresh data always means fresh cards. Its size, hover areas and painting all derive from
 * `detailRows`, which keeps them aligned.
 */
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"

#include <QGraphicsRectItem>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStringList>
#include <QToolBar>
#include <QVBoxLayout>

#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/TopologyToolbar.h"
#include "ui/main/view/MachineRow.h"

namespace brennix {

namespace {

constexpr double kHeaderHeight = 52;
constexpr double kDetailRowHeight = 16;
constexpr double kDetailsBottom = 10;
// The icon's left margin and width, and the gap after it.
constexpr double kTextLeft = 12 + 34 + 8;

}  // namespace

// The factory keeps `context` by reference, so the context must outlive the router's use of it.
// The value passed to the factory is ignored, as the window covers all machines. The window
// deletes itself on close.
void registerLinkedCloneTopologyWindow(WindowRouter& router, UiContext& context) {
    router.setFactory("linkedclone-topology",
                      [&context](const std::optional<nlohmann::json>&) -> QWidget* {
                          return new LinkedCloneTopologyWindow(context);
                      });
}

// The base class is initialised before the members, so `node.id` is read before `node` is moved
// into `node_`. After that only `node_` and `icon_` hold the data, and the constructor's body must
// use those.
CloneNodeItem::CloneNodeItem(TopologyCloneNode node, QPixmap icon, QGraphicsItem* parent)
    : TopologyNodeItem(QString::fromStdString(node.id.toString()), parent),
      node_(std::move(node)),
      icon_(std::move(icon)) {
    setShadowColor(topologyColor(node_.depth));
    // The fork checkpoint's and the disks' rows may be cut short: each tells its whole text
    // when hovered.
    const std::vector<QString> rows = detailRows();
    // Starts at 1 because row 0, processors and memory, gets no tooltip. The rectangles have
    // neither pen nor brush, so they are invisible hover areas; as child items they are deleted
    // with the card.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto* row = new QGraphicsRectItem(detailRowRect(i), this);
        row->setPen(Qt::NoPen);
        // Without this the rectangles would take presses on the rows, and a click there would not
        // reach the card beneath.
        row->setAcceptedMouseButtons(Qt::NoButton);
        row->setToolTip(rows[i]);
    }
}

// Gives two rows, or three when the fork checkpoint's name is known; the disks come last either
// way. The row count sets the card's height, and `paint` pairs each row with a symbol by index, so
// a new row needs a symbol there too.
std::vector<QString> CloneNodeItem::detailRows() const {
    std::vector<QString> rows;
    rows.push_back(QString::fromUtf8("CPU: %1 \u00b7 Memory: %2 MB")
                       .arg(node_.cpuCount)
                       .arg(node_.memorySize));
    if (node_.forkCheckpointName) {
        rows.push_back("Forked from: " + QString::fromStdString(*node_.forkCheckpointName));
    }
    rows.push_back(QString::fromStdString(node_.diskDetails));
    return rows;
}

// Rows stack directly under the header: row 0 starts at 52, row 1 at 52 + 16 = 68. The index is
// not checked against the number of rows.
QRectF CloneNodeItem::detailRowRect(std::size_t index) const {
    return QRectF(0, kHeaderHeight + kDetailRowHeight * static_cast<double>(index), kWidth,
                  kDetailRowHeight);
}

// The dot's centre is at 31.5 + 3.5 = 35, the middle of the state text's box in `paint`, which
// runs from 27 to 43.
QRectF CloneNodeItem::stateDotRect() { return QRectF(kTextLeft, 31.5, 7, 7); }

// Two rows give 52 + 32 + 10 = 94, three give 110. `node_` is set only by the constructor, so the
// height never changes during the card's life; code that altered the node later would have to call
// prepareGeometryChange() first.
double CloneNodeItem::height() const {
    return kHeaderHeight + kDetailRowHeight * static_cast<double>(detailRows().size()) +
           kDetailsBottom;
}

// The border's pen is 1 + selection wide, so at a selection of 1 it is 2 wide and reaches 1 beyond
// the card. A thicker border needs a larger margin here, or its edge may leave traces when the
// card moves.
QRectF CloneNodeItem::boundingRect() const {
    // The card and half of its border's line.
    return QRectF(-1, -1, kWidth + 2, height() + 2);
}

void CloneNodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget* widget) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The scene may paint without a widget; the application's default palette then stands in.
    const QPalette palette = widget != nullptr ? widget->palette() : QPalette();
    const QColor colour = topologyColor(node_.depth);
    const QRectF card(0, 0, kWidth, height());
    QPainterPath shape;
    shape.addRoundedRect(card, 14, 14);

    // The card, its shadow cast by the item's effect; the border eases between its plain and
    // selected looks.
    const double selection = selectionLevel();
    painter->fillPath(shape, palette.color(QPalette::Window));
    QColor plain = palette.color(QPalette::WindowText);
    plain.setAlphaF(0.08f);
    // Blends linearly by the selection level: 0 gives the plain border at 0.08 opacity, 1 the
    // generation's colour. The alpha is blended as well, so the border grows stronger while it
    // changes hue.
    const auto mix = [selection](float from, float to) {
        return from + (to - from) * static_cast<float>(selection);
    };
    const QColor border =
        QColor::fromRgbF(mix(plain.redF(), colour.redF()), mix(plain.greenF(), colour.greenF()),
                         mix(plain.blueF(), colour.blueF()), mix(plain.alphaF(), colour.alphaF()));
    painter->setPen(QPen(border, 1 + selection));
    painter->drawPath(shape);

    // Header: icon, name and state, badge.
    const QRectF iconRect(12, 10, 34, 34);
    if (!icon_.isNull()) {
        QPainterPath clip;
        clip.addRoundedRect(iconRect, 7, 7);
        painter->save();
        // Only a machine's own icon is clipped to rounded corners; the default icons are drawn
        // with their own outline. The save and restore around it keep the clip from cutting off
        // the rest of the card.
        if (node_.customIconBundle) painter->setClipPath(clip);
        // Scaled to twice the 34 by 34 box so that it stays sharp when zoomed in, then drawn into
        // a rectangle of the true size. An icon of 100 by 50 becomes 68 by 34 pixels, is fitted to
        // 34 by 17 and, centred on (29, 27), starts at (12, 18.5).
        const QPixmap scaled = icon_.scaled(iconRect.size().toSize() * 2, Qt::KeepAspectRatio,
                                            Qt::SmoothTransformation);
        const QSizeF fitted = QSizeF(scaled.size()).scaled(iconRect.size(), Qt::KeepAspectRatio);
        painter->drawPixmap(
            QRectF(iconRect.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted),
            scaled, scaled.rect());
        painter->restore();
    }
    QFont badgeFont = painter->font();
    badgeFont.setPointSizeF(7);
    badgeFont.setWeight(QFont::DemiBold);
    const QString badge = node_.isClone ? "Clone" : "Root";
    // The badge is as wide as its text plus 6 on each side and ends 12 from the card's right edge.
    // It is measured before the name is drawn because the name gets what remains: a text 25 wide
    // makes a badge of 37 starting at 181, which leaves 181 - 8 - 54 = 119 for the name.
    const double badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(badge) + 12;
    const QRectF badgeRect(kWidth - 12 - badgeWidth, 19, badgeWidth, 16);
    QColor capsule = colour;
    capsule.setAlphaF(0.15);
    QPainterPath pill;
    pill.addRoundedRect(badgeRect, 8, 8);
    painter->fillPath(pill, capsule);
    painter->setFont(badgeFont);
    painter->setPen(readableTone(colour, capsule, palette));
    painter->drawText(badgeRect, Qt::AlignCenter, badge);

    const double textLeft = kTextLeft;
    const double textWidth = badgeRect.left() - 8 - textLeft;
    QFont nameFont = painter->font();
    nameFont.setPointSizeF(9.5);
    nameFont.setWeight(QFont::DemiBold);
    painter->setFont(nameFont);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(QRectF(textLeft, 11, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(nameFont).elidedText(QString::fromStdString(node_.name),
                                                         Qt::ElideRight, textWidth));
    const QColor secondary = secondaryTextColor(palette);
    const QColor green(52, 199, 89);
    QColor dot = palette.color(QPalette::WindowText);
    dot.setAlphaF(0.5);
    painter->setPen(Qt::NoPen);
    painter->setBrush(node_.isRunning ? green : dot);
    painter->drawEllipse(stateDotRect());
    QFont small = painter->font();
    small.setPointSizeF(7.5);
    // `small` is copied from the painter's current font, the semi-bold name font, so the weight
    // has to be set back.
    small.setWeight(QFont::Normal);
    painter->setFont(small);
    painter->setPen(node_.isRunning ? readableTone(green, Qt::transparent, palette) : secondary);
    painter->drawText(QRectF(textLeft + 11, 27, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      node_.isRunning ? "Running" : "Stopped");

    // Details.
    const std::vector<QString> rows = detailRows();
    // Must match `detailRows` in number and order, since the loop below indexes both lists with
    // the same `i`.
    const std::vector<QString> symbols = node_.forkCheckpointName
                                             ? std::vector<QString>{"cpu", "link", "internaldrive"}
                                             : std::vector<QString>{"cpu", "internaldrive"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QRectF row = detailRowRect(i);
        const QPixmap symbol = SymbolIcon::tinted(symbols[i], secondary, 12).pixmap(12, 12);
        painter->drawPixmap(QPointF(12, row.top() + 2), symbol);
        painter->setPen(secondary);
        // The text starts at 30, 6 after the 12-wide symbol, and stops 12 before the right edge.
        // That takes 42 off the width, the same amount the text is shortened to.
        painter->drawText(row.adjusted(30, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(small).elidedText(rows[i], Qt::ElideRight, kWidth - 42));
    }
}

LinkedCloneTopologyWindow::LinkedCloneTopologyWindow(UiContext& context, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      stack_(new QStackedWidget(this)),
      unreadable_(new QLabel(this)),
      empty_(new EmptyStateView("link.circle", "No Linked Clones",
                                "Create a linked clone from a VM or one of its checkpoints\nto "
                                "see the lineage diagram here.")),
      canvas_(new TopologyCanvas) {
    setObjectName("linkedclone-topology");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Linked Clone Topology");
    setMinimumSize(900, 600);
    resize(900, 600);
    toolbar_ = addFixedToolbar(*this, "topologyToolbar");
    addToolbarSpacer(*toolbar_);
    addTopologyToolbarButtons(
        *toolbar_, [this] { loadTopology(); }, "linkedclonetopology");

    // The empty state and the canvas were made without a parent; adding them to the stack gives
    // them their owner.
    stack_->addWidget(empty_);
    stack_->addWidget(canvas_);
    unreadable_->setObjectName("unreadableRecords");
    unreadable_->setWordWrap(true);
    unreadable_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unreadable_->setContentsMargins(12, 8, 12, 8);
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(unreadable_);
    // The stretch of 1 gives the diagram the spare height, so the note above takes only what its
    // text needs.
    column->addWidget(stack_, 1);
    setCentralWidget(central);
    connect(&context_.library, &LibraryModel::itemsChanged, this, [this] { loadTopology(); });
    // No menu of its own: the bar holds Tools and Help, and the window becomes the active
    // view when shown or activated.
    TopMenuManager::shared().attach(*this, [] { return std::vector<MenuSpec>{}; }).rebuild();
    // The signal reports later changes only, so the first diagram is built here, once every widget
    // it fills exists.
    loadTopology();
}

bool LinkedCloneTopologyWindow::isShowingEmptyState() const {
    return stack_->currentWidget() == empty_;
}

// A custom icon that cannot be had falls through to the default one. The dark or light variant is
// picked at this moment, so existing cards keep theirs until the next `loadTopology`. The 68
// pixels are twice the side of the icon's box on the card.
QPixmap LinkedCloneTopologyWindow::iconFor(const TopologyCloneNode& node) const {
    if (node.customIconBundle) {
        if (const auto custom = context_.manager.bundleIcon(*node.customIconBundle)) {
            return QPixmap::fromImage(imageOfRaster(*custom));
        }
    }
    std::string asset = node.defaultIconName;
    if (asset == "mac" && isDarkAppearance()) asset = "mac-white";
    return SymbolIcon::machineIcon(QString::fromStdString(asset)).pixmap(QSize(68, 68));
}

void LinkedCloneTopologyWindow::loadTopology() {
    data_ = buildCloneTopology(context_.manager);
    const auto layout = layoutCloneTopology(data_.nodes, data_.edges);
    std::vector<TopologyNodeItem*> items;
    std::map<common::UUID, std::int64_t> depthOf;
    for (const auto& node : data_.nodes) depthOf[node.id] = node.depth;
    for (const auto& [node, point] : layout.positions) {
        auto* item = new CloneNodeItem(node, iconFor(node));
        // The layout gives a card's centre while an item is placed by its top left corner. A
        // three-row card centred on (300, 200) goes to (300 - 115, 200 - 55) = (185, 145).
        item->setPos(point.x - CloneNodeItem::kWidth / 2, point.y - item->height() / 2);
        items.push_back(item);
    }
    std::vector<TopologyLink> links;
    for (const auto& segment : layout.segments) {
        // A link takes its parent's generation colour, the same one the parent's card uses; a
        // parent that is not among the nodes gives the highlight colour instead.
        const auto parent = depthOf.find(segment.edge.parentId);
        links.push_back({QString::fromStdString(segment.edge.parentId.toString()),
                         QString::fromStdString(segment.edge.childId.toString()),
                         QPointF(segment.start.x, segment.start.y),
                         QPointF(segment.end.x, segment.end.y),
                         parent != depthOf.end() ? topologyColor(parent->second)
                                                 : palette().color(QPalette::Highlight)});
    }
    canvas_->setDiagram(QSizeF(layout.width, layout.height), std::move(items), std::move(links));
    // Decided by the nodes alone: with unreadable records and no nodes, the empty state shows
    // beneath the note.
    stack_->setCurrentWidget(data_.nodes.empty() ? empty_ : static_cast<QWidget*>(canvas_));
    QStringList unreadable{"Records that cannot be read:"};
    for (const std::string& why : data_.unreadable) {
        unreadable << QString::fromUtf8("\u2022 ") + QString::fromStdString(why);
    }
    unreadable_->setText(unreadable.join('\n'));
    unreadable_->setVisible(!data_.unreadable.empty());
}

}  // namespace brennix

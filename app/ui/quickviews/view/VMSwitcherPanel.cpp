/*
 * Shows a floating strip of machine cards from which the keyboard or the mouse picks one to open.
 * The panel gathers entries from the library, builds a new window for each showing and drops it on
 * hiding; the window builds one card per entry and holds the selected position. Arrow keys and
 * chevrons go through moveSelection, which hands the new position on to the cards and chevrons;
 * clicks and the opening keys go through openItem. The window only emits signals: the panel
 * answers them by closing it and calling the opener. Keys are watched by a filter on the whole
 * application, in place only while the window is shown.
 */
#include "ui/quickviews/view/VMSwitcherPanel.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <map>

#include "library/BrennixManager.h"
#include "library/ConfigUnreadable.h"
#include "library/MachineActions.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/view/MachineRow.h"

namespace brennix {

namespace {

constexpr int kPanelWidth = 720;
// The strip and its two chevrons of 32 fill the panel: 656 + 2 * 32 = 720. Change one and the
// others must follow.
constexpr int kStripWidth = 656;
constexpr int kBoxWidth = 150;
constexpr int kBoxHeight = 94;
// Room around the picture box for the selected card's glow.
constexpr int kGlow = 5;

// Scales the size in points, so `base` must have one: Qt reports -1 for a font that was sized in
// pixels.
QFont captionFont(const QFont& base, double scale, QFont::Weight weight) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * scale);
    font.setWeight(weight);
    return font;
}

// Replaces the colour's own alpha instead of multiplying it. The colour comes by value, so the
// caller's stays as it was.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setStyleSheet("color: palette(mid);");
    return line;
}

// Here `symbol` only names the object. The icon depends on the selection and the palette, so
// updateSelection sets it. Without focus, a click leaves the keyboard focus where it was.
QToolButton* chevron(const QString& symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(symbol);
    button->setAutoRaise(true);
    button->setFixedSize(32, 134);
    button->setIconSize(QSize(14, 14));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

QColor switcherStateColor(SwitcherStateColor color, const QPalette& palette) {
    // Each tone deepened where needed, so that its dot stands 3:1 apart from the panel.
    const auto dot = [&palette](const QColor& tone) {
        return readableTone(tone, Qt::transparent, palette, kControlContrast);
    };
    switch (color) {
        case SwitcherStateColor::blue:
            return dot(QColor(0x0a, 0x84, 0xff));
        case SwitcherStateColor::green:
            return dot(QColor(0x30, 0xb0, 0x50));
        case SwitcherStateColor::orange:
            return dot(QColor(0xff, 0x95, 0x00));
        // Leaves the switch for the palette's placeholder tone, which is used as it is, without
        // the contrast adjustment of the other three.
        case SwitcherStateColor::secondary:
            break;
    }
    return palette.color(QPalette::PlaceholderText);
}

// Centres the row of dot and label under the box. The row is the dot (6), a gap (4) and the text:
// a label 40 wide gives 50, so the dot starts at 5 + 75 - 25 = 55 and the text at 65. The fonts
// and the gaps of 6 must match those of the constructor and paintEvent, or dot and text drift
// apart.
QRectF VMSwitcherCard::stateDot() const {
    const QFontMetrics name(captionFont(font(), 0.92, QFont::Medium));
    const QFontMetrics state(captionFont(font(), 0.8, QFont::Normal));
    const double rowWidth =
        6 + 4 + state.horizontalAdvance(QString::fromStdString(item_.stateLabel));
    const double rowTop = kGlow + kBoxHeight + 6 + name.height() + 6;
    return QRectF(kGlow + kBoxWidth / 2.0 - rowWidth / 2, rowTop + (state.height() - 6) / 2.0, 6,
                  6);
}

VMSwitcherCard::VMSwitcherCard(SwitcherItem item, QImage thumbnail, int index, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), thumbnail_(std::move(thumbnail)), index_(index) {
    // From here on the member is read, since the parameter `item` has been moved from.
    setObjectName(QString::fromStdString(item_.name));
    setCursor(Qt::PointingHandCursor);
    const QFontMetrics name(captionFont(font(), 0.92, QFont::Medium));
    const QFontMetrics state(captionFont(font(), 0.8, QFont::Normal));
    // The height adds up what paintEvent draws from top to bottom: glow, box, gap of 6, name, gap
    // of 6, state, and the glow's room again. The width is 150 + 2 * 5 = 160.
    setFixedSize(kBoxWidth + 2 * kGlow,
                 kGlow + kBoxHeight + 6 + name.height() + 6 + state.height() + kGlow);
    setToolTip(QString::fromStdString(item_.name));
}

// The window calls this on all its cards at each change of selection; the early return limits
// repainting to the cards whose state really changes.
void VMSwitcherCard::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// Paints from back to front: the glow, the picture with its badge clipped to the rounded box, the
// outline, then the texts below. The order matters, as the glow's shapes also cover the inside of
// the box and the picture has to hide that.
void VMSwitcherCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const QColor accent = colors.color(QPalette::Highlight);
    const QRectF box(kGlow, kGlow, kBoxWidth, kBoxHeight);
    QPainterPath outline;
    outline.addRoundedRect(box, 8, 8);

    if (selected_) {
        // A soft glow of the accent colour around the box.
        for (int ring = kGlow; ring > 0; --ring) {
            QPainterPath glow;
            glow.addRoundedRect(box.adjusted(-ring, -ring, ring, ring), 8 + ring, 8 + ring);
            // Each ring is a filled shape, not a stroke, so they pile up towards the box. With
            // kGlow 5 each has an alpha of 0.07: the outermost pixels get one layer, those next to
            // the box get five, about 0.30 together. That makes the fade.
            painter.fillPath(glow, withAlpha(accent, 0.35 / kGlow));
        }
    }

    painter.save();
    // Cuts the picture and the badge to the rounded corners. The restore further down lifts the
    // clip before the outline is drawn; otherwise the outer half of the stroke would be cut away.
    painter.setClipPath(outline);
    if (!thumbnail_.isNull()) {
        // Fills the box without distortion and lets the excess fall outside the clip. A picture of
        // 1600 x 1200 becomes 150 x 112 for the box of 150 x 94, and centring it loses 9 at the
        // top and 9 at the bottom.
        const QSize filled = thumbnail_.size().scaled(box.size().toSize(),
                                                      Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF(0, 0), QSizeF(filled));
        target.moveCenter(box.center());
        painter.drawImage(target, thumbnail_);
    } else {
        // The plain window colour goes first to cover the glow inside the box; the tint after it
        // is mostly transparent and would let the glow show through.
        painter.fillRect(box, colors.color(QPalette::Window));
        painter.fillRect(box, withAlpha(colors.color(QPalette::PlaceholderText), 0.12));
        const QIcon icon = SymbolIcon::tinted("desktopcomputer",
                                              colors.color(QPalette::PlaceholderText), 28);
        QRect iconRect(0, 0, 28, 28);
        iconRect.moveCenter(box.center().toPoint());
        icon.paint(&painter, iconRect);
    }

    // The number badge.
    QFont badgeFont = captionFont(font(), 0.8, QFont::Bold);
    // The hint lets Qt pick another fixed-width font where the family named next is not found.
    badgeFont.setStyleHint(QFont::Monospace);
    badgeFont.setFamily("monospace");
    // Positions count from 0, badges from 1.
    const QString number = QString::number(index_ + 1);
    const QFontMetrics badgeMetrics(badgeFont);
    const QRectF badge(box.left() + 5, box.top() + 5,
                       badgeMetrics.horizontalAdvance(number) + 10, badgeMetrics.height() + 4);
    QPainterPath badgePath;
    badgePath.addRoundedRect(badge, 4, 4);
    painter.fillPath(badgePath, QColor(0, 0, 0, 140));
    painter.setFont(badgeFont);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, number);
    painter.restore();

    if (selected_) {
        painter.setPen(QPen(accent, 2.5));
    } else {
        painter.setPen(QPen(withAlpha(colors.color(QPalette::WindowText), 0.15), 1));
    }
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);

    // The name, then the state.
    const QFont nameFont = captionFont(font(), 0.92, QFont::Medium);
    const QFontMetrics nameMetrics(nameFont);
    painter.setFont(nameFont);
    painter.setPen(colors.color(QPalette::WindowText));
    // QRectF's bottom is top plus height, so this starts at 5 + 94 + 6 = 105, the same sum that
    // stateDot uses. A name too long for the box loses its middle, keeping its beginning and end;
    // the tooltip has it in full.
    const QRectF nameRect(box.left(), box.bottom() + 6, kBoxWidth, nameMetrics.height());
    painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignVCenter,
                     nameMetrics.elidedText(QString::fromStdString(item_.name), Qt::ElideMiddle,
                                            kBoxWidth));

    const QFont stateFont = captionFont(font(), 0.8, QFont::Normal);
    const QFontMetrics stateMetrics(stateFont);
    const QString label = QString::fromStdString(item_.stateLabel);
    const QRectF dot = stateDot();
    // Without a pen the dot keeps its size of 6; an outline would widen it. The pen is set again
    // before the text.
    painter.setPen(Qt::NoPen);
    painter.setBrush(switcherStateColor(item_.stateColor, colors));
    painter.drawEllipse(dot);
    painter.setFont(stateFont);
    painter.setPen(secondaryTextColor(colors));
    // The offset of 10 is the dot's 6 plus the gap of 4 counted in stateDot.
    painter.drawText(QRectF(dot.left() + 10, nameRect.bottom() + 6,
                            stateMetrics.horizontalAdvance(label) + 10, stateMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, label);
}

// Counts as a click only if the left button is let go over the card, so dragging off it before the
// release cancels. Other releases go to the base class.
void VMSwitcherCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked(index_);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

VMSwitcherWindow::VMSwitcherWindow(std::vector<Entry> entries, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("vmSwitcher");
    setWindowTitle("VM Switcher");
    // Closing also deletes the window, later from the event loop. Whoever keeps a pointer to it
    // needs one that notices, as the panel does with its QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    setFixedWidth(kPanelWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 12, 0, 12);
    header->setSpacing(8);
    header->addStretch();
    auto* symbol = new QLabel(this);
    showTintedSymbol(*symbol, "rectangle.on.rectangle", QPalette::PlaceholderText, 16);
    header->addWidget(symbol);
    auto* title = new QLabel("VM Switcher", this);
    title->setObjectName("title");
    QFont headline = font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch();
    column->addLayout(header);
    column->addWidget(divider(this));

    // In this branch the strip and both chevrons stay null, which updateSelection has to check
    // for. The panel itself never builds a window from an empty list.
    if (entries.empty()) {
        auto* empty = new QLabel("No running VMs", this);
        empty->setObjectName("empty");
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(24, 24, 24, 24);
        empty->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(empty);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        row->setContentsMargins(0, 0, 0, 0);
        left_ = chevron("chevron.left", this);
        right_ = chevron("chevron.right", this);
        connect(left_, &QToolButton::clicked, this, [this] { moveSelection(-1); });
        connect(right_, &QToolButton::clicked, this, [this] { moveSelection(1); });

        strip_ = new QScrollArea(this);
        strip_->setObjectName("strip");
        strip_->setFrameShape(QFrame::NoFrame);
        strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip_->setFixedWidth(kStripWidth);
        strip_->setFocusPolicy(Qt::NoFocus);
        auto* content = new QWidget(strip_);
        auto* cards = new QHBoxLayout(content);
        // The cards' own margins hold the glow: their boxes sit 10 apart, 4 in from the sides.
        cards->setContentsMargins(4 - kGlow + kGlow / 2, 14 - kGlow, 4 - kGlow + kGlow / 2,
                                  14 - kGlow);
        // With a glow of 5 this is 0: the cards touch, and the glow margins of two neighbours, 5 +
        // 5, make the gap of 10 between their boxes.
        cards->setSpacing(10 - 2 * kGlow);
        cards->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Takes the item and the picture out of the entry; only the note may still be read
            // from it afterwards.
            auto* card = new VMSwitcherCard(std::move(entries[i].item),
                                            std::move(entries[i].thumbnail), int(i), content);
            if (!entries[i].note.empty()) {
                card->setToolTip(card->toolTip() + "\n" + QString::fromStdString(entries[i].note));
            }
            connect(card, &VMSwitcherCard::clicked, this, [this](int index) { openItem(index); });
            cards->addWidget(card);
            // Pushed in the order of their indexes, so a card's index is also its place in this
            // list; moveSelection and openItem depend on that. The pointers do not own the cards,
            // which belong to `content`.
            cards_.push_back(card);
        }
        strip_->setWidget(content);
        // The content keeps its own width, so it can be wider than the strip and scroll. Four
        // cards need 4 * 160 + 2 = 642 of the 656; a fifth makes 802.
        strip_->setWidgetResizable(false);
        content->adjustSize();
        // As tall as the content, so that nothing is cut off vertically, where there is no scroll
        // bar to reach it.
        strip_->setFixedHeight(content->sizeHint().height());

        row->addWidget(left_);
        row->addWidget(strip_);
        row->addWidget(right_);
        column->addLayout(row);
    }
    column->addWidget(divider(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 8, 0, 8);
    footer->setSpacing(20);
    footer->addStretch();
    const QFont caption2 = captionFont(font(), 0.8, QFont::Normal);
    for (const char* hint : {"←→  Navigate", "↩  Select", "⎋  Dismiss"}) {
        auto* label = new QLabel(QString::fromUtf8(hint), this);
        label->setFont(caption2);
        // Small text: the secondary tone strong enough to stay readable once its edges are
        // smoothed.
        setSecondaryTextStyle(*label, 0.6, kSmallTextContrast);
        footer->addWidget(label);
    }
    footer->addStretch();
    column->addLayout(footer);

    // The chevrons' tints follow a switch of the appearance.
    followPalette(*this, "chevrons", [this](const QPalette&) { updateSelection(); });
    // Settles the size now, because the panel centres the window by its size before showing it.
    adjustSize();
}

VMSwitcherWindow::~VMSwitcherWindow() {
    // Covers a window destroyed while still shown: by the time the base class hides it, this
    // class's hideEvent is no longer called.
    if (watchingKeys_) qApp->removeEventFilter(this);
}

// Changes the selection and scrolls to it. When the step leads nowhere the position comes back
// unchanged, and neither the cards nor the scroll bar are touched.
void VMSwitcherWindow::moveSelection(int step) {
    const int moved = movedSwitcherSelection(selected_, step, itemCount());
    if (moved == selected_) return;
    selected_ = moved;
    updateSelection();
    // Centre the new card.
    VMSwitcherCard* card = cards_[std::size_t(selected_)];
    QScrollBar* bar = strip_->horizontalScrollBar();
    // Puts the card's centre in the middle of the view, as far as the bar allows. With five cards
    // the content is 802 wide and the bar ends at 802 - 656 = 146: the third card, centred at 400,
    // gives 400 - 328 = 72, while the last, at 720, gives 392 and is held to 146.
    const int target = std::clamp(card->geometry().center().x() - strip_->viewport()->width() / 2,
                                  bar->minimum(), bar->maximum());
    // No start value is set, so the movement begins wherever the bar is now, even in the middle of
    // an earlier scroll.
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(150);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setEndValue(target);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VMSwitcherWindow::openItem(int position) {
    if (position < 0 || position >= itemCount()) return;
    // Passes a reference to the string inside the card, so the name is good only as long as the
    // card lives.
    emit openRequested(cards_[std::size_t(position)]->item().name);
}

// Brings the cards and chevrons in line with `selected_`; to be called after each change of it.
// With three cards and the first selected, the left chevron is dimmed and disabled and the right
// one is active, as 0 < 2. With a single card both are off.
void VMSwitcherWindow::updateSelection() {
    for (VMSwitcherCard* card : cards_) card->setSelected(card->index() == selected_);
    // A window made without entries has no chevrons.
    if (left_ == nullptr) return;
    const QColor primary = QApplication::palette().color(QPalette::WindowText);
    const QColor dimmed = withAlpha(primary, 0.25);
    left_->setIcon(SymbolIcon::tinted("chevron.left", selected_ > 0 ? primary : dimmed, 14));
    right_->setIcon(
        SymbolIcon::tinted("chevron.right", selected_ < itemCount() - 1 ? primary : dimmed, 14));
    left_->setProperty("dimmed", selected_ <= 0);
    right_->setProperty("dimmed", selected_ >= itemCount() - 1);
    // A chevron with nowhere to go takes no clicks.
    left_->setEnabled(selected_ > 0);
    right_->setEnabled(selected_ < itemCount() - 1);
}

// Sees the events of all the application's objects, since it is installed on the application. Keys
// that are not the switcher's go on to their receivers untouched.
bool VMSwitcherWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return QWidget::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const SwitcherKeyEffect effect = switcherKeyEffect(
        key->key(), key->modifiers().testFlag(Qt::KeypadModifier), selected_, itemCount());
    using Kind = SwitcherKeyEffect::Kind;
    if (effect.kind == Kind::pass) return QWidget::eventFilter(watched, event);
    // A shortcut of another window must not take the switcher's key.
    event->accept();
    // Qt asks with this event before it looks for shortcuts; accepting it makes the key arrive as
    // an ordinary press. The action waits for that press, otherwise one key would act twice.
    if (event->type() == QEvent::ShortcutOverride) return true;
    switch (effect.kind) {
        case Kind::move:
            moveSelection(effect.value);
            break;
        case Kind::open:
            openItem(effect.value);
            break;
        case Kind::dismiss:
            // The panel closes the window in answer to this, but deletion waits for the event
            // loop, so the object still exists when this function returns.
            emit dismissRequested();
            break;
        // An ignored key does nothing but is still swallowed, unlike one that passes, which has
        // returned above.
        case Kind::ignore:
        case Kind::pass:
            break;
    }
    // Stops the delivery here. Qt hands a key press to the window first and then to a widget in
    // it, and the filter would see it again there.
    return true;
}

void VMSwitcherWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The flag pairs each installation with one removal and tells the destructor whether one is
    // still due.
    if (!watchingKeys_) {
        qApp->installEventFilter(this);
        watchingKeys_ = true;
    }
}

// Gives the keys back as soon as the window is hidden, by close() as well, without waiting for its
// deletion.
void VMSwitcherWindow::hideEvent(QHideEvent* event) {
    if (watchingKeys_) {
        qApp->removeEventFilter(this);
        watchingKeys_ = false;
    }
    QWidget::hideEvent(event);
}

// The library is kept by reference and must outlive the panel. The default opener looks up the
// installed actions when a card is chosen, not here, so they may be installed later; while there
// are none, choosing a card just closes the panel.
VMSwitcherPanel::VMSwitcherPanel(BrennixManager& library, Opener open)
    : library_(library), open_(std::move(open)) {
    if (!open_) {
        open_ = [](const std::string& name) {
            if (auto* actions = MachineActions::installed()) {
                actions->startVM(MachineTarget::resolvedNow(name), true, OperationSource::ui);
            }
        };
    }
}

// The window has no parent, so one still open has to be deleted here. After a window's own
// deletion the QPointer is null, and deleting null does nothing.
VMSwitcherPanel::~VMSwitcherPanel() { delete window_.data(); }

bool VMSwitcherPanel::isShown() const { return window_ && window_->isVisible(); }

void VMSwitcherPanel::toggle() {
    if (isShown()) {
        hide();
    } else {
        show();
    }
}

// Collects the facts of the machines that have a handle, lets switcherItems choose which become
// items, and fetches pictures for those alone.
std::vector<VMSwitcherWindow::Entry> VMSwitcherPanel::currentEntries() const {
    std::vector<SwitcherMachineFacts> facts;
    std::map<std::string, std::string> notes;
    for (const auto& [name, handle] : library_.virtualMachines()) {
        if (!handle) continue;
        // A machine whose configuration does not read may be headless or not: it is listed,
        // saying why.
        const auto config = library_.configRead(name, true);
        if (!config) notes[name] = configUnreadableLine(config.failure());
        facts.push_back(SwitcherMachineFacts{name, config ? config->general.headless : false,
                                             handle->state(), library_.hasSuspendState(name)});
    }
    std::vector<VMSwitcherWindow::Entry> entries;
    for (SwitcherItem& item : switcherItems(facts)) {
        const auto thumbnail = library_.thumbnail(item.name);
        // Read before the item is moved into the entry below, as its name is the key. A machine
        // whose configuration reads has no note, and the lookup gives an empty string.
        std::string note = notes[item.name];
        // Without a thumbnail the null image makes the card draw its placeholder.
        entries.push_back(
            {std::move(item), thumbnail ? imageOfRaster(*thumbnail) : QImage(), std::move(note)});
    }
    return entries;
}

void VMSwitcherPanel::show() {
    std::vector<VMSwitcherWindow::Entry> entries = currentEntries();
    // Nothing live: nothing is shown, and nothing is said.
    if (entries.empty()) return;
    // Every showing builds a new panel; one still held is let go unseen.
    if (window_) {
        // Hiding takes the old window's key filter away at once, though the object lives on until
        // the event loop deletes it; two windows never watch the keys together.
        window_->hide();
        window_->deleteLater();
    }
    auto* window = new VMSwitcherWindow(std::move(entries));
    window_ = window;
    connect(window, &VMSwitcherWindow::dismissRequested, this, [this] { hide(); });
    connect(window, &VMSwitcherWindow::openRequested, this, [this](const std::string& name) {
        // Closing first releases the keys before the machine is opened. `name` refers into a card
        // of the window being closed, and remains readable for the next call because the deletion
        // is deferred.
        hide();
        open_(name);
    });
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const QSize size = window->size();
        // Centred, then raised by 60. On an area of 1920 x 1080 whose centre is (959, 539), a
        // window of 720 x 260 goes to x = 959 - 360 = 599 and y = 539 - 130 - 60 = 349.
        window->move(area.center().x() - size.width() / 2,
                     area.center().y() - size.height() / 2 - 60);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void VMSwitcherPanel::hide() {
    if (!window_) return;
    VMSwitcherWindow* window = window_;
    // Cleared before closing, so that isShown() already answers no to whatever runs during
    // close(). The window then deletes itself.
    window_ = nullptr;
    window->close();
}

}  // namespace brennix

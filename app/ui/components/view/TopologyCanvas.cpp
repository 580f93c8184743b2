/*
 * Draws a diagram of cards and links that can be zoomed and selected, and eases it from one state
 * to the next. setDiagram() compares the old and new diagrams by key and fills the lists of
 * moving, fading-in and fading-out parts; one animation then drives them through
 * showDiagramProgress(), and settleDiagram() clears the lists. The links are painted by a single
 * item that reads the same progress value, so cards and links stay in step. Zoom changes go to
 * zoom_ first, and the drawn scale then follows, either at once or eased. Each card runs its own
 * short animation for selection and dimming.
 */
#include "ui/components/view/TopologyCanvas.h"

#include <QApplication>
#include <QGestureEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QScrollBar>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <cmath>
#include <set>

#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

// A critically damped spring of response 0.3 s, run over 0.45 s (then within 0.1 % of its end)
// and scaled to end exactly at 1.
constexpr int kSpringMs = 450;

qreal topologySpringProgress(qreal progress) {
    constexpr double kOmegaTotal = 2 * 3.14159265358979323846 / 0.3 * (kSpringMs / 1000.0);
    // kOmegaTotal is about 9.42, so raw(1) is about 0.9992 and the division lifts it to 1. At half
    // time the curve has already covered about 95 % of the way.
    auto raw = [](double t) { return 1 - (1 + kOmegaTotal * t) * std::exp(-kOmegaTotal * t); };
    return raw(progress) / raw(1);
}

}  // namespace

TopologyNodeItem::TopologyNodeItem(QString key, QGraphicsItem* parent)
    : QGraphicsObject(parent),
      key_(std::move(key)),
      stateAnimation_(new QVariantAnimation(this)) {
    stateAnimation_->setDuration(kStateMs);
    stateAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    stateAnimation_->setStartValue(0.0);
    stateAnimation_->setEndValue(1.0);
    connect(stateAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        // The targets are read from selected_ and dimmed_ at each step, while the starting levels
        // stay fixed for the run. A card deselected at level 0.6 is drawn at 0.3 when t is 0.5.
        showLevels(selectionFrom_ + ((selected_ ? 1.0 : 0.0) - selectionFrom_) * t,
                   dimFrom_ + ((dimmed_ ? 1.0 : 0.0) - dimFrom_) * t);
    });
}

void TopologyNodeItem::setState(bool selected, bool dimmed, bool animated) {
    // A repeated animated call lets a running animation go on undisturbed. With animated false the
    // same state still gets through while one is running, so that the card jumps to its end.
    if (selected == selected_ && dimmed == dimmed_ &&
        (animated || stateAnimation_->state() != QAbstractAnimation::Running)) {
        return;
    }
    selected_ = selected;
    dimmed_ = dimmed;
    stateAnimation_->stop();
    if (!animated) {
        showLevels(selected ? 1 : 0, dimmed ? 1 : 0);
        return;
    }
    // From wherever the card is drawn now, so that a change during the animation turns back
    // smoothly.
    selectionFrom_ = selectionLevel_;
    dimFrom_ = dimLevel_;
    // Started last, since the steps measure from the two levels stored above.
    stateAnimation_->start();
}

void TopologyNodeItem::setAppearance(double appearance) {
    appearance_ = appearance;
    // The two factors are independent, so a fade of the diagram and a change of selection can
    // overlap: half faded in and fully dimmed gives 0.5 * 0.3 = 0.15.
    setOpacity(appearance_ * ((1 - dimLevel_) + kDimmedOpacity * dimLevel_));
}

void TopologyNodeItem::showLevels(double selection, double dim) {
    selectionLevel_ = selection;
    dimLevel_ = dim;
    setOpacity(appearance_ * ((1 - dimLevel_) + kDimmedOpacity * dimLevel_));
    if (shadow_ != nullptr) {
        QColor color = shadowColor_;
        // The shadow eases with the selection: at level 0.5 it is 0.26 opaque with a blur radius
        // of 10.
        color.setAlphaF(static_cast<float>(0.12 + (0.4 - 0.12) * selectionLevel_));
        shadow_->setColor(color);
        shadow_->setBlurRadius(6 + (14 - 6) * selectionLevel_);
    }
    update();
}

void TopologyNodeItem::setShadowColor(const QColor& color) {
    shadowColor_ = color;
    if (!color.isValid()) {
        setGraphicsEffect(nullptr);  // deletes the effect
        shadow_ = nullptr;
        return;
    }
    if (shadow_ == nullptr) {
        shadow_ = new QGraphicsDropShadowEffect;
        shadow_->setOffset(0, 3);
        // The item takes ownership of the effect; shadow_ only refers to it and has to be reset
        // whenever the effect is removed.
        setGraphicsEffect(shadow_);
    }
    // Gives a new effect its colour and radius at the card's current levels, without waiting for
    // the next state change.
    showLevels(selectionLevel_, dimLevel_);
}

// Every link in one item under the nodes.
class TopologyCanvas::LinkLayer : public QGraphicsItem {
public:
    explicit LinkLayer(const TopologyCanvas& canvas) : canvas_(canvas) {
        setZValue(-1);
        setAcceptedMouseButtons(Qt::NoButton);
    }
    void setBounds(QRectF bounds) {
        // Has to come before bounds_ changes, so that the scene still knows the old area and
        // repaints it.
        prepareGeometryChange();
        bounds_ = bounds;
    }
    QRectF boundingRect() const override { return bounds_; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setRenderHint(QPainter::Antialiasing);
        canvas_.drawLinks(*painter);
    }
    static QPainterPath path(QPointF from, QPointF to) {
        // The given points are card centres, and 115 is the distance from there to the card's
        // edge. From (100, 50) to (500, 150) the curve runs from x 215 to x 385 with both control
        // points at x 300, so it leaves and arrives horizontally.
        const QPointF start(from.x() + 115, from.y());
        const QPointF end(to.x() - 115, to.y());
        const double middle = (start.x() + end.x()) / 2;
        QPainterPath curve(start);
        curve.cubicTo(QPointF(middle, start.y()), QPointF(middle, end.y()), end);
        return curve;
    }

private:
    const TopologyCanvas& canvas_;
    QRectF bounds_;
};

TopologyCanvas::TopologyCanvas(QWidget* parent)
    : QGraphicsView(parent), scene_(new QGraphicsScene(this)) {
    setObjectName("topologyCanvas");
    setScene(scene_);
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    // Gestures are grabbed on the viewport, which is why viewportEvent() handles them.
    viewport()->grabGesture(Qt::PinchGesture);
    linkLayer_ = new LinkLayer(*this);
    scene_->addItem(linkLayer_);
    zoomAnimation_ = new QVariantAnimation(this);
    // Only a running animation draws: setting up the next one also reports values.
    connect(zoomAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (zoomAnimation_->state() == QAbstractAnimation::Running) showScale(value.toDouble());
    });
    diagramAnimation_ = new QVariantAnimation(this);
    diagramAnimation_->setDuration(300);
    diagramAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    diagramAnimation_->setStartValue(0.0);
    diagramAnimation_->setEndValue(1.0);
    connect(diagramAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { showDiagramProgress(value.toDouble()); });
    // Stopping the animation midway does not emit finished, so setDiagram() can interrupt a run
    // without settling it.
    connect(diagramAnimation_, &QVariantAnimation::finished, this, [this] { settleDiagram(); });
    // Lands on exactly the factor zoom_ holds, which the equality test in animateZoom() relies on.
    connect(zoomAnimation_, &QVariantAnimation::finished, this,
            [this] { showScale(zoom_.zoomScale()); });

    // A child of the view and not of the scene, so it neither scrolls nor scales with the diagram;
    // placePanel() keeps it in its corner.
    auto* frame = new QFrame(this);
    frame->setObjectName("zoomPanel");
    frame->setAutoFillBackground(true);
    frame->setFrameShape(QFrame::StyledPanel);
    panel_ = frame;
    auto* row = new QHBoxLayout(panel_);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(4);
    const auto button = [this, row](const QString& symbol, const QString& tip, auto action) {
        auto* made = new QToolButton(panel_);
        made->setAutoRaise(true);
        made->setIcon(SymbolIcon::icon(symbol));
        made->setIconSize(QSize(18, 18));
        made->setFixedSize(28, 28);
        made->setToolTip(tip);
        made->setObjectName(symbol);
        connect(made, &QToolButton::clicked, this, action);
        row->addWidget(made);
        return made;
    };
    button("plus.magnifyingglass", "Zoom in", [this] { zoomIn(); });
    zoomLabel_ = new QLabel(panel_);
    zoomLabel_->setObjectName("zoomLabel");
    QFont mono("monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(9);
    zoomLabel_->setFont(mono);
    zoomLabel_->setFixedWidth(36);
    zoomLabel_->setAlignment(Qt::AlignCenter);
    row->addWidget(zoomLabel_);
    button("minus.magnifyingglass", "Zoom out", [this] { zoomOut(); });
    auto* divider = new QFrame(panel_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(16);
    row->addWidget(divider);
    button("arrow.uturn.backward.circle", "Reset zoom", [this] { resetZoom(); });
    panel_->setPalette(QApplication::palette());
    zoomLabel_->setPalette(QApplication::palette());
    // Comes last because it needs both the zoom animation and the label.
    applyZoom();
}

// The old picture has to be recorded before anything is replaced, as its positions and opacities
// depend on diagramProgress_ and the old lists. The nodes passed in must be newly made: those of
// the previous call are deleted here or left to fade out and deleted later.
void TopologyCanvas::setDiagram(QSizeF size, std::vector<TopologyNodeItem*> nodes,
                                std::vector<TopologyLink> links) {
    // Cards keep their place and how far they had appeared by key across a rebuild, so that
    // they move on from there; links likewise keep how far they had faded in.
    struct Was {
        QPointF pos;
        double appearance;
        bool selected;
        bool dimmed;
    };
    std::map<QString, Was> before;
    for (auto* node : nodes_) {
        before[node->key()] = {node->pos(), node->appearance(), node->isSelectedNode(),
                               node->isDimmed()};
    }
    std::map<std::pair<QString, QString>, double> linkBefore;
    for (const auto& link : links_) {
        // Takes the opacity at this moment, so a link interrupted while fading in goes on from
        // there.
        linkBefore[{link.parentKey, link.childKey}] = linkOpacity(link);
    }
    std::set<QString> keys;
    for (auto* node : nodes) keys.insert(node->key());
    std::set<std::pair<QString, QString>> linkKeys;
    for (const auto& link : links) linkKeys.insert({link.parentKey, link.childKey});
    // Cards and links already fading out go on from where they are, unless they are back.
    std::vector<Leaving> stillLeaving;
    for (const auto& gone : leaving_) {
        if (keys.contains(gone.node->key())) {
            scene_->removeItem(gone.node);
            delete gone.node;
        } else {
            // The fade restarts at progress 0, so the present appearance becomes its new starting
            // point. A card that began at 1 and was stopped at progress 0.4 goes on from 0.6.
            stillLeaving.push_back({gone.node, gone.node->appearance()});
        }
    }
    std::vector<std::pair<TopologyLink, double>> linksStillLeaving;
    for (const auto& [link, from] : leavingLinks_) {
        if (!linkKeys.contains({link.parentKey, link.childKey})) {
            // The same restart for links; diagramProgress_ must still be that of the interrupted
            // run.
            linksStillLeaving.emplace_back(link, from * (1 - diagramProgress_));
        }
    }
    diagramAnimation_->stop();
    leaving_ = std::move(stillLeaving);
    leavingLinks_ = std::move(linksStillLeaving);
    for (auto* node : nodes_) {
        const auto was = before.find(node->key());
        // The lookup succeeds for each old card because `before` was filled from the same list. A
        // card that had not begun to appear has nothing to fade and is deleted at once.
        if (!keys.contains(node->key()) && was->second.appearance > 0) {
            // A removed card stays where it is, out of the selection's reach, and fades out.
            node->setAcceptedMouseButtons(Qt::NoButton);
            leaving_.push_back({node, was->second.appearance});
            continue;
        }
        scene_->removeItem(node);
        delete node;
    }
    for (const auto& link : links_) {
        if (!linkKeys.contains({link.parentKey, link.childKey})) {
            const double opacity = linkBefore[{link.parentKey, link.childKey}];
            if (opacity > 0) leavingLinks_.emplace_back(link, opacity);
        }
    }

    nodes_ = std::move(nodes);
    links_ = std::move(links);
    moves_.clear();
    for (auto* node : nodes_) {
        scene_->addItem(node);
        const auto was = before.find(node->key());
        if (was == before.end()) {
            // A new card starts and ends at its own place and only fades in.
            moves_.push_back({node, node->pos(), node->pos(), 0.0});
        } else if (was->second.pos != node->pos() || was->second.appearance < 1) {
            // A card that stays starts from where it was last drawn, even in mid-glide: stopped at
            // x 200 and now placed at x 400, it moves from 200 to 400. One that is in place and
            // fully visible needs no entry.
            moves_.push_back({node, was->second.pos, node->pos(), was->second.appearance});
        }
    }
    linkFrom_.clear();
    bool linksFade = false;
    for (const auto& link : links_) {
        const auto was = linkBefore.find({link.parentKey, link.childKey});
        // linkFrom_ runs parallel to links_, one entry per link in the same order.
        linkFrom_.push_back(was == linkBefore.end() ? 0.0 : was->second);
        linksFade = linksFade || linkFrom_.back() < 1;
    }
    const QRectF bounds(QPointF(0, 0), size);
    // While something is leaving, the layer also covers the old area, or links outside a smaller
    // new diagram would be cut off. size_ must still hold the old size here; settleDiagram()
    // shrinks the area again.
    linkLayer_->setBounds(leavingLinks_.empty() && leaving_.empty()
                              ? bounds
                              : bounds.united(QRectF(QPointF(0, 0), size_)));
    size_ = size;
    // A content size of 400 x 300 gives a scene of 480 x 380 that begins at (-40, -40).
    scene_->setSceneRect(QRectF(-kMargin, -kMargin, size.width() + 2 * kMargin,
                                size.height() + 2 * kMargin));
    if (selected_ && !keys.contains(*selected_)) {
        selected_.reset();
        emit selectionChanged(selected_);
    }
    // New cards take the selection's look at once; cards that stay ease from their old look.
    for (auto* node : nodes_) {
        const bool selected = selected_ && node->key() == *selected_;
        const auto was = before.find(node->key());
        // The card is a new object, so it is first put into its predecessor's look without easing;
        // the next call then eases from that look to the current one.
        if (was != before.end()) node->setState(was->second.selected, was->second.dimmed, false);
        node->setState(selected, selected_ && !selected, was != before.end());
    }
    if (moves_.empty() && !linksFade && leaving_.empty() && leavingLinks_.empty()) {
        settleDiagram();
        return;
    }
    // Puts cards and links at their starting state now, since the cards were added at their final
    // places.
    showDiagramProgress(0);
    diagramAnimation_->start();
}

void TopologyCanvas::showDiagramProgress(double t) {
    diagramProgress_ = t;
    for (const auto& move : moves_) {
        // For a card that had appeared to 0.4, t = 0.5 gives 0.7. The progress is stored before
        // the redraw because the link opacities are worked out from it while painting.
        move.node->setPos(move.from + (move.to - move.from) * t);
        move.node->setAppearance(move.fromAppearance + (1 - move.fromAppearance) * t);
    }
    for (const auto& gone : leaving_) gone.node->setAppearance(gone.fromAppearance * (1 - t));
    linkLayer_->update();
}

// Brings every part to its final state, after an animation or in place of one. Pointers obtained
// from leavingNodes() are no longer valid afterwards.
void TopologyCanvas::settleDiagram() {
    for (const auto& move : moves_) {
        move.node->setPos(move.to);
        move.node->setAppearance(1);
    }
    moves_.clear();
    for (const auto& gone : leaving_) {
        scene_->removeItem(gone.node);
        delete gone.node;
    }
    leaving_.clear();
    leavingLinks_.clear();
    // With 1 as the starting opacity the links are drawn in full whatever the progress is.
    std::fill(linkFrom_.begin(), linkFrom_.end(), 1.0);
    diagramProgress_ = 1;
    linkLayer_->setBounds(QRectF(QPointF(0, 0), size_));
    linkLayer_->setOpacity(1);
    linkLayer_->update();
}

std::vector<TopologyNodeItem*> TopologyCanvas::leavingNodes() const {
    std::vector<TopologyNodeItem*> nodes;
    for (const auto& gone : leaving_) nodes.push_back(gone.node);
    return nodes;
}

// Matches by address or by the pair of keys, so a copy of a link works too. Current links come
// before leaving ones, and a link found in neither list counts as fully visible. One that started
// at 0.2 has 0.6 at progress 0.5.
double TopologyCanvas::linkOpacity(const TopologyLink& link) const {
    for (std::size_t i = 0; i < links_.size() && i < linkFrom_.size(); ++i) {
        if (&links_[i] == &link || (links_[i].parentKey == link.parentKey &&
                                    links_[i].childKey == link.childKey)) {
            return linkFrom_[i] + (1 - linkFrom_[i]) * diagramProgress_;
        }
    }
    for (const auto& [gone, from] : leavingLinks_) {
        if (gone.parentKey == link.parentKey && gone.childKey == link.childKey) {
            return from * (1 - diagramProgress_);
        }
    }
    return 1;
}

QPointF TopologyCanvas::displacement(const QString& key) const {
    // How far a gliding card is from its final place; its links are drawn that far off.
    for (const auto& move : moves_) {
        // Halfway from x 100 to x 300 the card is at 200, which gives -100. Cards that are not
        // moving give zero.
        if (move.node->key() == key) return move.node->pos() - move.to;
    }
    return {};
}

std::pair<QPointF, QPointF> TopologyCanvas::linkEnds(const TopologyLink& link) const {
    return {link.start + displacement(link.parentKey), link.end + displacement(link.childKey)};
}

void TopologyCanvas::drawLinks(QPainter& painter) const {
    const auto draw = [&](const TopologyLink& link, double opacity, bool active) {
        if (opacity <= 0) return;
        QColor color = link.color;
        // Replaces any alpha the link's colour has. An active link at half opacity is drawn at
        // 0.275, one outside the selection at 0.06.
        color.setAlphaF(static_cast<float>((active ? 0.55 : 0.12) * opacity));
        QPen pen(color, active ? 2.0 : 1.5);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const auto [from, to] = linkEnds(link);
        painter.drawPath(LinkLayer::path(from, to));
    };
    // Leaving links are painted first, so they lie under the current ones, and they keep the
    // active look whatever is selected.
    for (const auto& [link, from] : leavingLinks_) draw(link, from * (1 - diagramProgress_), true);
    for (std::size_t i = 0; i < links_.size(); ++i) {
        const double from = i < linkFrom_.size() ? linkFrom_[i] : 1.0;
        draw(links_[i], from + (1 - from) * diagramProgress_, isLinkActive(links_[i]));
    }
}

bool TopologyCanvas::isLinkActive(const TopologyLink& link) const {
    return !selected_ || *selected_ == link.parentKey || *selected_ == link.childKey;
}

void TopologyCanvas::setSelectedKey(const std::optional<QString>& key) {
    // Setting the same key again sends no signal, so a listener may pass the key straight back
    // without starting a loop.
    if (key == selected_) return;
    selected_ = key;
    applySelection();
    emit selectionChanged(selected_);
}

void TopologyCanvas::applySelection() {
    applyNodeStates();
    // Links have no easing of their own for a selection; they change at this repaint while the
    // cards ease.
    linkLayer_->update();
}

void TopologyCanvas::applyNodeStates() {
    for (auto* node : nodes_) {
        const bool selected = selected_ && node->key() == *selected_;
        // With no selection both flags are false, so no card is dimmed.
        node->setState(selected, selected_ && !selected);
    }
}

void TopologyCanvas::zoomIn() {
    zoom_.zoomIn();
    animateZoom(false);
}

void TopologyCanvas::zoomOut() {
    zoom_.zoomOut();
    animateZoom(false);
}

void TopologyCanvas::resetZoom() {
    zoom_.reset();
    animateZoom(true);
}

void TopologyCanvas::pinch(double magnification, bool ended) {
    // The magnification counts from the start of the pinch and is not a step since the last call,
    // so the last value has to be handed over before the pinch is ended.
    zoom_.pinchChanged(magnification);
    if (ended) zoom_.pinchEnded();
    applyZoom();
}

void TopologyCanvas::applyZoom() {
    // A button's animation still running would otherwise overwrite the new scale at its next step.
    zoomAnimation_->stop();
    showScale(zoom_.zoomScale());
}

void TopologyCanvas::animateZoom(bool spring) {
    // The label shows the target at once, and also when the return below leaves nothing to
    // animate.
    zoomLabel_->setText(QString::fromStdString(zoom_.label()));
    zoomAnimation_->stop();
    if (shownScale_ == zoom_.zoomScale()) return;
    if (spring) {
        QEasingCurve curve;
        curve.setCustomType(topologySpringProgress);
        zoomAnimation_->setEasingCurve(curve);
        zoomAnimation_->setDuration(kSpringMs);
    } else {
        zoomAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
        zoomAnimation_->setDuration(200);
    }
    // Starts from the scale on screen, so a second click during the animation goes on without a
    // jump.
    zoomAnimation_->setStartValue(shownScale_);
    zoomAnimation_->setEndValue(zoom_.zoomScale());
    zoomAnimation_->start();
}

void TopologyCanvas::showScale(double scale) {
    shownScale_ = scale;
    // Replaces the whole transform; scale() would multiply onto the previous one at every step.
    setTransform(QTransform::fromScale(scale, scale));
    zoomLabel_->setText(QString::fromStdString(zoom_.label()));
}

bool TopologyCanvas::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* gesture = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            // A cancelled pinch ends like a finished one and keeps the zoom it reached.
            pinch(gesture->totalScaleFactor(), gesture->state() == Qt::GestureFinished ||
                                                   gesture->state() == Qt::GestureCanceled);
            gestures->accept(gesture);
            return true;
        }
    }
    return QGraphicsView::viewportEvent(event);
}

void TopologyCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    // A click on a card toggles it; one on empty space clears the selection.
    for (QGraphicsItem* item : items(event->position().toPoint())) {
        for (QGraphicsItem* at = item; at != nullptr; at = at->parentItem()) {
            auto* node = dynamic_cast<TopologyNodeItem*>(at);
            if (node != nullptr && std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) {
                setSelectedKey(selected_ == node->key() ? std::nullopt
                                                        : std::optional<QString>(node->key()));
                event->accept();
                return;
            }
        }
    }
    setSelectedKey(std::nullopt);
    // Left presses are not handed to the base class, so the scene's items do not receive them.
    event->accept();
}

void TopologyCanvas::wheelEvent(QWheelEvent* event) {
    // A mouse has no pinch: each notch with Ctrl held is one pinch of 1.1 (or 1/1.1), ended at
    // once.
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        const int delta = event->angleDelta().y();
        // Only the direction counts, not the size of the delta. A purely horizontal turn gives 0
        // and changes nothing, but is still accepted so that it does not scroll.
        if (delta != 0) pinch(delta > 0 ? kWheelStep : 1.0 / kWheelStep, true);
        event->accept();
        return;
    }
    QGraphicsView::wheelEvent(event);
}

void TopologyCanvas::resizeEvent(QResizeEvent* event) {
    // The base class goes first, as it updates the scroll bars whose visibility placePanel()
    // reads.
    QGraphicsView::resizeEvent(event);
    placePanel();
}

void TopologyCanvas::changeEvent(QEvent* event) {
    QGraphicsView::changeEvent(event);
    // The panel follows the application's light or dark palette, and the cards are painted
    // again in it (a card's shadow keeps a picture of the card until the card is updated).
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        panel_->setPalette(QApplication::palette());
        zoomLabel_->setPalette(QApplication::palette());
        for (auto* node : nodes_) node->update();
    }
}

void TopologyCanvas::placePanel() {
    // The size has to be settled before the position, which is measured from the panel's far
    // edges. In a view 800 wide with a 15-pixel scroll bar, a panel 200 wide goes to x = 785 - 200
    // - 16 = 569.
    panel_->adjustSize();
    const int right = width() - (verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0);
    const int bottom =
        height() - (horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0);
    panel_->move(right - panel_->width() - 16, bottom - panel_->height() - 16);
    panel_->raise();
}

}  // namespace brennix

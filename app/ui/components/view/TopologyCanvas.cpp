#include "ui/components/view/TopologyCanvas.h"

#include <QApplication>
#include <QGestureEvent>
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
    auto raw = [](double t) { return 1 - (1 + kOmegaTotal * t) * std::exp(-kOmegaTotal * t); };
    return raw(progress) / raw(1);
}

}  // namespace

TopologyNodeItem::TopologyNodeItem(QString key, QGraphicsItem* parent)
    : QGraphicsObject(parent), key_(std::move(key)) {}

void TopologyNodeItem::setState(bool selected, bool dimmed) {
    selected_ = selected;
    dimmed_ = dimmed;
    setOpacity(dimmed ? 0.3 : 1.0);
    update();
}

// Every link in one item under the nodes.
class TopologyCanvas::LinkLayer : public QGraphicsItem {
public:
    explicit LinkLayer(const TopologyCanvas& canvas) : canvas_(canvas) {
        setZValue(-1);
        setAcceptedMouseButtons(Qt::NoButton);
    }
    void setBounds(QRectF bounds) {
        prepareGeometryChange();
        bounds_ = bounds;
    }
    QRectF boundingRect() const override { return bounds_; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setRenderHint(QPainter::Antialiasing);
        for (const auto& link : canvas_.links()) {
            const bool active = canvas_.isLinkActive(link);
            QColor color = link.color;
            color.setAlphaF(active ? 0.55 : 0.12);
            QPen pen(color, active ? 2.0 : 1.5);
            pen.setMiterLimit(10);
            painter->setPen(pen);
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(path(link));
        }
    }
    static QPainterPath path(const TopologyLink& link) {
        const QPointF start(link.start.x() + 115, link.start.y());
        const QPointF end(link.end.x() - 115, link.end.y());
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
            [this](const QVariant& value) {
                const double t = value.toDouble();
                for (const auto& move : moves_) {
                    if (move.from) {
                        move.node->setPos(*move.from + (move.to - *move.from) * t);
                    } else {
                        move.node->setOpacity(t * (move.node->isDimmed() ? 0.3 : 1.0));
                    }
                }
                if (fadeLinks_) linkLayer_->setOpacity(t);
            });
    connect(diagramAnimation_, &QVariantAnimation::finished, this, [this] {
        for (const auto& move : moves_) {
            move.node->setPos(move.to);
            move.node->setOpacity(move.node->isDimmed() ? 0.3 : 1.0);
        }
        moves_.clear();
        linkLayer_->setOpacity(1);
        fadeLinks_ = false;
    });
    connect(zoomAnimation_, &QVariantAnimation::finished, this,
            [this] { showScale(zoom_.zoomScale()); });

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
    applyZoom();
}

void TopologyCanvas::setDiagram(QSizeF size, std::vector<TopologyNodeItem*> nodes,
                                std::vector<TopologyLink> links) {
    // Cards keep their place by key across a rebuild so that they can move to the new one; a
    // card still fading in when the diagram is replaced fades in again.
    std::set<QString> appearing;
    const bool wasFadingLinks =
        diagramAnimation_->state() == QAbstractAnimation::Running && fadeLinks_;
    if (diagramAnimation_->state() == QAbstractAnimation::Running) {
        for (const auto& move : moves_) {
            if (!move.from) appearing.insert(move.node->key());
        }
    }
    diagramAnimation_->stop();
    std::map<QString, QPointF> before;
    for (auto* node : nodes_) {
        if (!appearing.contains(node->key())) before[node->key()] = node->pos();
        scene_->removeItem(node);
        delete node;
    }
    const bool linksChanged =
        links.size() != links_.size() ||
        !std::equal(links.begin(), links.end(), links_.begin(), [](const auto& a, const auto& b) {
            return a.parentKey == b.parentKey && a.childKey == b.childKey && a.start == b.start &&
                   a.end == b.end;
        });
    nodes_ = std::move(nodes);
    links_ = std::move(links);
    moves_.clear();
    for (auto* node : nodes_) {
        scene_->addItem(node);
        const auto old = before.find(node->key());
        if (old == before.end()) {
            moves_.push_back({node, std::nullopt, node->pos()});
        } else if (old->second != node->pos()) {
            moves_.push_back({node, old->second, node->pos()});
        }
    }
    fadeLinks_ = linksChanged || wasFadingLinks;
    linkLayer_->setBounds(QRectF(QPointF(0, 0), size));
    scene_->setSceneRect(QRectF(-kMargin, -kMargin, size.width() + 2 * kMargin,
                                size.height() + 2 * kMargin));
    if (selected_ && std::none_of(nodes_.begin(), nodes_.end(), [this](TopologyNodeItem* node) {
            return node->key() == *selected_;
        })) {
        selected_.reset();
        emit selectionChanged(selected_);
    }
    applySelection();
    if (moves_.empty() && !fadeLinks_) {
        linkLayer_->setOpacity(1);
        return;
    }
    for (const auto& move : moves_) {
        if (move.from) {
            move.node->setPos(*move.from);
        } else {
            move.node->setOpacity(0);
        }
    }
    if (fadeLinks_) linkLayer_->setOpacity(0);
    diagramAnimation_->start();
}

bool TopologyCanvas::isLinkActive(const TopologyLink& link) const {
    return !selected_ || *selected_ == link.parentKey || *selected_ == link.childKey;
}

void TopologyCanvas::setSelectedKey(const std::optional<QString>& key) {
    if (key == selected_) return;
    selected_ = key;
    applySelection();
    emit selectionChanged(selected_);
}

void TopologyCanvas::applySelection() {
    applyNodeStates();
    linkLayer_->update();
}

void TopologyCanvas::applyNodeStates() {
    for (auto* node : nodes_) {
        const bool selected = selected_ && node->key() == *selected_;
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
    zoom_.pinchChanged(magnification);
    if (ended) zoom_.pinchEnded();
    applyZoom();
}

void TopologyCanvas::applyZoom() {
    zoomAnimation_->stop();
    showScale(zoom_.zoomScale());
}

void TopologyCanvas::animateZoom(bool spring) {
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
    zoomAnimation_->setStartValue(shownScale_);
    zoomAnimation_->setEndValue(zoom_.zoomScale());
    zoomAnimation_->start();
}

void TopologyCanvas::showScale(double scale) {
    shownScale_ = scale;
    setTransform(QTransform::fromScale(scale, scale));
    zoomLabel_->setText(QString::fromStdString(zoom_.label()));
}

bool TopologyCanvas::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* gesture = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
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
            if (auto* node = dynamic_cast<TopologyNodeItem*>(at)) {
                setSelectedKey(selected_ == node->key() ? std::nullopt
                                                        : std::optional<QString>(node->key()));
                event->accept();
                return;
            }
        }
    }
    setSelectedKey(std::nullopt);
    event->accept();
}

void TopologyCanvas::wheelEvent(QWheelEvent* event) {
    // A mouse has no pinch: each notch with Ctrl held is one pinch of 1.1 (or 1/1.1), ended at
    // once.
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        const int delta = event->angleDelta().y();
        if (delta != 0) pinch(delta > 0 ? kWheelStep : 1.0 / kWheelStep, true);
        event->accept();
        return;
    }
    QGraphicsView::wheelEvent(event);
}

void TopologyCanvas::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    placePanel();
}

void TopologyCanvas::changeEvent(QEvent* event) {
    QGraphicsView::changeEvent(event);
    // The panel follows the application's light or dark palette.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        panel_->setPalette(QApplication::palette());
        zoomLabel_->setPalette(QApplication::palette());
    }
}

void TopologyCanvas::placePanel() {
    panel_->adjustSize();
    const int right = width() - (verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0);
    const int bottom =
        height() - (horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0);
    panel_->move(right - panel_->width() - 16, bottom - panel_->height() - 16);
    panel_->raise();
}

}  // namespace brennix

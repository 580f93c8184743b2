#pragma once

#include <QColor>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QPointF>
#include <QString>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ui/components/model/TopologyPalette.h"
#include "ui/components/model/TopologyZoom.h"

class QGestureEvent;
class QGraphicsDropShadowEffect;
class QLabel;
class QVariantAnimation;

namespace brennix {

// A node of a topology diagram: a card the canvas selects and dims by its key. Its opacity is
// its appearance (faded in and out by the canvas) times its dimming; selection and dimming ease
// in and out over 0.2 s. With a shadow colour the card casts a blurred shadow, stronger and wider
// while selected.
class TopologyNodeItem : public QGraphicsObject {
    Q_OBJECT
public:
    static constexpr double kDimmedOpacity = 0.3;
    static constexpr int kStateMs = 200;

    explicit TopologyNodeItem(QString key, QGraphicsItem* parent = nullptr);
    const QString& key() const { return key_; }
    bool isSelectedNode() const { return selected_; }
    bool isDimmed() const { return dimmed_; }
    // Changes the card's selection and dimming, eased over 0.2 s unless `animated` is false.
    void setState(bool selected, bool dimmed, bool animated = true);
    // How far the card is drawn selected and dimmed now, from 0 to 1.
    double selectionLevel() const { return selectionLevel_; }
    double dimLevel() const { return dimLevel_; }
    QVariantAnimation* stateAnimation() const { return stateAnimation_; }
    // How far the card has faded in (1: fully there).
    double appearance() const { return appearance_; }
    void setAppearance(double appearance);
    // A blurred shadow of this colour, 0.12 opaque with radius 6, 0.4 opaque with radius 14
    // when selected, offset 3 downwards. An invalid colour removes it.
    void setShadowColor(const QColor& color);
    QGraphicsDropShadowEffect* shadow() const { return shadow_; }
    // The card as painted, without what is drawn around it (a shadow), in item coordinates.
    virtual QRectF cardRect() const { return boundingRect(); }

private:
    void showLevels(double selection, double dim);

    QString key_;
    bool selected_ = false;
    bool dimmed_ = false;
    double selectionLevel_ = 0;
    double dimLevel_ = 0;
    double appearance_ = 1;
    double selectionFrom_ = 0;
    double dimFrom_ = 0;
    QVariantAnimation* stateAnimation_;
    QColor shadowColor_;
    QGraphicsDropShadowEffect* shadow_ = nullptr;
};

// One link between two nodes: a cubic curve from the parent's right edge to the child's left
// edge in the parent's colour.
struct TopologyLink {
    QString parentKey;
    QString childKey;
    QPointF start;
    QPointF end;
    QColor color;
};

// A zoomable, scrollable diagram: nodes over their links on a scene with a 40-pixel margin, drawn
// at the zoom's factor. A click on a node selects it (again: clears), a click on empty space
// clears the selection; the selection dims the other nodes and the links that do not touch it.
// Ctrl+wheel and a pinch zoom, as do the buttons of the panel at the bottom right.
class TopologyCanvas : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr double kMargin = 40;
    static constexpr double kWheelStep = 1.1;

    explicit TopologyCanvas(QWidget* parent = nullptr);

    // Replaces the diagram: `size` is the content's size without the margin; the nodes are
    // placed by their owner in content coordinates. The selection is kept when its node is
    // among the new ones.
    void setDiagram(QSizeF size, std::vector<TopologyNodeItem*> nodes,
                    std::vector<TopologyLink> links);
    const std::vector<TopologyNodeItem*>& nodes() const { return nodes_; }
    const std::vector<TopologyLink>& links() const { return links_; }
    // Whether a link is drawn as active: no selection, or it touches the selected node.
    bool isLinkActive(const TopologyLink& link) const;

    const std::optional<QString>& selectedKey() const { return selected_; }
    void setSelectedKey(const std::optional<QString>& key);

    TopologyZoom& zoom() { return zoom_; }
    void zoomIn();
    void zoomOut();
    void resetZoom();
    // A pinch's magnification since it began, and its end.
    void pinch(double magnification, bool ended);
    QLabel* zoomLabel() const { return zoomLabel_; }
    QWidget* zoomPanel() const { return panel_; }
    // The factor drawn now. The buttons ease it to the zoom's factor in 0.2 s, a reset settles
    // like a critically damped spring; a pinch and the wheel apply at once.
    double shownScale() const { return shownScale_; }
    QVariantAnimation* zoomAnimation() const { return zoomAnimation_; }
    // A new diagram eases in over 0.3 s: cards that were there move from their old places, new
    // cards and new links fade in, removed cards and their links fade out. Links follow the
    // cards they join while these move.
    QVariantAnimation* diagramAnimation() const { return diagramAnimation_; }
    // The opacity a link is drawn with now (1 once the diagram has settled), and where its ends
    // are drawn now.
    double linkOpacity(const TopologyLink& link) const;
    std::pair<QPointF, QPointF> linkEnds(const TopologyLink& link) const;
    // Removed cards still fading out; deleted when the animation ends.
    std::vector<TopologyNodeItem*> leavingNodes() const;

signals:
    void selectionChanged(const std::optional<QString>& key);

protected:
    // Gives every node its state under the current selection (the selected node selected, the
    // others dimmed while there is a selection); a diagram with rules of its own overrides it.
    virtual void applyNodeStates();

    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class LinkLayer;

    void applyZoom();
    void animateZoom(bool spring);
    void showScale(double scale);
    void applySelection();
    void placePanel();

    QGraphicsScene* scene_;
    LinkLayer* linkLayer_ = nullptr;
    std::vector<TopologyNodeItem*> nodes_;
    std::vector<TopologyLink> links_;
    std::optional<QString> selected_;
    TopologyZoom zoom_;
    QWidget* panel_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    double shownScale_ = 1.0;
    QVariantAnimation* zoomAnimation_ = nullptr;
    QVariantAnimation* diagramAnimation_ = nullptr;
    // Per animated card: where it was before the diagram changed and how far it had appeared
    // (0 for a new card).
    struct Move {
        TopologyNodeItem* node;
        QPointF from;
        QPointF to;
        double fromAppearance;
    };
    std::vector<Move> moves_;
    // Per link of `links_`, the opacity it fades in from (1: drawn at once).
    std::vector<double> linkFrom_;
    // Removed cards and links, fading out from the opacity they had.
    struct Leaving {
        TopologyNodeItem* node;
        double fromAppearance;
    };
    std::vector<Leaving> leaving_;
    std::vector<std::pair<TopologyLink, double>> leavingLinks_;
    double diagramProgress_ = 1;

    void showDiagramProgress(double t);
    void settleDiagram();
    QPointF displacement(const QString& key) const;
    void drawLinks(QPainter& painter) const;
    QSizeF size_;
};

}  // namespace brennix

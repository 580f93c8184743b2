#pragma once

#include <QColor>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QPointF>
#include <QString>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "ui/components/model/TopologyPalette.h"
#include "ui/components/model/TopologyZoom.h"

class QGestureEvent;
class QLabel;
class QVariantAnimation;

namespace brennix {

// A node of a topology diagram: a card the canvas selects and dims by its key.
class TopologyNodeItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit TopologyNodeItem(QString key, QGraphicsItem* parent = nullptr);
    const QString& key() const { return key_; }
    bool isSelectedNode() const { return selected_; }
    bool isDimmed() const { return dimmed_; }
    // Redraws the card; the canvas calls it when the selection changes.
    void setState(bool selected, bool dimmed);

private:
    QString key_;
    bool selected_ = false;
    bool dimmed_ = false;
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
    // cards and changed links fade in.
    QVariantAnimation* diagramAnimation() const { return diagramAnimation_; }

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
    // Per animated card: where it was before the diagram changed (none for a new card).
    struct Move {
        TopologyNodeItem* node;
        std::optional<QPointF> from;
        QPointF to;
    };
    std::vector<Move> moves_;
    bool fadeLinks_ = false;
};

}  // namespace brennix

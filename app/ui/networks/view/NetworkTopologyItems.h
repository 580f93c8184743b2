#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QPixmap>
#include <QString>
#include <utility>
#include <vector>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "ui/networks/model/TopologyData.h"
#endif
#include "ui/components/view/TopologyCanvas.h"

class QPainter;
class QPropertyAnimation;

namespace brennix {

// A card of the network diagram. Its origin is the card's centre, so a card that grows (a
// highlighted network showing its details) stays centred where the layout put it. Dimming fades
// the card's own painting, which eases over 0.2 s when the selection changes.
class NetworkCardItem : public TopologyNodeItem {
    Q_OBJECT
    Q_PROPERTY(qreal fade READ fade WRITE setFade)
    Q_PROPERTY(qreal emphasis READ emphasis WRITE setEmphasis)
public:
    // `emphasisMs` is how long the border and shadow take to follow a change of emphasis.
    NetworkCardItem(QString key, double width, double dimmedOpacity, int emphasisMs = 200);

    // Whether the card is emphasised (a highlighted network, the selected machine) and dimmed.
    // Without `animate` the card takes the look at once.
    void setLook(bool emphasised, bool dimmed, bool animate);
    bool isEmphasised() const { return emphasised_; }
    bool isDimmedCard() const { return dimmed_; }
    qreal fade() const { return fade_; }
    void setFade(qreal fade);
    QPropertyAnimation* fadeAnimation() const { return fadeAnimation_; }
    // 0 plain … 1 emphasised: what the border and shadow show now.
    qreal emphasis() const { return emphasis_; }
    void setEmphasis(qreal emphasis);
    QPropertyAnimation* emphasisAnimation() const { return emphasisAnimation_; }

    double cardWidth() const { return width_; }
    virtual double cardHeight() const = 0;
    QRectF cardRect() const override;
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget) override;

protected:
    virtual void paintCard(QPainter& painter, const QPalette& palette) = 0;
    // The card's rounded rectangle with a soft shadow below it and its border.
    void paintFrame(QPainter& painter, const QPalette& palette, double radius, QColor shadow,
                    double shadowRadius, double shadowOffset, QColor border,
                    double borderWidth) const;
    void setCardGeometryChanged() { prepareGeometryChange(); }

private:
    double width_;
    double dimmedOpacity_;
    bool emphasised_ = false;
    bool dimmed_ = false;
    bool hasLook_ = false;
    qreal fade_ = 1.0;
    qreal emphasis_ = 0.0;
    QPropertyAnimation* fadeAnimation_;
    QPropertyAnimation* emphasisAnimation_;
};

// The host at the left of the diagram: this computer running the application.
class HostNodeItem : public NetworkCardItem {
    Q_OBJECT
public:
    HostNodeItem();
    double cardHeight() const override { return 48; }

protected:
    void paintCard(QPainter& painter, const QPalette& palette) override;
};

// One network: its symbol in a tinted circle, name, type badge and subnet; while highlighted,
// its mask, MTU, external interface and IPv6 rows.
class NetworkNodeItem : public NetworkCardItem {
    Q_OBJECT
public:
    static constexpr double kWidth = 160;

    explicit NetworkNodeItem(TopologyNetworkInfo network);
    const TopologyNetworkInfo& network() const { return network_; }
    // "Shared NAT", "Bridged", "Host", "Custom" or "Shared".
    QString typeLabel() const;
    // The detail rows (label, symbol, value) a highlighted card shows, in order.
    std::vector<std::tuple<QString, QString, QString>> detailRows() const;
    bool showsDetails() const { return isEmphasised() && !detailRows().empty(); }
    double cardHeight() const override;
    // Where the card shows its symbol's circle and its type badge (item coordinates).
    QRectF symbolCircle() const;
    QRectF badgeRect() const;

protected:
    void paintCard(QPainter& painter, const QPalette& palette) override;

private:
    double titleBlockBottom() const;
    TopologyNetworkInfo network_;
};

// One machine: icon, name and run state, then a row per adapter with its network's colour,
// adapter name and address.
class VMNodeItem : public NetworkCardItem {
    Q_OBJECT
public:
    static constexpr double kWidth = 200;

    // `networks` are the snapshot's; `icon` is the custom or default icon to draw.
    VMNodeItem(TopologyVMInfo vm, std::vector<TopologyNetworkInfo> networks, QPixmap icon,
               bool customIcon);
    const TopologyVMInfo& vm() const { return vm_; }
    // Each drawn adapter row: connection and the colour of its network.
    std::vector<std::pair<const TopologyConnection*, QColor>> adapterRows() const;
    // The colour of the first connection's network, when it is drawn.
    std::optional<QColor> accentColor() const;
    double cardHeight() const override;
    // Where the card shows its run state's dot (item coordinates).
    QRectF stateDot() const;
    // A text the card draws: what it says, in which font, where (item coordinates) and with
    // which Qt::AlignmentFlag and Qt::TextFlag flags.
    struct CardText {
        QString text;
        QFont font;
        QRectF rect;
        int flags = 0;
    };
    // The texts under the name: the run state, and why the configuration does not read.
    std::vector<CardText> statusTexts() const;

protected:
    void paintCard(QPainter& painter, const QPalette& palette) override;

private:
    // Why the configuration does not read, and the height it takes wrapped across the card.
    QString unreadableText() const;
    double unreadableHeight() const;
    // The width of the header's network dots (none for fewer than two connections).
    double networkDotsWidth() const;

    TopologyVMInfo vm_;
    std::vector<TopologyNetworkInfo> networks_;
    QPixmap icon_;
    bool customIcon_;
};

// The port-forwarding rules of one machine, each in the colour of its adapter's network.
class PortForwardNodeItem : public NetworkCardItem {
    Q_OBJECT
public:
    static constexpr double kWidth = 190;
    using Rules = std::vector<std::pair<PortForwardingRule, QColor>>;

    PortForwardNodeItem(QString key, Rules rules);
    const Rules& rules() const { return rules_; }
    // "8080 → 80 TCP" per rule, after its name when it has one.
    QStringList ruleTexts() const;
    double cardHeight() const override;

protected:
    void paintCard(QPainter& painter, const QPalette& palette) override;

private:
    Rules rules_;
};

}  // namespace brennix

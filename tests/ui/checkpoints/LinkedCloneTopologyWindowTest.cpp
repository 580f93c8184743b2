/*
 * Checks the linked clone topology window from the outside: tests make clones in the fixture's
 * library, open the window through the router and read cards, links, selection, zoom, tooltips and
 * painted pixels from its canvas. Animations are not waited for; a test sets their current time by
 * hand and reads the state at that moment. A changed library reaches an open window through
 * itemsChanged(), while loadTopology() builds the diagram again on request. Clicks need a finished
 * fade-in, so tests that click first move the diagram animation to 300 ms.
 */
#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QGraphicsItem>
#include <QHelpEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QTest>
#include <QToolTip>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "CheckpointsTestFixture.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/Appearance.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// The topology window over base with the linked clone web1 forked at B and web2 of web1.
class LinkedCloneTopologyWindowTest : public CheckpointsTest {
protected:
    // The base fixture has to be set up first, because the registration uses its router and its
    // ui's context. Without the registration, open() would have no topology window to get.
    void SetUp() override {
        CheckpointsTest::SetUp();
        registerLinkedCloneTopologyWindow(router, ui->context);
    }

    // Gives null both when the router opens nothing and when it opens a window of another type, so
    // tests assert the result before using it. Showing the window and finishing its fade-in is
    // left to the caller.
    LinkedCloneTopologyWindow* open() {
        return dynamic_cast<LinkedCloneTopologyWindow*>(
            router.open("linkedclone-topology", std::string("linkedclone-topology")));
    }

    // The window on screen with its cards faded in.
    LinkedCloneTopologyWindow* openShown() {
        auto* window = open();
        if (window == nullptr) return nullptr;
        window->show();
        if (!QTest::qWaitForWindowExposed(window)) return nullptr;
        // 300 ms is the whole length of the fade, so this jump ends the animation and leaves the
        // cards opaque and ready for clicks.
        window->canvas().diagramAnimation()->setCurrentTime(300);
        return window;
    }

    static std::vector<std::pair<std::string, std::int64_t>> shown(
        const LinkedCloneTopologyWindow& window) {
        std::vector<std::pair<std::string, std::int64_t>> nodes;
        for (auto* item : window.canvas().nodes()) {
            // The canvas holds the general item type. The cast is unchecked and relies on this
            // window putting nothing but CloneNodeItem cards among its nodes.
            const auto& node = static_cast<CloneNodeItem*>(item)->node();
            nodes.emplace_back(node.name, node.depth);
        }
        return nodes;
    }

    // Searches the cards of the current diagram: one that is fading out is no longer found, which
    // the removal test relies on. Null means that no card has the name. After a rebuild, look a
    // card up again instead of keeping the pointer.
    CloneNodeItem* card(const LinkedCloneTopologyWindow& window, const std::string& name) {
        for (auto* item : window.canvas().nodes()) {
            auto* cardItem = static_cast<CloneNodeItem*>(item);
            if (cardItem->node().name == name) return cardItem;
        }
        return nullptr;
    }

    // Takes scene coordinates and turns them into viewport pixels, so callers can aim at a card
    // without knowing the zoom or scroll position. The event goes to the viewport because a
    // graphics view receives its mouse input there.
    void clickAt(LinkedCloneTopologyWindow& window, QPointF scenePoint) {
        auto& canvas = window.canvas();
        QTest::mouseClick(canvas.viewport(), Qt::LeftButton, {}, canvas.mapFromScene(scenePoint));
    }
};

TEST_F(LinkedCloneTopologyWindowTest, ShowsNoLinkedClonesUntilOneIsMadeThenTheTree) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Linked Clone Topology");
    std::vector<QString> menus;
    for (QAction* menu : window->menuBar()->actions()) menus.push_back(menu->text());
    EXPECT_EQ(menus, (std::vector<QString>{"Tools", "Help"}));
    EXPECT_TRUE(window->isShowingEmptyState());
    bool emptyText = false;
    for (auto* label : window->findChildren<QLabel*>()) {
        emptyText = emptyText || label->text() == "No Linked Clones";
    }
    EXPECT_TRUE(emptyText);

    // A clone made elsewhere appears once the library's list changes, without a refresh.
    makeLinkedClone(kBase, "web1", "B");
    makeLinkedClone("web1", "web2", "");
    ui->library.itemsChanged();
    EXPECT_FALSE(window->isShowingEmptyState());
    // base is no clone itself but stands in the tree as its root at depth 0; web1 is forked from
    // it and web2 from web1, which gives depths 1 and 2. The order of the cards is compared too.
    EXPECT_EQ(shown(*window), (std::vector<std::pair<std::string, std::int64_t>>{
                                  {"base", 0}, {"web1", 1}, {"web2", 2}}));
    auto* web1 = card(*window, "web1");
    ASSERT_NE(web1, nullptr);
    EXPECT_EQ(web1->node().forkCheckpointName, "B");
    EXPECT_EQ(web1->detailRows().size(), 3u);
    EXPECT_EQ(window->canvas().links().size(), 2u);
}

TEST_F(LinkedCloneTopologyWindowTest, ASelectedCardDimsTheOthersAndAnEmptyClickClearsIt) {
    makeLinkedClone(kBase, "web1", "B");
    makeLinkedClone(kBase, "web3", "C");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    // Cards take clicks once they have faded in.
    window->canvas().diagramAnimation()->setCurrentTime(300);
    auto* web1 = card(*window, "web1");
    ASSERT_NE(web1, nullptr);
    clickAt(*window, web1->mapToScene(web1->boundingRect().center()));
    // The selection is held as the text of the machine's id and not as a pointer to the card, so
    // it can outlive a rebuild of the cards.
    ASSERT_EQ(window->canvas().selectedKey(), QString::fromStdString(web1->node().id.toString()));
    for (auto* item : window->canvas().nodes()) {
        // isDimmed() changes together with the selection, but the opacity eases towards its goal.
        // Moving each card's own animation to its end makes the final 1.0 and 0.3 readable.
        item->stateAnimation()->setCurrentTime(TopologyNodeItem::kStateMs);
        EXPECT_EQ(item->isDimmed(), item != web1);
        EXPECT_EQ(item->opacity(), item == web1 ? 1.0 : 0.3);
    }
    // Only the selected card's own link is active.
    std::vector<bool> active;
    for (const auto& link : window->canvas().links()) {
        active.push_back(window->canvas().isLinkActive(link));
    }
    EXPECT_EQ(std::count(active.begin(), active.end(), true), 1);

    // A refresh keeps a selection whose machine is still there.
    window->loadTopology();
    EXPECT_TRUE(window->canvas().selectedKey().has_value());
    // Empty space clears it.
    clickAt(*window, QPointF(-30, -30));
    EXPECT_FALSE(window->canvas().selectedKey().has_value());
    for (auto* item : window->canvas().nodes()) EXPECT_FALSE(item->isDimmed());
}

// Covers two ways to zoom: the buttons step the factor by 0.2, while the wheel and pinches
// multiply it. A pinch in progress changes the factor but leaves lastZoom alone; its end stores
// the result there.
TEST_F(LinkedCloneTopologyWindowTest, ButtonsAndCtrlWheelZoom) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    auto& canvas = window->canvas();
    auto* zoomIn = canvas.zoomPanel()->findChild<QToolButton*>("plus.magnifyingglass");
    ASSERT_NE(zoomIn, nullptr);
    for (int i = 0; i < 4; ++i) zoomIn->click();
    // Four steps of 0.2 added to 1.0 give a double just below 1.8. Times 100 that is just under
    // 180, and the label cuts off the fraction, so it reads 179%.
    EXPECT_EQ(canvas.zoomLabel()->text(), "179%");
    // zoomScale() already holds the new factor, but the transform reaches it at the end of the
    // ease, so the animation has to be finished before the two can agree.
    canvas.zoomAnimation()->setCurrentTime(canvas.zoomAnimation()->duration());
    EXPECT_DOUBLE_EQ(canvas.transform().m11(), canvas.zoom().zoomScale());
    canvas.zoomPanel()->findChild<QToolButton*>("arrow.uturn.backward.circle")->click();
    EXPECT_EQ(canvas.zoomLabel()->text(), "100%");

    // Ctrl+wheel is one pinch of 1.1 per notch.
    QWheelEvent notch(QPointF(50, 50), canvas.mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas.viewport(), &notch);
    EXPECT_DOUBLE_EQ(canvas.zoom().zoomScale(), 1.1);
    EXPECT_DOUBLE_EQ(canvas.zoom().lastZoom(), 1.1);
    // An unfinished pinch of 3 would give 1.1 * 3 = 3.3, which is limited to 2.5, and lastZoom
    // stays at 1.1.
    canvas.pinch(3, false);
    EXPECT_EQ(canvas.zoom().zoomScale(), 2.5);
    EXPECT_DOUBLE_EQ(canvas.zoom().lastZoom(), 1.1);
    canvas.pinch(3, true);
    EXPECT_EQ(canvas.zoom().lastZoom(), 2.5);
}

// The buttons ease the drawn factor to the new one (0.2 s in and out, a damped spring without
// overshoot for the reset) while the label shows the new factor at once; a pinch cuts in.
TEST_F(LinkedCloneTopologyWindowTest, ZoomButtonsAnimateTheDrawnFactor) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto& canvas = window->canvas();
    auto* animation = canvas.zoomAnimation();
    struct Case {
        const char* button;
        int duration;
        double from;
        double to;
    };
    // The cases run on one canvas and build on each other, so from has to equal the to of the case
    // before. The reset is tried from above and below 1.0, and the last case ends at 1.0 for the
    // pinch that follows.
    const Case cases[] = {
        {"plus.magnifyingglass", 200, 1.0, 1.2},        {"plus.magnifyingglass", 200, 1.2, 1.4},
        {"arrow.uturn.backward.circle", 450, 1.4, 1.0}, {"minus.magnifyingglass", 200, 1.0, 0.8},
        {"arrow.uturn.backward.circle", 450, 0.8, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button + std::to_string(c.to));
        EXPECT_DOUBLE_EQ(canvas.shownScale(), c.from);
        canvas.zoomPanel()->findChild<QToolButton*>(c.button)->click();
        // The label is read before the animation is moved, so it has to come from the new factor
        // and not from the drawn one. The expected text cuts the fraction off just as the label
        // does.
        EXPECT_EQ(canvas.zoomLabel()->text(),
                  QString::number(static_cast<int>(canvas.zoom().zoomScale() * 100)) + "%");
        ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
        EXPECT_EQ(animation->duration(), c.duration);
        animation->setCurrentTime(0);
        EXPECT_DOUBLE_EQ(canvas.shownScale(), c.from);
        double previous = c.from;
        // Samples sixths of the duration: 33, 66, 99, 132, 165 and 198 ms for a 200 ms ease, 75 to
        // 375 ms for the 450 ms reset. Distances from the start are absolute, so the same checks
        // fit growing and shrinking factors, and staying short of the goal rules out an overshoot.
        for (int ms = c.duration / 6; ms < c.duration; ms += c.duration / 6) {
            animation->setCurrentTime(ms);
            const double shown = canvas.shownScale();
            EXPECT_GT(std::abs(shown - c.from), std::abs(previous - c.from)) << ms;
            EXPECT_LT(std::abs(shown - c.from), std::abs(c.to - c.from)) << ms;
            EXPECT_DOUBLE_EQ(canvas.transform().m11(), shown);
            previous = shown;
        }
        animation->setCurrentTime(c.duration);
        EXPECT_EQ(canvas.shownScale(), canvas.zoom().zoomScale());
        EXPECT_EQ(canvas.transform().m11(), canvas.zoom().zoomScale());
    }

    // A pinch during an animation applies at once and stops it.
    canvas.zoomPanel()->findChild<QToolButton*>("plus.magnifyingglass")->click();
    canvas.pinch(2, true);
    EXPECT_NE(animation->state(), QAbstractAnimation::Running);
    // The click had already set the factor to 1.2, so the pinch gives 1.2 * 2 = 2.4, although the
    // drawn factor was still easing up from 1.0.
    EXPECT_DOUBLE_EQ(canvas.shownScale(), 2.4);
    EXPECT_DOUBLE_EQ(canvas.transform().m11(), 2.4);
}

// A new diagram eases in: new cards fade from transparent, cards that stay glide from their old
// place, unchanged cards stay put, and the links fade in when they changed.
TEST_F(LinkedCloneTopologyWindowTest, ANewDiagramFadesAndMovesItsCardsIn) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto& canvas = window->canvas();
    auto* animation = canvas.diagramAnimation();
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation->duration(), 300);
    for (auto* node : canvas.nodes()) EXPECT_EQ(node->opacity(), 0.0);
    animation->setCurrentTime(150);
    for (auto* node : canvas.nodes()) {
        EXPECT_GT(node->opacity(), 0.0);
        EXPECT_LT(node->opacity(), 1.0);
    }
    animation->setCurrentTime(300);
    for (auto* node : canvas.nodes()) EXPECT_EQ(node->opacity(), 1.0);

    std::map<std::string, QPointF> before;
    for (auto* node : canvas.nodes()) {
        before[static_cast<CloneNodeItem*>(node)->node().name] = node->pos();
    }
    makeLinkedClone(kBase, "web3", "C");
    ui->library.itemsChanged();
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    ASSERT_NE(card(*window, "web3"), nullptr);
    EXPECT_EQ(card(*window, "base")->pos(), before["base"]);
    EXPECT_EQ(card(*window, "web3")->opacity(), 0.0);
    animation->setCurrentTime(150);
    const QPointF middle = card(*window, "base")->pos();
    EXPECT_EQ(card(*window, "web1")->pos(), before["web1"]);
    EXPECT_EQ(card(*window, "web1")->opacity(), 1.0);
    EXPECT_GT(card(*window, "web3")->opacity(), 0.0);
    EXPECT_LT(card(*window, "web3")->opacity(), 1.0);
    // The new card's link fades in with it; the link that was there stays solid and follows
    // base while it glides.
    const auto linkTo = [&](const std::string& name) -> const TopologyLink& {
        // A link is found by its child's key, because one parent may have several links. A missing
        // link throws, since a lambda that returns a reference has nothing to give back in that
        // case.
        const QString key = QString::fromStdString(card(*window, name)->node().id.toString());
        for (const auto& link : canvas.links()) {
            if (link.childKey == key) return link;
        }
        throw std::runtime_error("no link to " + name);
    };
    EXPECT_GT(canvas.linkOpacity(linkTo("web3")), 0.0);
    EXPECT_LT(canvas.linkOpacity(linkTo("web3")), 1.0);
    EXPECT_EQ(canvas.linkOpacity(linkTo("web1")), 1.0);
    const auto [middleStart, middleEnd] = canvas.linkEnds(linkTo("web1"));
    EXPECT_EQ(middleEnd, linkTo("web1").end);
    animation->setCurrentTime(300);
    EXPECT_EQ(canvas.linkOpacity(linkTo("web3")), 1.0);
    EXPECT_EQ(canvas.linkEnds(linkTo("web1")).first, linkTo("web1").start);
    const QPointF end = card(*window, "base")->pos();
    // At 150 ms the drawn start was off its final place by exactly as much as base was off its
    // own, so the link was still attached to the moving card.
    EXPECT_EQ(middleStart - linkTo("web1").start, middle - end);
    // base centres between its two children, passing through the places between.
    ASSERT_NE(end, before["base"]);
    EXPECT_GT(std::abs(middle.y() - before["base"].y()), 0.0);
    EXPECT_LT(std::abs(middle.y() - before["base"].y()), std::abs(end.y() - before["base"].y()));
    EXPECT_EQ(card(*window, "web3")->opacity(), 1.0);
    EXPECT_NE(animation->state(), QAbstractAnimation::Running);

    window->loadTopology();  // the same diagram again: nothing to animate
    EXPECT_NE(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(card(*window, "base")->pos(), end);
}

// Selecting and clearing ease each card's dimming, border and shadow over 0.2 s, turning back
// from wherever a change finds them.
TEST_F(LinkedCloneTopologyWindowTest, SelectionEasesDimmingAndShadows) {
    makeLinkedClone(kBase, "web1", "B");
    makeLinkedClone(kBase, "web3", "C");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto& canvas = window->canvas();
    canvas.diagramAnimation()->setCurrentTime(300);
    auto* web1 = card(*window, "web1");
    auto* base = card(*window, "base");
    ASSERT_NE(web1, nullptr);
    ASSERT_NE(base, nullptr);
    // Every card casts a blurred shadow in its generation's colour, quiet while not selected.
    for (auto* item : canvas.nodes()) {
        auto* shadow = item->shadow();
        ASSERT_NE(shadow, nullptr);
        const QColor colour = topologyColor(static_cast<CloneNodeItem*>(item)->node().depth);
        EXPECT_EQ(shadow->color().rgb(), colour.rgb());
        EXPECT_NEAR(shadow->color().alphaF(), 0.12, 0.005);
        EXPECT_DOUBLE_EQ(shadow->blurRadius(), 6);
        EXPECT_EQ(shadow->offset(), QPointF(0, 3));
    }
    EXPECT_NE(base->shadow()->color().rgb(), web1->shadow()->color().rgb());

    canvas.setSelectedKey(web1->key());
    struct Step {
        int ms;
        double selectedLevel;
        double dimmedOpacity;
        double blur;
        double alpha;
    };
    // Ease in and out: a quarter of the way after a quarter of the time is less than linear.
    for (const Step& step : std::vector<Step>{{0, 0, 1, 6, 0.12},
                                              {50, 0.125, 0.9125, 7, 0.155},
                                              {100, 0.5, 0.65, 10, 0.26},
                                              {200, 1, 0.3, 14, 0.4}}) {
        // The other columns follow from the level: opacity is 1 - 0.7 * level, blur 6 + 8 * level
        // and alpha 0.12 + 0.28 * level. At 50 of 200 ms a quadratic ease gives 2 * 0.25 * 0.25 =
        // 0.125, hence 0.9125, 7 and 0.155.
        SCOPED_TRACE(step.ms);
        for (auto* item : canvas.nodes()) item->stateAnimation()->setCurrentTime(step.ms);
        EXPECT_DOUBLE_EQ(web1->selectionLevel(), step.selectedLevel);
        EXPECT_DOUBLE_EQ(web1->opacity(), 1.0);
        EXPECT_DOUBLE_EQ(base->dimLevel(), step.selectedLevel);
        EXPECT_NEAR(base->opacity(), step.dimmedOpacity, 1e-9);
        EXPECT_DOUBLE_EQ(base->selectionLevel(), 0);
        EXPECT_NEAR(web1->shadow()->blurRadius(), step.blur, 1e-9);
        EXPECT_NEAR(web1->shadow()->color().alphaF(), step.alpha, 0.005);
        EXPECT_DOUBLE_EQ(base->shadow()->blurRadius(), 6);
    }
    EXPECT_TRUE(web1->isSelectedNode());
    EXPECT_TRUE(base->isDimmed());

    // Cleared halfway back, then selected again: it turns from where it was.
    canvas.setSelectedKey(std::nullopt);
    EXPECT_FALSE(base->isDimmed());
    // The way back starts at 0.3, and half of the time covers half of the 0.7 to go: 0.3 + 0.35 =
    // 0.65.
    base->stateAnimation()->setCurrentTime(100);
    EXPECT_NEAR(base->opacity(), 0.65, 1e-9);
    canvas.setSelectedKey(web1->key());
    EXPECT_EQ(base->stateAnimation()->state(), QAbstractAnimation::Running);
    // Starting over from the bright look would show 1.0 here.
    EXPECT_NEAR(base->opacity(), 0.65, 1e-9);
    base->stateAnimation()->setCurrentTime(200);
    EXPECT_NEAR(base->opacity(), 0.3, 1e-9);

    // A rebuild keeps the look of the cards that stay, with nothing to ease.
    window->loadTopology();
    canvas.diagramAnimation()->setCurrentTime(300);
    // The rebuild may have replaced the cards, so they are looked up again by name.
    base = card(*window, "base");
    EXPECT_NEAR(base->opacity(), 0.3, 1e-9);
    EXPECT_NE(base->stateAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_NEAR(card(*window, "web1")->shadow()->blurRadius(), 14, 1e-9);
}

// The fork checkpoint's and the disks' rows each tell their own text when hovered; the rest of
// the card tells nothing.
TEST_F(LinkedCloneTopologyWindowTest, EachCutRowOfACardHasItsOwnTooltip) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = openShown();
    ASSERT_NE(window, nullptr);
    auto& canvas = window->canvas();
    auto* web1 = card(*window, "web1");
    ASSERT_NE(web1, nullptr);
    const std::vector<QString> rows = web1->detailRows();
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[1], "Forked from: B");
    // Moves the pointer to a place in web1 and sends the tooltip event by hand, so there is no
    // waiting for the usual delay. Gives the text on screen, or an empty string when no tooltip is
    // visible.
    const auto hover = [&](QPointF inCard) {
        const QPoint at = canvas.mapFromScene(web1->mapToScene(inCard));
        QTest::mouseMove(canvas.viewport(), at);
        QHelpEvent help(QEvent::ToolTip, at, canvas.viewport()->mapToGlobal(at));
        QApplication::sendEvent(canvas.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    };
    struct Case {
        const char* place;
        QPointF inCard;
        std::string tooltip;
    };
    // The two places without a tooltip come first, so no tooltip of an earlier case can still be
    // on screen when none is expected. Row indexes follow detailRows(): 0 processors, 1 fork
    // checkpoint, 2 disks.
    for (const Case& test :
         {Case{"name", QPointF(80, 18), ""},
          Case{"processors", web1->detailRowRect(0).center(), ""},
          Case{"fork checkpoint", web1->detailRowRect(1).center(), rows[1].toStdString()},
          Case{"disks", web1->detailRowRect(2).center(), rows[2].toStdString()}}) {
        SCOPED_TRACE(test.place);
        EXPECT_EQ(hover(test.inCard), test.tooltip);
    }
    // A click on a row still chooses the card.
    clickAt(*window, web1->mapToScene(web1->detailRowRect(2).center()));
    EXPECT_EQ(canvas.selectedKey(), web1->key());
}

// A stopped machine's dot is the text colour at half strength, in both appearances.
TEST_F(LinkedCloneTopologyWindowTest, AStoppedMachinesDotIsDrawnAtHalfStrength) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = openShown();
    ASSERT_NE(window, nullptr);
    auto* web1 = card(*window, "web1");
    ASSERT_NE(web1, nullptr);
    ASSERT_FALSE(web1->node().isRunning);
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        SCOPED_TRACE(toText(appearance));
        applyAppearance(appearance);
        QCoreApplication::processEvents();
        const QPalette palette = window->canvas().viewport()->palette();
        // Inside the loop, card is this image and hides the fixture's card(), so web1 has to be
        // looked up before. The image is filled with the window colour first, because the
        // half-transparent dot blends with whatever lies under it.
        QImage card(web1->boundingRect().size().toSize(), QImage::Format_ARGB32);
        card.fill(palette.color(QPalette::Window));
        {
            // The inner block ends the painter before the pixels are read. The shift by 1 in x and
            // y is added to the dot's centre below as well, so the two must change together.
            QPainter painter(&card);
            painter.translate(1, 1);
            web1->paint(&painter, nullptr, window->canvas().viewport());
        }
        const QPoint centre = (CloneNodeItem::stateDotRect().center() + QPointF(1, 1)).toPoint();
        QColor half = palette.color(QPalette::WindowText);
        half.setAlphaF(0.5);
        const QColor expected = composited(half, palette.color(QPalette::Window));
        const QColor shown = card.pixelColor(centre);
        EXPECT_NEAR(shown.red(), expected.red(), 3) << shown.name().toStdString();
        EXPECT_NEAR(shown.green(), expected.green(), 3) << shown.name().toStdString();
        EXPECT_NEAR(shown.blue(), expected.blue(), 3) << shown.name().toStdString();
    }
    // The appearance is set without naming a window and outlasts this one, so light is put back
    // for the tests that follow.
    applyAppearance(AppAppearance::light);
}

// A switch of the appearance either way repaints the cards on screen in the new window colour.
TEST_F(LinkedCloneTopologyWindowTest, CardsOnScreenFollowASwitchOfTheAppearance) {
    makeLinkedClone(kBase, "web1", "B");
    for (const auto& [from, to] : {std::pair{AppAppearance::light, AppAppearance::dark},
                                   std::pair{AppAppearance::dark, AppAppearance::light}}) {
        SCOPED_TRACE(std::string(toText(from)) + " to " + std::string(toText(to)));
        applyAppearance(from);
        auto* window = openShown();
        ASSERT_NE(window, nullptr);
        auto* web1 = card(*window, "web1");
        ASSERT_NE(web1, nullptr);
        QCoreApplication::processEvents();
        applyAppearance(to);
        QCoreApplication::processEvents();
        // A blank spot of the card: halfway down, in its right margin.
        auto& canvas = window->canvas();
        const QPointF blank(CloneNodeItem::kWidth - 7, web1->height() / 2);
        // Goes from card to scene, to viewport, to window: grab() draws the whole window, so the
        // pixel is needed in window coordinates.
        const QPoint spot =
            canvas.viewport()->mapTo(window, canvas.mapFromScene(web1->mapToScene(blank)));
        const QColor shown = window->grab().toImage().pixelColor(spot);
        EXPECT_EQ(shown.name().toStdString(),
                  QApplication::palette().color(QPalette::Window).name().toStdString());
        // The next round opens the window under the same name, so this one is deleted first and
        // the new one starts in the other appearance.
        delete window;
    }
    applyAppearance(AppAppearance::light);
}

// A machine that leaves the library fades out where it was, with its link, and takes no clicks
// meanwhile; it is gone when the animation ends.
TEST_F(LinkedCloneTopologyWindowTest, ARemovedCardFadesOutWithItsLink) {
    makeLinkedClone(kBase, "web1", "B");
    makeLinkedClone(kBase, "web3", "C");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    auto& canvas = window->canvas();
    auto* animation = canvas.diagramAnimation();
    animation->setCurrentTime(300);
    auto* web3 = card(*window, "web3");
    ASSERT_NE(web3, nullptr);
    const QPointF place = web3->pos();
    const QString key = web3->key();
    // This is a copy, so the link can still be asked for its opacity after the canvas has built a
    // new list.
    const TopologyLink link = canvas.links().back();
    ASSERT_EQ(link.childKey, key);

    // The order matters: the bundle leaves the disk, the library reads its items again, and only
    // then is the window told of the change.
    std::filesystem::remove_all(bundle("web3"));
    library->loadItems();
    ui->library.itemsChanged();
    ASSERT_EQ(card(*window, "web3"), nullptr);
    // The card itself moves to the leaving list, so the old pointer can be used until the fade
    // ends. Place and key were copied earlier, and after the fade only the key is used.
    ASSERT_EQ(canvas.leavingNodes(), std::vector<TopologyNodeItem*>{web3});
    EXPECT_EQ(web3->opacity(), 1.0);
    EXPECT_EQ(canvas.linkOpacity(link), 1.0);
    animation->setCurrentTime(150);
    EXPECT_GT(web3->opacity(), 0.0);
    EXPECT_LT(web3->opacity(), 1.0);
    EXPECT_EQ(web3->pos(), place);
    EXPECT_NEAR(canvas.linkOpacity(link), web3->opacity(), 1e-9);
    // A click on the fading card is a click on empty space.
    canvas.setSelectedKey(card(*window, "web1")->key());
    // web1 was selected just before, so the click has something to clear. Had the fading card
    // taken the click, web3 would be selected instead.
    clickAt(*window, web3->mapToScene(web3->boundingRect().center()));
    EXPECT_FALSE(canvas.selectedKey().has_value());
    animation->setCurrentTime(300);
    EXPECT_TRUE(canvas.leavingNodes().empty());
    EXPECT_EQ(canvas.links().size(), 1u);
    // Going through the scene's items also finds a card that left the canvas's lists but is still
    // on the scene. Items of other kinds give null from the cast and pass.
    for (auto* item : canvas.scene()->items()) {
        auto* node = dynamic_cast<TopologyNodeItem*>(item);
        EXPECT_TRUE(node == nullptr || node->key() != key);
    }
}

}  // namespace
}  // namespace brennix::test

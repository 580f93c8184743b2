#include <gtest/gtest.h>

#include <QLabel>
#include <QMenuBar>
#include <QTest>
#include <QWheelEvent>

#include "CheckpointsTestFixture.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// The topology window over base with the linked clone web1 forked at B and web2 of web1.
class LinkedCloneTopologyWindowTest : public CheckpointsTest {
protected:
    void SetUp() override {
        CheckpointsTest::SetUp();
        registerLinkedCloneTopologyWindow(router, ui->context);
    }

    LinkedCloneTopologyWindow* open() {
        return dynamic_cast<LinkedCloneTopologyWindow*>(
            router.open("linkedclone-topology", std::string("linkedclone-topology")));
    }

    static std::vector<std::pair<std::string, std::int64_t>> shown(
        const LinkedCloneTopologyWindow& window) {
        std::vector<std::pair<std::string, std::int64_t>> nodes;
        for (auto* item : window.canvas().nodes()) {
            const auto& node = static_cast<CloneNodeItem*>(item)->node();
            nodes.emplace_back(node.name, node.depth);
        }
        return nodes;
    }

    CloneNodeItem* card(const LinkedCloneTopologyWindow& window, const std::string& name) {
        for (auto* item : window.canvas().nodes()) {
            auto* cardItem = static_cast<CloneNodeItem*>(item);
            if (cardItem->node().name == name) return cardItem;
        }
        return nullptr;
    }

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
    EXPECT_EQ(shown(*window),
              (std::vector<std::pair<std::string, std::int64_t>>{{"base", 0}, {"web1", 1},
                                                                 {"web2", 2}}));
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
    auto* web1 = card(*window, "web1");
    ASSERT_NE(web1, nullptr);
    clickAt(*window, web1->mapToScene(web1->boundingRect().center()));
    ASSERT_EQ(window->canvas().selectedKey(), QString::fromStdString(web1->node().id.toString()));
    for (auto* item : window->canvas().nodes()) {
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

TEST_F(LinkedCloneTopologyWindowTest, ButtonsAndCtrlWheelZoom) {
    makeLinkedClone(kBase, "web1", "B");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    auto& canvas = window->canvas();
    auto* zoomIn = canvas.zoomPanel()->findChild<QToolButton*>("plus.magnifyingglass");
    ASSERT_NE(zoomIn, nullptr);
    for (int i = 0; i < 4; ++i) zoomIn->click();
    EXPECT_EQ(canvas.zoomLabel()->text(), "179%");
    EXPECT_DOUBLE_EQ(canvas.transform().m11(), canvas.zoom().zoomScale());
    canvas.zoomPanel()->findChild<QToolButton*>("arrow.uturn.backward.circle")->click();
    EXPECT_EQ(canvas.zoomLabel()->text(), "100%");

    // Ctrl+wheel is one pinch of 1.1 per notch.
    QWheelEvent notch(QPointF(50, 50), canvas.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas.viewport(), &notch);
    EXPECT_DOUBLE_EQ(canvas.zoom().zoomScale(), 1.1);
    EXPECT_DOUBLE_EQ(canvas.zoom().lastZoom(), 1.1);
    canvas.pinch(3, false);
    EXPECT_EQ(canvas.zoom().zoomScale(), 2.5);
    EXPECT_DOUBLE_EQ(canvas.zoom().lastZoom(), 1.1);
    canvas.pinch(3, true);
    EXPECT_EQ(canvas.zoom().lastZoom(), 2.5);
}

}  // namespace
}  // namespace brennix::test

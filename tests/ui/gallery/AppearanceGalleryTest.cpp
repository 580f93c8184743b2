#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "library/BrennixManager.h"
#include "server/http/CertificateManager.h"
#include "support/MachineStateSetup.h"
#include "support/ui/AppearanceSwitch.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/TopologyCanvas.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/networks/view/NetworkTopologyItems.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"
#include "ui/settings/view/SettingsWindow.h"
#include "ui/stats/view/StatsWidgets.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// One element measured on its own, as a person measures it on a screenshot: the strongest
// contrast any pixel of its area has against the colour most of the area shows (for a text or
// symbol, its darkest or brightest glyph pixel against what it is drawn on).
struct MeasuredElement {
    const char* window;  // the gallery window's id
    const char* what;
    double needed;
    // The element's area in the window's coordinates; none when the window does not show it.
    std::function<std::optional<QRect>(QWidget& window)> area;
};

// What the small texts measured here (10 px or so) must read on this rendering, so that they read
// 4.5:1 on screens that smooth text otherwise too. Where a small letter's stems fall across pixels
// depends on the screen's font options (greyscale or subpixel smoothing, hinting, size): the same
// colours read up to about half a point lower on such a screen, while painted symbols read alike.
// The windows' tones for small text keep that margin.
constexpr double kSmallTextReading = kTextContrast + 0.5;

QRect inWindow(QWidget& widget, const QRect& area) {
    return QRect(widget.mapTo(widget.window(), area.topLeft()), area.size());
}

// `rect` of `item` (in its coordinates) as the window shows it.
QRect inWindow(QGraphicsView& view, const QGraphicsItem& item, const QRectF& rect) {
    const QRect shown = view.mapFromScene(item.mapToScene(rect)).boundingRect();
    return QRect(view.viewport()->mapTo(view.window(), shown.topLeft()), shown.size());
}

// The first shown card of `view`'s diagram that `matches`.
template <typename Item>
Item* diagramCard(QWidget& window, const std::function<bool(const Item&)>& matches) {
    for (auto* view : window.findChildren<TopologyCanvas*>()) {
        if (!view->isVisible() || view->scene() == nullptr) continue;
        for (QGraphicsItem* item : view->scene()->items()) {
            auto* card = dynamic_cast<Item*>(item);
            if (card != nullptr && card->isVisible() && matches(*card)) return card;
        }
    }
    return nullptr;
}

TopologyCanvas* canvasOf(QWidget& window) {
    for (auto* view : window.findChildren<TopologyCanvas*>()) {
        if (view->isVisible()) return view;
    }
    return nullptr;
}

// A symbol's area: the rectangle around `rect` grown by `margin`, so that the colour it is
// drawn on is what most of the area shows.
QRect around(const QRect& rect, int margin) { return rect.adjusted(-margin, -margin, margin, margin); }

std::optional<QRect> sharedNATCard(QWidget& window, bool symbol) {
    TopologyCanvas* view = canvasOf(window);
    auto* card = diagramCard<NetworkNodeItem>(
        window, [](const NetworkNodeItem& item) { return item.network().isDefaultNAT; });
    if (view == nullptr || card == nullptr) return std::nullopt;
    view->centerOn(card);
    if (symbol) {
        const QRectF circle = card->symbolCircle();
        return inWindow(*view, *card, QRectF(circle.center() - QPointF(12, 12), QSizeF(24, 24)));
    }
    return inWindow(*view, *card, card->badgeRect());
}

std::optional<QRect> switcherCard(QWidget& window, const char* state, bool dot) {
    for (auto* card : window.findChildren<VMSwitcherCard*>()) {
        if (card->item().stateLabel != state) continue;
        const QRect shown = card->stateDot().toAlignedRect();
        if (dot) return around(inWindow(*card, shown), 3);
        const QRect text(shown.right() + 3, shown.center().y() - 7,
                         card->width() - shown.right() - 3 - 5, 14);
        return inWindow(*card, text);
    }
    return std::nullopt;
}

QWidget* namedChild(QWidget& window, const QString& text) {
    for (auto* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->text() == text)
            return label;
        if (auto* button = qobject_cast<QAbstractButton*>(widget);
            button != nullptr && button->text() == text)
            return button;
    }
    return nullptr;
}

// The whole of `widget` when it is shown.
std::optional<QRect> shownWidget(QWidget* widget) {
    if (widget == nullptr || !widget->isVisible()) return std::nullopt;
    return inWindow(*widget, widget->rect());
}

// The first link that the help page shows whole, from its first letter to its last.
std::optional<QRect> firstShownLink(QWidget& window) {
    for (auto* browser : window.findChildren<QTextBrowser*>()) {
        if (!browser->isVisible()) continue;
        QWidget& viewport = *browser->viewport();
        for (QTextBlock block = browser->document()->begin(); block.isValid();
             block = block.next()) {
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                const QTextFragment piece = fragment.fragment();
                if (!piece.charFormat().isAnchor() || piece.length() < 3) continue;
                QTextCursor cursor(browser->document());
                cursor.setPosition(piece.position());
                const QRect first = browser->cursorRect(cursor);
                cursor.setPosition(piece.position() + piece.length());
                const QRect last = browser->cursorRect(cursor);
                // On one line, inside the viewport.
                if (first.top() != last.top()) continue;
                const QRect link(first.topLeft(), QPoint(last.left(), first.bottom()));
                if (!viewport.rect().contains(link)) continue;
                return inWindow(viewport, link);
            }
        }
    }
    return std::nullopt;
}

// The tallest bar of the window's chart: the small text above it (`label`), or its left edge
// with the chart's background beside it.
std::optional<QRect> tallestBar(QWidget& window, bool label) {
    for (auto* chartView : window.findChildren<BarChartView*>()) {
        if (!chartView->isVisible()) continue;
        const BarChart& chart = chartView->chart();
        std::optional<std::size_t> tallest;
        for (std::size_t i = 0; i < chart.bars.size(); ++i) {
            if (!tallest || chart.bars[i].value > chart.bars[*tallest].value) tallest = i;
        }
        if (!tallest || chart.bars[*tallest].value <= 0) continue;
        if (label) {
            if (chart.bars[*tallest].annotation.isEmpty()) continue;
            return inWindow(*chartView,
                            chart.annotationRect(*tallest, chartView->chartArea()).toAlignedRect());
        }
        const QRect bar = chart.barRect(*tallest, chartView->chartArea()).toAlignedRect();
        return inWindow(*chartView, QRect(bar.left() - 6, bar.center().y() - 5, 9, 10));
    }
    return std::nullopt;
}

// The warning badge of the main list's chosen row.
WarningBadgeView* chosenRowBadge(QWidget& window) {
    for (auto* badge : window.findChildren<WarningBadgeView*>()) {
        if (badge->isVisible()) return badge;
    }
    return nullptr;
}

std::vector<MeasuredElement> measuredElements() {
    const std::string settings(kSettingsWindowId);
    return {
        {"settings", "chosen tab's label", kSmallTextReading,
         [](QWidget& window) -> std::optional<QRect> {
             auto* tabs = dynamic_cast<SettingsWindow*>(&window);
             if (tabs == nullptr) return std::nullopt;
             QToolButton* tab = tabs->tabButton(tabs->selectedTab());
             // The label alone, under the symbol: the symbol reaches 3 pixels below its size (its
             // dark foot would otherwise be measured instead of the label's letters).
             const int top = 8 + tab->iconSize().height() + 4;
             return inWindow(*tab, QRect(2, top, tab->width() - 4, tab->height() - top - 3));
         }},
        {"settings", "CLI tab's link \"Replace\"", kSmallTextReading,
         [](QWidget& window) { return shownWidget(namedChild(window, "Replace")); }},
        {"settings", "CLI tab's text of an HTTPS that could not start", kSmallTextReading,
         [](QWidget& window) {
             return shownWidget(window.findChild<QLabel*>("httpsStatus"));
         }},
        {"help-view", "a link of the page", kTextContrast,
         [](QWidget& window) { return firstShownLink(window); }},
        {"stats-all-view", "uptime bar's label", kSmallTextReading,
         [](QWidget& window) { return tallestBar(window, true); }},
        {"stats-all-view", "uptime bar", kControlContrast,
         [](QWidget& window) { return tallestBar(window, false); }},
        {"network-topology", "\"Shared NAT\" badge", kSmallTextReading,
         [](QWidget& window) { return sharedNATCard(window, false); }},
        {"network-topology", "NAT network's symbol", kControlContrast,
         [](QWidget& window) { return sharedNATCard(window, true); }},
        {"network-topology", "running machine's dot", kControlContrast,
         [](QWidget& window) -> std::optional<QRect> {
             TopologyCanvas* view = canvasOf(window);
             auto* card = diagramCard<VMNodeItem>(
                 window, [](const VMNodeItem& item) { return item.vm().isRunning; });
             if (view == nullptr || card == nullptr) return std::nullopt;
             view->centerOn(card);
             return around(inWindow(*view, *card, card->stateDot()), 3);
         }},
        {"vm-switcher", "running card's dot", kControlContrast,
         [](QWidget& window) { return switcherCard(window, "Running", true); }},
        {"vm-switcher", "paused card's dot", kControlContrast,
         [](QWidget& window) { return switcherCard(window, "Paused", true); }},
        {"vm-switcher", "running card's \"Running\"", kSmallTextReading,
         [](QWidget& window) { return switcherCard(window, "Running", false); }},
        {"vm-switcher", "hint \"↩  Select\"'s word", kSmallTextReading,
         [](QWidget& window) -> std::optional<QRect> {
             QWidget* hint = namedChild(window, QString::fromUtf8("↩  Select"));
             if (hint == nullptr) return std::nullopt;
             // The word alone: the arrow before it is a symbol, whose stroke covers whole pixels
             // and reads darker than the small letters ever do.
             const int word =
                 QFontMetrics(hint->font()).horizontalAdvance(QString::fromUtf8("↩  "));
             return inWindow(*hint, hint->rect().adjusted(word, 0, 0, 0));
         }},
        {"MainWindow", "warning badge on the chosen row", kControlContrast,
         [](QWidget& window) -> std::optional<QRect> {
             WarningBadgeView* badge = chosenRowBadge(window);
             if (badge == nullptr) return std::nullopt;
             return inWindow(*badge, badge->rect());
         }},
        {"MainWindow", "chosen row's outline", kControlContrast,
         [](QWidget& window) -> std::optional<QRect> {
             WarningBadgeView* badge = chosenRowBadge(window);
             if (badge == nullptr || badge->parentWidget() == nullptr ||
                 badge->parentWidget()->parentWidget() == nullptr) {
                 return std::nullopt;
             }
             // The frame around the row: its left edge, with the chosen tint inside.
             QWidget* frame = badge->parentWidget()->parentWidget();
             return inWindow(*frame, QRect(0, frame->height() / 4, 6, frame->height() / 2));
         }},
    };
}

using OpenedWindows = std::vector<std::pair<GalleryWindow, QPointer<QWidget>>>;

class AppearanceGalleryTest : public WindowGalleryTest {
protected:
    void TearDown() override {
        deleteUiTopLevelWindows();
        applyAppearance(AppAppearance::light);
        ui->context.server = nullptr;
        WindowGalleryTest::TearDown();
    }

    void settle() {
        for (int round = 0; round < 5; ++round) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
    }

    // Every element of measuredElements() that reads fainter than it needs, each measured on the
    // pixels of its window in the state that shows it: the main list with a row that warns
    // chosen by a click and framed for the focus, Settings' CLI tab with HTTPS on, its
    // certificate in place and a server that could not load it.
    std::vector<std::string> faintMeasuredElements(const OpenedWindows& opened) {
        std::vector<std::string> faint;
        for (const auto& [kind, window] : opened) {
            if (window.isNull() || kind.id != kMainWindowId) continue;
            WarningBadgeView* badge = chosenRowBadge(*window);
            if (badge == nullptr) {
                faint.push_back("no row of the main list warns");
                continue;
            }
            QTest::mouseClick(badge->parentWidget(), Qt::LeftButton, {}, QPoint(4, 4));
            settle();
            EXPECT_TRUE(focusChosenList(*window));
            settle();
        }
        for (const MeasuredElement& element : measuredElements()) {
            QWidget* window = nullptr;
            for (const auto& [kind, shown] : opened) {
                if (kind.id == element.window) window = shown.data();
            }
            if (window == nullptr) {
                faint.push_back(std::string(element.window) + " did not open");
                continue;
            }
            if (auto* settingsWindow = dynamic_cast<SettingsWindow*>(window);
                settingsWindow != nullptr && std::string_view(element.what).starts_with("CLI")) {
                ui->settings.set(SettingsKeys::httpsEnabled, true);
                QTest::mouseClick(settingsWindow->tabButton(SettingsTab::cli), Qt::LeftButton);
                settle();
            }
            const auto area = element.area(*window);
            if (!area) {
                faint.push_back(std::string(element.window) + ": " + element.what + " not shown");
                continue;
            }
            // The window's own picture holds what a screenshot of it holds: on the offscreen
            // platform as on an X screen, Qt paints the window with its raster engine and draws
            // text with the options fontconfig gives (greyscale smoothing, slight hinting), so
            // the letters' smoothed edges are the same pixels either way.
            const QImage picture =
                window->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(*area);
            const double contrast = strongestContrast(picture, mostFrequentColor(picture));
            if (contrast + 0.005 < element.needed) {
                faint.push_back(QString("%1: %2 %3:1 (needs %4:1)")
                                    .arg(element.window, element.what)
                                    .arg(contrast, 0, 'f', 2)
                                    .arg(element.needed, 0, 'f', 1)
                                    .toStdString());
            }
        }
        return faint;
    }

    FellBackServer server;
};

// Every window is opened in one appearance, the appearance is switched as the settings window
// switches it, and what each window then shows, active with the focus in its list with a chosen
// row, is measured on its pixels; the elements measured one by one are measured in the
// appearance the windows were built in too.
TEST_F(AppearanceGalleryTest, EveryWindowStaysReadableAfterTheAppearanceSwitchesEitherWay) {
    ui->settings.set(SettingsKeys::favorites, true);
    ui->settings.set(SettingsKeys::showExtraDetails, true);
    ui->context.server = &server;
    ASSERT_TRUE(storeGalleryTokens());
    // The HTTPS identity the server was asked to load.
    const auto appFolder = library->appURL();
    ASSERT_TRUE(appFolder.has_value());
    std::ofstream(*appFolder / CertificateManager::kCertificateFileName) << "not loadable";
    // A running machine for the diagrams' run state.
    ASSERT_NE(installStateHandle(*library, F::kUbuntu, MachineState::running), nullptr);
    for (const AppearanceSwitch change : kEitherWay) {
        const std::string trace = change.describe();
        SCOPED_TRACE(trace);
        chooseAppearance(ui->settings, change.from);
        ui->settings.set(SettingsKeys::httpsEnabled, false);
        OpenedWindows opened;
        for (const auto& kind : galleryWindows()) {
            QWidget* window = gallery->open(kind);
            EXPECT_NE(window, nullptr) << kind.name();
            opened.emplace_back(kind, window);
        }
        for (const auto& [kind, window] : opened) {
            if (!window.isNull()) showGalleryContent(*window);
        }
        auto* main = dynamic_cast<MainWindow*>(opened.front().second.data());
        ASSERT_NE(main, nullptr);
        settle();
        for (const auto& [kind, window] : opened) {
            if (!window.isNull()) chooseFirstRows(*window);
        }
        // The machine switcher, a panel of its own with its key hints.
        VMSwitcherWindow::Entry running;
        running.item = {F::kUbuntu, "Running", SwitcherStateColor::green};
        VMSwitcherWindow::Entry paused;
        paused.item = {F::kRocky, "Paused", SwitcherStateColor::orange};
        auto* switcher = new VMSwitcherWindow({running, paused});
        switcher->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(switcher));
        opened.emplace_back(GalleryWindow{"vm-switcher", std::nullopt}, switcher);
        settle();
        ASSERT_TRUE(main->searchBar()->isVisible());
        EXPECT_EQ(faintMeasuredElements(opened), std::vector<std::string>{})
            << "built in " << toText(change.from);

        chooseAppearance(ui->settings, change.to);
        settle();
        ASSERT_EQ(isDarkAppearance(), change.to == AppAppearance::dark);
        for (const auto& [kind, window] : opened) {
            if (window.isNull()) continue;
            EXPECT_TRUE(focusChosenList(*window)) << kind.name();
            settle();
            const auto faint = faintElements(*window);
            EXPECT_TRUE(faint.empty()) << trace << ", " << kind.name() << ":\n" << describe(faint);
        }
        EXPECT_EQ(faintMeasuredElements(opened), std::vector<std::string>{}) << trace;
        deleteUiTopLevelWindows();
        settle();
    }
}

// The style sheets of every widget of the open windows (shown or not yet: error texts, hints)
// that name a colour themselves ("#d70015", "rgb(…)") rather than through the palette, each with
// where it is.
std::map<QString, QString> colourSheets() {
    static const QRegularExpression namedColour(R"(#[0-9a-fA-F]{3,8}\b|rgba?\s*\()");
    std::map<QString, QString> sheets;
    for (QWidget* widget : QApplication::allWidgets()) {
        const QString sheet = widget->styleSheet();
        if (!namedColour.match(sheet).hasMatch()) continue;
        const QString name = widget->objectName().isEmpty()
                                 ? QString::fromUtf8(widget->metaObject()->className())
                                 : widget->objectName();
        sheets.emplace(sheet, name + " in " + widget->window()->windowTitle());
    }
    return sheets;
}

// A colour computed once, when a window was built, stays that appearance's colour after a
// switch. Every window is built in one appearance and switched to the other, and what its style
// sheets name is compared with what the same windows name when built in the other appearance:
// a sheet that only the switched windows show holds a colour of the appearance they were built
// in.
TEST_F(AppearanceGalleryTest, StyleSheetsAfterASwitchAreThoseOfWindowsBuiltInTheNewAppearance) {
    ui->settings.set(SettingsKeys::favorites, true);
    ui->settings.set(SettingsKeys::showExtraDetails, true);
    ASSERT_TRUE(storeGalleryTokens());
    const auto openAll = [this] {
        for (const auto& kind : galleryWindows()) {
            QWidget* window = gallery->open(kind);
            EXPECT_NE(window, nullptr) << kind.name();
            if (window != nullptr) showGalleryContent(*window);
        }
        settle();
    };
    for (const AppearanceSwitch change : kEitherWay) {
        const std::string trace = change.describe();
        SCOPED_TRACE(trace);
        chooseAppearance(ui->settings, change.from);
        openAll();
        chooseAppearance(ui->settings, change.to);
        settle();
        const auto switched = colourSheets();
        deleteUiTopLevelWindows();
        settle();
        openAll();
        const auto built = colourSheets();
        deleteUiTopLevelWindows();
        settle();
        std::vector<std::string> stale;
        for (const auto& [sheet, where] : switched) {
            if (!built.contains(sheet)) stale.push_back((where + ": " + sheet).toStdString());
        }
        EXPECT_EQ(stale, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace brennix::test

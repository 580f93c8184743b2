/*
 * Drives the timeline window from snapshots on disk to rows, gaps, toolbar and actions, then
 * checks single rows, cards and gap labels on their own. The window is opened by name through a
 * router, and the tests pump the main queue and the Qt event loop until a condition holds before
 * they look at the result. Questions to the user get prepared answers, while reports,
 * confirmations and posted events are recorded for comparison. The tests of single widgets need no
 * library, only a running application object.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVariantAnimation>
#include <chrono>
#include <cmath>
#include <fstream>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/StateHandle.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/view/Appearance.h"
#include "ui/snapshots/view/SnapshotsTimelineWindow.h"
#include "ui/snapshots/view/TimelineWidgets.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// The timeline of the fixture's Ubuntu snapshots (a day apart, the last automatic), opened
// through the router, with the restore question and the sheets recorded.
class TimelineWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        // The hooks keep the address of ui->services, so they have to be cleared before ui is
        // destroyed.
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        registerSnapshotsTimelineWindow(router, ui->context);
        ui->events.subscribe(&eventOwner, [this](const AppEvent& event) {
            events.push_back(event.kind);
        });
        // Events still waiting from the set-up are delivered here and then dropped, so a test sees
        // only those it caused itself.
        serve();
        events.clear();
    }

    void TearDown() override {
        // The order matters: the windows use the context, so they go first, then the hooks that
        // point into ui, then ui itself. The base comes last because ui was built on its library.
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Runs one turn of both queues. Qt events posted by the main queue's work are handled in the
    // same turn; work that a Qt event puts on the main queue waits for the next one.
    void serve() {
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }

    // Returns null when the router gives no window of this type, so tests assert on the result
    // first. Otherwise it comes back after the first measuring, when the rows can be checked with
    // their disk usages. A timeout fails the test but still returns the window.
    SnapshotsTimelineWindow* open(const std::string& name = F::kUbuntu) {
        auto* window =
            dynamic_cast<SnapshotsTimelineWindow*>(router.open("snapshots-timeline-view", name));
        if (window == nullptr) return nullptr;
        // The replacement reads choice at the moment of the question, so a test can change its
        // answer between two restores.
        window->confirmRestore = [this](const std::string& message) {
            confirmations.push_back(message);
            return choice;
        };
        EXPECT_TRUE(waitFor([window] { return !window->isMeasuring(); }))
            << "the timeline never finished measuring";
        return window;
    }

    // Serves both queues until the condition holds or 30 s have passed. One more turn then lets
    // follow-up work finish, and the condition is checked again, so a state that held only briefly
    // counts as a failure.
    [[nodiscard]] bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) serve();
        serve();
        return done();
    }

    // Gives the Ubuntu machine a handle in the wanted state by swapping the library's builder and
    // then asking for the manager. The assertion shows that the library really hands out this
    // handle and not an earlier one; when it fails, it leaves only this function, not the calling
    // test.
    void setState(MachineState state) {
        auto handle = std::make_shared<StateHandle>(state);
        library->setMachineBuilder(
            [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                     OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
        ASSERT_EQ(library->makeVirtualMachineManager(F::kUbuntu, OperationSource::ui), handle);
        mainQueue.runPending();
        handles.push_back(handle);
    }

    static Names rowNames(const SnapshotsTimelineWindow& window) {
        Names names;
        for (auto* row : window.rows()) names.push_back(row->fields().snapshot.name);
        return names;
    }

    static std::vector<QString> toolbarTips(const SnapshotsTimelineWindow& window) {
        std::vector<QString> tips;
        for (QAction* action : window.toolbar()->actions()) {
            // Actions without a widget or a tooltip are skipped, so the expected lists name just
            // the buttons that carry a tip, in toolbar order.
            QWidget* widget = window.toolbar()->widgetForAction(action);
            if (widget && !widget->toolTip().isEmpty()) tips.push_back(widget->toolTip());
        }
        return tips;
    }

    // Rewrites the machine's snapshot list with these dates (hours after the first).
    void redate(const std::vector<int>& hoursAfter) {
        // Only the dates change; ids and names stay, so the records still match their bundles. The
        // list is written straight to the file, so call this before opening the window. It needs
        // at least one snapshot, since the first date is the base.
        SnapshotManager store(library->openedTarget(F::kUbuntu), *library);
        auto records = store.snapshots().value();
        ASSERT_EQ(records.size(), hoursAfter.size());
        const auto first = *records.front().date.instant();
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].date = first + std::chrono::hours(hoursAfter[i]);
        }
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when the function returns.
        std::ofstream(bundles.path() / "snapshots" / F::kUbuntu / "snapshot.json")
            << snapshotsToJSONText(records);
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::vector<std::shared_ptr<StateHandle>> handles;
    // The first value decides whether a restore goes ahead: {true, false} starts one, {false,
    // true} does not.
    RestoreChoice choice{true, false};
    std::vector<std::string> confirmations;
    std::vector<AppEventKind> events;
    QObject eventOwner;
};

TEST_F(TimelineWindowTest, ShowsEverySnapshotOldestFirstWithGapsAndMeasuredDisks) {
    // The steps between these hours are 2, 24, 168 and 1, which read as "2h", "1d", "1w" and "1h".
    // Five snapshots have four gaps between them.
    redate({0, 2, 26, 26 + 24 * 7, 27 + 24 * 7});
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Timeline \u2014 Ubuntu Desktop"));
    EXPECT_EQ(window->minimumSize(), QSize(900, 700));
    EXPECT_EQ(rowNames(*window),
              (Names{"Base install", "Before update", "Kernel 6.8", "Clean state", "nightly"}));
    std::vector<QString> gaps;
    for (auto* gap : window->gapLabels()) gaps.push_back(gap->text());
    EXPECT_EQ(gaps, (std::vector<QString>{"2h", "1d", "1w", "1h"}));
    const auto rows = window->rows();
    EXPECT_TRUE(rows[0]->fields().isLeft);
    EXPECT_FALSE(rows[1]->fields().isLeft);
    EXPECT_TRUE(rows[4]->fields().snapshot.auto_);
    EXPECT_TRUE(rows[3]->fields().nextIsAuto);

    // Every snapshot bundle is measured, one scale for all bars.
    ASSERT_EQ(window->diskUsages().size(), 5u);
    for (auto* row : rows) {
        ASSERT_TRUE(row->fields().diskUsage.has_value());
        EXPECT_EQ(row->fields().maxDiskBytes, timelineMaxDiskBytes(window->diskUsages()));
    }
}

TEST_F(TimelineWindowTest, ReloadsOnRefreshTimelineOnly) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->rows().size(), 5u);
    // Another store drops one snapshot on disk.
    {
        SnapshotManager other(library->openedTarget(F::kUbuntu), *library);
        other.deleteSnapshot(other.snapshots().value().front());
    }
    // The disk already holds four snapshots here, so a reload on this event would show up as a
    // missing row.
    EventBus::shared().post(AppEvent::refreshSnapshots());
    serve();
    EXPECT_EQ(window->rows().size(), 5u);
    EventBus::shared().post(AppEvent::refreshTimeline());
    // The rows can shrink before the new measuring ends, so the wait covers both. Afterwards the
    // usage of the deleted snapshot must be gone as well.
    ASSERT_TRUE(waitFor([window] { return window->rows().size() == 4u && !window->isMeasuring(); }));
    EXPECT_EQ(window->diskUsages().size(), 4u);
}

TEST_F(TimelineWindowTest, WithoutSnapshotsOrWithoutAMachine) {
    // The set-up writes snapshots for Ubuntu only, so Debian opens with none.
    auto* empty = open(F::kDebian);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isShowingEmptyState());
    EXPECT_TRUE(empty->rows().empty());
    EXPECT_EQ(toolbarTips(*empty), (std::vector<QString>{"Take New Snapshot", "Help"}));

    // Without a machine name the router still returns a widget, which is destroyed once the event
    // loop runs. QPointer turns null at that moment, so the test can watch for it without touching
    // a dead pointer.
    QPointer<QWidget> none = router.open("snapshots-timeline-view");
    ASSERT_NE(none, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return none.isNull(); }));
}

TEST_F(TimelineWindowTest, TheToolbarFollowsTheSelectionAndDeletingDropsOnlyItsOwn) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto rows = window->rows();
    // A simulated mouse click, not a direct call, so the whole way from the card to the selected
    // snapshot is covered.
    QTest::mouseClick(rows[1]->card(), Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_TRUE(window->actions().selected().has_value());
    EXPECT_EQ(window->actions().selected()->name, "Before update");
    EXPECT_TRUE(window->rows()[1]->fields().isSelected);
    EXPECT_EQ(toolbarTips(*window),
              (std::vector<QString>{"Quick Info", "Edit", "Delete", "Restore Selected Snapshot",
                                    "Configuration", "Take New Snapshot", "Help"}));

    // Deleting another snapshot keeps the selection; the snapshots window is told.
    ui->services.confirmAnswers = {true, true};
    window->actions().confirmDelete(rows[0]->fields().snapshot);
    serve();
    EXPECT_EQ(window->actions().selected()->name, "Before update");
    EXPECT_EQ(rowNames(*window), (Names{"Before update", "Kernel 6.8", "Clean state", "nightly"}));
    EXPECT_NE(std::find(events.begin(), events.end(), AppEventKind::refreshSnapshots),
              events.end());
    // The rows already show the deletion. Posting refreshTimeline would make the window reload
    // what it has just updated.
    EXPECT_EQ(std::find(events.begin(), events.end(), AppEventKind::refreshTimeline),
              events.end());

    // Now the selected snapshot itself goes, so the selection is cleared and the toolbar falls
    // back to the two entries that need none.
    window->actions().confirmDelete(*window->actions().selected());
    serve();
    EXPECT_FALSE(window->actions().selected().has_value());
    EXPECT_EQ(toolbarTips(*window), (std::vector<QString>{"Take New Snapshot", "Help"}));
}

TEST_F(TimelineWindowTest, EveryContextMenuEntrySelectsBeforeItActs) {
    std::vector<std::string> calls;
    TimelineRowActions actions;
    // Builds a callback that appends its name to calls. It holds calls by reference, so the list
    // has to outlive the row and its menu.
    const auto record = [&calls](const char* name) {
        return [&calls, name] { calls.push_back(name); };
    };
    actions.onSelect = record("select");
    actions.onRestore = record("restore");
    actions.onEdit = record("edit");
    actions.onDelete = record("delete");
    actions.onCreateTemplate = record("template");
    actions.onCreateVM = record("machine");
    actions.onShowInFinder = record("reveal");
    actions.onOpenConfig = record("configuration");
    TimelineRow row(actions);
    std::unique_ptr<QMenu> menu(row.makeContextMenu(nullptr));
    std::vector<QString> texts;
    for (QAction* action : menu->actions()) {
        // A separator is noted as an empty text, so the comparison covers the grouping of the
        // entries as well as their order.
        texts.push_back(action->isSeparator() ? QString() : action->text());
        if (!action->isSeparator()) action->trigger();
    }
    EXPECT_EQ(texts, (std::vector<QString>{"Edit", "Delete", "", "Restore", "", "Create Template",
                                           "Create Virtual Machine", "", "Show in Folder", "",
                                           "Configuration"}));
    // Seven entries give fourteen calls, because each one runs onSelect before its own callback.
    EXPECT_EQ(calls, (std::vector<std::string>{"select", "edit", "select", "delete", "select",
                                               "restore", "select", "template", "select",
                                               "machine", "select", "reveal", "select",
                                               "configuration"}));
    // The card's own button restores without selecting.
    calls.clear();
    row.card()->restoreButton()->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"restore"}));
}

TEST_F(TimelineWindowTest, RestoreRefusesEveryStateButStopped) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    const Snapshot snapshot = window->rows()[0]->fields().snapshot;
    for (const auto state : {MachineState::paused, MachineState::running}) {
        SCOPED_TRACE(int(state));
        // The reports are compared as a whole list, so the one from the paused round must not
        // remain when the running round is checked.
        ui->services.calls.clear();
        setState(state);
        window->actions().confirmRestore(snapshot);
        EXPECT_EQ(ui->services.reports(),
                  (std::vector<std::string>{"report|Please stop the virtual machine before "
                                            "restoring a snapshot.|false|"}));
        // The state is checked before the question, so a refused restore never asks the user.
        EXPECT_TRUE(confirmations.empty());
        EXPECT_FALSE(window->actions().isRestoring());
    }
}

TEST_F(TimelineWindowTest, ARestoreTakesTheSnapshotsWindowsPath) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The marker is younger than the snapshots. It survives a declined restore and disappears when
    // the machine's content is really replaced by the snapshot's.
    std::ofstream(bundle(F::kUbuntu) / "marker.txt") << "written after the snapshots";
    const Snapshot snapshot = window->rows()[2]->fields().snapshot;

    choice = {false, true};
    window->actions().confirmRestore(snapshot);
    EXPECT_FALSE(window->actions().isRestoring());
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));

    choice = {true, false};
    window->actions().confirmRestore(snapshot);
    EXPECT_EQ(confirmations.back(), "Do you want to restore the selected snapshot of Ubuntu Desktop?");
    // The restore goes on after the call returns, so the flag is set here and the result can be
    // checked only once it has dropped again.
    EXPECT_TRUE(window->actions().isRestoring());
    ASSERT_TRUE(waitFor([window] { return !window->actions().isRestoring(); }));
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));
    // Exactly one report is expected, which also shows that the declined attempt above reported
    // nothing.
    EXPECT_EQ(ui->services.reports(),
              (std::vector<std::string>{"report|Restore successful!|false|"}));
    EXPECT_EQ(UserDefaultManager::shared().recentSnapshots(F::kUbuntu),
              (Names{"Kernel 6.8"}));
    EXPECT_NE(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
}

TEST_F(TimelineWindowTest, NewSnapshotsAndTemplatesArePreparedWithoutAsking) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // A running machine still gets the sheet: the store refuses on saving.
    setState(MachineState::running);
    window->actions().prepareNewSnapshot();
    serve();
    // The sheet is searched among the window's descendants by its class name with namespace.
    // Renaming the class would still compile, but the search would find nothing.
    const auto sheets = window->findChildren<QWidget*>();
    const bool opened = std::any_of(sheets.begin(), sheets.end(), [](QWidget* child) {
        return child->inherits("brennix::SnapshotSheet");
    });
    EXPECT_TRUE(opened);
    EXPECT_TRUE(ui->services.reports().empty());

    // The proposed template name is one no template has.
    auto templates = ui->stores.templateManager();
    Template existing;
    existing.name = "Taken-Name";
    ASSERT_TRUE(templates->addTemplate(existing).success);
    window->actions().prepareTemplate(window->rows()[0]->fields().snapshot);
    // The outer value() unwraps the store's answer; the inner optional is empty when no template
    // has the proposed name.
    EXPECT_FALSE(templates->namedTemplate(window->actions().preparedTemplate().name).value().has_value());
    EXPECT_EQ(window->actions().preparedTemplate().source, F::kUbuntu);
}

TEST_F(TimelineWindowTest, ShowInFinderRevealsTheSnapshotsBundle) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    const Snapshot snapshot = window->rows()[0]->fields().snapshot;
    window->actions().showInFinder(snapshot);
    // The bundle is named after the snapshot's id, not its name, in a folder for the machine.
    const auto expected = bundles.path() / "snapshots" / F::kUbuntu /
                          (snapshot.id.toString() + ".zelk");
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + expected.string());
}

// The disk bar draws its first value at once and eases out to every later one over 0.4 s,
// passing through the values between; an unchanged value starts nothing.
TEST(TimelineRowBarTest, BarEasesToEveryNewShare) {
    // This test has no fixture to do it, and Qt needs an application object before the first
    // widget is made.
    makeUiTestApplication();
    auto fieldsWith = [](std::optional<double> allocated) {
        TimelineRowFields fields;
        // With a scale of 100 the share is the allocated size divided by 100, so 20 gives 0.2. A
        // missing usage counts as 0, and 250 is held at 1.0.
        fields.maxDiskBytes = 100;
        if (allocated) fields.diskUsage = DiskUsageResult{*allocated, 1};
        return fields;
    };
    struct Case {
        std::optional<double> from;
        std::optional<double> to;
        double fromShare;
        double toShare;
    };
    const Case cases[] = {
        {20.0, 80.0, 0.2, 0.8},
        {80.0, 20.0, 0.8, 0.2},
        {std::nullopt, 50.0, 0.0, 0.5},
        {50.0, std::nullopt, 0.5, 0.0},
        {10.0, 250.0, 0.1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toShare);
        // Each case needs a new row, because only a row's first value is drawn without easing.
        TimelineRow row({});
        row.setFields(fieldsWith(c.from), std::nullopt, {}, true, "date");
        EXPECT_DOUBLE_EQ(row.shownBarShare(), c.fromShare);
        EXPECT_NE(row.barAnimation()->state(), QAbstractAnimation::Running);

        row.setFields(fieldsWith(c.to), std::nullopt, {}, true, "date");
        auto* animation = row.barAnimation();
        ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
        EXPECT_EQ(animation->duration(), 400);
        // The test sets the animation's time by hand and runs no event loop in between, so the
        // values do not depend on how fast the machine is.
        animation->setCurrentTime(0);
        EXPECT_DOUBLE_EQ(row.shownBarShare(), c.fromShare);
        animation->setCurrentTime(200);
        // From 0.2 to 0.8 the value at half time must lie above 0.5 and below 0.8; from 0.8 to 0.2
        // it must lie below 0.5 and above 0.2.
        const double middle = row.shownBarShare();
        EXPECT_GT(middle, std::min(c.fromShare, c.toShare));
        EXPECT_LT(middle, std::max(c.fromShare, c.toShare));
        // Ease-out: past the linear midpoint at half the time.
        EXPECT_GT(std::abs(middle - c.fromShare), std::abs(c.toShare - c.fromShare) / 2);
        // Reaching the full duration ends the animation, so it has to report that it is no longer
        // running.
        animation->setCurrentTime(400);
        EXPECT_DOUBLE_EQ(row.shownBarShare(), c.toShare);
        EXPECT_NE(animation->state(), QAbstractAnimation::Running);

        row.setFields(fieldsWith(c.to), std::nullopt, {}, true, "date");
        EXPECT_NE(animation->state(), QAbstractAnimation::Running);
        EXPECT_DOUBLE_EQ(row.shownBarShare(), c.toShare);
    }
}

// A card casts a blurred shadow 2 px down, softer and tighter for an automatic snapshot, and
// keeps it while its row fades in and when its snapshot changes kind.
TEST(TimelineCardShadowTest, AutomaticSnapshotsCastASofterShadow) {
    makeUiTestApplication();
    struct Case {
        bool automatic;
        double alpha;
        double blur;
    };
    // One row goes through all three cases. Returning to the manual kind at the end shows that the
    // shadow changes in both directions.
    TimelineRow row({});
    for (const Case& c : {Case{false, 0.08, 6}, Case{true, 0.04, 3}, Case{false, 0.08, 6}}) {
        SCOPED_TRACE(c.automatic);
        TimelineRowFields fields;
        fields.snapshot.auto_ = c.automatic;
        fields.appeared = false;
        row.setFields(fields, std::nullopt, {}, true, "date");
        row.setAppearProgress(0.5);
        // A widget holds one graphics effect at a time. If the fade put its own effect on the
        // card, it would replace the shadow and this cast would give null.
        auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(row.card()->graphicsEffect());
        ASSERT_NE(shadow, nullptr);
        EXPECT_EQ(shadow->color().rgb(), QColor(Qt::black).rgb());
        // The tolerance leaves room for an alpha rounded to 8 bits: 0.08 becomes 20/255, about
        // 0.0784.
        EXPECT_NEAR(shadow->color().alphaF(), c.alpha, 0.003);
        EXPECT_DOUBLE_EQ(shadow->blurRadius(), c.blur);
        EXPECT_EQ(shadow->offset(), QPointF(0, 2));
    }
}

// What the timeline paints in its secondary colour (a card's date and notes, the time between two
// snapshots) stands 4.5:1 apart from what it is painted on, after a switch either way.
TEST(TimelineSecondaryTextTest, DatesNotesAndGapsAreReadableInEitherAppearance) {
    makeUiTestApplication();
    for (const auto& [from, to] : {std::pair{AppAppearance::dark, AppAppearance::light},
                                   std::pair{AppAppearance::light, AppAppearance::dark}}) {
        SCOPED_TRACE(std::string(toText(to)));
        applyAppearance(from);
        // Without a name or its Restore button, the card paints only secondary text on its face.
        TimelineCard card({});
        Snapshot snapshot;
        snapshot.notes = "Notes of the snapshot";
        card.setContent(snapshot, std::nullopt, false, false, "Jan 12, 2025, 00:00");
        // The height follows from the width because the content may wrap, so it is asked for at
        // the same 320 px.
        card.resize(320, card.heightForWidth(320));
        auto* restore = card.findChild<QToolButton*>("timelineRestore");
        ASSERT_NE(restore, nullptr);
        restore->hide();
        TimelineGapLabel gap(TimelineGap{86400, false, false});
        gap.resize(gap.sizeHint());
        // The switch comes after both widgets are built and filled, so a text colour kept from the
        // first appearance would show up as poor contrast.
        applyAppearance(to);

        // The card is drawn into an image without being shown, and the format without alpha makes
        // the pixels plain colours to compare. The most frequent colour stands for the background.
        const QImage face = card.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Inside the coloured stripe on the left and the edge.
        const QRect texts = face.rect().adjusted(8, 4, -4, -4);
        EXPECT_GE(strongestContrast(face, mostFrequentColor(face), texts), kTextContrast);
        const QImage between = gap.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_GE(strongestContrast(between, mostFrequentColor(between)), kTextContrast);
    }
    // The appearance applies to the whole application and the last round ends in dark, so it is
    // put back for tests that run later in the same process.
    applyAppearance(AppAppearance::light);
}

}  // namespace
}  // namespace brennix::test

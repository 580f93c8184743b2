/*
 * Checks the quick information shown for a virtual machine, from the functions that build its text
 * and bars up to the widgets that display them. The plain tests feed hand-made disks, networks,
 * schedules and sessions to free functions, mostly as case tables, and compare exact strings or
 * pixel positions. The QuickViewTest cases use machines from a library fixture: they build inputs
 * through a test UI context, open a view, click through it and read back its rows. Run times are
 * laid out around the fixed instant kNoon, which opened views also receive as their clock, so
 * results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <fstream>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/Popover.h"
#include "ui/quickviews/model/ActivityBars.h"
#include "ui/quickviews/model/QuickInfo.h"
#include "ui/quickviews/view/ActivityBar.h"
#include "ui/quickviews/view/StatsPopoverView.h"
#include "ui/quickviews/view/VMConfigQuickView.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using F = UiLibraryFixture;
using Clock = std::chrono::system_clock;

// 2026-03-28 12:00 UTC: the day before Europe's clocks go forward.
const TimePoint kNoon = TimePoint(std::chrono::seconds(1774699200));

// Builds a disk from the defaults and overrides only what the disk row prints. Passing a path
// makes it an external image; the bookmark is filled in along with it, so the two fields are set
// together or not at all. Without a path the disk counts as an image inside the bundle.
Disk disk(const std::string& name, std::int64_t size, DiskInterface interface, DiskType type,
          std::optional<std::string> path = std::nullopt) {
    Disk d = Disk::initDefault();
    d.name = name;
    d.size = size;
    d.interface = interface;
    d.type = type;
    if (path) {
        d.path = *path;
        d.bookmark = std::vector<std::uint8_t>{'b'};
    }
    return d;
}

// The name is fixed to "Ethernet", so each expected string in the network table starts with it.
// The suffix is the last part of the address within the network's subnet; the table also passes
// values that cannot be used, such as -1 and 255.
Network adapter(const std::string& mac, std::int64_t suffix, const std::string& type = "lab") {
    Network n = Network::initDefault();
    n.name = "Ethernet";
    n.type = type;
    n.macAddress = mac;
    n.ipSuffix = suffix;
    return n;
}

NetworkConfig customNetwork(const std::string& name, const std::string& subnet) {
    NetworkConfig network;
    network.name = name;
    network.subnet = subnet;
    return network;
}

TEST(QuickInfoText, DisksTable) {
    // The three disks cover the ways a size can be shown: an inner image with a measurement, an
    // inner image without one, and an external image that has a measurement which must be ignored.
    const Disk inside = disk("Disk 1", 40, DiskInterface::virtio, DiskType::dynamic);
    const Disk nvme = disk("Fast", 64, DiskInterface::nvme, DiskType::fixed);
    const Disk outside =
        disk("Ext", 10, DiskInterface::virtio, DiskType::fixed, std::string("/mnt/ext.img"));
    // Sizes are in bytes and shown in decimal gigabytes, so 12,345,678,901 becomes 12.3. The map
    // is keyed by disk id, so the test relies on each default disk having an id of its own. The
    // entry for the external disk is there on purpose: its row must still read 10 GB and not 5.0 /
    // 10 GB.
    const std::map<common::UUID, std::int64_t> sizes = {{inside.id, 12'345'678'901},
                                                        {outside.id, 5'000'000'000}};
    struct Case {
        const char* what;
        std::vector<Disk> disks;
        double checkpoints;
        std::string text;
    };
    // The checkpoint total is in bytes as well. With no disks the dash wins even over 7 GB of
    // checkpoints. At 49,999,999 bytes the figure rounds down to 0.0, yet the line stays, because
    // it depends on the total being above zero and not on the rounded number.
    const std::vector<Case> cases = {
        {"no disks, checkpoints ignored", {}, 7e9, "—"},
        {"used amount of an inner image", {inside}, 0, "Disk 1 (12.3 / 40 GB, VirtIo, Dynamic)"},
        {"unmeasured and external images show the configured size",
         {nvme, outside},
         0,
         "Fast (64 GB, NVME, Fixed)\nExt (10 GB, VirtIo, Fixed)"},
        {"a small checkpoint total still gets its line",
         {inside},
         49'999'999,
         "Disk 1 (12.3 / 40 GB, VirtIo, Dynamic)\nCheckpoints (0.0 GB)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quickDisksText(c.disks, sizes, c.checkpoints), c.text) << c.what;
    }
}

TEST(QuickInfoText, NetworksTable) {
    // The ARP key is in lower case while the first adapter below has its MAC in upper case, so
    // that case passes only if the lookup ignores the difference in case.
    const std::map<std::string, std::string> arp = {{"52:54:00:ab:cd:ef", "192.168.64.5"}};
    // Two networks share the name "lab" with different subnets. The expected addresses start with
    // 10.0.1, which fixes the rule that the first match in list order is used.
    const std::vector<NetworkConfig> networks = {customNetwork("lab", "10.0.1.0"),
                                                 customNetwork("lab", "10.9.9.0"),
                                                 customNetwork("broken", "not-a-subnet")};
    struct Case {
        Network adapter;
        std::string text;
    };
    // An ARP entry supplies the address even when the suffix is -1. Otherwise the address comes
    // from subnet plus suffix, and 2 and 254 are accepted while -1, 1 and 255 leave just the
    // network name. A name that is not in the list also shows no address, whereas a listed network
    // with an unreadable subnet says so in the row.
    const std::vector<Case> cases = {
        {adapter("52:54:00:AB:CD:EF", -1, "Default (NAT)"), "Ethernet (Default (NAT) / 192.168.64.5)"},
        {adapter("52:54:00:00:00:01", 2), "Ethernet (lab / 10.0.1.2)"},
        {adapter("52:54:00:00:00:01", 254), "Ethernet (lab / 10.0.1.254)"},
        {adapter("52:54:00:00:00:01", -1), "Ethernet (lab)"},
        {adapter("52:54:00:00:00:01", 1), "Ethernet (lab)"},
        {adapter("52:54:00:00:00:01", 255), "Ethernet (lab)"},
        {adapter("52:54:00:00:00:01", 7, "elsewhere"), "Ethernet (elsewhere)"},
        {adapter("52:54:00:00:00:01", 7, "broken"), "Ethernet (broken / Invalid Subnet)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quickNetworksText({c.adapter}, arp, networks), c.text) << c.adapter.ipSuffix;
    }
    EXPECT_EQ(quickNetworksText({}, arp, networks), "—");
}

TEST(QuickInfoText, ScheduleAndDurationTables) {
    struct ScheduleCase {
        std::vector<std::int64_t> days;
        std::string start, stop, text;
    };
    // Days are sorted, with 1 as Monday and 7 as Sunday, and a number outside that range, such as
    // 9, is dropped. Two spaces follow the days even when no time comes after them, hence the
    // trailing blanks in "Mon Sun  ". The arrow appears only when there is a stop time, so a start
    // alone prints as "08:00".
    for (const auto& c : std::vector<ScheduleCase>{
             {{5, 1, 3}, "08:00", "18:00", "Mon Wed Fri  08:00 → 18:00"},
             {{7, 1, 9}, "", "", "Mon Sun  "},
             {{}, "08:00", "", "08:00"},
             {{2}, "", "18:00", "Tue  → 18:00"},
             {{}, "", "", ""},
         }) {
        Schedule schedule{true, c.days, c.start, c.stop};
        EXPECT_EQ(quickScheduleText(schedule), c.text);
    }
    // Seconds are cut off and not rounded: 5399 is 1 h 29 min 59 s and reads "1h 29m". Hours do
    // not roll over into days, so 97440 gives "27h 4m". NaN, infinity and a finite value as large
    // as 1e300 give the dash, since none of them can be converted to a whole number of minutes.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {0, "0m"}, {59, "0m"}, {3600, "1h 0m"}, {5399, "1h 29m"}, {97440, "27h 4m"},
             {NAN, "—"}, {INFINITY, "—"}, {1e300, "—"}}) {
        EXPECT_EQ(formatDuration(seconds), text) << seconds;
    }
}

TEST(QuickInfoText, RowsFollowTheContext) {
    VirtualMachineConfig config;
    config.general.distro = OperatingSystemDistro::unknown;
    config.cpuMemory.cpuCount = 1;
    config.cpuMemory.memorySize = 4096;
    auto labels = [](const std::vector<QuickInfoRow>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.label);
        return out;
    };
    // Rows that appear in any context, in display order. The later checks index into the row list
    // by position, so a new row in the middle shifts those indexes too.
    const std::vector<std::string> base = {"OS",       "Distro",   "CPU",      "Memory",
                                           "Disks",    "Networks", "Headless", "Auto Start"};

    // A snapshot or template: no counts, no notes without a description, no statistics.
    QuickInfoFacts snapshot;
    auto rows = quickInfoRows(config, snapshot);
    EXPECT_EQ(labels(rows), base);
    EXPECT_EQ(rows[1].value, "—");
    EXPECT_EQ(rows[2].value, "1 core");
    EXPECT_EQ(rows[3].value, "4096 MB");
    EXPECT_EQ(rows[0].value, "Linux");

    // A machine: counts, editable (empty) notes, a shared folder, schedule, and statistics
    // with no uptime but one run.
    config.sharedFolders.push_back(SharedFolder{});
    config.sharedFolders.back().path = "/home/me/Projects";
    config.schedule = {true, {1}, "08:00", ""};
    config.general.headless = true;
    QuickInfoFacts machine;
    machine.snapshotCount = 3;
    machine.templateCount = 0;
    machine.notesEditable = true;
    machine.stats = Stats::fresh();
    // Start and stop are the same instant, so these two stamps describe no running time of their
    // own. The statistics row asserted below therefore has to come from the single entry in the
    // session history.
    machine.stats->lastStartedAt = kNoon;
    machine.stats->lastStoppedAt = kNoon;
    machine.stats->sessionHistory.push_back({kNoon - 1h, kNoon});
    rows = quickInfoRows(config, machine);
    // The statistics row carries an empty label and is recognised by its kind. A template count of
    // zero still gets its row, because a count that is present but zero differs from one that was
    // not supplied, as in the snapshot case above.
    EXPECT_EQ(labels(rows),
              (std::vector<std::string>{"OS", "Distro", "CPU", "Memory", "Disks", "Networks",
                                        "Shared", "Headless", "Auto Start", "Snapshots",
                                        "Templates", "Schedule", "Notes", ""}));
    // Shared folders are delivered as a list of full paths in their own field and not as text in
    // value.
    EXPECT_EQ(rows[6].shared, std::vector<std::string>{"/home/me/Projects"});
    EXPECT_EQ(rows[7].value, "Yes");
    EXPECT_EQ(rows[10].value, "0");
    EXPECT_EQ(rows[11].value, "Mon  08:00");
    EXPECT_EQ(rows.back().kind, QuickInfoRow::Kind::statistics);

    // A description is shown read-only outside the editable context; statistics without any
    // activity are not.
    config.general.descr = "build box";
    machine.notesEditable = false;
    machine.stats = Stats::fresh();
    machine.stats->lastStartedAt = kNoon;
    machine.stats->lastStoppedAt = kNoon;
    rows = quickInfoRows(config, machine);
    EXPECT_EQ(rows.back().label, "Notes");
    EXPECT_EQ(rows.back().value, "build box");
}

TEST(ActivityBars, ClippingAndPlacementTable) {
    const double day = 86400;
    struct Case {
        const char* what;
        Session session;
        std::optional<BarPlace> place;  // on a 240 px timeline ending at noon
    };
    // The window is 24 hours over 240 px, so one hour is 10 px. A run from 30 to 20 hours ago is
    // cut to start at the left edge and keeps 4 hours, or 40 px. Thirty seconds would be under 0.1
    // px and is widened to 2. A run lasting past noon stops at the right edge: 6 hours, x 180,
    // width 60.
    const std::vector<Case> cases = {
        {"30 hours to 20 hours ago", {kNoon - 30h, kNoon - 20h}, BarPlace{0, 40}},
        {"ended 25 hours ago", {kNoon - 30h, kNoon - 25h}, std::nullopt},
        {"thirty seconds, drawn 2 px wide", {kNoon - 12h, kNoon - 12h + 30s}, BarPlace{120, 2}},
        {"still running past now", {kNoon - 6h, kNoon + 1h}, BarPlace{180, 60}},
        {"starts in the future", {kNoon + 1h, kNoon + 2h}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto pieces = clipSessions({c.session}, kNoon - 24h, kNoon);
        // This has to be an assertion that ends the test, because pieces[0] is read below whenever
        // a place is expected.
        ASSERT_EQ(pieces.size(), c.place ? 1u : 0u) << c.what;
        if (!c.place) continue;
        const BarPlace place = placePiece(pieces[0], kNoon - 24h, day, 240);
        EXPECT_NEAR(place.x, c.place->x, 1e-9) << c.what;
        EXPECT_NEAR(place.width, c.place->width, 1e-9) << c.what;
    }

    // The timeline widget cuts and places from one instant.
    makeUiTestApplication();
    // Qt needs an application object before any widget is created, which is why it is made just
    // above. The clock is passed in as a function, and the width is given to placedPieces
    // directly, so the bar never has to be shown or laid out.
    auto* bar = ActivityBar::timeline({{kNoon - 30h, kNoon - 20h}}, day, [] { return kNoon; });
    const auto placed = bar->placedPieces(240);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].piece, (BarPiece{kNoon - 24h, kNoon - 20h}));
    // The help text describes the clipped piece and not the whole run: the session lasted 10
    // hours, but the 4 hours inside the window are reported.
    EXPECT_EQ(segmentHelpText(placed[0].piece, QTimeZone("UTC"), QLocale("en_US")),
              "12:00 PM → 4:00 PM  (4h 0m)");
    // Hours and minutes also where the locale's short time has seconds.
    EXPECT_EQ(shortTimeText(kNoon + 5s, QTimeZone("UTC"), QLocale::c()), "12:00");
    delete bar;
}

TEST(ActivityBars, ActiveDaysStatisticsAndRecentSessions) {
    const QTimeZone berlin("Europe/Berlin");
    const QLocale english("en_US");
    // A run from 23:00 to 01:00 local time marks only its first day; on that day's bar it
    // fills the last hour.
    const TimePoint lateStart = kNoon + 10h;  // 23:00 in Berlin (UTC+1)
    const std::vector<Session> overnight = {{lateStart, lateStart + 2h}};
    const auto days = lastActiveDays(overnight, berlin, english);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].label, "Mar 28");
    // Clipping to the day's own bounds cuts the two-hour run at midnight. At 10 px per hour it
    // starts at 23 × 10 = 230 and is 10 px wide.
    const auto pieces = clipSessions(overnight, days[0].dayStart, days[0].dayEnd);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NEAR(placePiece(pieces[0], days[0].dayStart, 86400, 240).x, 230, 1e-9);
    EXPECT_NEAR(placePiece(pieces[0], days[0].dayStart, 86400, 240).width, 10, 1e-9);

    // Eight days of runs, two on the last: the seven most recent days, oldest first; the
    // day the clocks go forward is 23 hours long.
    std::vector<Session> sessions;
    // Runs begin at noon UTC on March 28 through April 4, and the extra one falls on April 4
    // again. That day must count once, so the oldest of the eight days, March 28, is the one that
    // drops out.
    for (int i = 0; i < 8; ++i) sessions.push_back({kNoon + 24h * i, kNoon + 24h * i + 1h});
    sessions.push_back({kNoon + 24h * 7 + 2h, kNoon + 24h * 7 + 3h});
    const auto week = lastActiveDays(sessions, berlin, english);
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week.front().label, "Mar 29");
    EXPECT_EQ(week.back().label, "Apr 4");
    EXPECT_EQ(week.front().dayEnd - week.front().dayStart, 23h);
    EXPECT_EQ(week[1].dayEnd - week[1].dayStart, 24h);

    Stats stats = Stats::fresh();
    stats.lastStartedAt = kNoon;
    stats.lastStoppedAt = stats.lastStartedAt;
    stats.totalUptimeSeconds = 9000;
    stats.sessionHistory = {sessions.begin(), sessions.begin() + 4};
    // The average is total uptime divided by the number of runs, not the mean of the recorded
    // lengths: 9000 s / 4 = 2250 s, which reads "37m", although each run in the history lasts an
    // hour. With the history cleared there is nothing to divide by, and the average becomes a
    // dash.
    EXPECT_EQ(statFigures(stats), (StatFigures{"2h 30m", "4", "37m"}));
    stats.sessionHistory.clear();
    stats.totalUptimeSeconds = 3540;
    EXPECT_EQ(statFigures(stats), (StatFigures{"59m", "0", "—"}));

    std::vector<Session> many;
    for (int i = 1; i <= 25; ++i) many.push_back({kNoon + 1h * i, kNoon + 1h * i + 1min});
    // At most 20 sessions are returned, taken from the end of the list and left in their original
    // order, so out of 25 the result runs from index 5 to index 24.
    const auto recent = recentSessions(many);
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front(), many[5]);
    EXPECT_EQ(recent.back(), many[24]);
}

// The quick information of the fixture's machines, as the main window builds it.
class QuickViewTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // The context is built from the library and the router, so it can be created only after
        // the base fixture has set up the library.
        ui = std::make_unique<TestUiContext>(*library, router);
    }
    void TearDown() override {
        // Teardown goes in the reverse order of use. Open views were built from the context, so
        // they are deleted first, then the context, and only then does the base fixture take its
        // turn.
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Writes the statistics into the machine's bundle as stats.json. The tests call this before
    // they build the view's inputs, so that the file is in place by then. Uptime and sessions are
    // independent here, which allows cases such as a recorded run with zero uptime.
    void writeStats(const std::string& name, double uptime, std::vector<Session> sessions) {
        Stats stats = Stats::fresh();
        stats.lastStartedAt = kNoon;
        stats.lastStoppedAt = stats.lastStartedAt;
        stats.totalUptimeSeconds = uptime;
        stats.sessionHistory = std::move(sessions);
        common::writeFileAtomically(bundle(name) / "stats.json", stats.toJSONText());
    }

    // Shows a view with controlled inputs. A caller's ARP reader is kept, and without one an empty
    // table stands in for it; the clock is replaced in every case. The view deletes itself when
    // closed, so the returned pointer must not be used after that. Views still open at the end are
    // removed in TearDown.
    VMConfigQuickView* open(QuickViewInputs inputs) {
        if (!inputs.readArp) inputs.readArp = [] { return std::map<std::string, std::string>{}; };
        inputs.now = [] { return kNoon; };
        auto* view = new VMConfigQuickView(std::move(inputs));
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
        return view;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(QuickViewTest, MachineSummaryMeasuresItsDisksAfterItAppears) {
    // 60 MB written into the 40 GB image inside the bundle.
    const auto config = library->configRead(F::kNixos, true);
    ASSERT_TRUE(config);
    const auto image = diskImagePath(bundle(F::kNixos), config->disks[0].id);
    {
        std::ofstream out(image, std::ios::binary);
        out << std::string(60'000'000, 'x');
    }
    ASSERT_FALSE(config->networks.empty());
    auto inputs = machineQuickViewInputs(ui->context, F::kNixos);
    std::string mac = config->networks[0].macAddress;
    // ARP keys are matched in lower case, so the adapter's MAC is converted before it becomes the
    // key. The cast to unsigned char is needed because tolower is undefined for negative values
    // other than EOF.
    for (char& c : mac) c = char(std::tolower(static_cast<unsigned char>(c)));
    inputs.readArp = [mac] { return std::map<std::string, std::string>{{mac, "192.168.64.5"}}; };
    auto* view = open(std::move(inputs));
    // Read directly after opening, before the wait below lets events run. The rows are already
    // there, but disks show only their configured size and the network has no address yet.
    auto values = view->shownValues();
    EXPECT_EQ(values["Networks"], "Network 1 (Default (NAT))");
    EXPECT_EQ(values["Disks"], "Disk 1 (40 GB, VirtIo, Dynamic)\nDisk 1 (10 GB, VirtIo, Dynamic)");
    EXPECT_EQ(values["CPU"], "6 cores");
    EXPECT_EQ(values["Snapshots"], "0");
    EXPECT_EQ(values["Templates"], "0");
    EXPECT_EQ(values["Notes"], "Notes of nixos-build");
    EXPECT_NE(view->editButton(), nullptr);
    // Statistics without uptime or runs: no block, no footer.
    EXPECT_EQ(values.count("Total Uptime"), 0u);
    EXPECT_EQ(view->fullStatsButton(), nullptr);

    ASSERT_TRUE(QTest::qWaitFor([&] { return view->loaded(); }));
    values = view->shownValues();
    // 60,000,000 bytes are 0.06 GB, which rounds to 0.1. The ARP address arrives in the same
    // loading step, so both rows are compared only once loaded() is true.
    EXPECT_EQ(values["Disks"],
              "Disk 1 (0.1 / 40 GB, VirtIo, Dynamic)\nDisk 1 (10 GB, VirtIo, Dynamic)");
    EXPECT_EQ(values["Networks"], "Network 1 (Default (NAT) / 192.168.64.5)");
}

TEST_F(QuickViewTest, OneCoreReadsInTheSingular) {
    for (const auto& [cores, text] : {std::pair{1, "1 core"}, std::pair{2, "2 cores"}}) {
        auto config = *library->configRead(F::kRocky, true);
        config.cpuMemory.cpuCount = cores;
        // The changed config has to be saved before the inputs are built, since they are made from
        // the library and the machine's name and not from this local copy.
        ASSERT_TRUE(library->saveConfig(config));
        auto* view = open(machineQuickViewInputs(ui->context, F::kRocky));
        EXPECT_EQ(view->shownValues()["CPU"], text);
        view->close();
    }
}

TEST_F(QuickViewTest, NotesAreEditedSavedAndKeptWhenSavingFails) {
    auto* view = open(machineQuickViewInputs(ui->context, F::kRocky));
    ASSERT_NE(view->editButton(), nullptr);
    view->editButton()->click();
    ASSERT_NE(view->notesField(), nullptr);
    EXPECT_EQ(view->notesField()->toPlainText(), "Notes of Rocky Linux");
    view->notesField()->setPlainText("  kept as typed\n");
    view->saveNotes();
    // The editor goes away through the event loop after a successful save, so the test waits for
    // it. Leading spaces and the trailing newline must survive, which rules out trimming.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->notesEditor() == nullptr; }));
    EXPECT_EQ(view->notesText(), "  kept as typed\n");
    // Reading the notes back through the library after dropConfig makes the check cover more than
    // the text the view displays.
    library->dropConfig(F::kRocky);
    EXPECT_EQ(library->configRead(F::kRocky, true)->general.descr, "  kept as typed\n");

    // Edit opens with the saved text; Cancel changes nothing.
    view->editButton()->click();
    EXPECT_EQ(view->notesField()->toPlainText(), "  kept as typed\n");
    view->notesField()->setPlainText("discarded");
    view->notesEditor()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->notesEditor() == nullptr; }));
    EXPECT_EQ(view->notesText(), "  kept as typed\n");

    // With the bundle gone the save fails: the row keeps the old notes, the editor says so and
    // keeps what was typed, and the library holds no unsaved notes.
    std::filesystem::remove_all(bundle(F::kRocky));
    view->editButton()->click();
    view->notesField()->setPlainText("lost?");
    view->saveNotes();
    // A failed save is visible as soon as saveNotes returns, so there is no waiting here, unlike
    // after the successful one.
    ASSERT_NE(view->notesEditor(), nullptr);
    EXPECT_EQ(view->notesField()->toPlainText(), "lost?");
    auto* failure = view->notesEditor()->findChild<QLabel*>("notesFailure");
    ASSERT_NE(failure, nullptr);
    // isHidden reports whether the label itself was hidden, while isVisible would also depend on
    // its parent windows being on screen.
    EXPECT_FALSE(failure->isHidden());
    EXPECT_EQ(view->notesText(), "  kept as typed\n");
    EXPECT_FALSE(library->configRead(F::kRocky, true));
}

TEST_F(QuickViewTest, ASharedFolderButtonRevealsTheFolder) {
    auto* view = open(machineQuickViewInputs(ui->context, F::kAlpine));
    QToolButton* folder = nullptr;
    // The button is found by its text, which is just the last part of the path; the full path is
    // in the tooltip.
    for (auto* button : view->findChildren<QToolButton*>()) {
        if (button->text() == "shared") folder = button;
    }
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->toolTip(), "/nonexistent/brennix-fixture/shared");
    folder->click();
    // The context's services record each request as text, so no file manager has to open and the
    // folder need not exist. Comparing the whole list also proves that one click makes exactly one
    // request.
    EXPECT_EQ(ui->services.calls,
              std::vector<std::string>{"reveal|/nonexistent/brennix-fixture/shared"});
}

TEST_F(QuickViewTest, StatisticsBlockFooterAndFullStats) {
    // No uptime but one run still shows the block and the footer.
    writeStats(F::kSuse, 0, {{kNoon - 3h, kNoon - 1h}});
    auto* view = open(machineQuickViewInputs(ui->context, F::kSuse));
    EXPECT_EQ(view->shownValues()["Total Uptime"], "0m");
    EXPECT_TRUE(view->findChild<ActivityTimelineView*>());
    ASSERT_NE(view->fullStatsButton(), nullptr);
    view->fullStatsButton()->click();
    ASSERT_TRUE(view->showsStatistics());
    EXPECT_EQ(view->statsView()->findChild<QLabel*>("figure:Sessions")->text(), "1");
    EXPECT_EQ(view->statsView()->findChildren<QWidget*>("sessionRow").size(), 1);
    QCoreApplication::processEvents();
    view->statsView()->backButton()->click();
    // The back button belongs to the statistics view it dismisses, so the test waits for the
    // switch and does not expect it within the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->showsStatistics(); }));
    EXPECT_EQ(view->shownValues()["OS"], "Linux");
    QCoreApplication::processEvents();
}

TEST_F(QuickViewTest, OtherContextsShowNeitherStatisticsNorEditing) {
    // The bundle does contain statistics with ten minutes of uptime. Their absence from the
    // snapshot's view therefore follows from the inputs, which carry none, and not from a lack of
    // data on disk.
    writeStats(F::kSuse, 600, {{kNoon - 3h, kNoon - 1h}});
    // A snapshot's view: configuration and bundle only.
    QuickViewInputs snapshot;
    snapshot.title = "before-upgrade";
    snapshot.config = library->configRead(F::kSuse, true).value();
    snapshot.diskBaseURL = bundle(F::kSuse);
    auto* view = open(snapshot);
    const auto values = view->shownValues();
    EXPECT_EQ(view->fullStatsButton(), nullptr);
    EXPECT_EQ(view->editButton(), nullptr);
    // The three counts cannot be negative, so a sum of zero means that none of the rows exists.
    EXPECT_EQ(values.count("Total Uptime") + values.count("Snapshots") + values.count("Templates"),
              0u);
    EXPECT_EQ(values.at("Notes"), "Notes of opensuse-tumbleweed");

    // Without a configuration: the progress indicator, and the footer of the statistics.
    auto inputs = machineQuickViewInputs(ui->context, F::kSuse);
    inputs.config.reset();
    auto* waiting = open(inputs);
    EXPECT_TRUE(waiting->findChild<QProgressBar*>("progress"));
    EXPECT_NE(waiting->fullStatsButton(), nullptr);
    EXPECT_TRUE(waiting->shownValues().empty());
}

TEST_F(QuickViewTest, StatsPopoverShowsFiguresDaysAndRecentRuns) {
    Stats stats = Stats::fresh();
    stats.lastStartedAt = kNoon;
    stats.lastStoppedAt = stats.lastStartedAt;
    stats.totalUptimeSeconds = 9000;
    // Twenty-five runs start one hour apart from noon, so the last begins at noon the next day and
    // the runs touch two UTC dates, giving two day rows. The average is 9000 s / 25 = 360 s, or 6
    // minutes, and the list of runs stops at 20.
    for (int i = 0; i < 25; ++i) stats.sessionHistory.push_back({kNoon + 1h * i, kNoon + 1h * i + 6min});
    bool back = false;
    StatsPopoverView view("web", stats, [&] { back = true; }, nullptr, QTimeZone("UTC"),
                          QLocale("en_US"));
    EXPECT_EQ(view.findChild<QLabel*>("figure:Total Uptime")->text(), "2h 30m");
    EXPECT_EQ(view.findChild<QLabel*>("figure:Avg Session")->text(), "6m");
    EXPECT_EQ(view.findChildren<DayActivityRow*>().size(), 2);
    EXPECT_EQ(view.findChildren<QWidget*>("sessionRow").size(), 20);
    view.backButton()->click();
    EXPECT_TRUE(back);

    // Fresh statistics and an empty callback are enough to build the view; with no runs the
    // average is a dash and no session rows are created.
    StatsPopoverView empty("idle", Stats::fresh(), {});
    EXPECT_EQ(empty.findChild<QLabel*>("figure:Avg Session")->text(), "—");
    EXPECT_TRUE(empty.findChildren<QWidget*>("sessionRow").isEmpty());
}

}  // namespace
}  // namespace brennix::test

/*
 * Checks what a machine's row shows, from the schedule up to the drawn widgets. nextScheduledEvent
 * finds the coming start or shutdown, makeMachineRowState combines the library's configuration
 * with settings, optional extras and a given time, and the list row and the card draw the state
 * they receive through update. The time is always passed in, so the results do not depend on the
 * day of the run. The widget tests render with grab and then inspect labels and buttons, without
 * opening a window.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QTimeZone>

#include "common/AtomicFile.h"
#include "library/BrennixManager.h"
#include "platform/image/RasterImage.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/main/model/MachineRowState.h"
#include "ui/main/view/MachineCard.h"
#include "ui/main/view/MachineRow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// A row's next event: a start or a shutdown at `when`.
NextScheduleEvent startEvent(const char* when) { return {ScheduleAction::start, when}; }
NextScheduleEvent shutdownEvent(const char* when) { return {ScheduleAction::shutdown, when}; }

using Controls = std::vector<RowControl>;

// Local time is UTC in the ui tests: 2024-01-10 is a Wednesday.
std::chrono::system_clock::time_point at(int day, int hour, int minute = 0) {
    // In that week day 8 is a Monday and day 12 a Friday, which the cases below rely on.
    const QDateTime time(QDate(2024, 1, day), QTime(hour, minute), Qt::LocalTime);
    // Qt's milliseconds and the system clock both count from 1970-01-01 UTC, so no shift is
    // needed.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(NextScheduledEventTest, OneWeekAhead) {
    // This is a plain test without the library fixture, so it sets up the application itself,
    // before at() first uses local time.
    makeUiTestApplication();
    // Days count from 1 for Monday, so on Friday evening the next start of this schedule is on
    // Monday.
    Schedule workdays{true, {1, 2, 3, 4, 5}, "08:00", "18:00"};
    // The shutdown lies before the start on the same day. On Monday at 12:00 the 06:00 shutdown
    // has passed, and with it Monday's 22:00 start is passed over, so the answer is Tuesday 22:00.
    Schedule nights{true, {1, 2, 3, 4, 5, 6, 7}, "22:00", "06:00"};
    Schedule off = workdays;
    off.enabled = false;
    Schedule noDays = workdays;
    noDays.days.clear();
    // On Wednesday at 10:00 both times have gone, and the next match is a full week away, beyond
    // the days that are searched. The result is no event.
    Schedule wednesdays{true, {3}, "08:00", "09:00"};
    // Times the day plan accepts without leading zeros; shown as written.
    Schedule loose{true, {1, 2, 3, 4, 5}, "8:5", "18:0"};
    struct Case {
        std::string name;
        const Schedule& schedule;
        std::chrono::system_clock::time_point now;
        std::optional<NextScheduleEvent> expected;
    };
    const std::vector<Case> cases = {
        {"before today's start", workdays, at(10, 7), startEvent("Today 08:00")},
        {"between start and shutdown", workdays, at(10, 12), shutdownEvent("Today 18:00")},
        {"after today's shutdown", workdays, at(10, 19), startEvent("Thu 08:00")},
        {"friday evening", workdays, at(12, 19), startEvent("Mon 08:00")},
        {"start passed over once today's shutdown passed", nights, at(8, 12),
         startEvent("Tue 22:00")},
        {"switched off", off, at(10, 7), std::nullopt},
        {"no days", noDays, at(10, 7), std::nullopt},
        {"loose time before today's start", loose, at(10, 7), startEvent("Today 8:5")},
        {"loose time a minute ahead", loose, at(10, 8, 4), startEvent("Today 8:5")},
        {"loose time reached", loose, at(10, 8, 5), shutdownEvent("Today 18:0")},
        {"loose times after today's shutdown", loose, at(10, 19), startEvent("Thu 8:5")},
        {"only today, times gone: the next week is not looked at", wednesdays, at(10, 10),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Times are compared as times, not as text, where "8:5" would sort after "18:0". An event
        // has to be later than now: at 08:04 the start "8:5" is still next, at 08:05 it counts as
        // reached and the shutdown follows.
        EXPECT_EQ(nextScheduledEvent(c.schedule, c.now), c.expected);
    }
}

class MachineRowStateTest : public UiLibraryTest {
protected:
    // Fixes the time at Wednesday 07:00, which makes Debian's 08:00 start the next event. A null
    // pointer stands for a machine whose extras are not there.
    MachineRowState row(const std::string& name, const RowSettings& settings = {},
                        const VMExtras* extras = nullptr) {
        return makeMachineRowState(*library, name, extras, settings, at(10, 7));
    }
};

TEST_F(MachineRowStateTest, WhatARowShows) {
    const auto ubuntu = row(F::kUbuntu);
    EXPECT_EQ(ubuntu.iconName, "ubuntu");
    EXPECT_TRUE(ubuntu.favorite);
    EXPECT_EQ(ubuntu.starTooltip, "Remove from Favorites");
    EXPECT_EQ(ubuntu.tagColor, "#FF3B30");
    EXPECT_EQ(ubuntu.tooltip, "Notes of Ubuntu Desktop");
    EXPECT_EQ(ubuntu.listControls, (Controls{RowControl::start}));
    EXPECT_EQ(ubuntu.cardControls, (Controls{RowControl::start}));
    EXPECT_FALSE(ubuntu.nextEvent);

    const auto kali = row(F::kKali);
    EXPECT_EQ(kali.starTooltip, "Add to Favorites");
    EXPECT_EQ(kali.listControls, (Controls{RowControl::unlock}));
    EXPECT_EQ(kali.cardControls, (Controls{RowControl::unlock}));

    // The schedule's next event shows whether or not extras are on.
    EXPECT_EQ(row(F::kDebian).nextEvent, startEvent("Today 08:00"));

    RowSettings plain;
    plain.favorites = false;
    plain.tagColors = false;
    const auto hidden = row(F::kUbuntu, plain);
    EXPECT_FALSE(hidden.showStar);
    EXPECT_FALSE(hidden.showTag);

    // A configuration that does not read: the fallbacks, the row says so, and the tooltip
    // names the file and why.
    common::writeFileAtomically(bundle(F::kSuse) / "config.json", "{");
    // Has to come after the write: the row is then built from the broken file and not from a
    // configuration read earlier.
    library->dropConfig(F::kSuse);
    const auto broken = row(F::kSuse);
    EXPECT_FALSE(broken.favorite);
    // Whether it is a favourite is not known: no star to show or click.
    EXPECT_FALSE(broken.showStar);
    EXPECT_FALSE(broken.tagColor);
    EXPECT_EQ(broken.configUnreadable, "Configuration cannot be read");
    // Only the beginning is compared, because the JSON parser's own words may follow.
    EXPECT_TRUE(broken.tooltip.starts_with("Configuration cannot be read: Cannot decode \"" +
                                           (bundle(F::kSuse) / "config.json").string() +
                                           "\": config: invalid JSON"))
        << broken.tooltip;
    EXPECT_EQ(row(F::kUbuntu).configUnreadable, std::nullopt);
    EXPECT_EQ(broken.iconName, "mac");
    RowSettings dark;
    dark.dark = true;
    // The fallback icon has a white variant for the dark setting, whereas "ubuntu" stays the same
    // in both.
    EXPECT_EQ(row(F::kSuse, dark).iconName, "mac-white");
    EXPECT_EQ(row(F::kUbuntu, dark).iconName, "ubuntu");
}

TEST_F(MachineRowStateTest, PicturesTakeThumbnailThenIconThenAsset) {
    EXPECT_FALSE(row(F::kRocky).thumbnail);
    EXPECT_FALSE(row(F::kRocky).bundleIcon);
    // Two by two pixels of four bytes each make 16 bytes. With every byte at 0xFF the picture is
    // white, which is the colour checked below.
    RasterImage red{2, 2, std::vector<std::uint8_t>(16, 0xFF)};
    library->setBundleIcon(bundle(F::kRocky), red, std::nullopt);
    const auto withIcon = row(F::kRocky);
    ASSERT_TRUE(withIcon.bundleIcon);
    const QPixmap picture = machinePicture(withIcon, QSize(30, 30), true);
    // The middle of the 30 by 30 picture is sampled, so the small icon has to be scaled up to
    // reach it.
    EXPECT_EQ(picture.toImage().pixelColor(15, 15), QColor(Qt::white));

    const QPixmap asset = machinePicture(row(F::kSuse), QSize(30, 30), false);
    EXPECT_FALSE(asset.isNull());
}

TEST_F(MachineRowStateTest, ExtrasLineAndWarning) {
    // The empty third field is the disk text. It has to vanish from the details line together with
    // its separator, and the one missing path is enough to raise the warning.
    VMExtras extras{"2 vCPU", "2048 MB", "", "10.0.2.15", false, {"/gone (shared folder)"}};
    RowSettings shown;
    shown.showExtraDetails = true;
    const auto withLine = row(F::kDebian, shown, &extras);
    EXPECT_EQ(withLine.detailsLine, "2 vCPU \u00b7 2048 MB \u00b7 10.0.2.15");
    EXPECT_TRUE(withLine.showWarning());
    const auto hiddenLine = row(F::kDebian, {}, &extras);
    EXPECT_FALSE(hiddenLine.detailsLine);
    // The badge shows whatever the details setting says.
    EXPECT_TRUE(hiddenLine.showWarning());
    // Without extras there is no line, even though the setting asks for one.
    EXPECT_FALSE(row(F::kDebian, shown).detailsLine);
}

// The characters of the widget's shown labels that their font has no glyph for (drawn as a box).
QString undrawableCharacters(const QWidget& widget) {
    QString missing;
    for (const auto* label : widget.findChildren<QLabel*>()) {
        // Asks whether the label would show if the widget did. The widgets are never put on screen
        // here, so isVisible() would be false for each label and nothing would be checked.
        if (!label->isVisibleTo(&widget)) continue;
        // Measured for each label, since labels may use different fonts.
        const QFontMetrics metrics(label->font());
        // Going by code points keeps a character outside the basic plane whole, where QChar would
        // give two surrogate halves.
        for (const uint codePoint : label->text().toUcs4()) {
            const char32_t character = codePoint;
            if (!metrics.inFontUcs4(codePoint)) missing += QString::fromUcs4(&character, 1);
        }
    }
    return missing;
}

TEST_F(MachineRowStateTest, TheScheduleMarksAreDrawnFromOurSymbols) {
    RowSettings shown;
    shown.showExtraDetails = true;
    VMExtras extras{"2 vCPU", "2048 MB", "0.0 / 40 GB", "", false, {}};
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point now;
        QString text;
    };
    const Case cases[] = {
        {"next start", at(10, 7), "Today 08:00"},
        {"next shutdown", at(10, 12), "Today 18:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly because row() is tied to 07:00, and the second case needs 12:00 for the
        // shutdown to be next.
        const auto state = makeMachineRowState(*library, F::kDebian, &extras, shown, c.now);
        MachineRow listRow{MachineRowActions{}};
        listRow.update(state, true, true);
        listRow.resize(600, 60);
        // Renders the widget into a pixmap that is thrown away, which also settles the layout of a
        // widget that was never shown.
        listRow.grab();
        MachineCard card{MachineRowActions{}};
        card.update(state, true);
        card.resize(260, 200);
        card.grab();
        for (QWidget* widget : {static_cast<QWidget*>(&listRow), static_cast<QWidget*>(&card)}) {
            EXPECT_EQ(undrawableCharacters(*widget), QString())
                << widget->objectName().toStdString();
            const auto* text = widget->findChild<QLabel*>("nextEvent");
            // The row and the card have to use the same object names for these labels, as both are
            // searched in this one loop.
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(), c.text);
            const auto* mark = widget->findChild<QLabel*>("nextEventMark");
            ASSERT_NE(mark, nullptr);
            EXPECT_TRUE(mark->isVisibleTo(widget));
            // The mark is a picture, so it does not need a glyph in the label's font.
            EXPECT_FALSE(mark->pixmap().isNull());
        }
    }
}

TEST_F(MachineRowStateTest, OneRenderPerRowKind) {
    MachineRowActions actions;
    std::vector<std::string> started;
    actions.start = [&](const std::string& name) { started.push_back(name); };
    RowSettings shown;
    shown.showExtraDetails = true;
    // There is no missing path here, so the badge expected below comes from the disk warning
    // alone. The address is empty and must not leave a separator at the end of the line.
    VMExtras extras{"2 vCPU", "2048 MB", "0.0 / 40 GB", "", true, {}};

    MachineRow listRow(actions);
    listRow.update(row(F::kDebian, shown, &extras), true, true);
    listRow.resize(600, 60);
    listRow.grab();
    EXPECT_EQ(listRow.nameLabel()->text(), QString(F::kDebian));
    EXPECT_FALSE(listRow.detailsLabel()->isHidden());
    EXPECT_EQ(listRow.detailsLabel()->text(), "2 vCPU \u00b7 2048 MB \u00b7 0.0 / 40 GB");
    EXPECT_FALSE(listRow.nextEventLabel()->isHidden());
    EXPECT_NE(listRow.warningBadge(), nullptr);
    // The cast gives null if the control is absent or of another type, so the check has to come
    // before the click.
    auto* start = qobject_cast<IconButtonView*>(listRow.controlWidget(RowControl::start));
    ASSERT_NE(start, nullptr);
    start->click();
    EXPECT_EQ(started, std::vector<std::string>{F::kDebian});

    // The same widget now takes another machine without extras. The update has to clear what
    // Debian left behind: the start button, the details line and the badge.
    listRow.update(row(F::kKali), false, false);
    EXPECT_EQ(listRow.controlWidget(RowControl::start), nullptr);
    EXPECT_NE(listRow.controlWidget(RowControl::unlock), nullptr);
    EXPECT_TRUE(listRow.detailsLabel()->isHidden());
    EXPECT_EQ(listRow.warningBadge(), nullptr);

    MachineCard card(actions);
    card.update(row(F::kUbuntu), false);
    card.resize(260, 200);
    card.grab();
    EXPECT_NE(card.controlWidget(RowControl::start), nullptr);
    EXPECT_FALSE(card.tagDot()->isHidden());
    // The card is reused in the same way, and the dot shown for Ubuntu's tag colour must not stay
    // for Fedora.
    card.update(row(F::kFedora), false);
    EXPECT_TRUE(card.tagDot()->isHidden());
}

}  // namespace
}  // namespace brennix::test

/*
 * Pins down what the schedule functions return: parsing a time text, planning one day's start and
 * shutdown events, finding the next refresh after midnight, and ordering automatic starts. The
 * reference time is passed in as an argument, so results do not depend on when the tests run. Most
 * tests loop over a table of cases, and the helpers build inputs from short texts and turn a plan
 * into lines that can be compared. UTC is the default zone; Berlin is used where clock changes or
 * the zone's own date matter.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "ui/main/model/SchedulePlanner.h"

namespace brennix {
namespace {

const QTimeZone kUtc = QTimeZone::utc();
// Monday, 14 December 2026.
const QDate kMonday(2026, 12, 14);

// `time` needs all three millisecond digits. A text that does not match the format gives an
// invalid QTime, which QDateTime replaces with midnight, so a typo would silently shift a case
// instead of failing.
QDateTime at(const QDate& date, const char* time, const QTimeZone& zone = kUtc) {
    return QDateTime(date, QTime::fromString(time, "HH:mm:ss.zzz"), zone);
}

// `days` uses Qt's weekday numbers, 1 for Monday to 7 for Sunday. Both times are stored as
// unparsed text, which lets a case pass an empty or malformed one.
ScheduledMachine machine(std::string name, std::vector<std::int64_t> days, const char* start,
                         const char* shutdown, bool enabled = true) {
    return {std::move(name), Schedule{enabled, std::move(days), start, shutdown}, std::nullopt};
}

// "name start|shutdown HH:mm" per event, in plan order.
std::vector<std::string> described(const std::vector<ScheduledEvent>& plan) {
    std::vector<std::string> lines;
    for (const auto& event : plan) {
        // The line holds both the computed time and the text it came from, so a schedule of "8:00"
        // reads "a start 08:00 8:00".
        lines.push_back(event.vmName +
                        (event.action == ScheduleAction::start ? " start " : " shutdown ") +
                        event.fireAt.toString("HH:mm").toStdString() + " " + event.timeString);
    }
    return lines;
}

// The expected results fit one rule: pieces between colons that are not whole numbers are dropped,
// then exactly two numbers in range must remain. So "x:8:30" leaves 8 and 30 and is accepted,
// "-1:8:30" leaves three numbers and is refused, and "eight:30" leaves only one.
TEST(SchedulePlanner, ParsingTimeTexts) {
    const struct {
        const char* text;
        const char* expected;  // "HH:mm", or nullptr for none
    } cases[] = {
        {"08:30", "08:30"}, {"8:5", "08:05"},     {"8::30", "08:30"},   {"+8:30", "08:30"},
        {"x:8:30", "08:30"}, {"23:59", "23:59"},  {"00:00", "00:00"},   {"8", nullptr},
        {"8:30:00", nullptr}, {"eight:30", nullptr}, {"", nullptr},     {"24:00", nullptr},
        {"12:60", nullptr},  {"-1:30", nullptr},  {"-1:8:30", nullptr}, {"+-8:30", nullptr},
        {"8 :30", nullptr},
    };
    // The seconds are deliberately not zero: the ":00" expected below then shows that they are
    // cleared, not carried over from the reference.
    const QDateTime reference = at(kMonday, "12:34:56.000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto instant = parseScheduleTime(c.text, reference);
        if (c.expected == nullptr) {
            EXPECT_FALSE(instant);
            continue;
        }
        // Stops here on failure, because the next lines dereference the optional.
        ASSERT_TRUE(instant);
        EXPECT_EQ(instant->date(), kMonday);
        EXPECT_EQ(instant->toString("HH:mm:ss").toStdString(), std::string(c.expected) + ":00");
    }
}

// Both times belong to the calendar day of `now`, and only later instants are planned. A 22:00 to
// 06:00 schedule at noon has its shutdown behind it, which drops the start too, while a passed
// start leaves its shutdown in place. 00:00 has already gone by at 00:00:01, and the next day's
// midnight is not part of this plan.
TEST(SchedulePlanner, DayPlanTable) {
    const QDate sunday = kMonday.addDays(6);
    const struct {
        const char* title;
        std::vector<ScheduledMachine> machines;
        QDateTime now;
        std::vector<std::string> expected;
    } cases[] = {
        {"both ahead", {machine("a", {1}, "08:00", "18:00")}, at(kMonday, "07:00:00.000"),
         {"a start 08:00 08:00", "a shutdown 18:00 18:00"}},
        {"start passed", {machine("a", {1}, "08:00", "18:00")}, at(kMonday, "12:00:00.000"),
         {"a shutdown 18:00 18:00"}},
        {"both passed", {machine("a", {1}, "08:00", "18:00")}, at(kMonday, "19:00:00.000"), {}},
        {"overnight at noon: the passed shutdown drops the start",
         {machine("a", {1}, "22:00", "06:00")}, at(kMonday, "12:00:00.000"), {}},
        {"overnight after midnight", {machine("a", {1}, "22:00", "06:00")},
         at(kMonday, "00:00:01.000"), {"a shutdown 06:00 06:00", "a start 22:00 22:00"}},
        {"no shutdown", {machine("a", {1}, "22:00", "")}, at(kMonday, "12:00:00.000"),
         {"a start 22:00 22:00"}},
        {"a time equal to now is not planned", {machine("a", {1}, "08:00", "18:00")},
         at(kMonday, "08:00:00.000"), {"a shutdown 18:00 18:00"}},
        {"a day listed twice", {machine("a", {1, 1}, "08:00", "18:00")},
         at(kMonday, "07:00:00.000"), {"a start 08:00 08:00", "a shutdown 18:00 18:00"}},
        {"disabled", {machine("a", {1}, "08:00", "18:00", false)}, at(kMonday, "07:00:00.000"),
         {}},
        {"another day", {machine("a", {2, 7}, "08:00", "18:00")}, at(kMonday, "07:00:00.000"),
         {}},
        {"Sunday is 7",
         {machine("a", {1}, "08:00", ""), machine("b", {7}, "08:00", "")},
         at(sunday, "07:00:00.000"), {"b start 08:00 08:00"}},
        {"empty list", {}, at(kMonday, "07:00:00.000"), {}},
        {"a bad shutdown text counts as none",
         {machine("a", {1}, "09:00", "late")}, at(kMonday, "07:00:00.000"),
         {"a start 09:00 09:00"}},
        {"a bad start text keeps the shutdown",
         {machine("a", {1}, "9", "17:00")}, at(kMonday, "07:00:00.000"),
         {"a shutdown 17:00 17:00"}},
        {"00:00 never fires", {machine("a", {1, 2}, "00:00", "00:00")},
         at(kMonday, "00:00:01.000"), {}},
        {"equal instants keep list order, start before shutdown",
         {machine("b", {1}, "09:00", "10:00"), machine("a", {1}, "8:00", "09:00"),
          machine("c", {1}, "09:00", "09:00")},
         at(kMonday, "07:00:00.000"),
         {"a start 08:00 8:00", "b start 09:00 09:00", "a shutdown 09:00 09:00",
          "c start 09:00 09:00", "c shutdown 09:00 09:00", "b shutdown 10:00 10:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Compares whole lists, so a missing, extra or misplaced event fails the case.
        EXPECT_EQ(described(planScheduledEvents(c.machines, c.now)), c.expected);
    }
}

TEST(SchedulePlanner, PlansInTheClocksTimeZoneAcrossClockChanges) {
    const QTimeZone berlin("Europe/Berlin");
    // The zone comes from the platform's time zone data; without it the expected instants below
    // would mean nothing.
    ASSERT_TRUE(berlin.isValid());
    // Sunday, 29 March 2026: 02:00 CET becomes 03:00 CEST. Sunday, 25 October 2026: 03:00
    // CEST becomes 02:00 CET, so 02:30 happens twice.
    const QDate springDay(2026, 3, 29);
    const QDate autumnDay(2026, 10, 25);
    // Both clock-change dates are Sundays, so one schedule for day 7 serves both.
    const std::vector<ScheduledMachine> machines{machine("a", {7}, "02:30", "12:00")};

    const auto spring = planScheduledEvents(machines, at(springDay, "00:00:01.000", berlin));
    ASSERT_EQ(spring.size(), 2u);
    // The skipped 02:30 gives the first time that exists after it.
    EXPECT_EQ(spring[0].fireAt.toUTC(), QDateTime(springDay, QTime(1, 0), Qt::UTC));
    // Noon is already summer time, UTC+2, hence 10:00 UTC.
    EXPECT_EQ(spring[1].fireAt.toUTC(), QDateTime(springDay, QTime(10, 0), Qt::UTC));

    const auto autumn = planScheduledEvents(machines, at(autumnDay, "00:00:01.000", berlin));
    ASSERT_EQ(autumn.size(), 2u);
    // The repeated 02:30 gives its first occurrence, still in summer time.
    EXPECT_EQ(autumn[0].fireAt.toUTC(), QDateTime(autumnDay, QTime(0, 30), Qt::UTC));
    // By noon the clocks are back on UTC+1, hence 11:00 UTC.
    EXPECT_EQ(autumn[1].fireAt.toUTC(), QDateTime(autumnDay, QTime(11, 0), Qt::UTC));

    // The weekday is the zone's: 23:30 UTC on Saturday is already Sunday in Berlin.
    const QDateTime saturdayNight(springDay.addDays(-1), QTime(23, 30), Qt::UTC);
    // The same instant is passed twice: in Berlin it is 00:30 on Sunday with both times ahead, in
    // UTC it is still Saturday, day 6, which the schedule does not list.
    EXPECT_EQ(planScheduledEvents(machines, saturdayNight.toTimeZone(berlin)).size(), 2u);
    EXPECT_TRUE(planScheduledEvents(machines, saturdayNight).empty());
}

// The result is the first 00:00:01 strictly after `now`: half a second past midnight gives the
// same day, exactly 00:00:01 gives the next. Both Berlin rows lead to a midnight in winter time,
// UTC+1, so 23:00:01 UTC of the day before.
TEST(SchedulePlanner, NextMidnightRefresh) {
    const QTimeZone berlin("Europe/Berlin");
    const struct {
        QDateTime now;
        QDateTime expected;
    } cases[] = {
        {at(kMonday, "12:00:00.000"), at(kMonday.addDays(1), "00:00:01.000")},
        {at(kMonday, "00:00:00.500"), at(kMonday, "00:00:01.000")},
        {at(kMonday, "00:00:01.000"), at(kMonday.addDays(1), "00:00:01.000")},
        {at(kMonday, "23:59:59.999"), at(kMonday.addDays(1), "00:00:01.000")},
        {at(QDate(2026, 3, 28), "12:00:00.000", berlin),
         QDateTime(QDate(2026, 3, 28), QTime(23, 0, 1), Qt::UTC)},
        {at(QDate(2026, 10, 25), "12:00:00.000", berlin),
         QDateTime(QDate(2026, 10, 25), QTime(23, 0, 1), Qt::UTC)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.toString(Qt::ISODateWithMs).toStdString());
        const auto next = nextMidnightRefresh(c.now);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->toUTC(), c.expected.toUTC());
    }
}

TEST(SchedulePlanner, AutomaticStartsByDelay) {
    // "off" and "locked" have a delay of 0 and would come first if they were not left out. The
    // delay of -3 counts as 0, and "first" and "second" share 5 seconds, so they keep their list
    // order.
    const std::vector<AutoStartMachine> machines{
        {"late", true, 30, false},   {"off", false, 0, false},  {"first", true, 5, false},
        {"locked", true, 0, true},   {"second", true, 5, false}, {"negative", true, -3, false},
    };
    std::vector<std::string> order;
    for (const auto& start : planAutomaticStarts(machines)) {
        order.push_back(start.name + "@" + std::to_string(start.delaySeconds));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"negative@0", "first@5", "second@5", "late@30"}));
    EXPECT_TRUE(planAutomaticStarts({}).empty());
}

}  // namespace
}  // namespace brennix

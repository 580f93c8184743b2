// Generated ports, disk sizes and schedule times and days sent as a client sends them, into a stopped machine's stored
// configuration: an accepted value reads back from the file as the number sent and the whole
// configuration still reads; a value the configuration cannot hold is refused with a reason and
// the file keeps every byte.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "MachineRouteTestSupport.h"
#include "support/CurlQuery.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

// The number a decimal text stands for, read here as a person reads it: an optional "+", then
// an optional "-", then ASCII digits only, within 64 bits.
std::optional<std::int64_t> decimalValue(std::string text) {
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.erase(0, 1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, which reaches the lowest value too.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

// Number texts a client may send: most often the edges of what is taken (each of `edges` and
// its neighbours), then small and large values, any 64-bit value, and texts that only look like
// numbers.
rc::Gen<std::string> numberText(const std::vector<std::int64_t>& edges) {
    std::vector<std::string> nearEdges;
    for (const std::int64_t edge : edges) {
        for (const std::int64_t step : {-1, 0, 1}) nearEdges.push_back(std::to_string(edge + step));
    }
    return rc::gen::weightedOneOf<std::string>(
        {{3, rc::gen::elementOf(nearEdges)},
         {1, rc::gen::map(rc::gen::inRange<std::int64_t>(-70000, 140000),
                          [](std::int64_t value) { return std::to_string(value); })},
         {1, rc::gen::map(rc::gen::arbitrary<std::int64_t>(),
                          [](std::int64_t value) { return std::to_string(value); })},
         {1, rc::gen::element<std::string>(
                 "", "0", "1", "65535", "65536", "080", "+80", "+-80", "-0", " 80", "80 ", "8e1",
                 "0x50", "1.5", "99999999999999999999", "9223372036854775807",
                 "9223372036854775808", "-9223372036854775808", "\xd9\xa8\xd9\xa0",
                 "\xef\xbc\x98\xef\xbc\x90", "80\n")}});
}

class ConfigValuesPropertyTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        writeMachine("cfg");
    }

    std::filesystem::path configFile() const { return bundle("cfg") / "config.json"; }
};

RC_GTEST_FIXTURE_PROP(ConfigValuesPropertyTest, ForwardedPortsReadBackOrAreRefused, ()) {
    const std::string host = *numberText({1, 65535});
    const std::string guest = *numberText({1, 65535});
    const std::string before = readText(configFile());
    const auto rulesBefore = readConfig("cfg").networks.at(0).portForwardingRules;
    const auto answer =
        call("/vm/network/pf/add?" + curlFormQuery({{"name", "cfg"},
                                                   {"net", "Network 1"},
                                                   {"hostPort", host},
                                                   {"guestPort", guest},
                                                   {"protocol", "TCP"},
                                                   {"ruleName", "rule"}}));
    const auto hostValue = decimalValue(host);
    const auto guestValue = decimalValue(guest);
    const auto isPort = [](const std::optional<std::int64_t>& value) {
        return value && *value >= 1 && *value <= 65535;
    };
    if (answer.value("result", "") == "success") {
        RC_ASSERT(isPort(hostValue));
        RC_ASSERT(isPort(guestValue));
        const auto rules = readConfig("cfg").networks.at(0).portForwardingRules;
        RC_ASSERT(rules.size() == rulesBefore.size() + 1);
        RC_ASSERT(static_cast<std::int64_t>(rules.back().hostPort) == *hostValue);
        RC_ASSERT(static_cast<std::int64_t>(rules.back().guestPort) == *guestValue);
    } else {
        RC_ASSERT(!(isPort(hostValue) && isPort(guestValue)));
        RC_ASSERT(!answer.value("message", "").empty());
        RC_ASSERT(readText(configFile()) == before);
    }
}

RC_GTEST_FIXTURE_PROP(ConfigValuesPropertyTest, DiskSizesReadBackOrAreRefused, ()) {
    const std::string size =
        *numberText({1, 1024, std::numeric_limits<std::int64_t>::max() / 1000000000});
    const std::string before = readText(configFile());
    const auto disksBefore = readConfig("cfg").disks;
    const auto answer =
        call("/vm/disk/add?" + curlFormQuery({{"name", "cfg"}, {"size", size}, {"type", "Dynamic"}}));
    const auto value = decimalValue(size);
    if (answer.value("result", "") == "success") {
        // A size in gigabytes (of 10^9 bytes) whose byte count a file length can hold.
        RC_ASSERT(value && *value >= 1);
        RC_ASSERT(*value <= std::numeric_limits<std::int64_t>::max() / 1000000000);
        const auto disks = readConfig("cfg").disks;
        RC_ASSERT(disks.size() == disksBefore.size() + 1);
        RC_ASSERT(static_cast<std::int64_t>(disks.back().size) == *value);
    } else {
        RC_ASSERT(!(value && *value >= 1 && *value <= 1024));
        RC_ASSERT(!answer.value("message", "").empty());
        RC_ASSERT(readText(configFile()) == before);
    }
}

// Times of day a client may send for a schedule: most often "HH:mm" ones whose hour and
// minute are drawn at the edges of what is taken and one past them (00, 09, 10, 19, 20, 23, 24;
// 00, 09, 10, 59, 60) or anywhere up to 29 and 69; else the empty time, texts near "HH:mm",
// and any text.
rc::Gen<std::string> timeText() {
    const auto two = [](int value) { return (value < 10 ? "0" : "") + std::to_string(value); };
    const auto hour = rc::gen::weightedOneOf<int>(
        {{2, rc::gen::element(0, 9, 10, 19, 20, 23, 24)}, {1, rc::gen::inRange(0, 30)}});
    const auto minute = rc::gen::weightedOneOf<int>(
        {{2, rc::gen::element(0, 9, 10, 59, 60)}, {1, rc::gen::inRange(0, 70)}});
    return rc::gen::weightedOneOf<std::string>(
        {{6, rc::gen::map(rc::gen::pair(hour, minute),
                          [two](const std::pair<int, int>& time) {
                              return two(time.first) + ":" + two(time.second);
                          })},
         {1, rc::gen::just(std::string())},
         {1, rc::gen::element<std::string>("7:05", "07:5", "+7:05", "-1:00", "07:05:00", " 07:05",
                                           "07:05 ", "07:x:05", "0705", ":", "07:", "24:00",
                                           "ï¼ï¼:00", "07ï¼" "00")},
         {1, rc::gen::string<std::string>()}});
}

// Weekday lists a client may send: most often numbers from 1 to 7 with now and then one just
// outside them (0, 8) or farther (-1, 9), padded ones, and pieces that are not numbers.
rc::Gen<std::string> daysText() {
    const auto day = rc::gen::weightedOneOf<int>(
        {{12, rc::gen::inRange(1, 8)}, {2, rc::gen::element(0, 8)}, {1, rc::gen::element(-1, 9)}});
    return rc::gen::weightedOneOf<std::string>(
        {{4, rc::gen::map(rc::gen::container<std::vector<int>>(day),
                          [](const std::vector<int>& days) {
                              std::string text;
                              for (const int listed : days) {
                                  text += (text.empty() ? "" : ",") + std::to_string(listed);
                              }
                              return text;
                          })},
         {1, rc::gen::element<std::string>("1, x,3", "1,,2", "x", "1.5", "+1", " 2", "3 ", "\t4",
                                           "7,%,1", "8e0", "1,8x")}});
}

// The days a text lists, read by the patch's rule for number lists: pieces between commas,
// blanks and tabs trimmed, an optional sign and ASCII digits are numbers, any other piece is
// passed over; none when a number is no weekday (1, Monday, to 7, Sunday).
std::optional<std::vector<std::int64_t>> weekdays(const std::string& text) {
    std::vector<std::int64_t> days;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        const auto first = piece.find_first_not_of(" \t");
        piece = first == std::string::npos ? "" : piece.substr(first);
        piece = piece.substr(0, piece.find_last_not_of(" \t") + 1);
        const std::size_t digits = !piece.empty() && (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
        if (piece.size() == digits ||
            piece.find_first_not_of("0123456789", digits) != std::string::npos) {
            continue;
        }
        const auto day = *decimalValue(piece);
        if (day < 1 || day > 7) return std::nullopt;
        days.push_back(day);
    }
    return days;
}

// A schedule's times and days set through the patch route: accepted ones read back from the
// file as sent ("HH:mm" times, the weekdays 1 to 7 the list names), and the whole configuration
// still reads; any other is refused with a reason and the file keeps every byte.
RC_GTEST_FIXTURE_PROP(ConfigValuesPropertyTest, ScheduleTimesAndDaysReadBackOrAreRefused, ()) {
    const std::string start = *timeText();
    const std::string stop = *timeText();
    const std::string days = *daysText();
    const std::string before = readText(configFile());
    const auto answer = call("/vm/patch?" + curlFormQuery({{"name", "cfg"},
                                                           {"scheduleEnabled", "true"},
                                                           {"scheduleStart", start},
                                                           {"scheduleStop", stop},
                                                           {"scheduleDays", days}}));
    static const std::regex kTimeOfDay("^([01][0-9]|2[0-3]):[0-5][0-9]$");
    const auto isTime = [](const std::string& text) {
        return text.empty() || std::regex_match(text, kTimeOfDay);
    };
    const auto listed = weekdays(days);
    if (answer.value("result", "") == "success") {
        RC_ASSERT(isTime(start));
        RC_ASSERT(isTime(stop));
        RC_ASSERT(listed.has_value());
        const Schedule schedule = readConfig("cfg").schedule;
        RC_ASSERT(schedule.startTime.str() == start);
        RC_ASSERT(schedule.shutdownTime.str() == stop);
        RC_ASSERT(schedule.days == *listed);
    } else {
        RC_ASSERT(!(isTime(start) && isTime(stop) && listed));
        RC_ASSERT(!answer.value("message", "").empty());
        RC_ASSERT(readText(configFile()) == before);
    }
}

}  // namespace
}  // namespace brennix::test

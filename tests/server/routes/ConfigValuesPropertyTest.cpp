// Generated ports and disk sizes sent as a client sends them, into a stopped machine's stored
// configuration: an accepted value reads back from the file as the number sent and the whole
// configuration still reads; a value the configuration cannot hold is refused with a reason and
// the file keeps every byte.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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

// Number texts a client may send: small and large values around the edges, any 64-bit value,
// and texts that only look like numbers.
rc::Gen<std::string> numberText() {
    return rc::gen::oneOf(
        rc::gen::map(rc::gen::inRange<std::int64_t>(-70000, 140000),
                     [](std::int64_t value) { return std::to_string(value); }),
        rc::gen::map(rc::gen::arbitrary<std::int64_t>(),
                     [](std::int64_t value) { return std::to_string(value); }),
        rc::gen::element<std::string>("", "0", "1", "65535", "65536", "080", "+80", "+-80", "-0",
                                      " 80", "80 ", "8e1", "0x50", "1.5", "99999999999999999999",
                                      "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775808", "\xd9\xa8\xd9\xa0",
                                      "\xef\xbc\x98\xef\xbc\x90", "80\n"));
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
    const std::string host = *numberText();
    const std::string guest = *numberText();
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
    const std::string size = *numberText();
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

}  // namespace
}  // namespace brennix::test

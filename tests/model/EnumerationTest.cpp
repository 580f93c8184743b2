/*
 * Checks the fixed texts of the model's enumerations: that they turn into cases and back, directly
 * and through JSON, that a near miss in spelling is refused, and which cases are offered for
 * selection. A templated helper reduces one enumeration to a row of strings and a flag, so
 * enumerations of different types can share one table and one loop. The other tests call the
 * conversion functions directly and hold their expected results inline. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/AutoSnapshotType.h"
#include "model/CDInterface.h"
#include "model/CacheMode.h"
#include "model/DecodingError.h"
#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "model/InputDeviceType.h"
#include "model/OperatingSystem.h"
#include "model/OperatingSystemDistro.h"
#include "model/PortForwardingProtocol.h"
#include "model/SSHAuthType.h"
#include "model/SerialMode.h"
#include "model/ShutdownBehavior.h"
#include "model/SleepBehavior.h"
#include "model/SyncMode.h"
#include "model/TerminalTheme.h"
#include "model/WindowCloseBehavior.h"

namespace brennix {
namespace {

// One enumeration: its texts in case order as the table gives them, and what the code does
// with them.
struct EnumerationRow {
    std::string name;
    std::vector<std::string> expectedTexts;
    std::vector<std::string> texts;  // toText of allCases, in order
    bool roundTrips = true;          // text -> case -> text and JSON both ways
};

// Gathers the results as strings, because one vector cannot hold rows of different enumeration
// types. The caller's list is only stored here; the test makes the comparison and can then report
// the enumeration by name.
template <TextEnum E>
EnumerationRow row(std::vector<std::string> expectedTexts) {
    EnumerationRow result{std::string(EnumTexts<E>::kName), std::move(expectedTexts), {}, true};
    for (const E value : allCases<E>()) {
        const std::string text(toText(value));
        result.texts.push_back(text);
        const auto parsed = fromText<E>(text);
        const nlohmann::json json = value;
        // The flag can only go from true to false, since its old value is the first operand. A
        // text that fails to parse gives an empty optional, which is unequal to value. get<E>()
        // comes last, so it runs only once the JSON has proved to be the plain text.
        result.roundTrips =
            result.roundTrips && parsed == value && json == text && json.get<E>() == value;
    }
    return result;
}

TEST(EnumerationTest, EveryTextRoundTripsInTableOrder) {
    const std::vector<EnumerationRow> rows = {
        row<OperatingSystem>({"macOS", "Linux"}),
        row<OperatingSystemDistro>({"macOS",  "Linux",    "Golden Gate", "Tahoe",     "Sequoia",
                                    "Sonoma", "Ventura",  "Monterey",    "Ubuntu",    "Debian",
                                    "Fedora", "Alpine",   "Manjaro",     "Open Suse", "Kali",
                                    "NixOS",  "Zorin OS", "Pop!_OS",     "Rocky",     "Unknown"}),
        row<InputDeviceType>({"Mac", "Legacy"}),
        row<DiskInterface>({"VirtIo", "NVME"}),
        row<DiskType>({"Fixed", "Dynamic"}),
        row<CDInterface>({"VirtIo", "USB"}),
        row<SerialMode>({"Console", "File"}),
        row<SyncMode>({"Full", "FSync", "None"}),
        row<CacheMode>({"Auto", "Cached", "Uncached"}),
        row<SleepBehavior>({"Do Nothing", "Pause", "Suspend", "Shutdown", "Stop"}),
        row<ShutdownBehavior>({"Do Nothing", "Suspend", "Shutdown", "Stop"}),
        row<WindowCloseBehavior>({"Ask", "Suspend", "Shutdown", "Stop", "Background"}),
        row<PortForwardingProtocol>({"TCP", "UDP"}),
        row<SSHAuthType>({"password", "privateKey"}),
        row<AutoSnapshotType>({"On Start", "Daily", "Weekly", "Monthly", "On Shutdown"}),
        row<TerminalTheme>({"Dark", "Light", "Dracula", "Nord", "Solarized Dark", "Monokai"}),
    };
    for (const auto& entry : rows) {
        // Comparing whole vectors checks spelling, order and count together, so a case added to an
        // enumeration fails here until its text is added to the list above.
        EXPECT_EQ(entry.texts, entry.expectedTexts) << entry.name;
        EXPECT_TRUE(entry.roundTrips) << entry.name;
    }
}

TEST(EnumerationTest, TextsMatchExactly) {
    // Holds an outcome already worked out, because the enumeration is a template argument and
    // cannot be a table value; as repeats its name for the failure message.
    struct Refused {
        std::string text;
        bool refused;
        std::string as;
    };
    // A change of letter case, a trailing space or a missing space makes a text unknown. Some
    // texts belong to a sibling type only: Pause is a SleepBehavior but not a ShutdownBehavior.
    const std::vector<Refused> cases = {
        {"linux", !fromText<OperatingSystem>("linux"), "OperatingSystem"},
        {"LINUX", !fromText<OperatingSystem>("LINUX"), "OperatingSystem"},
        {"Linux ", !fromText<OperatingSystem>("Linux "), "OperatingSystem"},
        {"USB", !fromText<DiskInterface>("USB"), "DiskInterface"},
        {"USB", !fromText<InputDeviceType>("USB"), "InputDeviceType"},
        {"DoNothing", !fromText<SleepBehavior>("DoNothing"), "SleepBehavior"},
        {"DoNothing", !fromText<ShutdownBehavior>("DoNothing"), "ShutdownBehavior"},
        {"do nothing", !fromText<SleepBehavior>("do nothing"), "SleepBehavior"},
        {"Pause", !fromText<ShutdownBehavior>("Pause"), "ShutdownBehavior"},
        {"Privatekey", !fromText<SSHAuthType>("Privatekey"), "SSHAuthType"},
        {"PrivateKey", !fromText<SSHAuthType>("PrivateKey"), "SSHAuthType"},
        {"Password", !fromText<SSHAuthType>("Password"), "SSHAuthType"},
        {"", !fromText<TerminalTheme>(""), "TerminalTheme"},
    };
    for (const auto& entry : cases) {
        EXPECT_TRUE(entry.refused) << '"' << entry.text << "\" read as " << entry.as;
    }
    EXPECT_EQ(fromText<CDInterface>("USB"), CDInterface::usb);
    // The text and the case name differ here: Legacy reads as usb, while the text USB is refused
    // above.
    EXPECT_EQ(fromText<InputDeviceType>("Legacy"), InputDeviceType::usb);
    EXPECT_EQ(fromText<SleepBehavior>("Pause"), SleepBehavior::pause);
    EXPECT_EQ(fromText<OperatingSystemDistro>("Pop!_OS"), OperatingSystemDistro::popOS);
    EXPECT_EQ(fromText<TerminalTheme>("Solarized Dark"), TerminalTheme::solarizedDark);
}

TEST(EnumerationTest, JSONReadingRefusesNonStringsAndUnknownTexts) {
    // Returning the word read when nothing is thrown turns a wrongly accepted value into a failed
    // comparison. An exception of another type is not caught and fails the test.
    const auto errorOf = [](const nlohmann::json& json) -> std::string {
        try {
            json.get<SleepBehavior>();
        } catch (const DecodingError& error) {
            return error.what();
        }
        return "read";
    };
    EXPECT_EQ(errorOf("DoNothing"), R"(config: "DoNothing" is not a valid SleepBehavior)");
    EXPECT_EQ(errorOf(1), "config: expected a string, found an integer");
    EXPECT_EQ(errorOf(nlohmann::json::array()), "config: expected a string, found an array");
}

template <SelectableEnum E>
std::vector<E> selectable() {
    const auto& cases = selectableCases<E>();
    return std::vector<E>(cases.begin(), cases.end());
}

// Suspend is left out of the choices only: EveryTextRoundTripsInTableOrder still requires its text
// to read and write, so a stored Suspend stays valid. The remaining cases keep their table order.
TEST(EnumerationTest, SelectableCasesLeaveOutSuspend) {
    EXPECT_EQ(selectable<SleepBehavior>(),
              (std::vector{SleepBehavior::doNothing, SleepBehavior::pause, SleepBehavior::shutdown,
                           SleepBehavior::stop}));
    EXPECT_EQ(selectable<ShutdownBehavior>(),
              (std::vector{ShutdownBehavior::doNothing, ShutdownBehavior::shutdown,
                           ShutdownBehavior::stop}));
    EXPECT_EQ(selectable<WindowCloseBehavior>(),
              (std::vector{WindowCloseBehavior::ask, WindowCloseBehavior::shutdown,
                           WindowCloseBehavior::stop, WindowCloseBehavior::background}));
}

TEST(EnumerationTest, DistroIconsForLinuxGuests) {
    // Popos is the one icon name here with a capital. Zorin OS has its own text yet shares the
    // generic linux icon, as do unknown and the macOS releases listed.
    const std::vector<std::pair<OperatingSystemDistro, std::string_view>> cases = {
        {OperatingSystemDistro::ubuntu, "ubuntu"},   {OperatingSystemDistro::debian, "debian"},
        {OperatingSystemDistro::fedora, "fedora"},   {OperatingSystemDistro::alpine, "alpine"},
        {OperatingSystemDistro::manjaro, "manjaro"}, {OperatingSystemDistro::opensuse, "opensuse"},
        {OperatingSystemDistro::kali, "kali"},       {OperatingSystemDistro::nixos, "nixos"},
        {OperatingSystemDistro::popOS, "Popos"},     {OperatingSystemDistro::rocky, "rocky"},
        {OperatingSystemDistro::zorin, "linux"},     {OperatingSystemDistro::unknown, "linux"},
        {OperatingSystemDistro::sonoma, "linux"},    {OperatingSystemDistro::macOS, "linux"},
        {OperatingSystemDistro::linux, "linux"},     {OperatingSystemDistro::goldengate, "linux"},
    };
    for (const auto& [distro, icon] : cases) {
        EXPECT_EQ(linuxIconName(distro), icon) << toText(distro);
    }
}

}  // namespace
}  // namespace brennix

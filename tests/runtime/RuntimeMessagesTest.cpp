/*
 * Checks how a notice or machine error is routed to alerts and the log, and how the emulator's
 * start-failure text becomes a sentence for a person. In the routing test each row sets the server
 * mode and, if asked, a remote request, reports one message, then compares the log file and the
 * recorded alerts with the row. Reading the log also runs the pending main-queue work, so it comes
 * before the alert check. The start-failure tests loop over tables in which an empty expectation
 * stands for the fallback text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>

#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "runtime/RuntimeMessages.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

using Alert = test::RecordingAlertPresenter::Alert;

// The part of a log entry that the rows tell apart; the message is checked in lines(). The
// defaulted equality lets whole vectors be compared.
struct Line {
    std::string source;
    LogType type = LogType::info;
    bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Line;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const Line& line, std::ostream* out) {
    *out << "{" << line.source << ", " << toText(line.type) << "}";
}

// Rows fill this aggregate by position, so a field added or moved here shifts the meaning of the
// values in the rows below.
struct Case {
    const char* name;
    bool serverMode;
    bool remoteRequest;
    bool notice;  // the notice rule; otherwise the error rule
    bool remote;
    std::vector<Alert> alerts;
    std::vector<Line> lines;
};

// A failing row is named in the report by its name.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class RuntimeMessagesTest : public test::CoreTestEnvironment,
                            public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        UserDefaultManager::shared().set("logs", true);
    }

    // Pending main-queue work runs first, then the log is flushed, and only then is the file
    // opened: an entry logged by that work would otherwise be missed. Text that decodeLine rejects
    // is skipped, and a file that cannot be opened gives an empty result.
    std::vector<Line> lines() {
        mainQueue.runPending();
        LogManager::shared().flush();
        std::vector<Line> result;
        std::ifstream in(LogManager::shared().logFileURL());
        for (std::string text; std::getline(in, text);) {
            if (const auto entry = LogEntry::decodeLine(text)) {
                EXPECT_EQ(entry->message, "m");
                result.push_back({entry->vmName, entry->type});
            }
        }
        return result;
    }
};

TEST_P(RuntimeMessagesTest, RoutesTheMessage) {
    const auto& c = GetParam();
    UserDefaultManager::shared().setServerMode(c.serverMode);
    {
        // An optional lets only the rows with remoteRequest create the scope. It ends with this
        // block, before lines() runs the queued work.
        std::optional<RemoteRequestScope> scope;
        if (c.remoteRequest) scope.emplace();
        if (c.notice) {
            reportNotice("m");
        } else {
            reportMachineError("m", c.remote, "vm");
        }
    }
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(alerts.alerts(), c.alerts);
}

// A remote error keeps the source "vm" and raises no alert even with server mode and a remote
// request both on, whereas a local error under either of them is logged as "Server". The row name
// becomes the test's suffix, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuntimeMessagesTest,
    ::testing::Values(
        Case{"noticeShown", false, false, true, false, {{"Error", "m", true}}, {}},
        Case{"noticeInServerMode", true, false, true, false, {}, {{"Server", LogType::error}}},
        Case{"noticeDuringRequest", false, true, true, false, {}, {{"Server", LogType::error}}},
        Case{"errorShownAndLogged",
             false,
             false,
             false,
             false,
             {{"Error", "m", true}},
             {{"vm", LogType::error}}},
        Case{"remoteError", false, false, false, true, {}, {{"vm", LogType::error}}},
        Case{"remoteErrorInServerMode", true, true, false, true, {}, {{"vm", LogType::error}}},
        Case{"errorInServerMode", true, false, false, false, {}, {{"Server", LogType::error}}},
        Case{"errorDuringRequest", false, true, false, false, {}, {{"Server", LogType::error}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a person is told about the emulator's usual start failures: the cause in words and the
// file, with the emulator's own text kept as detail after an empty line.
TEST(StartFailureTest, NamesTheCauseAndTheFile) {
    struct Case {
        const char* name;
        std::string emulator;
        std::string said;  // empty: the emulator's text unchanged
    };
    const std::string vars = "/vm/a.zelk/NVRAM";
    // Three rows share the reason "No such file or directory" and differ in the node name:
    // efi-vars-file, efi-code-file and disk0-file each lead to their own sentence. In the lock row
    // the path stands only in the brackets after the line break, since the option before it names
    // nodes, not files.
    const Case cases[] = {
        {"missing firmware variables",
         R"(-blockdev {"driver":"file","filename":"/vm/a.zelk/NVRAM","node-name":"efi-vars-file"}: )"
         "Could not open '/vm/a.zelk/NVRAM': No such file or directory",
         "The machine's firmware variables file is missing: " + vars},
        {"missing firmware",
         R"(-blockdev {"driver":"file","filename":"/usr/share/OVMF/code.fd","node-name":"efi-code-file","read-only":true}: )"
         "Could not open '/usr/share/OVMF/code.fd': No such file or directory",
         "The firmware file is missing: /usr/share/OVMF/code.fd"},
        {"missing disk image",
         R"(-blockdev {"driver":"file","filename":"/vm/a.zelk/Disk.img","node-name":"disk0-file"}: )"
         "Could not open '/vm/a.zelk/Disk.img': No such file or directory",
         "A disk image of the machine is missing: /vm/a.zelk/Disk.img"},
        {"kernel", "qemu-system-x86_64: could not load kernel '/boot/vmlinuz'",
         "The machine's kernel file could not be read: /boot/vmlinuz"},
        {"initial RAM disk", "qemu-system-x86_64: could not load initial ram disk '/boot/initrd'",
         "The machine's initial RAM disk file could not be read: /boot/initrd"},
        {"permission denied",
         R"(-blockdev {"driver":"file","filename":"/vm/a.zelk/Disk.img","node-name":"disk0-file"}: )"
         "Could not open '/vm/a.zelk/Disk.img': Permission denied",
         "Brennix is not allowed to open a file of the machine: /vm/a.zelk/Disk.img"},
        {"locked by another program",
         R"(-blockdev {"driver":"raw","file":"disk0-file","node-name":"disk0"}: )"
         "Failed to get \"write\" lock\nIs another process using the image [/vm/a.zelk/Disk.img]?",
         "A file of the machine is in use by another program: /vm/a.zelk/Disk.img"},
        {"something else", "-accel kvm: failed to initialize kvm: Device or resource busy", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.said.empty() ? c.emulator : c.said + "\n\n" + c.emulator;
        EXPECT_EQ(describeStartFailure(c.emulator), expected);
    }
}

// A node of a configured disk that the emulator could not open is said as that disk, by its
// name, with the system's reason and nothing of the emulator's text (no host path).
TEST(StartFailureTest, NamesTheDiskWhoseImageCouldNotBeOpened) {
    struct Case {
        const char* name;
        std::string emulator;
        std::string said;  // empty: as describeStartFailure without names
    };
    // Device 0 is "Disk 1", device 1 an optical medium, device 12 "Data".
    std::vector<std::string> disks(13);
    // The index is the device number in the node name: d0f picks entry 0 and d12-1 entry 12.
    // Entries left empty, such as 1, give no disk name, and d13f lies one past the last index.
    disks[0] = "Disk 1";
    disks[12] = "Data";
    const Case cases[] = {
        {"its file may not be opened",
         "qemu-system-x86_64: -blockdev "
         R"({"driver":"file","filename":"/vm/a.zelk/D.img","node-name":"d0f","read-only":false,"cache":{"direct":false,"no-flush":false}}: )"
         "Could not open '/vm/a.zelk/D.img': Permission denied\n",
         "The disk \"Disk 1\" could not be opened: Permission denied."},
        {"a checkpoint layer that does not read",
         "qemu-system-x86_64: -blockdev "
         R"({"driver":"qcow2","file":"d12-1f","backing":"d12-0","node-name":"d12-1"}: )"
         "Unsupported cluster size: 2^0",
         "The disk \"Data\" could not be opened: Unsupported cluster size: 2^0."},
        {"an optical medium",
         "qemu-system-x86_64: -blockdev "
         R"({"driver":"file","filename":"/iso/x.iso","node-name":"d1f","read-only":true}: )"
         "Could not open '/iso/x.iso': Permission denied",
         ""},
        {"the firmware",
         "qemu-system-x86_64: -blockdev "
         R"({"driver":"file","filename":"/vm/a.zelk/NVRAM","node-name":"efi-vars-file"}: )"
         "Could not open '/vm/a.zelk/NVRAM': No such file or directory",
         ""},
        {"a device beyond the list",
         "qemu-system-x86_64: -blockdev "
         R"({"driver":"file","filename":"/x.img","node-name":"d13f"}: Could not open '/x.img': Permission denied)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = describeStartFailure(c.emulator, disks);
        if (c.said.empty()) {
            EXPECT_EQ(said, describeStartFailure(c.emulator));
        } else {
            // In the first row the emulator's trailing line break has to go before the full stop
            // is added: "Permission denied\n" ends as "Permission denied."
            EXPECT_EQ(said, c.said);
        }
    }
}

}  // namespace
}  // namespace brennix

/*
 * Writes a bus configuration, starts dbus-daemon as a child process with it, and keeps the address
 * the daemon prints. The process lives as long as the object, so clients of the bus should be done
 * before it is destroyed.
 */
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace brennix::test {

// A message bus of the test's own: a dbus-daemon listening in `folder`, with no services
// but the stand-ins a test puts on it. Its address is empty when dbus-daemon is missing or
// does not start.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return;
        const auto config = folder / "bus.conf";
        // The folder must exist, as ofstream creates none. The temporary stream closes at the end
        // of this statement, so the file is complete before the daemon reads it.
        std::ofstream(config) << "<busconfig>\n"
                              << "  <type>session</type>\n"
                              << "  <listen>unix:path=" << (folder / "bus").string()
                              << "</listen>\n"
                              << "  <auth>EXTERNAL</auth>\n"
                              << "  <policy context=\"default\">\n"
                              << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              << "    <allow eavesdrop=\"true\"/>\n"
                              << "    <allow own=\"*\"/>\n"
                              << "  </policy>\n"
                              << "</busconfig>\n";
        daemon_ = std::make_unique<QProcess>();
        // With --nofork the daemon stays the process that QProcess started, which the destructor
        // can then kill.
        daemon_->start("dbus-daemon", {QString::fromStdString("--config-file=" + config.string()),
                                       "--nofork", "--nopidfile", "--print-address"});
        if (!daemon_->waitForStarted(30000)) return;
        // Output may come in pieces, so this waits for a whole line, up to 30 seconds per piece,
        // or until the daemon exits.
        while (!daemon_->canReadLine() && daemon_->waitForReadyRead(30000)) {
        }
        address_ = daemon_->readLine().trimmed().toStdString();
    }
    ~PrivateBus() {
        // Null when no executable was found.
        if (!daemon_) return;
        daemon_->kill();
        daemon_->waitForFinished(30000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<QProcess> daemon_;
    std::string address_;
};

}  // namespace brennix::test

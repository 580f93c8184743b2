#pragma once

#include <QStringList>
#include <QWidget>

#include "ui/permissions/model/PermissionProbe.h"

class QHBoxLayout;
class QLabel;

namespace brennix {

class SettingsKeys;

// The microphone and screen-recording permissions: each row with its symbol, title, description
// and, by state, "Granted", "Request" and/or "Open Settings"; where nobody is asked for the
// permission (this host), what the computer gives the feature instead ("Available", "Not
// Available", "Not needed on Linux") with what was found as the description. Then "Refresh
// Status", which checks again. Shown by the permissions window and by the walkthrough. A
// refresh that finds screen capture allowed stores "modernScreenCapture" on. Main thread.
class PermissionsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshAfterRequestMs = 500;

    // `settings` and `probe` must outlive the view.
    PermissionsView(SettingsKeys& settings, PermissionProbe& probe, QWidget* parent = nullptr);

    void refreshStatus();
    void requestMicrophoneAccess();
    void requestScreenRecordingAccess();

    MicrophoneStatus microphoneStatus() const { return micStatus_; }
    bool screenGranted() const { return screenGranted_; }
    // The texts of the controls at the end of each row, left to right.
    QStringList microphoneControls() const;
    QStringList screenControls() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showControls();
    void showMicrophoneRequest();
    void showScreenRequest();

    SettingsKeys& settings_;
    PermissionProbe& probe_;
    MicrophoneStatus micStatus_;
    bool screenGranted_;
    HostAccessCheck micAccess_;
    HostAccessCheck screenAccess_;
    QLabel* micDetail_;
    QLabel* screenDetail_;
    QWidget* micControls_;
    QWidget* screenControls_;
};

}  // namespace brennix

#pragma once

#include <functional>
#include <string>

#include "platform/virt/HostProbe.h"

namespace brennix {

// The state of the microphone permission.
enum class MicrophoneStatus { notDetermined, restricted, denied, authorized };

// What a permission row shows where the desktop asks nobody for it, as on Linux outside a
// sandbox.
enum class HostAccess {
    asked,      // the desktop has the permission: its status and requests apply
    available,  // nothing to grant, and what the feature uses is there
    missing,    // nothing to grant, and what the feature uses is not there
    notNeeded,  // nothing to grant, and nothing the feature needs from this computer
};

struct HostAccessCheck {
    HostAccess access = HostAccess::asked;
    // What was found, or what is missing and what that means, in one sentence.
    std::string detail;
};

// The desktop's privacy permissions for audio input and screen capture, and what this host
// gives the features behind them.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual MicrophoneStatus microphoneStatus() const = 0;
    virtual bool screenCaptureGranted() const = 0;
    // `completion` runs on the main thread with whether access was given.
    virtual void requestMicrophone(std::function<void(bool granted)> completion) = 0;
    // Asks for capture access (the desktop may ask the person); `completion` tells whether it
    // is allowed now.
    virtual void requestScreenCapture(std::function<void(bool granted)> completion) = 0;
    // Opens the desktop's privacy settings at a pane ("microphone", "screenCapture").
    virtual void openPrivacySettings(const std::string& pane) = 0;
    // Where nobody is asked: what the microphone and screen recording rows show instead.
    virtual HostAccessCheck microphoneAccess() const { return {}; }
    virtual HostAccessCheck screenRecordingAccess() const { return {}; }
};

// This host: nobody is asked for either permission. Guests hear the microphone through the
// sound server QEMU records from (checked on every call, through `host`); recordings and the
// browser's screen read each machine's display from QEMU, so nothing of this computer's screen
// is captured.
class HostPermissionProbe : public PermissionProbe {
public:
    explicit HostPermissionProbe(HostProbe host = HostProbe::system());

    MicrophoneStatus microphoneStatus() const override { return MicrophoneStatus::authorized; }
    bool screenCaptureGranted() const override { return true; }
    void requestMicrophone(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
    void requestScreenCapture(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
    void openPrivacySettings(const std::string&) override {}
    HostAccessCheck microphoneAccess() const override;
    HostAccessCheck screenRecordingAccess() const override;

private:
    HostProbe host_;
};

}  // namespace brennix

#pragma once

#include <functional>
#include <string>

namespace brennix {

// The state of the microphone permission.
enum class MicrophoneStatus { notDetermined, restricted, denied, authorized };

// The desktop's privacy permissions for audio input and screen capture. Linux desktop programs
// outside a sandbox need neither, so the application's probe answers authorized and granted;
// tests drive the other states with a fake.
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
};

// What this host has: everything allowed, nothing to open.
class HostPermissionProbe : public PermissionProbe {
public:
    MicrophoneStatus microphoneStatus() const override { return MicrophoneStatus::authorized; }
    bool screenCaptureGranted() const override { return true; }
    void requestMicrophone(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
    void requestScreenCapture(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
    void openPrivacySettings(const std::string&) override {}
};

}  // namespace brennix

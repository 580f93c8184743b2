#pragma once

namespace brennix {

// What this host and build offer, named by feature. Every menu table and window that offers a
// feature only on some hosts reads it from here.
struct HostFeatures {
    // Disk images hot-plugged as USB mass storage into a running machine.
    bool usbDiskHotplug = false;
    // The manager of custom host networks.
    bool customNetworks = false;
    bool checkpoints = false;
    bool linkedClones = false;
    // Host USB devices passed through to a machine.
    bool usbPassthrough = false;
    // The screen-recording permission checks of the desktop.
    bool screenCapturePermission = false;
    // The review request of an app store.
    bool storeReview = false;

    bool operator==(const HostFeatures&) const = default;

    // What this build offers on Linux.
    static HostFeatures linuxHost() {
        HostFeatures features;
        features.usbDiskHotplug = true;
        features.customNetworks = true;
        features.checkpoints = true;
        features.linkedClones = true;
        features.usbPassthrough = true;
        return features;
    }
};

}  // namespace brennix

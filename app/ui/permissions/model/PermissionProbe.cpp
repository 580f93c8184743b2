#include "ui/permissions/model/PermissionProbe.h"

namespace brennix {

HostPermissionProbe::HostPermissionProbe(HostProbe host) : host_(std::move(host)) {}

HostAccessCheck HostPermissionProbe::microphoneAccess() const {
    if (const auto server = pulseAudioServer(host_)) {
        return {HostAccess::available,
                "Virtual Machines hear this computer's microphone through the sound server at " +
                    server->string() + "."};
    }
    return {HostAccess::missing,
            "No sound server (PulseAudio or PipeWire) was found, so Virtual Machines hear nothing "
            "from this computer's microphone."};
}

HostAccessCheck HostPermissionProbe::screenRecordingAccess() const {
    return {HostAccess::notNeeded,
            "Recordings and browser remote control read each VM's display from QEMU; this "
            "computer's screen is never captured."};
}

}  // namespace brennix

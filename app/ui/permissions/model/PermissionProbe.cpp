/*
 * Reports what the host offers virtual machines: microphone access depends on finding a sound
 * server, while the screen answer is fixed.
 */
#include "ui/permissions/model/PermissionProbe.h"

namespace brennix {

HostPermissionProbe::HostPermissionProbe(HostProbe host) : host_(std::move(host)) {}

HostAccessCheck HostPermissionProbe::microphoneAccess() const {
    if (const auto server = pulseAudioServer(host_)) {
        return {HostAccess::available,
                "VMs hear the microphone through the sound server at " + server->string() + "."};
    }
    return {HostAccess::missing, "No PulseAudio or PipeWire server found: VMs hear no microphone."};
}

// Does not consult host_, so the result is the same whatever the probe would find.
HostAccessCheck HostPermissionProbe::screenRecordingAccess() const {
    return {HostAccess::notNeeded,
            "VM displays come from QEMU; this computer's screen is never captured."};
}

}  // namespace brennix

/*
 * Obtains a tap device by running an external helper program that sends the open descriptor back
 * over a Unix socket pair. One end of the pair goes to the child under a fixed number and the
 * other stays here. The child must have ended successfully before the descriptor is read, and
 * failures surface as BridgeHelperError.
 */
#include "platform/virt/BridgeHelper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/virt/ChildProcess.h"
#include "platform/virt/EmulatorProcess.h"

namespace brennix {

namespace {

// Used both for the child's descriptor and in its `--fd` argument, which must name the same
// number.
constexpr int kHelperSocketNumber = 3;

// The descriptor that came with a message on `socket`, or -1.
int receiveDescriptor(int socket) {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // The helper has already exited, so its message is either queued or will not come, and
        // waiting would be pointless. The close-on-exec flag keeps the tap from leaking into
        // programs started later.
        received = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return -1;
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
            item->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int descriptor = -1;
            // Copied bytewise because the control data is not guaranteed to be aligned for an int.
            std::memcpy(&descriptor, CMSG_DATA(item), sizeof descriptor);
            return descriptor;
        }
    }
    return -1;
}

}  // namespace

int openBridgeTap(const std::filesystem::path& helper, const std::string& bridge,
                  std::chrono::milliseconds limit) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw BridgeHelperError("Cannot create a socket pair for the bridge helper: " +
                                std::string(std::strerror(errno)));
    }
    const int ours = pair[0];
    const int theirs = pair[1];

    ChildSetup setup;
    setup.arguments = {helper.string(), "--use-vnet", "--br=" + bridge,
                       "--fd=" + std::to_string(kHelperSocketNumber)};
    setup.descriptors = {{kHelperSocketNumber, theirs}};
    ProgramRun run;
    try {
        // Blocks the caller until the helper ends or the limit passes.
        run = runProgram(std::move(setup), limit);
    } catch (const ChildProcessError& error) {
        ::close(ours);
        ::close(theirs);
        throw BridgeHelperError(error.what());
    }
    ::close(theirs);

    const std::string name = helper.filename().string();
    // An empty status means that the time limit ran out.
    if (!run.status || run.status->code != 0) {
        ::close(ours);
        // The helper's own words come first; the generic text is used only when it printed
        // nothing.
        std::string text = lastNonEmptyLine(run.errorOutput);
        if (text.empty()) {
            text = run.status ? name + " failed (" + run.status->describe() + ")"
                              : name + " did not finish in time";
        }
        throw BridgeHelperError(text);
    }
    const int tap = receiveDescriptor(ours);
    ::close(ours);
    // A helper can exit with code 0 and still send nothing, so success is judged by the
    // descriptor.
    if (tap < 0) {
        throw BridgeHelperError(name + " did not pass a tap device for bridge " + bridge);
    }
    return tap;
}

}  // namespace brennix

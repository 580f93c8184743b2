#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/display/FrameSource.h"

namespace brennix {

class Machine;

// The screen of a machine whose emulator serves it over VNC on a UNIX socket, read with
// libvncclient.
//
// The first acquire connects on a thread of the source's own: 32-bit true colour, a full
// picture first, then continuous incremental updates. Each complete update becomes the latest
// frame (with its size and counter) and goes to the listeners. The connection ends at the last
// release or when the emulator goes away (the latest frame is then dropped); the next acquire
// after that connects again, asking the locator for the socket anew.
//
// The emulator's framebuffer server looks for changes less often the longer the screen stays
// unchanged (seconds apart on an idle screen), and only a key or pointer message on this
// connection brings it back to its fastest pace; the machine's input reaches it over the
// monitor instead. So after `inputSent` the connection sends the release of a key that is not
// held (the server drops it; the guest sees nothing) every kNudgeInterval for kNudgeSpan, and
// what the input changed shows at once.
class FramebufferSource final : public FrameSource {
public:
    // Where the framebuffer server listens now; nothing while there is none.
    using SocketLocator = std::function<std::optional<std::filesystem::path>()>;

    explicit FramebufferSource(SocketLocator locator);
    // Disconnects and waits for the connection's thread.
    ~FramebufferSource() override;
    FramebufferSource(const FramebufferSource&) = delete;
    FramebufferSource& operator=(const FramebufferSource&) = delete;

    // The source of `machine`'s display socket, one per machine: the same source while anyone
    // holds it. The machine is held weakly.
    static std::shared_ptr<FramebufferSource> forMachine(
        const std::shared_ptr<const Machine>& machine);

    void acquire() override;
    void release() override;
    std::shared_ptr<const Framebuffer> latestFrame() const override;
    std::uint64_t addFrameListener(FrameListener listener) override;
    void removeFrameListener(std::uint64_t id) override;
    // Sent at once while connected, and again after each new connection: the size stays the
    // consumers' wish until another one is asked for.
    void requestSize(int width, int height) override;
    void inputSent() override;

    static constexpr std::chrono::milliseconds kNudgeInterval{30};
    static constexpr std::chrono::milliseconds kNudgeSpan{250};
    // The key whose release is sent: left Shift, in every keyboard layout.
    static constexpr std::uint32_t kNudgeKeysym = 0xFFE1;

    int acquireCount() const;
    // Whether the connection's thread is running (connecting or connected).
    bool isConnected() const;
    // Why the last connection failed or ended, if it did so on its own.
    std::optional<std::string> lastError() const;

private:
    struct Connection;

    void startConnection(std::unique_lock<std::mutex>& lock);
    void stopConnection(std::unique_lock<std::mutex>& lock);
    void run(const std::shared_ptr<Connection>& connection);
    void publish(const std::shared_ptr<Connection>& connection, std::shared_ptr<Framebuffer> frame);

    SocketLocator locator_;

    mutable std::mutex mutex_;
    int acquireCount_ = 0;
    std::shared_ptr<Connection> connection_;
    std::thread thread_;
    std::shared_ptr<const Framebuffer> latest_;
    std::uint64_t counter_ = 0;
    std::map<std::uint64_t, FrameListener> listeners_;
    std::uint64_t nextListenerId_ = 1;
    std::optional<std::pair<int, int>> requestedSize_;
    std::optional<std::string> lastError_;
};

}  // namespace brennix

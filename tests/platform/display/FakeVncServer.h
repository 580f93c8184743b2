#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brennix::test {

// A framebuffer server on a UNIX socket that speaks just enough RFB 3.8 for one client at a
// time: no authentication, then updates the test sends by hand. It records the client's
// messages, assuming the client asked for 32-bit pixels (raw rectangles are sent as 4 bytes a
// pixel, in the order the test gives them).
class FakeVncServer {
public:
    // One message from the client: its type and its whole bytes.
    struct ClientMessage {
        std::uint8_t type = 0;
        std::vector<std::uint8_t> bytes;
    };

    // A rectangle of the update, filled with one 4-byte pixel.
    struct Rectangle {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::array<std::uint8_t, 4> pixel{};
    };

    FakeVncServer(std::filesystem::path socket, int width, int height);
    ~FakeVncServer();
    FakeVncServer(const FakeVncServer&) = delete;
    FakeVncServer& operator=(const FakeVncServer&) = delete;

    const std::filesystem::path& socket() const { return socket_; }

    // Accepts the next client and completes the handshake; false when none came in time.
    bool acceptClient(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // One update message with raw rectangles.
    void sendUpdate(const std::vector<Rectangle>& rectangles);
    // One update message that only announces a new size (the DesktopSize pseudo-rectangle).
    void sendDesktopSize(int width, int height);
    // Closes the client's connection.
    void closeClient();

    // The first message of `type` received after the first `skip` of that type, waiting up to
    // `limit` for it.
    std::optional<ClientMessage> waitForMessage(
        std::uint8_t type, std::size_t skip = 0,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the client closed its end, waiting up to `limit`.
    [[nodiscard]] bool waitForClientGone(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void readMessages(int client);
    bool writeAll(const std::vector<std::uint8_t>& bytes);

    std::filesystem::path socket_;
    int width_;
    int height_;
    int listener_ = -1;

    std::mutex mutex_;
    std::condition_variable changed_;
    int client_ = -1;
    bool clientGone_ = false;
    std::vector<ClientMessage> messages_;
    std::thread reader_;
};

}  // namespace brennix::test

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MachineRoutesFixture.h"
#include "ScreenPictures.h"
#include "cli/e2e/ChildProcess.h"
#include "core/UserDefaultManager.h"
#include "platform/image/RasterImage.h"
#include "platform/video/H264TestDecoder.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "vm1";
constexpr const char* kGraphicalGuest = "gfx";

// The live channels of the real brennix with the test guest running: its console over the
// console socket, and zelk following the machine's log over the log socket.
using FixtureReply = MachineRoutesFixture::Reply;

class LiveChannelsGuestTest : public ::testing::Test {
protected:
    // Settings the application starts with, after the fixture wrote its own.
    virtual void configure() {}

    void SetUp() override {
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture = std::make_unique<MachineRoutesFixture>();
        fixture->addTestGuestMachine(kGuest, *guest, [](VirtualMachineConfig& config) {
            config.serialPorts.at(0).name = "Console 1";
        });
        fixture->addTestGuestMachine(kGraphicalGuest, *guest, [](VirtualMachineConfig& config) {
            config.displayActive = true;
            config.display.width = 1024;
            config.display.height = 768;
        });
        configure();
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
    }

    void TearDown() override {
        if (!fixture) return;
        // The guest is stopped before the application quits, which would otherwise wait for
        // it; a paused guest is resumed first.
        for (const std::string name : {kGuest, kGraphicalGuest}) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto state =
                    fixture->request("/vm/status?name=" + name).json.value("state", "");
                if (state == "stopped" || state.empty()) break;
                fixture->request((state == "paused" ? "/vm/resume?name=" : "/vm/stop?name=") +
                                 name);
                std::this_thread::sleep_for(250ms);
            }
        }
        fixture->stop();
    }

    // Console text until it holds `text` (as a whole line when `line`); what came otherwise.
    static std::string readConsoleUntil(WebSocketTestClient& client, std::string& console,
                                        const std::string& text, bool line,
                                        std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto found = [&] {
            if (!line) return console.find(text) != std::string::npos;
            std::istringstream lines(console);
            for (std::string each; std::getline(lines, each);) {
                if (!each.empty() && each.back() == '\r') each.pop_back();
                if (each == text) return true;
            }
            return false;
        };
        while (!found() && std::chrono::steady_clock::now() < deadline) {
            if (auto message = client.nextMessage(1s)) console += message->data;
        }
        return found() ? text : console;
    }

    // Starts the graphical guest and registers a screen viewer with its web token, as the
    // dashboard's screen page does; the viewer registers while the machine is still starting,
    // as a dashboard user may.
    void startAndRegisterViewer(std::string& token) {
        const std::string name = kGraphicalGuest;
        ASSERT_EQ(fixture->request("/vm/start?name=" + name).json.value("result", ""), "success");
        token = fixture->request("/vm/webtoken?name=" + name).json.value("token", "");
        ASSERT_FALSE(token.empty());
        const auto registration =
            fixture->request("/vm/screen/register?name=" + name + "&token=" + token, std::nullopt);
        ASSERT_EQ(registration.json.value("result", ""), "success") << registration.body;
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
};

TEST_F(LiveChannelsGuestTest, TheConsoleAndTheLogFollowTheRunningGuest) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fixture->request(std::string("/vm/start?name=") + kGuest).json.value("result", ""),
              "success");
    const auto token =
        fixture->request(std::string("/vm/webtoken?name=") + kGuest).json.value("token", "");
    ASSERT_FALSE(token.empty());

    WebSocketTestClient console(fixture->port(), "/ws/console/vm1/0?token=" + token);
    ASSERT_TRUE(console.connected());
    std::string text;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        kTestGuestBootLimit - (std::chrono::steady_clock::now() - start));
    ASSERT_EQ(readConsoleUntil(console, text, kTestGuestMarker, false, left), kTestGuestMarker);
    console.sendText("echo hello\r");
    EXPECT_EQ(readConsoleUntil(console, text, "hello", true, 10s), "hello");

    // zelk follows the machine's log; a pause logs a line it prints. The follower may still
    // be connecting at the first pause, so the pause is repeated a few times.
    zelk::testing::SpawnOptions options;
    options.argv = {ZELK_E2E_ZELK, "logs", kGuest, "--follow"};
    options.environment = fixture->environment();
    zelk::testing::ChildProcess follower(options);
    bool printed = false;
    for (int attempt = 0; attempt < 3 && !printed; ++attempt) {
        fixture->request(std::string("/vm/pause?name=") + kGuest);
        printed = follower.waitForOutput("Virtual Machine paused successfully", 10s);
        if (!printed) fixture->request(std::string("/vm/resume?name=") + kGuest);
    }
    EXPECT_TRUE(printed) << follower.out() << follower.err();
    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(10s), 0) << follower.err();
}

// One key stroke in the input socket's JSON form; `shift` holds Shift around it, as a browser
// reports it through "flagschanged".
std::vector<std::string> keyStroke(int keyCode, bool shift) {
    constexpr int kShiftKey = 0x38;
    constexpr int kShiftFlag = 0x20000;
    const auto message = [](const std::string& type, int code, int modifiers) {
        return nlohmann::json{{"type", type}, {"keyCode", code}, {"modifiers", modifiers}}.dump();
    };
    std::vector<std::string> messages;
    if (shift) messages.push_back(message("flagschanged", kShiftKey, kShiftFlag));
    const int modifiers = shift ? kShiftFlag : 0;
    messages.push_back(message("keydown", keyCode, modifiers));
    messages.push_back(message("keyup", keyCode, modifiers));
    if (shift) messages.push_back(message("flagschanged", kShiftKey, 0));
    return messages;
}

// The keys of `text` on a US keyboard, followed by Return.
std::vector<std::string> typedLine(const std::string& text) {
    struct Key {
        char character;
        int keyCode;
        bool shift;
    };
    static constexpr Key kKeys[] = {
        {'e', 0x0E, false}, {'c', 0x08, false}, {'h', 0x04, false}, {'o', 0x1F, false},
        {'d', 0x02, false}, {'v', 0x09, false}, {'0', 0x1D, false}, {' ', 0x31, false},
        {'/', 0x2C, false}, {'>', 0x2F, true},  {'K', 0x28, true},  {'E', 0x0E, true},
        {'Y', 0x10, true},  {'O', 0x1F, true},
    };
    std::vector<std::string> messages;
    for (const char character : text) {
        const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [&](const Key& each) { return each.character == character; });
        if (key == std::end(kKeys)) {
            ADD_FAILURE() << "no key for '" << character << "'";
            continue;
        }
        for (auto& message : keyStroke(key->keyCode, key->shift)) messages.push_back(message);
    }
    for (auto& message : keyStroke(0x24, false)) messages.push_back(message);
    return messages;
}

// Keys typed through the input socket reach the guest's screen console, whose shell writes to
// the serial console; the screenshot shows the guest's display at its configured size.
TEST_F(LiveChannelsGuestTest, KeysTypedThroughTheInputSocketReachTheGuest) {
    const std::string name = kGraphicalGuest;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(startAndRegisterViewer(token));

    WebSocketTestClient console(fixture->port(), "/ws/console/" + name + "/0?token=" + token);
    ASSERT_TRUE(console.connected());
    std::string text;
    ASSERT_EQ(readConsoleUntil(console, text, kTestGuestMarker, false, kTestGuestBootLimit),
              kTestGuestMarker);

    // The screen is live once a screenshot comes back; by then the input hook exists too.
    FixtureReply screenshot;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        screenshot = fixture->request("/vm/screenshot?name=" + name + "&format=png");
        if (screenshot.status == 200 && pngSize(screenshot.body) == std::pair(1024, 768)) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(screenshot.status, 200u) << screenshot.body;
    EXPECT_EQ(pngSize(screenshot.body), std::pair(1024, 768));

    WebSocketTestClient input(fixture->port(), "/ws/input/" + name + "?token=" + token);
    ASSERT_TRUE(input.connected());
    // The shell on the screen console may still be starting; the line is typed again until it
    // arrives.
    bool arrived = false;
    for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
        for (const auto& message : typedLine("echo KEYOK >/dev/hvc0")) {
            input.sendText(message);
            // At a typist's pace: the emulated USB keyboard holds only a few key events until
            // the guest reads them, and drops the rest (a lost release then repeats its key).
            std::this_thread::sleep_for(40ms);
        }
        arrived = readConsoleUntil(console, text, "KEYOK", true, 10s) == "KEYOK";
    }
    EXPECT_TRUE(arrived) << text;
}

std::span<const std::uint8_t> bytesOf(const std::string& data, std::size_t from = 0) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()) + from, data.size() - from};
}

// The graphical guest with "modernScreenCapture" on, so its display feeds a screen stream.
class LiveScreenGuestTest : public LiveChannelsGuestTest {
protected:
    void configure() override {
        ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", true).success);
    }
};

// The screen socket shows the running guest's display: JPEG images at the size the guest's
// driver set, then H.264 video that libavcodec decodes to the same picture as a screenshot.
TEST_F(LiveScreenGuestTest, TheScreenSocketSendsTheGuestsDisplayAsImagesAndVideo) {
    const std::string name = kGraphicalGuest;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(startAndRegisterViewer(token));

    WebSocketTestClient screen(fixture->port(), "/ws/screen/" + name + "?token=" + token);
    ASSERT_TRUE(screen.connected());
    const auto caps = screen.nextMessage(10s);
    ASSERT_TRUE(caps && caps->kind == WebSocketTestClient::Kind::text);
    const auto capabilities = nlohmann::json::parse(caps->data);
    EXPECT_EQ(capabilities.value("type", ""), "caps");
    EXPECT_NE(capabilities.value("codecs", nlohmann::json::array()).dump().find("\"h264\""),
              std::string::npos)
        << caps->data;

    // Images until the guest's driver has set the configured mode (the boot console before it
    // has another size) and drew text on it. After a whole picture only the changed parts
    // follow; when they do, the test asks for the whole picture again.
    std::optional<RasterImage> image;
    const auto bootDeadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < bootDeadline) {
        const auto message = screen.nextMessage(5s);
        if (!message || message->kind != WebSocketTestClient::Kind::binary) continue;
        ASSERT_GE(message->data.size(), 2u);
        if (static_cast<unsigned char>(message->data[0]) == 0x02) {
            screen.sendText(R"({"keyframe":true})");
            continue;
        }
        ASSERT_EQ(static_cast<unsigned char>(message->data[0]), 0xFF);
        ASSERT_EQ(static_cast<unsigned char>(message->data[1]), 0xD8);
        image = decodeImage(bytesOf(message->data));
        ASSERT_TRUE(image);
        if (image->width == 1024 && image->height == 768 && contrast(greyThumbnail(*image)) > 20)
            break;
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(std::pair(image->width, image->height), std::pair(1024, 768));

    screen.sendText(R"({"codec":"h264"})");
    // Images already on their way may come first.
    std::optional<WebSocketTestClient::Event> answer;
    const auto answerDeadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < answerDeadline &&
           !(answer && answer->kind == WebSocketTestClient::Kind::text)) {
        answer = screen.nextMessage(1s);
    }
    ASSERT_TRUE(answer && answer->kind == WebSocketTestClient::Kind::text);
    const auto accepted = nlohmann::json::parse(answer->data);
    EXPECT_EQ(accepted, (nlohmann::json{{"codec", "h264"},
                                        {"accepted", true},
                                        {"codecString", "avc1.4d0028"},
                                        {"width", 1024},
                                        {"height", 768}}));

    // Video frames from the first keyframe on, until one decodes; the console's blinking
    // cursor keeps the picture changing.
    H264TestDecoder decoder;
    std::optional<DecodedLuma> picture;
    bool keyframeSeen = false;
    const auto videoDeadline = std::chrono::steady_clock::now() + 30s;
    while (!picture && std::chrono::steady_clock::now() < videoDeadline) {
        const auto message = screen.nextMessage(5s);
        if (!message || message->kind != WebSocketTestClient::Kind::binary) continue;
        const auto& data = message->data;
        if (data.size() <= 10 || static_cast<unsigned char>(data[0]) != 0x01) continue;
        keyframeSeen = keyframeSeen || data[1] == 1;
        if (!keyframeSeen) continue;
        EXPECT_EQ(data.compare(10, 4, std::string("\0\0\0\1", 4)), 0);
        auto pictures = decoder.decode(bytesOf(data, 10));
        if (!pictures.empty()) picture = std::move(pictures.back());
    }
    ASSERT_TRUE(keyframeSeen);
    ASSERT_TRUE(picture);
    EXPECT_EQ(std::pair(picture->width, picture->height), std::pair(1024, 768));

    const auto screenshot = fixture->request("/vm/screenshot?name=" + name + "&format=png");
    ASSERT_EQ(screenshot.status, 200u) << screenshot.body;
    const auto png = decodeImage(bytesOf(screenshot.body));
    ASSERT_TRUE(png);
    ASSERT_EQ(std::pair(png->width, png->height), std::pair(1024, 768));
    const auto expected = greyThumbnail(*png);
    EXPECT_LT(meanDifference(greyThumbnail(*picture), expected), 10.0);
    // The console's text: a blank screen would match a blank picture.
    EXPECT_GT(contrast(expected), 20.0);
}

}  // namespace
}  // namespace brennix::test

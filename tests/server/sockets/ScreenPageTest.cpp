#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "LiveServerFixture.h"
#include "support/BrowserSession.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Doubles the screen page meets instead of the browser's own, installed before its scripts
// run: sockets the test opens, fails and feeds; a video decoder whose queue and errors the test
// sets; timers that record the delay asked for and fire after 10 ms; a clock the test moves
// forward; and a record of the registrations the page asks for.
constexpr const char* kPageDoubles = R"js(
(() => {
  const realSetTimeout = window.setTimeout.bind(window);
  const realClearTimeout = window.clearTimeout.bind(window);
  window.askedDelays = [];
  // The long timers asked for that have neither fired nor been cleared.
  const waiting = new Set();
  window.waitingDelays = () => waiting.size;
  window.setTimeout = (callback, delay, ...rest) => {
    if (delay < 1000) return realSetTimeout(callback, delay, ...rest);
    window.askedDelays.push(delay);
    const id = realSetTimeout((...values) => {
      waiting.delete(id);
      callback(...values);
    }, 10, ...rest);
    waiting.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    waiting.delete(id);
    realClearTimeout(id);
  };

  const realNow = performance.now.bind(performance);
  window.clockSkew = 0;
  performance.now = () => realNow() + window.clockSkew;

  window.registrations = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = async (path, init) => {
    const answer = await realFetch(path, init);
    if (String(path).startsWith('/vm/screen/register')) window.registrations.push(answer.status);
    return answer;
  };

  window.refuseSockets = false;
  window.sockets = [];
  class TestSocket {
    constructor(url) {
      this.url = url;
      this.readyState = TestSocket.CONNECTING;
      this.sent = [];
      window.sockets.push(this);
      realSetTimeout(() => {
        if (this.readyState !== TestSocket.CONNECTING) return;
        if (window.refuseSockets) return this.drop();
        this.readyState = TestSocket.OPEN;
        if (this.onopen) this.onopen({});
      }, 0);
    }
    send(data) { this.sent.push(data); }
    close() { this.readyState = TestSocket.CLOSED; }
    // The server's side: a message arrives, or the connection ends.
    receive(data) { if (this.onmessage) this.onmessage({ data }); }
    drop() {
      this.readyState = TestSocket.CLOSED;
      if (this.onclose) this.onclose({ code: 1006 });
    }
    sentJSON() { return this.sent.filter((d) => typeof d === 'string').map((d) => JSON.parse(d)); }
  }
  Object.assign(TestSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = TestSocket;
  window.lastSocket = (kind) => window.sockets.filter((s) => s.url.includes('/ws/' + kind + '/')).pop();

  window.decoders = [];
  class TestDecoder {
    constructor(init) {
      this.init = init;
      this.decodeQueueSize = 0;
      this.chunks = [];
      this.closed = false;
      window.decoders.push(this);
    }
    configure(config) { this.config = config; }
    decode(chunk) { this.chunks.push({ type: chunk.type, timestamp: chunk.timestamp }); }
    close() { this.closed = true; }
    static async isConfigSupported(config) { return { supported: config.codec === 'avc1.4d0028' }; }
  }
  window.VideoDecoder = TestDecoder;

  // A video frame as the screen socket sends it: kind 1, the keyframe byte, the time stamp.
  window.videoFrame = (keyframe, timestamp) => {
    const bytes = new Uint8Array(14);
    bytes[0] = 1;
    bytes[1] = keyframe ? 1 : 0;
    new DataView(bytes.buffer).setBigInt64(2, BigInt(timestamp), true);
    bytes.set([0, 0, 0, 1], 10);
    return bytes.buffer;
  };
  window.jpegBytes = () => new Uint8Array([0xFF, 0xD8, 0xFF, 0xD9]).buffer;
})();
)js";

// The screen page of app/resources/web in headless Chromium, served by the in-process server
// for the machine "vm" (web token "W"), with the doubles above in place of its sockets, video
// decoder, timers and clock.
class ScreenPageTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
        startServer();
        browser = std::make_unique<BrowserSession>();
        browser->addInitScript(kPageDoubles);
        browser->navigate("http://127.0.0.1:" + std::to_string(server->boundPort()) +
                          "/screen/vm?token=W");
        ASSERT_TRUE(connected(1));
    }

    void TearDown() override {
        endBrowser(browser);
        LiveServerTest::TearDown();
    }

    // The page shows "Connected" on its `pairs`th pair of sockets.
    bool connected(int pairs) {
        return browser->waitFor("window.sockets.length === " + std::to_string(2 * pairs) +
                                " && document.getElementById('status').textContent === "
                                "'Connected'");
    }

    json js(const std::string& expression) { return browser->evaluate(expression); }

    // What the page sent on its last screen socket.
    json screenSent() { return js("lastSocket('screen').sentJSON()"); }

    // Past the capabilities and an accepted H.264 answer: the page decodes video.
    void acceptVideo() {
        js(R"(lastSocket('screen').receive('{"type":"caps","codecs":["h264"]}'); true)");
        ASSERT_TRUE(browser->waitFor("lastSocket('screen').sent.length === 2"));
        EXPECT_EQ(screenSent(), json::parse(R"([{"fps":30},{"codec":"h264"}])"));
        js(R"(lastSocket('screen').receive('{"codec":"h264","accepted":true,)"
           R"("codecString":"avc1.4d0028","width":1024,"height":768}'); true)");
        ASSERT_TRUE(browser->waitFor("window.decoders.length === 1"));
    }

    std::unique_ptr<BrowserSession> browser;
};

// A text console in JPEG at 1.0 costs about four times the bytes of 0.7: every screen socket
// the page opens asks for 0.7 in its address, so that the first picture already has it.
TEST_F(ScreenPageTest, EverySocketAsksForJpegQualityPointSevenInItsAddress) {
    const std::string address = "/ws/screen/vm?token=W&quality=0.7";
    EXPECT_TRUE(js("lastSocket('screen').url").get<std::string>().ends_with(address));
    js("lastSocket('screen').drop(); true");
    ASSERT_TRUE(connected(2));
    EXPECT_TRUE(js("lastSocket('screen').url").get<std::string>().ends_with(address));
    EXPECT_EQ(screenSent(), json::array());
}

TEST_F(ScreenPageTest, ReconnectsAfterOneTwoFourThenEveryTenSecondsUntilTheLinkIsRefused) {
    EXPECT_EQ(js("window.registrations"), json::array({200}));

    // Connections that fail one after another wait longer each time; each attempt registers
    // first.
    js("window.refuseSockets = true; lastSocket('screen').drop(); true");
    ASSERT_TRUE(browser->waitFor("window.askedDelays.length >= 5"));
    js("window.refuseSockets = false; true");
    EXPECT_EQ(js("window.askedDelays.slice(0, 5)"), json::parse("[1000, 2000, 4000, 10000, 10000]"));
    ASSERT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'"));
    const auto pairs = js("window.sockets.length").get<int>() / 2;
    ASSERT_TRUE(connected(pairs));
    EXPECT_EQ(js("window.registrations.length").get<int>(), pairs);
    // Either socket's end closes both.
    EXPECT_TRUE(js("window.sockets.slice(0, -2).every(s => s.readyState === 3)").get<bool>());

    // Once connected, the next loss waits one second again.
    js("window.askedDelays = []; lastSocket('input').drop(); true");
    ASSERT_TRUE(connected(pairs + 1));
    EXPECT_EQ(js("window.askedDelays"), json::array({1000}));

    // The machine restarted (its web token is no longer valid): the registration's 401 ends the
    // reconnecting with the page's message.
    onMain([&] { context->live.erase("vm"); });
    js("lastSocket('screen').drop(); true");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('problem').hidden"));
    EXPECT_EQ(js("document.getElementById('problem').textContent"),
              "This screen link is no longer valid: the VM is not running or was restarted. "
              "Open the screen again from the dashboard.");
    EXPECT_EQ(js("window.registrations[window.registrations.length - 1]"), 401);
    // Once every timer it asked for has run: no new connection, nor a timer for one.
    EXPECT_TRUE(browser->waitFor("window.waitingDelays() === 0"));
    EXPECT_EQ(js("window.sockets.length").get<int>(), 2 * (pairs + 1));
    EXPECT_EQ(js("window.askedDelays"), json::array({1000, 1000}));
}

TEST_F(ScreenPageTest, LeavingTheCanvasReleasesTheKeysStillHeld) {
    browser->click("#screen");
    js("window.press = (type, code) => document.getElementById('screen').dispatchEvent("
       "new KeyboardEvent(type, {code, bubbles: true, cancelable: true})); "
       "press('keydown', 'ShiftLeft'); press('keydown', 'ControlLeft'); press('keydown', 'KeyA');"
       "press('keydown', 'KeyS'); press('keyup', 'KeyS'); true");
    js("lastSocket('input').sent = []; document.getElementById('screen').blur(); true");
    // Every modifier cleared one by one, then the other held key let go; nothing for the key
    // already released.
    EXPECT_EQ(js("lastSocket('input').sentJSON()"), json::parse(R"([
        {"type":"flagschanged","keyCode":56,"modifiers":262144},
        {"type":"flagschanged","keyCode":59,"modifiers":0},
        {"type":"keyup","keyCode":0,"modifiers":0}
    ])"));

    // Focused again, nothing is held any more.
    browser->click("#screen");
    js("lastSocket('input').sent = []; document.getElementById('screen').blur(); true");
    EXPECT_EQ(js("lastSocket('input').sentJSON()"), json::array());
}

TEST_F(ScreenPageTest, AFullDecoderQueueOrADecoderErrorWaitsForAKeyframeAndAsksForOne) {
    ASSERT_NO_FATAL_FAILURE(acceptVideo());
    EXPECT_EQ(js("window.decoders[0].config"),
              json::parse(R"({"codec":"avc1.4d0028","optimizeForLatency":true})"));
    const auto feed = [&](bool keyframe, long long timestamp) {
        js("lastSocket('screen').receive(videoFrame(" + std::string(keyframe ? "true" : "false") +
           ", " + std::to_string(timestamp) + ")); true");
    };
    const auto chunks = [&](int decoder) {
        return js("window.decoders[" + std::to_string(decoder) + "].chunks");
    };
    const auto keyframeAsks = [&] {
        return js("lastSocket('screen').sentJSON().filter(m => m.keyframe === true).length")
            .get<int>();
    };

    // Deltas wait for the first keyframe; the time stamp is the header's.
    feed(false, 1);
    feed(true, 0x0102030405);
    feed(false, 3);
    EXPECT_EQ(chunks(0), json::parse(R"([{"type":"key","timestamp":4328719365},
                                         {"type":"delta","timestamp":3}])"));

    // More than three chunks queued: deltas are dropped until the next keyframe, which is asked
    // for once.
    js("window.decoders[0].decodeQueueSize = 4; true");
    feed(false, 4);
    js("window.decoders[0].decodeQueueSize = 0; true");
    feed(false, 5);
    EXPECT_EQ(keyframeAsks(), 1);
    feed(true, 6);
    feed(false, 7);
    EXPECT_EQ(chunks(0).size(), 4u);
    EXPECT_EQ(chunks(0)[2], json::parse(R"({"type":"key","timestamp":6})"));

    // A decoder error: a new decoder for the same codec, waiting for a keyframe it asks for.
    js("window.decoders[0].init.error(new DOMException('broken')); true");
    ASSERT_EQ(js("window.decoders.length"), 2);
    EXPECT_TRUE(js("window.decoders[0].closed").get<bool>());
    EXPECT_EQ(js("window.decoders[1].config.codec"), "avc1.4d0028");
    EXPECT_EQ(keyframeAsks(), 2);
    feed(false, 8);
    feed(true, 9);
    EXPECT_EQ(chunks(1), json::parse(R"([{"type":"key","timestamp":9}])"));
    // The old decoder's late errors change nothing.
    js("window.decoders[0].init.error(new DOMException('late')); true");
    EXPECT_EQ(js("window.decoders.length"), 2);
}

TEST_F(ScreenPageTest, ImagesForTwoSecondsWhileVideoIsOnAskForTheCodecAgain) {
    ASSERT_NO_FATAL_FAILURE(acceptVideo());
    const auto codecAsks = [&] {
        return js("lastSocket('screen').sentJSON().filter(m => m.codec === 'h264').length")
            .get<int>();
    };
    const auto image = [&] { js("lastSocket('screen').receive(jpegBytes()); true"); };
    const auto later = [&](int milliseconds) {
        js("window.clockSkew += " + std::to_string(milliseconds) + "; true");
    };

    // Another viewer turned video off: images come instead. (The page's clock also runs on
    // by itself while the test talks to the browser, hence the margins.)
    image();
    later(1500);
    image();
    EXPECT_EQ(codecAsks(), 1);
    // A video frame in between starts the count again.
    js("lastSocket('screen').receive(videoFrame(true, 1)); true");
    later(1000);
    image();
    later(1500);
    image();
    EXPECT_EQ(codecAsks(), 1);
    later(500);
    image();
    EXPECT_EQ(codecAsks(), 2);
    EXPECT_EQ(screenSent().back(), json::parse(R"({"codec":"h264"})"));
    EXPECT_EQ(screenSent()[screenSent().size() - 2], json::parse(R"({"fps":30})"));

    // A restart closes the decoder and asks for the same codec again.
    js(R"(lastSocket('screen').receive('{"codec":"restart"}'); true)");
    EXPECT_TRUE(js("window.decoders[0].closed").get<bool>());
    EXPECT_EQ(codecAsks(), 3);

    // Refused: images at ten a second, and images no longer ask for video.
    js(R"(lastSocket('screen').receive('{"codec":"h264","accepted":false}'); true)");
    EXPECT_EQ(screenSent().back(), json::parse(R"({"fps":10})"));
    image();
    later(5000);
    image();
    EXPECT_EQ(codecAsks(), 3);
}

}  // namespace
}  // namespace brennix::test

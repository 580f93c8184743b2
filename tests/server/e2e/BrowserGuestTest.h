#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"

namespace brennix::test {

// The ground of the browser tests: the real brennix with machines of the test guest, and
// headless Chromium.
class BrowserGuestTest : public ::testing::Test {
protected:
    // In SetUp: skips the test without a browser, and starts nothing without the test guest
    // (whose absence its fixture reports). Otherwise `addMachines` adds the machines from the
    // guest's folder (and whatever else goes before the start), then brennix starts and the
    // browser with it.
    void startWith(const std::function<void(const std::filesystem::path& guest)>& addMachines) {
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture = std::make_unique<MachineRoutesFixture>();
        addMachines(*guest);
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
        browser = std::make_unique<BrowserSession>();
        base = "http://127.0.0.1:" + std::to_string(fixture->port());
    }

    // Makes the page keep every message it sends on an input socket in `window.sentInput`,
    // decoded, from now on.
    void recordSentInput() {
        browser->evaluate(
            "window.sentInput = []; const send = WebSocket.prototype.send;"
            "WebSocket.prototype.send = function (data) {"
            "  if (this.url.includes('/ws/input/')) window.sentInput.push(JSON.parse(data));"
            "  return send.call(this, data); }; true");
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
    std::unique_ptr<BrowserSession> browser;
    // The address of the pages.
    std::string base;
};

}  // namespace brennix::test

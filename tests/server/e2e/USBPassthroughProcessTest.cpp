#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "MachineRoutesFixture.h"

namespace brennix::test {
namespace {

nlohmann::json refusal(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

// The real application with USB passthrough switched on: the routes reach the passthrough
// layer, which watches the host's devices from the launch on (or logs why it cannot).
TEST(USBPassthroughProcessTest, TheRoutesAnswerThroughThePassthroughLayer) {
    MachineRoutesFixture fixture;
    fixture.writeSetting("usbPassthroughEnabled", true);
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();

    for (const std::string target :
         {"/vm/usb/list?name=alpha", "/vm/usb/attach?name=alpha&index=0",
          "/vm/usb/detach?name=alpha&index=0"}) {
        const auto reply = fixture.request(target);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.json, refusal("VM 'alpha' is not running")) << target;
    }
    fixture.stop();

    // A host where libusb cannot watch devices (no usbfs, as in many containers) says so once.
    std::ifstream log(fixture.logFile());
    int failures = 0;
    for (std::string line; std::getline(log, line);) {
        failures += line.find("USB passthrough listener failed: ") != std::string::npos;
    }
    EXPECT_LE(failures, 1);
}

}  // namespace
}  // namespace brennix::test

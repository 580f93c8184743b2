#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/LibusbDeviceSource.h"
#include "support/BoundedWait.h"

namespace brennix {
namespace {

using test::arrives;

struct Started {
    std::vector<HostUsbDevice> present;
    std::optional<std::string> error;
};

// The source's first answer; none (a failure) when it gave none within the limit.
std::optional<Started> startSource(LibusbDeviceSource& source) {
    auto started = std::make_shared<std::promise<Started>>();
    auto answer = started->get_future();
    source.start([](const HostUsbDevice&) {}, [](const HostUsbDevice&) {},
                 [started](std::vector<HostUsbDevice> present, std::optional<std::string> error) {
                     started->set_value({std::move(present), std::move(error)});
                 });
    const auto arrived = arrives(answer, "the USB device source's first answer");
    EXPECT_TRUE(arrived);
    if (!arrived) return std::nullopt;
    return answer.get();
}

void stopSource(LibusbDeviceSource& source) {
    auto stopped = std::make_shared<std::promise<void>>();
    const auto done = stopped->get_future();
    source.stop([stopped] { stopped->set_value(); });
    EXPECT_TRUE(arrives(done, "the USB device source's stop"));
}

// Whatever this host offers (many containers have no usbfs, so libusb cannot start), the source
// answers once, lists no hub, stops on request and can start again afterwards.
TEST(LibusbDeviceSourceTest, StartsAnswersOnceAndStopsOnTheHostAsItIs) {
    LibusbDeviceSource source;
    for (int round = 0; round < 2; ++round) {
        const auto started = startSource(source);
        ASSERT_TRUE(started);
        if (started->error) {
            EXPECT_FALSE(started->error->empty());
            EXPECT_TRUE(started->present.empty());
        }
        for (const auto& device : started->present) {
            EXPECT_NE(device.deviceClass, kUsbHubClass) << device.portPath;
            EXPECT_EQ(device.deviceDescriptor.size(), 18u) << device.portPath;
        }
        stopSource(source);
    }
}

TEST(LibusbDeviceSourceTest, StopWithoutStartAnswersAtOnce) {
    LibusbDeviceSource source;
    bool stopped = false;
    source.stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace brennix

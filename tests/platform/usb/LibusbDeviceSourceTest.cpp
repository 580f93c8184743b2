#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/LibusbDeviceSource.h"

namespace brennix {
namespace {

struct Started {
    std::vector<HostUsbDevice> present;
    std::optional<std::string> error;
};

Started startSource(LibusbDeviceSource& source) {
    std::promise<Started> started;
    source.start([](const HostUsbDevice&) {}, [](const HostUsbDevice&) {},
                 [&](std::vector<HostUsbDevice> present, std::optional<std::string> error) {
                     started.set_value({std::move(present), std::move(error)});
                 });
    return started.get_future().get();
}

void stopSource(LibusbDeviceSource& source) {
    std::promise<void> stopped;
    source.stop([&] { stopped.set_value(); });
    stopped.get_future().get();
}

// Whatever this host offers (many containers have no usbfs, so libusb cannot start), the source
// answers once, lists no hub, stops on request and can start again afterwards.
TEST(LibusbDeviceSourceTest, StartsAnswersOnceAndStopsOnTheHostAsItIs) {
    LibusbDeviceSource source;
    for (int round = 0; round < 2; ++round) {
        const auto started = startSource(source);
        if (started.error) {
            EXPECT_FALSE(started.error->empty());
            EXPECT_TRUE(started.present.empty());
        }
        for (const auto& device : started.present) {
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

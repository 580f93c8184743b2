/*
 * Checks how raw libusb facts about a device become a HostUsbDevice, and how that device is then
 * named and tested for access. Nearly every test starts from keyboardInfo() and changes one thing.
 * Real hardware is not needed: temporary folders play the parts of sysfs and of the device node
 * tree, and their paths are passed to the functions under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/HostUsbDevice.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// Sets the fields whose values show up in the expected results below. The device class is left at
// 0, which is not a hub.
UsbDeviceInfo keyboardInfo() {
    UsbDeviceInfo info;
    info.busNumber = 1;
    info.deviceAddress = 4;
    info.portNumbers = {2, 4};
    info.descriptor.bLength = 18;
    info.descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    info.descriptor.bcdUSB = 0x0200;
    info.descriptor.idVendor = 0x05AC;
    info.descriptor.idProduct = 0x12A8;
    info.descriptor.bcdDevice = 0x0101;
    info.descriptor.bNumConfigurations = 1;
    return info;
}

TEST(HostUsbDeviceTest, DeviceFromInfoNumbersAndDescribesIt) {
    const auto device = hostUsbDeviceFromInfo(keyboardInfo());
    ASSERT_TRUE(device);
    // The bus number sits above the low 32 bits and the address in them: 1 * 4294967296 + 4 =
    // 4294967300.
    EXPECT_EQ(device->registryID, 4294967300u);
    EXPECT_EQ(device->busNumber, 1);
    EXPECT_EQ(device->deviceAddress, 4);
    // Bus 1, a dash, then the ports 2 and 4 joined by a dot.
    EXPECT_EQ(device->portPath, "1-2.4");
    EXPECT_EQ(device->deviceClass, 0);
    // The 18 descriptor bytes in USB order, with 16-bit fields low byte first: vendor 0x05AC
    // becomes 0xAC, 0x05.
    const std::vector<std::uint8_t> expected{18,   1,    0x00, 0x02, 0, 0, 0, 0, 0xAC,
                                             0x05, 0xA8, 0x12, 0x01, 0x01, 0, 0, 0, 1};
    EXPECT_EQ(device->deviceDescriptor, expected);
}

TEST(HostUsbDeviceTest, HubsAreNeverOffered) {
    struct Case {
        const char* name;
        std::uint8_t deviceClass;
        std::vector<std::uint8_t> ports;
    };
    // The root hub has no ports at all, so the device class must decide, whatever the port list
    // holds.
    for (const auto& c : {Case{"external hub", kUsbHubClass, {3}},
                          Case{"root hub", kUsbHubClass, {}}}) {
        auto info = keyboardInfo();
        info.descriptor.bDeviceClass = c.deviceClass;
        info.portNumbers = c.ports;
        EXPECT_EQ(hostUsbDeviceFromInfo(info), std::nullopt) << c.name;
    }
}

TEST(HostUsbDeviceTest, DevicesAreTheSameByRegistryIDOnly) {
    auto a = *hostUsbDeviceFromInfo(keyboardInfo());
    auto b = a;
    b.portPath = "1-3";
    b.deviceDescriptor.clear();
    EXPECT_EQ(a, b);
    auto replugged = keyboardInfo();
    // A new address on the same port gives a new number, 4294967301, and so a different device.
    replugged.deviceAddress = 5;
    EXPECT_NE(a, *hostUsbDeviceFromInfo(replugged));
}

TEST(HostUsbDeviceTest, DisplayNamePrefersTheProductThenTheIds) {
    struct Case {
        const char* name;
        // An empty text is not the same as nothing: it creates an empty "product" file.
        std::optional<std::string> product;  // nothing: no "product" file
        std::size_t descriptorSize;
        std::string expected;
    };
    const Case cases[] = {
        {"product with line feed", "Test Keyboard\n", 18, "Test Keyboard"},
        {"product without line feed", "Test Keyboard", 18, "Test Keyboard"},
        {"empty product", "", 18, "USB Device (05AC:12A8)"},
        {"only a line feed", "\n", 18, "USB Device (05AC:12A8)"},
        {"missing product", std::nullopt, 18, "USB Device (05AC:12A8)"},
        {"missing product, 12 bytes", std::nullopt, 12, "USB Device (05AC:12A8)"},
        {"missing product, 11 bytes", std::nullopt, 11, "USB Device"},
    };
    for (const auto& c : cases) {
        TemporaryDirectory sysfs;
        auto device = *hostUsbDeviceFromInfo(keyboardInfo());
        // The ids are read from the descriptor bytes: vendor at offsets 8 and 9, product at 10 and
        // 11. Twelve bytes are therefore just enough, and with eleven the name has no ids.
        device.deviceDescriptor.resize(c.descriptorSize);
        const auto folder = sysfs / "bus/usb/devices" / device.portPath;
        fs::create_directories(folder);
        if (c.product) std::ofstream(folder / "product", std::ios::binary) << *c.product;
        EXPECT_EQ(usbAccessoryDisplayName(device, sysfs.path()), c.expected) << c.name;
    }
}

class UsbDeviceAccessTest : public ::testing::Test {
protected:
    TemporaryDirectory dev;
    HostUsbDevice device = *hostUsbDeviceFromInfo(keyboardInfo());

    // Creates an empty plain file, which is enough for a check that only has to open it, and
    // returns its full path.
    fs::path makeNode(const std::string& relative) {
        fs::create_directories((dev / relative).parent_path());
        std::ofstream(dev / relative) << "";
        return dev / relative;
    }
};

TEST_F(UsbDeviceAccessTest, OpensTheNodeNamedByBusAndAddress) {
    // Bus 1 and address 4 are each padded to three digits.
    makeNode("001/004");
    EXPECT_EQ(checkUsbDeviceAccess(device, dev.path()), Outcome::ok());
}

TEST_F(UsbDeviceAccessTest, AMissingNodeAnswersTheSystemError) {
    // Two near misses, another address on the same bus and the right numbers without full padding.
    // Neither may be taken for 001/004.
    makeNode("001/005");
    makeNode("01/4");
    EXPECT_EQ(checkUsbDeviceAccess(device, dev.path()),
              Outcome::failure("No such file or directory"));
}

TEST_F(UsbDeviceAccessTest, ANodeNotOursToOpenIsRefused) {
    // Mode 0 does not stop root from opening a file, so the expected refusal would not come.
    if (geteuid() == 0) GTEST_SKIP() << "root opens any node";
    ::chmod(makeNode("001/004").c_str(), 0);
    EXPECT_EQ(checkUsbDeviceAccess(device, dev.path()), Outcome::failure("Permission denied"));
}

}  // namespace
}  // namespace brennix

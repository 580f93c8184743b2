/*
 * Sends requests to the routes that list, add, update and remove a machine's optical drives,
 * serial ports and network block devices, and compares the answers with exact messages. The
 * fixture provides a machine 'devy' and an images folder with one good image and one symbolic link
 * that leads out of it. Changes are mostly read back through the list routes. Steps within a test
 * build on one another: the numbers in names such as 'CD/DVD 4' follow from the adds and removals
 * before them.
 */
#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"

namespace brennix::test {
namespace {

// The text starts with the quote that closes the image name, so a test can write "Image
// 'nosuch.iso" + kNotFound, or match the tail alone.
const std::string kNotFound =
    "' not found. Run 'zelk images' to list downloaded files or 'zelk images browse' to see all "
    "available aliases.";

class VMDeviceRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        std::filesystem::create_directories(images());
        writeText(images() / "debian.iso", "iso");
        writeText(folder().parent_path() / "outside.iso", "outside");
        // The link itself lies in the images folder while its target lies elsewhere, so a check
        // that looked just at the link's own path would let it through.
        std::filesystem::create_symlink(folder().parent_path() / "outside.iso",
                                        images() / "escape.iso");
        writeMachine("devy");
    }

    // A refused list is recorded as a failure but does not stop the test, and value() turns a
    // missing result into an empty string instead of throwing.
    nlohmann::json list(const std::string& kind) {
        const auto answer = call("/vm/" + kind + "/list?name=devy");
        EXPECT_EQ(answer.value("result", ""), "success") << answer;
        return answer;
    }
};

TEST_F(VMDeviceRoutesTest, OpticalDrivesTakeImagesOfTheImagesFolder) {
    EXPECT_EQ(call("/vm/cd/add?name=devy"), success("CD/DVD 'CD/DVD 2' added"));
    EXPECT_EQ(call("/vm/cd/add?name=devy&image=debian.iso&interface=VirtIo"),
              success("CD/DVD 'CD/DVD 3' added"));
    auto drives = list("cd")["cds"];
    // The machine starts with one drive, so two adds make three and the new ones sit at indexes 1
    // and 2. ASSERT guards the indexing that follows.
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[1]["path"], "");
    EXPECT_EQ(drives[1]["interface"], "USB");
    EXPECT_EQ(drives[2]["path"], (images() / "debian.iso").string());
    EXPECT_EQ(drives[2]["interface"], "VirtIo");
    EXPECT_EQ(drives[2]["id"], readConfig("devy").cds[2].id.toString());

    // One name leads out through the link, one does not exist, and one climbs out by '..' once %2F
    // is decoded to a slash; all get the same answer tail.
    for (const std::string image : {"escape.iso", "nosuch.iso", "..%2Fdevy.zelk%2Fconfig.json"}) {
        const auto answer = call("/vm/cd/add?name=devy&image=" + image);
        EXPECT_TRUE(messageOf(answer).ends_with(kNotFound)) << answer;
    }
    EXPECT_EQ(call("/vm/cd/add?name=devy&interface=usb"),
              error("Invalid 'interface' value 'usb'. Allowed values: VirtIo, USB"));

    // An empty image ejects; a refused image leaves the drive as it was.
    EXPECT_EQ(call("/vm/cd/update?name=devy&cd=CD/DVD%203&interface=USB&image=nosuch.iso"),
              error("Image 'nosuch.iso" + kNotFound));
    // The refused update also carried interface=USB, so a drive still on VirtIo shows that nothing
    // of it was saved.
    EXPECT_EQ(list("cd")["cds"][2]["interface"], "VirtIo");
    EXPECT_EQ(call("/vm/cd/update?name=devy&cd=CD/DVD%203&image="),
              success("CD/DVD 'CD/DVD 3' updated"));
    EXPECT_EQ(list("cd")["cds"][2]["path"], "");
    // This leaves drives 1 and 3. Counting the drives and adding one would give 'CD/DVD 3' again,
    // so the next add has to arrive at 4.
    EXPECT_EQ(call("/vm/cd/remove?name=devy&cd=CD/DVD%202"), success("CD/DVD 'CD/DVD 2' removed"));
    // A new drive takes a name no other drive bears.
    EXPECT_EQ(call("/vm/cd/add?name=devy"), success("CD/DVD 'CD/DVD 4' added"));
    EXPECT_EQ(call("/vm/cd/remove?name=devy&cd=nosuch"), error("CD/DVD 'nosuch' not found"));
    EXPECT_EQ(call("/vm/cd/remove?name=devy"), error("Missing cd parameter (UUID or name)"));
    EXPECT_TRUE(std::filesystem::exists(images() / "debian.iso"));
}

TEST_F(VMDeviceRoutesTest, SerialPortsKeepTheirFilesInsideTheBundle) {
    // The configuration now names 'vmlinuz' as its kernel file, which is why a serial port may not
    // take that name below.
    writeMachine("devy", [](VirtualMachineConfig& c) { c.linuxBootImage.kernel.path = "vmlinuz"; });
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"", "Missing mode parameter"},
        {"&mode=", "Invalid 'mode' value ''. Allowed values: Console, File"},
        {"&mode=File&theme=dark",
         "Invalid 'theme' value 'dark'. Allowed values: Dark, Light, Dracula, Nord, Solarized "
         "Dark, Monokai"},
        {"&mode=File&file=config.json", "Invalid serial file name 'config.json'"},
        {"&mode=File&file=vmlinuz", "Invalid serial file name 'vmlinuz'"},
        {"&mode=File&file=..%2Fx.log", "Invalid serial file name '../x.log'"},
        {"&mode=File&file=checkpoints", "Invalid serial file name 'checkpoints'"},
    };
    for (const auto& [query, message] : refusals) {
        EXPECT_EQ(call("/vm/serial/add?name=devy" + query), error(message)) << query;
    }
    EXPECT_EQ(call("/vm/serial/add?name=devy&mode=File&file=console.log&theme=Solarized%20Dark"),
              success("Serial port 'Serial Port 1' added"));
    EXPECT_EQ(call("/vm/serial/add?name=devy&mode=Console"),
              success("Serial port 'Serial Port 2' added"));
    const auto ports = list("serial")["serialPorts"];
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["theme"], "Solarized Dark");
    EXPECT_EQ(ports[0]["file"], "console.log");
    EXPECT_EQ(ports[1]["file"], "");

    // Port 2 is in Console mode and the request leaves the mode alone, yet the file name is
    // checked all the same.
    EXPECT_EQ(call("/vm/serial/update?name=devy&serial=Serial%20Port%202&file=NVRAM"),
              error("Invalid serial file name 'NVRAM'"));
    EXPECT_EQ(call("/vm/serial/update?name=devy&serial=Serial%20Port%202&mode=File&file=two.log"),
              success("Serial port 'Serial Port 2' updated"));
    EXPECT_EQ(call("/vm/serial/update?name=devy&serial=Serial%20Port%201&file="),
              success("Serial port 'Serial Port 1' updated"));
    EXPECT_EQ(list("serial")["serialPorts"][0]["file"], "");
    EXPECT_EQ(list("serial")["serialPorts"][1]["file"], "two.log");
    EXPECT_EQ(call("/vm/serial/remove?name=devy&serial=" + ports[0]["id"].get<std::string>()),
              success("Serial port 'Serial Port 1' removed"));
    EXPECT_EQ(call("/vm/serial/remove?name=devy&serial=x"), error("Serial port 'x' not found"));
}

// Add and update read the timeout differently: an add keeps an explicit 0 and turns 'abc' into 5,
// while an update with 0, -3 or x leaves the stored 5.
TEST_F(VMDeviceRoutesTest, BlockDevicesKeepTheirTimeoutUnlessANewOneIsPositive) {
    EXPECT_EQ(call("/vm/nbd/add?name=devy&url=nbd://127.0.0.1:10809/e&timeout=abc"),
              success("NBD 'Network Block Device 1' added"));
    EXPECT_EQ(list("nbd")["nbds"][0]["timeout"], 5);
    EXPECT_EQ(call("/vm/nbd/add?name=devy&url=nbd://h/e2&timeout=0&readOnly=true"
                   "&interface=NVME&syncMode=None"),
              success("NBD 'Network Block Device 2' added"));
    auto devices = list("nbd")["nbds"];
    EXPECT_EQ(devices[1]["timeout"], 0);
    EXPECT_EQ(devices[1]["readOnly"], true);
    EXPECT_EQ(devices[1]["interface"], "NVME");
    EXPECT_EQ(devices[1]["syncMode"], "None");

    for (const std::string timeout : {"0", "-3", "x"}) {
        EXPECT_EQ(call("/vm/nbd/update?name=devy&nbd=Network%20Block%20Device%201&url=&timeout=" +
                       timeout),
                  success("NBD 'Network Block Device 1' updated"));
    }
    devices = list("nbd")["nbds"];
    EXPECT_EQ(devices[0]["timeout"], 5);
    EXPECT_EQ(devices[0]["url"], "nbd://127.0.0.1:10809/e");
    EXPECT_EQ(call("/vm/nbd/update?name=devy&nbd=Network%20Block%20Device%201&url=nbd://x/y"
                   "&interface=NVME&syncMode=Bad"),
              error("Invalid 'syncMode' value 'Bad'. Allowed values: Full, FSync, None"));
    EXPECT_EQ(list("nbd")["nbds"][0]["url"], "nbd://127.0.0.1:10809/e");
    EXPECT_EQ(call("/vm/nbd/add?name=devy"), error("Missing url parameter"));
    EXPECT_EQ(call("/vm/nbd/remove?name=devy&nbd=Network%20Block%20Device%201"),
              success("NBD 'Network Block Device 1' removed"));
    // Device 2 is the one left; the new device becomes 3, and the freed number 1 is not handed
    // out.
    EXPECT_EQ(call("/vm/nbd/add?name=devy&url=nbd://h/e3"),
              success("NBD 'Network Block Device 3' added"));
}

TEST_F(VMDeviceRoutesTest, ChangesNeedAStoppedMachineAndListsDoNot) {
    setState("devy", MachineState::running);
    for (const std::string uri :
         {"/vm/cd/add?name=devy", "/vm/serial/add?name=devy&mode=Console",
          "/vm/nbd/add?name=devy&url=nbd://h/e", "/vm/cd/remove?name=devy&cd=CD/DVD%201"}) {
        EXPECT_EQ(call(uri), error("VM must be stopped before making configuration changes"))
            << uri;
    }
    // The result is dropped because list() makes the success check itself.
    for (const std::string kind : {"cd", "serial", "nbd"}) list(kind);
    // Without a registered main view even a list, which a running machine allows, is refused.
    unregisterMainView();
    EXPECT_EQ(call("/vm/cd/list?name=devy"), error("App not available"));
}

}  // namespace
}  // namespace brennix::test

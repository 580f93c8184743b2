/*
 * Drives the machine-creation routes as a client would: a query or form goes in, then the JSON
 * answer, the written bundle, the library and the log are compared with what is expected. A
 * successful call answers as soon as creation has started, while the rest waits on a main queue
 * that the tests pump by hand with runPending. Whatever depends on that completion is therefore
 * read after the pump. The fixture supplies the image files and resets the catalog source shared
 * by the tests. The last tests skip the routes and call the field and image helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "MachineRouteTestSupport.h"
#include "catalog/ImageCatalog.h"
#include "core/BundleLayout.h"
#include "platform/fs/FolderMoves.h"
#include "server/routes/CatalogImageMatch.h"
#include "server/routes/VMCreateRoutes.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

// Begins with the closing quote of the image name, so a case builds the full message by prepending
// "Image 'nosuch.iso" or the like.
const std::string kNotFound =
    "' not found. Run 'zelk images' to list downloaded files or 'zelk images browse' to see all "
    "available aliases.";
// The three numbers quick create insists on, all valid, so that a query built on it can fail only
// because of its other parameters.
const std::string kValid = "cpu=1&memory=512&disk=2";

// Fixture for the route tests. It fills the images folder with files that pass or fail the
// extension rules, plus one link that leads out of the folder.
class VMCreateRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        std::filesystem::create_directories(images());
        // The content is the plain word "image", which is enough because the routes tested here
        // judge an image by its name and place. Installer.ISO covers an upper-case extension and
        // noext a missing one.
        for (const char* file : {"debian.iso", "disk.img", "mac.ipsw", "Installer.ISO", "noext"}) {
            writeText(images() / file, "image");
        }
        // The target exists and has the right extension, so when escape.iso is refused it is
        // because the link leaves the images folder, not because the file is missing.
        writeText(folder().parent_path() / "outside.iso", "outside");
        std::filesystem::create_symlink(folder().parent_path() / "outside.iso",
                                        images() / "escape.iso");
    }
    void TearDown() override {
        // The source is set through a static call and would outlive the test that installed it,
        // changing how image names resolve in later tests.
        ImageCatalog::setSource({});
        MachineRouteTest::TearDown();
    }

    // Lists a bundle in a form that can be compared exactly. Disk images get generated names, so
    // each .img file is replaced by a fixed placeholder. Directory iteration has no defined order,
    // hence the sort, which puts "<disk>.img" first because '<' comes before the letters in ASCII.
    std::vector<std::string> bundleEntries(const std::string& name) {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(bundle(name))) {
            const std::string file = entry.path().filename().string();
            entries.push_back(file.ends_with(".img") ? std::string("<disk>.img") : file);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }
};

TEST_F(VMCreateRoutesTest, QuickCreateMakesALinuxMachine) {
    EXPECT_EQ(call("/vm/quick-create?name=new1&os=linux&cpu=1&memory=512&disk=2&image=debian.iso"
                   "&headless=true"),
              success("VM 'new1' creation started (Linux, 1 CPU, 512 MB RAM, 2 GB disk, image: "
                      "debian.iso). Use 'zelk info new1' to check when ready."));
    // The files of the start are there at once; the configuration follows on the main queue.
    mainQueue.runPending();
    // Registration in the library and config.json are checked only after the queue has run; before
    // that the start may have answered without them.
    EXPECT_TRUE(library->containsItem("new1"));
    EXPECT_EQ(bundleEntries("new1"), (std::vector<std::string>{"<disk>.img", "MachineIdentifier",
                                                               "NVRAM", "config.json"}));
    const auto config = readConfig("new1");
    EXPECT_EQ(config.general.os, OperatingSystem::linux);
    EXPECT_EQ(config.general.distro, OperatingSystemDistro::linux);
    EXPECT_TRUE(config.general.headless);
    EXPECT_EQ(config.cpuMemory.cpuCount, 1);
    EXPECT_EQ(config.cpuMemory.memorySize, 512);
    ASSERT_EQ(config.disks.size(), 1u);
    EXPECT_EQ(config.disks[0].size, 2);
    EXPECT_EQ(config.cds[0].path, (images() / "debian.iso").string());
    EXPECT_EQ(postedEvents(), (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                         AppEventKind::refreshExtraDetails}));
}

// Pins which complaint wins when a request has several faults, since a client sees only the first.
// The sequence is name, presence of os, cpu, memory, disk, presence of the image, value of os,
// image lookup, extension, existing machine, platform. For example, os=bogus without cpu reports
// the cpu, and name=alpha with nosuch.iso reports the image, not the taken name. The value of os
// ignores case, as MAC and MacOS show, but is not trimmed: "linux%20" is refused.
TEST_F(VMCreateRoutesTest, QuickCreateChecksInOrder) {
    writeMachine("alpha");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"os=linux&" + kValid + "&image=debian.iso", "Missing VM name"},
        {"name=&os=linux&" + kValid + "&image=debian.iso", "Missing VM name"},
        {"name=..%2Fevil&os=linux&" + kValid + "&image=debian.iso",
         "Invalid Virtual Machine name \"../evil\"."},
        {"name=n&" + kValid + "&image=debian.iso", "Missing os parameter (linux or macos)"},
        {"name=n&os=bogus&memory=512&disk=2&image=debian.iso", "Missing or invalid cpu parameter"},
        {"name=n&os=linux&cpu=0&memory=512&disk=2&image=debian.iso",
         "Missing or invalid cpu parameter"},
        {"name=n&os=linux&cpu=two&memory=512&disk=2&image=debian.iso",
         "Missing or invalid cpu parameter"},
        {"name=n&os=linux&cpu=1&memory=-1&disk=2&image=debian.iso",
         "Missing or invalid memory parameter (MB)"},
        {"name=n&os=linux&cpu=1&memory=512&disk=&image=debian.iso",
         "Missing or invalid disk parameter (GB)"},
        {"name=n&os=linux&" + kValid,
         "Missing image filename (run 'zelk images' to list available images)"},
        {"name=n&os=linux%20&" + kValid + "&image=debian.iso",
         "Invalid os 'linux '. Use 'linux' or 'macos'."},
        {"name=n&os=linux&" + kValid + "&image=nosuch.iso", "Image 'nosuch.iso" + kNotFound},
        {"name=alpha&os=linux&" + kValid + "&image=nosuch.iso", "Image 'nosuch.iso" + kNotFound},
        {"name=n&os=linux&" + kValid + "&image=escape.iso", "Image 'escape.iso" + kNotFound},
        {"name=n&os=linux&" + kValid + "&image=..%2Falpha.zelk",
         "Image '../alpha.zelk" + kNotFound},
        {"name=n&os=linux&" + kValid + "&image=disk.img", "Linux requires an .iso image, got .img"},
        {"name=n&os=linux&" + kValid + "&image=noext", "Linux requires an .iso image, got ."},
        {"name=n&os=MAC&" + kValid + "&image=debian.iso",
         "macOS requires an .ipsw restore image, got .iso"},
        {"name=alpha&os=linux&" + kValid + "&image=debian.iso", "VM 'alpha' already exists"},
        {"name=n&os=MacOS&" + kValid + "&image=mac.ipsw",
         "macOS guests are not supported on Linux."},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/quick-create?" + query), error(message)) << query;
    }
    // Runs whatever the refused requests might have queued, so that a machine registered by
    // mistake would show up in the library check below.
    mainQueue.runPending();
    EXPECT_EQ(library->items(), std::vector<std::string>{"alpha"});
    EXPECT_FALSE(std::filesystem::exists(bundle("n")));
    // Where "../evil" would have landed had the name been joined to the machines folder unchecked.
    EXPECT_FALSE(std::filesystem::exists(folder().parent_path() / "evil.zelk"));
    // An upper-case extension passes.
    EXPECT_EQ(call("/vm/quick-create?name=n&os=linux&" + kValid + "&image=Installer.ISO")["result"],
              "success");
    // The request is valid in itself, so the error comes from the app folder no longer being known
    // once the main view is gone.
    unregisterMainView();
    EXPECT_EQ(call("/vm/quick-create?name=m&os=linux&" + kValid + "&image=debian.iso"),
              error("App directory not available"));
}

// The size is a well-formed number and passes the parameter check, so the failure comes later,
// when the disk image is made. At 2^30 bytes per GB it is about 1.07e20 bytes, beyond a signed
// 64-bit file size.
TEST_F(VMCreateRoutesTest, AFailedStartIsAnsweredAndTheCompletionLogs) {
    const auto answer = call(
        "/vm/quick-create?name=huge&os=linux&cpu=1&memory=512&disk=99999999999"
        "&image=debian.iso");
    EXPECT_EQ(answer["result"], "error");
    // The whole answer: the machine, then the message, which names the image that could not be
    // made in the bundle's staging folder and says why.
    const std::string reason = "Failed to create VM 'huge': Failed to create disk image " +
                               stagingPathFor(bundle("huge")).string() + "/";
    const std::string message = messageOf(answer);
    // The disk image has a generated UUID name, so the fixed part is compared as a prefix and the
    // rest by pattern. The prefix test must come first: substr throws when its start lies past the
    // end of a shorter message. regex_match covers the entire rest, so nothing may follow "invalid
    // size".
    EXPECT_TRUE(message.starts_with(reason) &&
                std::regex_match(message.substr(reason.size()),
                                 std::regex("[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}"
                                            "\\.img: invalid size")))
        << message;
    // The completion runs here, so both the absence of the bundle and the log entry are checked
    // after it.
    mainQueue.runPending();
    EXPECT_FALSE(std::filesystem::exists(bundle("huge")));
    bool logged = false;
    for (const auto& entry : logEntries()) {
        // The result is accumulated with |=, so other entries before or after the expected one do
        // not matter.
        logged |= entry.vmName == "huge" && entry.type == LogType::error &&
                  entry.message == "CLI quick-create failed for VM 'huge'";
    }
    EXPECT_TRUE(logged);
}

TEST_F(VMCreateRoutesTest, CatalogReferencesResolveToTheirFileNames) {
    // Stands in for the catalog and answers by kind. The two Linux entries share a display name
    // but have different files, which makes the order of the search visible.
    ImageCatalog::setSource([](ImageCatalogKind kind, const auto&) {
        std::vector<ImageCatalogEntry> entries;
        if (kind == ImageCatalogKind::linuxInstallers) {
            entries.push_back({"debian-12", "Debian 12 Bookworm", "Debian", "debian.iso", "",
                               OperatingSystemDistro::debian, false, std::nullopt, false});
            entries.push_back({"shadow", "Debian 12 Bookworm", "", "other.iso", "",
                               OperatingSystemDistro::debian, false, std::nullopt, false});
        } else {
            entries.push_back({"sequoia", "macOS Sequoia", "", "mac.ipsw", std::nullopt,
                               OperatingSystemDistro::sequoia, false, std::nullopt, false});
        }
        return entries;
    });
    // Matches the display name regardless of case. Both "debian-12" and "shadow" fit, and the
    // earlier entry wins.
    const auto match = findCatalogImage("DEBIAN 12 bookworm", folder());
    ASSERT_TRUE(match);
    EXPECT_EQ(*match,
              (CatalogImageMatch{"debian-12", "Debian 12 Bookworm", "debian.iso", "Linux"}));
    // A file name is accepted as a reference too, and the system reported follows from the catalog
    // kind that held the entry.
    EXPECT_EQ(findCatalogImage("mac.ipsw", folder())->os, "macOS");
    EXPECT_FALSE(findCatalogImage("Debian-12", folder()));  // aliases are case-sensitive
    // The answer names debian.iso, not the alias: the reference is turned into its file name
    // before the message is built.
    EXPECT_EQ(call("/vm/quick-create?name=viaAlias&os=linux&" + kValid + "&image=debian-12"),
              success("VM 'viaAlias' creation started (Linux, 1 CPU, 512 MB RAM, 2 GB disk, "
                      "image: debian.iso). Use 'zelk info viaAlias' to check when ready."));
}

// Covers two requests: a sparse one that shows the defaults, and a form post full of odd values
// that shows how each falls back.
TEST_F(VMCreateRoutesTest, AdvancedCreateBuildsTheWholeConfiguration) {
    // No image parameter is given, since a CD entry can take its place. With diskCount=0 the disk
    // part of the summary is empty, which leaves the "RAM, )" in the expected text.
    EXPECT_EQ(call("/vm/advanced-create?name=adv&os=linux&cpu=1&memory=512&diskCount=0&cdCount=1"
                   "&cd0Image=debian.iso"),
              success("VM 'adv' creation started (Linux, 1 CPU, 512 MB RAM, ). Use 'zelk info adv' "
                      "to check when ready."));
    mainQueue.runPending();
    auto config = readConfig("adv");
    EXPECT_TRUE(config.disks.empty());
    ASSERT_EQ(config.cds.size(), 1u);
    EXPECT_EQ(config.cds[0].name, "CD/DVD 1");
    EXPECT_EQ(config.cds[0].path, (images() / "debian.iso").string());
    // Leaving out netCount yields one NAT network, whereas the unreadable netCount=abc of the
    // second request yields none.
    ASSERT_EQ(config.networks.size(), 1u);
    EXPECT_EQ(config.networks[0].name, "Network 1");
    EXPECT_EQ(config.networks[0].type, "Default (NAT)");
    EXPECT_TRUE(config.serialPorts.empty());

    // Sent as a form body instead of a query. Unknown words do not fail the request; they end in a
    // fallback value or drop the entry, as the checks below spell out.
    EXPECT_EQ(
        call("/vm/advanced-create", "POST",
             "name=adv2&os=linux&cpu=2&memory=1024&image=debian.iso&cdCount=2&cd1Image=later.iso"
             "&diskCount=2&disk0Size=3&disk1Size=1&netCount=abc&serialCount=2"
             "&serial0Mode=File&serial0File=console.log&serial1Mode=bogus&entropy=yes"
             "&rosettaCaching=no&sleepBehavior=bogus&autoSnapshotsType=bogus&distro=Fedora"
             "&nbdCount=1&nbd0Url=nbd://h/e&nbd0Timeout=x&inputMouse=Legacy"),
        success("VM 'adv2' creation started (Linux, 2 CPU, 1024 MB RAM, 3 GB + 1 GB). Use "
                "'zelk info adv2' to check when ready."));
    mainQueue.runPending();
    config = readConfig("adv2");
    EXPECT_EQ(config.general.distro, OperatingSystemDistro::fedora);
    // The words yes and no are not read as booleans: entropy=yes ends up false, and
    // rosettaCaching=no leaves caching on.
    EXPECT_FALSE(config.general.entropy);
    EXPECT_TRUE(config.rosetta.caching);
    EXPECT_EQ(config.startupShutdown.sleepBehavior, StartupShutdown{}.sleepBehavior);
    EXPECT_EQ(config.autoSnapshots.type, AutoSnapshotType::daily);
    EXPECT_EQ(config.inputDevice.mouse, InputDeviceType::usb);
    EXPECT_TRUE(config.networks.empty());
    ASSERT_EQ(config.disks.size(), 2u);
    EXPECT_EQ(config.disks[1].name, "Disk 2");
    // The drives come from the CD entries alone; skipped entries leave their numbers out.
    ASSERT_EQ(config.cds.size(), 1u);
    // cdCount=2 but only cd1Image is given. Entry 0 is skipped and entry 1 keeps its own number,
    // so the single drive is "CD/DVD 2". The image parameter adds no drive here.
    EXPECT_EQ(config.cds[0].name, "CD/DVD 2");
    EXPECT_EQ(config.cds[0].path, (images() / "later.iso").string());
    // serial1Mode=bogus drops the second port rather than failing the whole request.
    ASSERT_EQ(config.serialPorts.size(), 1u);
    EXPECT_EQ(config.serialPorts[0].name, "Serial Port 1");
    EXPECT_EQ(config.serialPorts[0].file, "console.log");
    ASSERT_EQ(config.networkBlockDevices.size(), 1u);
    // The timeout "x" is not a number, so the device gets 5.
    EXPECT_EQ(config.networkBlockDevices[0].timeout, 5);
    EXPECT_EQ(config.networkBlockDevices[0].name, "Network Block Device 1");
}

// The counterpart for advanced create, with shorter messages and a different sequence. The value
// of os is judged before the image is asked for: os=windows without an image reports the os. Linux
// may name its image through the CD entries, so its message mentions them while the macOS one does
// not. A serial file may not be called config.json, because that name belongs to the configuration
// in the bundle.
TEST_F(VMCreateRoutesTest, AdvancedCreateChecksInOrder) {
    writeMachine("alpha");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"os=linux&cpu=1&memory=1&image=debian.iso", "Missing VM name"},
        {"name=a%2Fb&os=linux&cpu=1&memory=1&image=debian.iso",
         "Invalid Virtual Machine name \"a/b\"."},
        {"name=n&cpu=1&memory=1&image=debian.iso", "Missing os parameter (linux or macos)"},
        {"name=n&os=linux&memory=1&image=debian.iso", "Missing or invalid cpu parameter"},
        {"name=n&os=linux&cpu=1&image=debian.iso", "Missing or invalid memory parameter (MB)"},
        {"name=n&os=windows&cpu=1&memory=1", "Invalid os 'windows'. Use 'linux' or 'macos'."},
        {"name=n&os=macos&cpu=1&memory=1", "Missing image filename"},
        {"name=n&os=linux&cpu=1&memory=1&cdCount=1", "Missing image filename or cd images"},
        {"name=n&os=linux&cpu=1&memory=1&image=nosuch.iso", "Image 'nosuch.iso' not found."},
        {"name=n&os=linux&cpu=1&memory=1&cdCount=1&cd0Image=escape.iso",
         "Image 'escape.iso' not found."},
        {"name=n&os=macos&cpu=1&memory=1&image=debian.iso",
         "macOS requires an .ipsw restore image, got .iso"},
        {"name=alpha&os=linux&cpu=1&memory=1&image=debian.iso", "VM 'alpha' already exists"},
        {"name=n&os=linux&cpu=1&memory=1&image=debian.iso&serialCount=1&serial0Mode=File"
         "&serial0File=config.json",
         "Invalid serial file name 'config.json'"},
        {"name=n&os=macos&cpu=1&memory=1&image=mac.ipsw",
         "macOS guests are not supported on Linux."},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/advanced-create?" + query), error(message)) << query;
    }
    // Linux accepts any extension here.
    EXPECT_EQ(call("/vm/advanced-create?name=n&os=linux&cpu=1&memory=1&image=disk.img")["result"],
              "success");
    mainQueue.runPending();
    EXPECT_EQ(library->items(), (std::vector<std::string>{"alpha", "n"}));
}

// Two disks of a new machine may not bear one name; names that only look alike are two names.
TEST_F(VMCreateRoutesTest, AdvancedCreateRefusesTwoDisksOfOneName) {
    // Only the machine name and the second disk's name vary, so the different outcomes of the two
    // calls come down to those. The form encoding carries the non-ASCII name through the query.
    const auto create = [&](const std::string& machine, const std::string& second) {
        return call("/vm/advanced-create?" + curlFormQuery({{"name", machine},
                                                            {"os", "linux"},
                                                            {"cpu", "1"},
                                                            {"memory", "512"},
                                                            {"image", "debian.iso"},
                                                            {"diskCount", "2"},
                                                            {"disk0Name", "Data"},
                                                            {"disk0Size", "1"},
                                                            {"disk1Name", second},
                                                            {"disk1Size", "1"}}));
    };
    const std::string message = messageOf(create("twins", "Data"));
    // The text in the brackets is left unchecked; only the fixed parts around it are compared.
    EXPECT_TRUE(message.starts_with("Disk name 'Data' is taken by 'Data' (") &&
                message.ends_with("): give the disk another name"))
        << message;
    // The second name ends in a no-break space. It looks the same on screen but is a different
    // string, and is accepted.
    EXPECT_EQ(create("alike", "Data\u00a0")["result"], "success");
    mainQueue.runPending();
    // Only "alike" is there, so the refused request left no machine behind even after the queue
    // has run.
    EXPECT_EQ(library->items(), (std::vector<std::string>{"alike"}));
}

TEST_F(VMCreateRoutesTest, DisplayResolutionsComeSortedWithLabels) {
    const auto answer = call("/vm/display/resolutions");
    EXPECT_EQ(answer["result"], "success");
    ASSERT_FALSE(answer["resolutions"].empty());
    // Pairs compare by width, then height, so 1920 x 1080 must come before 1920 x 1200. The strict
    // comparison also rules out duplicates, and the zero start makes the first entry prove itself
    // as well.
    std::pair<int, int> previous{0, 0};
    for (const auto& entry : answer["resolutions"]) {
        const std::pair<int, int> size{entry["width"].get<int>(), entry["height"].get<int>()};
        EXPECT_LT(previous, size);
        EXPECT_EQ(entry["label"], std::to_string(size.first) + " x " + std::to_string(size.second));
        previous = size;
    }
    unregisterMainView();
    // Unlike creation, this list does not depend on the app folder and still succeeds without the
    // main view.
    EXPECT_EQ(call("/vm/display/resolutions")["result"], "success");
}

TEST(SerialPortFromFieldsTest, BuildsPortsAndBlockDevicesFromText) {
    // Without a mode there is no port, whatever else is given.
    EXPECT_FALSE(serialPortFromFields(0, {{"theme", "Nord"}}));
    EXPECT_FALSE(serialPortFromFields(0, {{"mode", "file"}}));
    const auto port =
        serialPortFromFields(2, {{"mode", "File"}, {"theme", "nord"}, {"file", "x.log"}});
    ASSERT_TRUE(port);
    // The index counts from zero and the name from one, so index 2 becomes "Serial Port 3".
    EXPECT_EQ(port->name, "Serial Port 3");
    EXPECT_EQ(port->theme, TerminalTheme::dark);
    EXPECT_EQ(port->file, "x.log");

    // A block device is returned whatever the fields hold: the interface "nvme" becomes virtio,
    // readOnly "yes" stays false and a missing url is empty. "FSync" is recognised despite its
    // capitals, and "+7" is read as 7.
    const auto device = networkBlockDeviceFromFields(
        0, {{"interface", "nvme"}, {"readOnly", "yes"}, {"syncMode", "FSync"}, {"timeout", "+7"}});
    EXPECT_EQ(device.interface, DiskInterface::virtio);
    EXPECT_FALSE(device.readOnly);
    EXPECT_EQ(device.syncMode, SyncMode::fsync);
    EXPECT_EQ(device.timeout, 7);
    EXPECT_EQ(device.url, "");
}

TEST(ImageRouteHelpersTest, StatusesSortByFileAndSizesNeedADownload) {
    std::vector<nlohmann::json> statuses{
        {{"file", "b"}, {"n", 1}}, {{"file", "a"}, {"n", 2}}, {{"file", "b"}, {"n", 3}}};
    downloadStatusArraySortByFile(statuses);
    // The sort must be stable: from b1, a2, b3 comes a2, b1, b3, with the two "b" entries in their
    // original order.
    EXPECT_EQ(statuses[0]["n"], 2);
    EXPECT_EQ(statuses[1]["n"], 1);
    EXPECT_EQ(statuses[2]["n"], 3);

    TemporaryDirectory folder;
    writeText(folder / "x.iso", "12345");
    writeText(folder / "empty.iso", "");
    // A size needs both a place in the list of downloaded names and a non-empty file on disk. The
    // next three checks each break one of these: not listed, empty, and listed but gone.
    EXPECT_EQ(imageFileSizeIfDownloaded("x.iso", {"x.iso"}, folder.path()), 5);
    EXPECT_FALSE(imageFileSizeIfDownloaded("x.iso", {}, folder.path()));
    EXPECT_FALSE(imageFileSizeIfDownloaded("empty.iso", {"empty.iso"}, folder.path()));
    EXPECT_FALSE(imageFileSizeIfDownloaded("gone.iso", {"gone.iso"}, folder.path()));
    // A link is measured as itself: never the size of a file outside the images folder.
    std::filesystem::create_symlink(folder / "x.iso", folder / "link.iso");
    // The link is listed and its target has 5 bytes, yet no size is returned, so links are not
    // followed.
    EXPECT_FALSE(imageFileSizeIfDownloaded("link.iso", {"link.iso"}, folder.path()));

    DownloadEntry entry;
    entry.file = "x.iso";
    entry.status = DownloadStatus::cancelled;
    const auto dicts = downloadEntriesToStatusDicts({{"x.iso", entry}});
    ASSERT_EQ(dicts.size(), 1u);
    EXPECT_EQ(dicts[0]["status"], "cancelled");
    // No error was set on the entry, yet the key is present with an empty string, so a reader need
    // not test for it.
    EXPECT_EQ(dicts[0]["error"], "");
}

}  // namespace
}  // namespace brennix::test

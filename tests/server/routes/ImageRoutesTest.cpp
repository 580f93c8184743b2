/*
 * Drives the /vm/images routes with in-process requests and compares the JSON answers with what is
 * then found on disk. A request passes through call(), and its effects show in the images folder,
 * in custom_catalog.json beside it and in the list of downloads. Downloads run over a scripted
 * transport, so a test itself writes the bytes and reports the end of a transfer. Within a test
 * the requests build on one another: an upload or a cancel changes what the next request finds, so
 * their order matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "MachineRouteTestSupport.h"
#include "catalog/CustomCatalogStore.h"
#include "catalog/DownloadManager.h"
#include "catalog/ImageCatalog.h"
#include "common/Digest.h"
#include "server/routes/ImageRoutes.h"
#include "support/CurlQuery.h"
#include "support/ScriptedDownloadTransport.h"

namespace brennix::test {
namespace {

// Adds to the machine-route fixture an images folder and helpers that look at the disk, so a test
// can check what a request left behind as well as what it answered.
class ImageRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        // The tests write straight into this folder, and the directory iterator in hiddenFiles()
        // throws when it is missing.
        std::filesystem::create_directories(images());
    }

    std::filesystem::path catalogFile() const { return folder() / "custom_catalog.json"; }
    // Loads the catalog anew at each call, so the result shows the state after the latest request.
    // The vector is a temporary: copy an entry out of it rather than keep a reference.
    std::vector<CustomCatalogEntry> customEntries() const {
        return CustomCatalogStore::shared().load(folder()).entries;
    }
    // True when a name beginning with a dot is left in the images folder. Tests call it after a
    // cancelled, refused or finished transfer to show that no hidden leftover remains beside the
    // images.
    bool hiddenFiles() const {
        for (const auto& item : std::filesystem::directory_iterator(images())) {
            if (item.path().filename().string().starts_with(".")) return true;
        }
        return false;
    }
};

// Without a main view the folder is unknown. The upload here has neither POST nor a body, yet gets
// the folder error: that check comes before those of the request itself.
TEST_F(ImageRoutesTest, EveryRouteButStatusNeedsTheBundlesFolder) {
    unregisterMainView();
    for (const char* uri :
         {"/vm/images/browse", "/vm/images/get?q=ubuntu", "/vm/images/cancel?q=x",
          "/vm/images/delete?q=x", "/vm/images/add?name=a&url=http://h/a.iso&type=linux",
          "/vm/images/remove?q=x", "/vm/images/upload?name=a&type=linux", "/vm/images"}) {
        EXPECT_EQ(call(uri), error("App directory not available")) << uri;
    }
    // Status needs no folder, and with nothing started its list is present but empty.
    EXPECT_EQ(call("/vm/images/status"),
              (nlohmann::json{{"result", "success"}, {"downloads", nlohmann::json::array()}}));
}

TEST_F(ImageRoutesTest, ListAndBrowseShowTheImagesFolder) {
    const std::string ubuntu = LinuxISOEntry::builtInCatalog()[0].fileName;
    // The names cover both extensions, an upper-case one, a foreign one and a hidden file. The
    // Ubuntu image gets 1024 bytes so that its size can be recognised in the browse answer.
    for (const std::string& name :
         {ubuntu, std::string("A.iso"), std::string("b.iso"), std::string("X.IPSW"),
          std::string("notes.txt"), std::string(".hidden")}) {
        writeText(images() / name, name == ubuntu ? std::string(1024, 'u') : "x");
    }
    // A link inside the images folder to a file outside it: the list still shows it under the
    // link's own name.
    writeText(folder() / "outside.iso", "outside bytes");
    std::filesystem::create_symlink(folder() / "outside.iso", images() / "escape.iso");
    // JSON arrays compare in order, so this also fixes the sorting. X.IPSW is listed despite its
    // upper-case extension, while notes.txt and .hidden are left out.
    const nlohmann::json list{{"ipsw", {"X.IPSW"}},
                              {"iso", {"A.iso", ubuntu, "b.iso", "escape.iso"}},
                              {"result", "success"}};
    // Paths under the prefix that name no other route get the plain list too.
    for (const char* uri : {"/vm/images", "/vm/imagesX", "/vm/images/whatever"}) {
        EXPECT_EQ(call(uri), list) << uri;
    }

    const auto browse = call("/vm/images/browse");
    // The sizes are asserted before rows are indexed, since a missing row could not be read. A
    // built-in entry added to the catalog changes these counts.
    ASSERT_EQ(browse["macos"].size(), 7u);
    ASSERT_EQ(browse["linux"].size(), 11u);
    EXPECT_EQ(browse["macos"][0]["alias"], "latest");
    EXPECT_EQ(browse["linux"][0], (nlohmann::json{{"alias", "ubuntu"},
                                                  {"shortName", "Ubuntu"},
                                                  {"name", "Ubuntu 26.04 LTS"},
                                                  {"file", ubuntu},
                                                  {"downloaded", true},
                                                  {"custom", false},
                                                  {"localFile", false},
                                                  {"fileSize", 1024}}));
    // The second row's image is not on disk, so it has no fileSize at all rather than a zero.
    EXPECT_FALSE(browse["linux"][1]["downloaded"]);
    EXPECT_FALSE(browse["linux"][1].contains("fileSize"));
}

TEST_F(ImageRoutesTest, GetStartsDownloadsOfCatalogImages) {
    EXPECT_EQ(call("/vm/images/get"), error("Missing 'q' parameter (alias or name)"));
    EXPECT_EQ(call("/vm/images/get?q=nope"),
              error("No image found matching 'nope'. Run 'zelk images browse' to see available "
                    "images."));
    // The refusal still names the file, which shows that the alias was found and that the platform
    // is the reason.
    EXPECT_EQ(call("/vm/images/get?q=latest"),
              (nlohmann::json{{"result", "error"},
                              {"message", "macOS IPSW downloads are not offered on this computer"},
                              {"file", "RestoreImage.ipsw"}}));
    const std::string debian = LinuxISOEntry::builtInCatalog()[8].fileName;
    // The query decodes to "DEBIAN 13.5.0" and matches the display name regardless of case.
    EXPECT_EQ(call("/vm/images/get?q=DEBIAN%2013.5.0"),
              (nlohmann::json{{"result", "success"},
                              {"message", "Download started for '" + debian + "'"},
                              {"file", debian}}));
    EXPECT_EQ(transport->last()->request.url, *LinuxISOEntry::builtInCatalog()[8].downloadURL);
    // The alias leads to the same file as the name did, so the running download is reported and no
    // second one begins; the status below holds one row.
    EXPECT_EQ(call("/vm/images/get?q=debian")["message"],
              "Download already in progress for '" + debian + "'");
    const auto status = call("/vm/images/status");
    ASSERT_EQ(status["downloads"].size(), 1u);
    EXPECT_EQ(status["downloads"][0]["status"], "downloading");

    EXPECT_EQ(call("/vm/images/cancel?q=debian"),
              success("Download cancelled for '" + debian + "'"));
    // The cancelled download no longer counts as active, so repeating the request is an error.
    EXPECT_EQ(call("/vm/images/cancel?q=debian"),
              error("No active download found for '" + debian + "'"));
    // Text that matches no catalog entry is taken as a file name and repeated in the answer.
    EXPECT_EQ(call("/vm/images/cancel?q=other.iso"),
              error("No active download found for 'other.iso'"));
    EXPECT_FALSE(hiddenFiles());
}

TEST_F(ImageRoutesTest, AddChecksItsItemsAndWritesOneEntry) {
    EXPECT_EQ(call("/vm/images/add?url=http://h/a.iso&type=linux"),
              error("Missing 'name' parameter"));
    // The empty string leaves the parameter out. The others lack a scheme or use one other than
    // HTTP, and all four get the same message.
    for (const char* url : {"", "&url=nope", "&url=ftp%3A%2F%2Fh%2Fx.iso", "&url=file:///etc/x"}) {
        EXPECT_EQ(call(std::string("/vm/images/add?name=A&type=linux") + url),
                  error("Missing or invalid 'url' parameter"))
            << url;
    }
    EXPECT_EQ(call("/vm/images/add?name=A&url=http://h/a.iso&type=windows"),
              error("Missing or invalid 'type' parameter (use 'linux')"));
    // %2F is decoded before the name is checked, so an encoded "../x.iso" is refused like a plain
    // one.
    EXPECT_EQ(call("/vm/images/add?name=A&url=http://h/a.iso&type=linux&file=..%2Fx.iso"),
              error("Invalid file name '../x.iso'"));
    // A restore image installs a macOS guest, which this computer cannot run.
    EXPECT_EQ(call("/vm/images/add?name=My%20Mac&url=http://h/a.ipsw&type=MacOS"),
              error("macOS guests are not supported on Linux."));
    // None of the refused requests has created the catalog file.
    EXPECT_FALSE(std::filesystem::exists(catalogFile()));

    // Without a file parameter the name comes from the URL: the trailing slash is passed over and
    // "dir" is used, with no extension added.
    const auto added = call("/vm/images/add?name=My%20Nightly&url=http://h/dir/&type=Linux");
    ASSERT_EQ(customEntries().size(), 1u);
    const CustomCatalogEntry entry = customEntries()[0];
    EXPECT_EQ(added, (nlohmann::json{{"result", "success"},
                                     {"message", "Custom entry 'My Nightly' added"},
                                     {"id", entry.id.toString()},
                                     {"alias", CustomCatalogStore::alias(entry)},
                                     {"file", "dir"}}));
    EXPECT_EQ(entry.osType, "Linux");
    EXPECT_FALSE(entry.isLocalFile);

    // A catalog that cannot be parsed must keep its bytes, since writing a new one over it would
    // lose the user's entries. Browse goes on with the 11 built-in rows.
    writeText(catalogFile(), "{");
    EXPECT_EQ(call("/vm/images/add?name=B&url=http://h/b.iso&type=linux"),
              error("The custom catalog cannot be read: custom_catalog.json is not valid JSON "
                    "(line 1). It was left unchanged."));
    EXPECT_EQ(readText(catalogFile()), "{");
    EXPECT_EQ(call("/vm/images/browse")["linux"].size(), 11u);
}

TEST_F(ImageRoutesTest, DeleteAndRemoveTakeOnlyWhatTheyName) {
    // Written by hand to hold what the add route refuses, such as "../outside.iso": file names
    // read from the catalog have to be checked again when they are used.
    writeText(catalogFile(), R"([
        {"id":"AAAAAAAA-0000-4000-8000-000000000001","name":"Disk","url":"","osType":"Linux","fileName":"disk.img"},
        {"id":"BBBBBBBB-0000-4000-8000-000000000002","name":"Escape","url":"","osType":"Linux","fileName":"../outside.iso"},
        {"id":"CCCCCCCC-0000-4000-8000-000000000003","name":"Keep","url":"http://h/k.iso","osType":"Linux","fileName":"k.iso"},
        {"id":"DDDDDDDD-0000-4000-8000-000000000004","name":"Gone","url":"http://h/g.iso","osType":"Linux","fileName":"g.iso"}
    ])");
    writeText(folder() / "outside.iso", "outside");
    writeText(images() / "disk.img", "disk");
    writeText(images() / "k.iso", "k");
    writeText(images() / "g.iso", "g");

    // The entry is found and its file exists, but the .img extension rules out deletion.
    EXPECT_EQ(call("/vm/images/delete?q=Disk"), error("Only .iso and .ipsw files can be deleted"));
    EXPECT_EQ(call("/vm/images/delete?q=Escape"), error("Invalid file name '../outside.iso'"));
    EXPECT_EQ(call("/vm/images/get?q=escape")["message"], "Invalid file name '../outside.iso'");
    // Deletes the file and keeps the entry, which is why the same query, in lower case, then finds
    // it but reports no download.
    EXPECT_EQ(call("/vm/images/delete?q=Keep"), success("Deleted 'k.iso'"));
    EXPECT_EQ(call("/vm/images/delete?q=keep"), error("'k.iso' is not downloaded"));

    // An alias must match in exact case: the lower-case form below succeeds. Names are looser, as
    // DISK finds "Disk".
    EXPECT_EQ(call("/vm/images/remove?q=CUSTOM-BBBBBBBB"),
              error("No custom catalog entry found matching 'CUSTOM-BBBBBBBB'. Run 'zelk images "
                    "browse' to see custom entries."));
    EXPECT_EQ(call("/vm/images/remove?q=ubuntu")["result"], "error");  // built-in rows stay
    // The entry goes although its file name is invalid. The file outside the folder stays, and the
    // answer claims no deletion.
    EXPECT_EQ(call("/vm/images/remove?q=custom-bbbbbbbb&deleteFile=1"),
              success("Custom entry 'Escape' removed from catalog"));
    EXPECT_EQ(readText(folder() / "outside.iso"), "outside");
    // Here too the entry goes and the .img file stays, so the message again mentions the catalog
    // alone.
    EXPECT_EQ(call("/vm/images/remove?q=DISK&deleteFile=true"),
              success("Custom entry 'Disk' removed from catalog"));
    EXPECT_TRUE(std::filesystem::exists(images() / "disk.img"));
    EXPECT_EQ(call("/vm/images/remove?q=gone&deleteFile=1"),
              success("Custom entry 'Gone' removed from catalog and 'g.iso' deleted from disk"));
    EXPECT_FALSE(std::filesystem::exists(images() / "g.iso"));
    ASSERT_EQ(customEntries().size(), 1u);
    EXPECT_EQ(customEntries()[0].name, "Keep");
}

// Removing an entry with its file while the file downloads cancels the download, and the
// answer says so: what the transfer still delivers never lands in the images folder. Without
// the file's deletion asked for, the download goes on.
TEST_F(ImageRoutesTest, RemovingAnEntryWithItsFileCancelsItsDownload) {
    // Both rounds share one fixture, so the second starts with the first one's cancelled download
    // still known. The same file name keeps the status list at one row.
    for (const bool deleteFile : {true, false}) {
        SCOPED_TRACE(deleteFile ? "with its file" : "without its file");
        const auto added =
            call("/vm/images/add?" + curlFormQuery({{"name", "Nightly"},
                                                    {"url", "http://h/nightly.iso"},
                                                    {"type", "linux"}}));
        ASSERT_EQ(added.value("result", ""), "success") << added;
        ASSERT_EQ(call("/vm/images/get?q=Nightly").value("result", ""), "success");
        const auto transfer = transport->last();
        ASSERT_TRUE(transfer);
        // The request carries an open descriptor for the received bytes. Writing to it puts data
        // on disk before the removal, so a cancel has something to clean up.
        ASSERT_GE(transfer->request.fileDescriptor, 0);
        const std::string bytes = "nightly image";
        ASSERT_EQ(::write(transfer->request.fileDescriptor, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));

        const auto removed =
            call("/vm/images/remove?q=nightly" + std::string(deleteFile ? "&deleteFile=1" : ""));
        const auto status = call("/vm/images/status")["downloads"];
        ASSERT_EQ(status.size(), 1u);
        if (deleteFile) {
            EXPECT_EQ(removed, success("Custom entry 'Nightly' removed from catalog and the "
                                       "download of 'nightly.iso' cancelled"));
            EXPECT_TRUE(transfer->cancelled);
            EXPECT_EQ(status[0]["status"], "cancelled");
        } else {
            EXPECT_EQ(removed, success("Custom entry 'Nightly' removed from catalog"));
            EXPECT_FALSE(transfer->cancelled);
            EXPECT_EQ(status[0]["status"], "downloading");
        }
        // The transfer ends as it then would.
        transfer->completion(DownloadTransport::Result{
            transfer->cancelled ? DownloadTransport::Result::Kind::cancelled
                                : DownloadTransport::Result::Kind::completed,
            {}, 200, common::sha256Hex(bytes), {}});
        EXPECT_EQ(std::filesystem::exists(images() / "nightly.iso"), !deleteFile);
        EXPECT_FALSE(hiddenFiles());
        EXPECT_TRUE(customEntries().empty());
        // Clears the image that the second round leaves; in the first there is none, and remove()
        // then just returns false.
        std::filesystem::remove(images() / "nightly.iso");
    }
}

TEST_F(ImageRoutesTest, UploadsReplaceTheImageOnlyWhenComplete) {
    const std::string first(3 * 1024, 'f');
    // The file name is made from the display name: lower case, spaces as underscores, the "!"
    // dropped and .iso added, giving my_fedora_42.iso.
    const auto uploaded =
        call("/vm/images/upload?name=My%20Fedora%2042!&type=linux", "POST", first);
    ASSERT_EQ(customEntries().size(), 1u);
    const CustomCatalogEntry entry = customEntries()[0];
    EXPECT_EQ(uploaded,
              (nlohmann::json{{"result", "success"},
                              {"message", "File 'my_fedora_42.iso' imported successfully"},
                              {"id", entry.id.toString()},
                              {"alias", CustomCatalogStore::alias(entry)},
                              {"file", "my_fedora_42.iso"}}));
    EXPECT_TRUE(entry.isLocalFile);
    EXPECT_EQ(entry.url, "");
    EXPECT_EQ(readText(images() / "my_fedora_42.iso"), first);

    // Naming an existing file replaces its bytes and keeps the entry with its id, even though the
    // display name differs.
    const auto again =
        call("/vm/images/upload?name=Other&type=LINUX&file=my_fedora_42.iso", "POST", "second");
    EXPECT_EQ(again["id"], entry.id.toString());
    EXPECT_EQ(readText(images() / "my_fedora_42.iso"), "second");
    EXPECT_EQ(customEntries().size(), 1u);

    // Nothing of "!!!" survives in a file name, so the fallback custom.iso is used.
    EXPECT_EQ(call("/vm/images/upload?name=!!!&type=linux", "POST", "m")["file"], "custom.iso");

    struct Refusal {
        std::string uri;
        std::string body;
        std::string message;
    };
    // A name of a space and a tab counts as missing, and a leading dot is refused just as a path
    // is.
    for (const Refusal& refusal : std::vector<Refusal>{
             {"/vm/images/upload?name=a&type=linux", "", "No file data received"},
             {"/vm/images/upload?name=%20%09&type=linux", "x", "Missing 'name' parameter"},
             {"/vm/images/upload?name=a&type=bsd", "x",
              "Missing or invalid 'type' parameter (use 'linux')"},
             {"/vm/images/upload?name=a&type=linux&file=..%2Fx.iso", "x",
              "Invalid file name '../x.iso'"},
             {"/vm/images/upload?name=a&type=linux&file=.a.iso", "x", "Invalid file name '.a.iso'"},
             {"/vm/images/upload?name=a&type=MACOS", "x", "macOS guests are not supported on Linux."},
         }) {
        EXPECT_EQ(call(refusal.uri, "POST", refusal.body), error(refusal.message)) << refusal.uri;
    }
    EXPECT_FALSE(hiddenFiles());
    EXPECT_EQ(readText(images() / "my_fedora_42.iso"), "second");

    writeText(catalogFile(), "{");
    // This upload would become new.iso. As its entry cannot be recorded, neither the image nor a
    // hidden leftover may stay.
    const auto refused = call("/vm/images/upload?name=New&type=linux", "POST", "new");
    EXPECT_TRUE(messageOf(refused).ends_with(". It was left unchanged.")) << refused;
    EXPECT_FALSE(std::filesystem::exists(images() / "new.iso"));
    EXPECT_FALSE(hiddenFiles());
}

}  // namespace
}  // namespace brennix::test

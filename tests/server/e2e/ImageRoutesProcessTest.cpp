/*
 * Drives the image library routes of a running application and checks both the JSON answers and
 * the files they leave on disk. The suite fills the images directory first and starts the
 * application afterwards, and the three tests then talk to it through get and upload. Downloads
 * run in the background, so a test registers a URL of the download server with add, starts it by
 * request and waits in settled until the status route reports an end. Results are checked in the
 * images directory and in custom_catalog.json. The first test counts built-in rows before a custom
 * one exists, and the last leaves the catalog unreadable, so their order matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MachineRoutesFixture.h"
#include "catalog/ImageCatalog.h"
#include "model/VirtualMachineConfig.h"
#include "support/DownloadTestServer.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// Tests compare the whole object with ==, so an additional or missing field in an answer fails
// them, not just a different message.
nlohmann::json errorAnswer(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

nlohmann::json successAnswer(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

// Percent-encodes a query value byte by byte: "Local OK" becomes "Local%20OK" and "/" becomes
// "%2F". This keeps a URL passed as a parameter from being split at its own "&" or "=".
std::string encoded(const std::string& text) {
    std::string out;
    // The bytes are taken unsigned because isalnum is undefined for negative values, and a
    // sign-extended byte would print more than two hex digits.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The image library of the real application, over a fresh fixture home and the download test
// server. The tests run in order against one application; later ones see what earlier ones did.
class ImageRoutesProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new MachineRoutesFixture();
        server = new DownloadTestServer();
        ubuntu = LinuxISOEntry::builtInCatalog()[0].fileName;
        // The size, 1048576 bytes, comes back as fileSize in the browse row and as both byte
        // counts in the status entry.
        writeText(fixture->images() / ubuntu, std::string(1024 * 1024, 'u'));
        // The mix tests the listing's filter: an upper-case extension counts, while notes.txt and
        // .hidden must not show up.
        for (const char* name : {"A.iso", "b.iso", "X.IPSW", "notes.txt", ".hidden"}) {
            writeText(fixture->images() / name, name);
        }
        // The outcome is only stored here; SetUp asserts it, so each test reports the
        // application's error output instead of running against nothing.
        started = fixture->start(BRENNIX_E2E_APP);
    }
    static void TearDownTestSuite() {
        // The application ends before the server it downloads from is released and destroyed.
        fixture->stop();
        delete fixture;
        server->release();
        delete server;
    }
    void SetUp() override {
        ASSERT_TRUE(started) << "brennix did not answer: " << fixture->applicationErrors();
    }

    static nlohmann::json get(const std::string& target) { return fixture->request(target).json; }
    // The query is sent as given, so callers encode it themselves; the body is the raw content of
    // the file.
    static nlohmann::json upload(const std::string& query, const std::string& body) {
        return fixture->request("/vm/images/upload?" + query, fixture->masterToken(), "POST", body)
            .json;
    }
    // The status entry of `file` once it left "downloading" (after 30 s, as it is then).
    static nlohmann::json settled(const std::string& file) {
        // One deadline covers both waits: for the entry to appear and for it to leave
        // "downloading". A file that never appears gives null, so a stuck download ends in a
        // failed comparison and not in a hang.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const auto status = get("/vm/images/status");
            for (const auto& entry : status["downloads"]) {
                if (entry["file"] == file && (entry["status"] != "downloading" ||
                                              std::chrono::steady_clock::now() > deadline)) {
                    return entry;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(200ms);
        }
    }
    // The text in extra is appended as it is and so has to begin with "&". A refused entry is a
    // non-fatal failure, and the alias is then empty.
    static std::string add(const std::string& name, const std::string& path,
                           const std::string& extra = {}) {
        const auto answer = get("/vm/images/add?name=" + encoded(name) +
                                "&url=" + encoded(server->url(path)) + "&type=Linux" + extra);
        EXPECT_EQ(answer["result"], "success") << answer;
        return answer.value("alias", "");
    }
    // Looks for temporary files, which carry a leading dot and a known prefix, directly in the
    // images directory.
    static bool hiddenLeft(const std::string& prefix) {
        for (const auto& item : std::filesystem::directory_iterator(fixture->images())) {
            if (item.path().filename().string().starts_with(prefix)) return true;
        }
        return false;
    }

    // Static because GoogleTest builds a new test object for each test, while the application and
    // the server have to outlive them all.
    static inline MachineRoutesFixture* fixture = nullptr;
    static inline DownloadTestServer* server = nullptr;
    static inline bool started = false;
    static inline std::string ubuntu;
};

TEST_F(ImageRoutesProcessTest, ListBrowseAndTheBuiltInRows) {
    // Names are expected in byte order, upper case first: "X.IPSW" stands before "mac.ipsw", which
    // an order ignoring case would reverse.
    const nlohmann::json list{{"ipsw", {"X.IPSW", "mac.ipsw"}},
                              {"iso", {"A.iso", ubuntu, "b.iso", "debian.iso", "escape.iso"}},
                              {"result", "success"}};
    // Unknown paths that begin with /vm/images get the plain list too, not an error.
    for (const char* target : {"/vm/images", "/vm/imagesX", "/vm/images/whatever"}) {
        EXPECT_EQ(get(target), list) << target;
    }
    const auto browse = get("/vm/images/browse");
    ASSERT_EQ(browse["macos"].size(), 7u);
    EXPECT_EQ(browse["macos"][0]["alias"], "latest");
    // Holds only while no custom entry exists. The 7 and 11 rows here are the 18 that the last
    // test expects once the catalog is unreadable.
    ASSERT_EQ(browse["linux"].size(), 11u);
    EXPECT_EQ(browse["linux"][0], (nlohmann::json{{"alias", "ubuntu"},
                                                  {"shortName", "Ubuntu"},
                                                  {"name", "Ubuntu 26.04 LTS"},
                                                  {"file", ubuntu},
                                                  {"downloaded", true},
                                                  {"custom", false},
                                                  {"localFile", false},
                                                  {"fileSize", 1048576}}));

    EXPECT_EQ(get("/vm/images/get"), errorAnswer("Missing 'q' parameter (alias or name)"));
    EXPECT_EQ(
        get("/vm/images/get?q=nope"),
        errorAnswer("No image found matching 'nope'. Run 'zelk images browse' to see available "
                    "images."));
    // The name matches regardless of case. No download starts for a file already present, yet the
    // status route gains a "done" entry with the file's size.
    EXPECT_EQ(get("/vm/images/get?q=UBUNTU%2026.04%20LTS"),
              (nlohmann::json{{"result", "success"},
                              {"message", "'" + ubuntu + "' is already downloaded"},
                              {"file", ubuntu}}));
    const auto done = settled(ubuntu);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["bytesDownloaded"], 1048576);
    EXPECT_EQ(done["totalBytes"], 1048576);
    // The macOS row is found, so the refusal still names its file, unlike the answer for an
    // unknown name.
    EXPECT_EQ(get("/vm/images/get?q=latest"),
              (nlohmann::json{{"result", "error"},
                              {"message", "macOS IPSW downloads are not offered on this computer"},
                              {"file", "RestoreImage.ipsw"}}));

    // Machine creation resolves the built-in row to its file.
    EXPECT_EQ(
        get("/vm/quick-create?name=q1&os=linux&cpu=1&memory=512&disk=1&image=ubuntu")["result"],
        "success");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    nlohmann::json info;
    while (std::chrono::steady_clock::now() < deadline) {
        // Parsing without exceptions yields a discarded value for incomplete text, which the loop
        // takes as a reason to try again.
        info =
            nlohmann::json::parse(readText(fixture->bundle("q1") / "config.json"), nullptr, false);
        if (!info.is_discarded()) break;
        std::this_thread::sleep_for(200ms);
    }
    // Searching the dumped text keeps the check independent of where in the configuration the
    // image is stored.
    EXPECT_NE(info.dump().find(ubuntu), std::string::npos) << info.dump();
}

TEST_F(ImageRoutesProcessTest, CustomEntriesDownloadCancelAndGo) {
    const auto added = get("/vm/images/add?name=Local%20OK&url=" + encoded(server->url("/ok.iso")) +
                           "&type=Linux");
    ASSERT_EQ(added["result"], "success") << added;
    const std::string id = added["id"];
    // The alias is "custom-" and the first eight characters of the id in lower case: an id
    // beginning "1A2B3C4D" would give "custom-1a2b3c4d".
    std::string lowerPrefix = id.substr(0, 8);
    for (char& c : lowerPrefix) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(added, (nlohmann::json{{"result", "success"},
                                     {"message", "Custom entry 'Local OK' added"},
                                     {"id", id},
                                     {"alias", "custom-" + lowerPrefix},
                                     {"file", "ok.iso"}}));
    // Compared as text, so key order and the absence of spaces count too, and the catalog must
    // have been empty before this entry.
    EXPECT_EQ(readText(fixture->bundles() / "custom_catalog.json"),
              R"([{"id":")" + id + R"(","name":"Local OK","url":")" + server->url("/ok.iso") +
                  R"(","osType":"Linux","fileName":"ok.iso","isLocalFile":false}])");
    EXPECT_EQ(get("/vm/images/add?name=F&url=ftp%3A%2F%2F127.0.0.1%2Fx.iso&type=linux"),
              errorAnswer("Missing or invalid 'url' parameter"));
    EXPECT_EQ(get("/vm/images/add?name=F&url=nope&type=linux"),
              errorAnswer("Missing or invalid 'url' parameter"));
    EXPECT_EQ(get("/vm/images/add?name=F&url=http%3A%2F%2Fh%2Fx.iso&type=windows"),
              errorAnswer("Missing or invalid 'type' parameter (use 'linux')"));
    // The file name is checked after decoding: "..%2Fx.iso" is refused as "../x.iso", which would
    // lead out of the images directory.
    EXPECT_EQ(get("/vm/images/add?name=F&url=http%3A%2F%2Fh%2Fx.iso&type=linux&file=..%2Fx.iso"),
              errorAnswer("Invalid file name '../x.iso'"));

    EXPECT_EQ(get("/vm/images/get?q=local%20ok"),
              (nlohmann::json{{"result", "success"},
                              {"message", "Download started for 'ok.iso'"},
                              {"file", "ok.iso"}}));
    const auto done = settled("ok.iso");
    // The speed varies from run to run, so the expected value is copied from the answer itself;
    // the other fields are fixed, with 3145728 being 3 * 1024 * 1024.
    EXPECT_EQ(done, (nlohmann::json{{"file", "ok.iso"},
                                    {"status", "done"},
                                    {"progress", 1},
                                    {"bytesDownloaded", 3145728},
                                    {"totalBytes", 3145728},
                                    {"speedBytesPerSec", done["speedBytesPerSec"]},
                                    {"error", ""}}));
    // EXPECT_TRUE around == keeps a failure from printing megabytes of content.
    EXPECT_TRUE(readText(fixture->images() / "ok.iso") == DownloadTestServer::okBytes());
    EXPECT_FALSE(hiddenLeft(".ok.iso"));
    EXPECT_EQ(get("/vm/images/get?q=local%20ok")["message"], "'ok.iso' is already downloaded");
    // Cancelling a finished download is an error and must leave the finished file alone.
    EXPECT_EQ(get("/vm/images/cancel?q=ok.iso"),
              errorAnswer("No active download found for 'ok.iso'"));
    EXPECT_TRUE(std::filesystem::exists(fixture->images() / "ok.iso"));

    add("Slow", "/slow.iso");
    EXPECT_EQ(get("/vm/images/get?q=Slow")["message"], "Download started for 'slow.iso'");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits until the server is holding the response body, so the cancel is sure to meet a running
    // download.
    while (server->holding() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(server->holding(), 1) << "the server never held the slow download's body";
    EXPECT_EQ(get("/vm/images/cancel?q=slow"), successAnswer("Download cancelled for 'slow.iso'"));
    // Nothing waits after this, so the partial file must be gone by the time the status reads
    // "cancelled".
    EXPECT_EQ(settled("slow.iso")["status"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(fixture->images() / "slow.iso"));
    EXPECT_FALSE(hiddenLeft(".slow.iso.part-"));

    add("Gone", "/missing.iso");
    get("/vm/images/get?q=Gone");
    const auto gone = settled("missing.iso");
    EXPECT_EQ(gone["status"], "error");
    EXPECT_EQ(gone["error"], "Server returned HTTP 404 \u2014 URL may be outdated");

    // Deleting removes the file but keeps the catalog entry: the second delete still finds it, and
    // the same name can be downloaded again below.
    EXPECT_EQ(get("/vm/images/delete?q=local%20ok"), successAnswer("Deleted 'ok.iso'"));
    EXPECT_EQ(get("/vm/images/delete?q=local%20ok"), errorAnswer("'ok.iso' is not downloaded"));
    add("Disk", "/disk.img", "&file=disk.img");
    // Nothing was downloaded for this entry, yet the answer concerns the extension, which is
    // therefore checked before presence.
    EXPECT_EQ(get("/vm/images/delete?q=Disk"),
              errorAnswer("Only .iso and .ipsw files can be deleted"));

    // Aliases must match in case here, whereas names need not: "LOCAL OK" is accepted further
    // down.
    std::string upper = "CUSTOM-" + id.substr(0, 8);
    EXPECT_EQ(get("/vm/images/remove?q=" + upper),
              errorAnswer("No custom catalog entry found matching '" + upper +
                          "'. Run 'zelk images browse' to see custom entries."));
    get("/vm/images/get?q=local%20ok");
    EXPECT_EQ(settled("ok.iso")["status"], "done");
    // Only deleteFile=1 is shown to delete the file; "true" removes the entry alone, so the test
    // clears the file itself before the next download.
    EXPECT_EQ(get("/vm/images/remove?q=LOCAL%20OK&deleteFile=true"),
              successAnswer("Custom entry 'Local OK' removed from catalog"));
    EXPECT_TRUE(std::filesystem::exists(fixture->images() / "ok.iso"));
    std::filesystem::remove(fixture->images() / "ok.iso");
    add("Again", "/ok.iso");
    get("/vm/images/get?q=Again");
    EXPECT_EQ(settled("ok.iso")["status"], "done");
    EXPECT_EQ(
        get("/vm/images/remove?q=again&deleteFile=1"),
        successAnswer("Custom entry 'Again' removed from catalog and 'ok.iso' deleted from disk"));
    EXPECT_FALSE(std::filesystem::exists(fixture->images() / "ok.iso"));

    const auto status = get("/vm/images/status");
    EXPECT_EQ(status["result"], "success");
    std::vector<std::string> files;
    for (const auto& entry : status["downloads"]) files.push_back(entry["file"]);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST_F(ImageRoutesProcessTest, UploadsBecomeLocalCustomImages) {
    const std::string first(3 * 1024 * 1024, 'f');
    // The file name is derived from the display name: lower case, underscores for spaces, no "!"
    // and ".iso" at the end.
    const auto uploaded = upload("name=My%20Fedora%2042!&type=linux", first);
    EXPECT_EQ(uploaded["result"], "success") << uploaded;
    EXPECT_EQ(uploaded["message"], "File 'my_fedora_42.iso' imported successfully");
    EXPECT_EQ(uploaded["file"], "my_fedora_42.iso");
    EXPECT_TRUE(readText(fixture->images() / "my_fedora_42.iso") == first);
    bool listed = false;
    // Kept in a variable because, before C++23, a range-for over an element of a temporary would
    // walk destroyed data.
    const auto rows = get("/vm/images/browse");
    for (const auto& row : rows["linux"]) {
        if (row["file"] != "my_fedora_42.iso") continue;
        listed = true;
        EXPECT_EQ(row["custom"], true);
        EXPECT_EQ(row["localFile"], true);
        EXPECT_EQ(row["downloaded"], true);
        EXPECT_EQ(row["fileSize"], 3145728);
    }
    EXPECT_TRUE(listed);

    // Shorter than the first upload, so bytes left over from the old 3 MiB would show. The same
    // name replaces the file and keeps the entry's id and alias.
    const std::string second(1024 * 1024, 's');
    const auto again = upload("name=My%20Fedora%2042!&type=linux", second);
    EXPECT_EQ(again["id"], uploaded["id"]);
    EXPECT_EQ(again["alias"], uploaded["alias"]);
    EXPECT_TRUE(readText(fixture->images() / "my_fedora_42.iso") == second);
    // A name with no usable character falls back to "custom".
    EXPECT_EQ(upload("name=!!!&type=linux", "m")["message"],
              "File 'custom.iso' imported successfully");

    // Each row has a single fault, so its message shows which check refused it; a name of one
    // encoded space counts as missing.
    for (const auto& [query, body, message] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"name=a&type=linux", "", "No file data received"},
             {"name=%20&type=linux", "x", "Missing 'name' parameter"},
             {"name=a&type=bsd", "x",
              "Missing or invalid 'type' parameter (use 'linux')"},
             {"name=a&type=linux&file=..%2Fx.iso", "x", "Invalid file name '../x.iso'"},
             {"name=a&type=macos", "x", "macOS guests are not supported on Linux."},
         }) {
        EXPECT_EQ(upload(query, body), errorAnswer(message)) << query;
    }
    EXPECT_TRUE(readText(fixture->images() / "my_fedora_42.iso") == second);
    EXPECT_FALSE(hiddenLeft(".upload-"));

    // Breaks the catalog for the rest of the run, so a test that needs custom entries cannot
    // follow this one.
    writeText(fixture->bundles() / "custom_catalog.json", "{");
    const auto refusedAdd = get("/vm/images/add?name=N&url=http%3A%2F%2Fh%2Fn.iso&type=linux");
    const auto refusedUpload = upload("name=New&type=linux", "new");
    for (const auto& refused : {refusedAdd, refusedUpload}) {
        EXPECT_EQ(refused, errorAnswer("The custom catalog cannot be read: custom_catalog.json is "
                                       "not valid JSON (line 1). It was left unchanged."));
    }
    // The refused upload must not leave its image behind without a catalog entry.
    EXPECT_FALSE(std::filesystem::exists(fixture->images() / "new.iso"));
    EXPECT_EQ(readText(fixture->bundles() / "custom_catalog.json"), "{");
    const auto browse = get("/vm/images/browse");
    // Browsing still works with an unreadable catalog, showing just the 7 + 11 built-in rows.
    EXPECT_EQ(browse["linux"].size() + browse["macos"].size(), 18u);
}

}  // namespace
}  // namespace brennix::test

/*
 * Pins the content of the built-in image tables and the way custom entries join them. The built-in
 * tests compare the rows with literal tables, check the form of the published addresses with
 * libcurl's URL parser and without any transfer, and hold equality and hashing together. The merge
 * tests write a catalog file into a temporary folder and read it back through the same `catalog`
 * calls, where built-in rows come first and custom ones follow. Row order matters throughout:
 * several checks find a row by its index.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageCatalog.h"
#include "catalog/ImageURL.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using test::TemporaryDirectory;
using test::writeText;

// The Linux file names carry the architecture of the build, so the expected names are put together
// here and the table holds on each architecture: "Kali_2026.1" becomes "Kali_2026.1_arm64.iso"
// when the token is "arm64".
std::string withToken(const std::string& stem) {
    return stem + "_" + std::string(kImageArchitecture) + ".iso";
}

TEST(BuiltInCatalogTest, RowsComeInTheirOrderWithTheirNames) {
    struct Row {
        const char* alias;
        const char* name;
        const char* shortName;
        std::string fileName;
        OperatingSystemDistro distro;
    };
    const std::vector<Row> linux{
        {"ubuntu", "Ubuntu 26.04 LTS", "Ubuntu", withToken("Ubuntu_26.04"),
         OperatingSystemDistro::ubuntu},
        {"ubuntu-server", "Ubuntu Server 26.04 LTS", "Ubuntu Server",
         withToken("Ubuntu_Server_26.04"), OperatingSystemDistro::ubuntu},
        {"fedora", "Fedora 44 Workstation", "Fedora", withToken("Fedora_44"),
         OperatingSystemDistro::fedora},
        {"opensuse-leap", "openSUSE Leap 16.0", "openSUSE Leap", withToken("openSUSE_Leap_16.0"),
         OperatingSystemDistro::opensuse},
        {"opensuse-tumbleweed", "openSUSE Tumbleweed", "openSUSE TW",
         withToken("openSUSE_Tumbleweed"), OperatingSystemDistro::opensuse},
        {"alpine", "Alpine 3.23.4", "Alpine", withToken("Alpine_3.23.4"),
         OperatingSystemDistro::alpine},
        {"kali", "Kali 2026.1", "Kali", withToken("Kali_2026.1"), OperatingSystemDistro::kali},
        {"popos", "Pop!_OS 24.04", "Pop!_OS", withToken("PopOS_24.04"),
         OperatingSystemDistro::popOS},
        {"debian", "Debian 13.5.0", "Debian", withToken("Debian_13.5.0"),
         OperatingSystemDistro::debian},
        {"nixos", "NixOS 26.05", "NixOS", withToken("NixOS_26.05"), OperatingSystemDistro::nixos},
        {"rocky", "Rocky 10.2", "Rocky", withToken("Rocky_10.2"), OperatingSystemDistro::rocky},
    };
    // The "latest" row has a fixed file name without a version and shares its distro with the
    // "tahoe" row, so a distro alone does not tell the macOS rows apart.
    const std::vector<Row> macOS{
        {"latest", "Latest Supported", "Latest", "RestoreImage.ipsw", OperatingSystemDistro::tahoe},
        {"goldengate", "Golden Gate (27.0 Beta2)", "Golden Gate", "GoldenGate_27.0_Beta2.ipsw",
         OperatingSystemDistro::goldengate},
        {"tahoe", "Tahoe (26.5.1)", "Tahoe", "Tahoe_26.5.1.ipsw", OperatingSystemDistro::tahoe},
        {"sequoia", "Sequoia (15.6.1)", "Sequoia", "Sequoia_15.6.1.ipsw",
         OperatingSystemDistro::sequoia},
        {"sonoma", "Sonoma (14.6.1)", "Sonoma", "Sonoma_14.6.1.ipsw",
         OperatingSystemDistro::sonoma},
        {"ventura", "Ventura (13.6)", "Ventura", "Ventura_13.6.ipsw",
         OperatingSystemDistro::ventura},
        {"monterey", "Monterey (12.6.1)", "Monterey", "Monterey_12.6.1.ipsw",
         OperatingSystemDistro::monterey},
    };
    const auto check = [](const std::vector<ImageCatalogEntry>& entries,
                          const std::vector<Row>& rows) {
        // A failed ASSERT leaves only this lambda, which keeps the loop from indexing past a
        // shorter table while the other table is still checked.
        ASSERT_EQ(entries.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].alias);
            EXPECT_EQ(entries[i].alias, rows[i].alias);
            EXPECT_EQ(entries[i].name, rows[i].name);
            EXPECT_EQ(entries[i].shortName, rows[i].shortName);
            EXPECT_EQ(entries[i].fileName, rows[i].fileName);
            EXPECT_EQ(entries[i].distro, rows[i].distro);
            EXPECT_FALSE(entries[i].isCustom);
            EXPECT_FALSE(entries[i].customEntryID);
            EXPECT_FALSE(entries[i].isLocalFile);
        }
    };
    check(LinuxISOEntry::builtInCatalog(), linux);
    check(MacOSIPSWEntry::builtInCatalog(), macOS);
    // The built-in macOS rows hold no address at all, unlike the Linux rows, whose address is
    // compared with the published one in the next test.
    for (const auto& row : MacOSIPSWEntry::builtInCatalog()) EXPECT_FALSE(row.downloadURL);
}

// The host of an address, through libcurl's own parser.
std::string hostOf(const std::string& url) {
    // An address that does not parse, or has no host, gives an empty string, which the caller's
    // check for an empty host then reports. The handle is released on both paths.
    CURLU* handle = curl_url();
    std::string host;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        // curl allocates the text it hands out, so it is copied into `host` before curl_free;
        // curl_free accepts the null left by a failed call.
        if (curl_url_get(handle, CURLUPART_HOST, &text, 0) == CURLUE_OK) host = text;
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return host;
}

TEST(BuiltInCatalogTest, PublishedAddressesAreHttpsAddressesOfRealHosts) {
    const auto checkAddress = [](const std::string& url, bool image) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(url.starts_with("https://"));
        EXPECT_TRUE(isDownloadableURL(url));
        const std::string host = hostOf(url);
        EXPECT_FALSE(host.empty());
        EXPECT_NE(host, "localhost");
        EXPECT_FALSE(host.starts_with("example.") || host.find(".example.") != std::string::npos);
        EXPECT_TRUE(host.find_first_not_of("0123456789.") != std::string::npos);  // no IPv4
        EXPECT_EQ(host.find(':'), std::string::npos);                             // no IPv6
        // Only images must end in ".iso"; checksum lists come under names of many forms, such as
        // one without an extension.
        if (image) {
            EXPECT_TRUE(url.ends_with(".iso"));
        }
    };
    const auto& images = ImageCatalog::publishedLinuxImages();
    // One published image for each of the eleven built-in Linux rows, in the same order; the loop
    // at the end of this test pairs them by index.
    ASSERT_EQ(images.size(), 11u);
    for (const auto& image : images) {
        // The x86 image address is required, while the ARM address and both checksum lists may be
        // empty and are checked only when present.
        ASSERT_FALSE(image.x86URL.empty());
        checkAddress(std::string(image.x86URL), true);
        if (!image.x86ChecksumListURL.empty()) {
            checkAddress(std::string(image.x86ChecksumListURL), false);
        }
        if (!image.armURL.empty()) checkAddress(std::string(image.armURL), true);
        if (!image.armChecksumListURL.empty()) {
            checkAddress(std::string(image.armChecksumListURL), false);
        }
    }
    // The rows take this build's addresses.
    const auto linux = LinuxISOEntry::builtInCatalog();
    for (std::size_t i = 0; i < linux.size(); ++i) {
        // On an arm64 build, an image without an ARM address makes the expected value an empty
        // string, and the row must then hold that empty string: an absent address would not
        // compare equal to it.
        const auto expected = kImageArchitecture == "arm64" ? images[i].armURL : images[i].x86URL;
        EXPECT_EQ(linux[i].downloadURL, std::string(expected));
    }
}

TEST(BuiltInCatalogTest, EqualEntriesHashEqually) {
    const auto a = LinuxISOEntry::builtInCatalog();
    const auto b = LinuxISOEntry::builtInCatalog();
    std::unordered_set<ImageCatalogEntry> set(a.begin(), a.end());
    // The set drops equal entries, so a full size shows that no two built-in rows are equal.
    EXPECT_EQ(set.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i], b[i]);
        EXPECT_EQ(std::hash<ImageCatalogEntry>{}(a[i]), std::hash<ImageCatalogEntry>{}(b[i]));
    }
    // Changing the address alone must make an entry unequal, so two rows that differ only in where
    // they download from stay distinct.
    ImageCatalogEntry withURL = a[0];
    withURL.downloadURL = std::nullopt;
    EXPECT_NE(withURL, a[0]);
}

TEST(CatalogMergeTest, WithoutAFolderOrFileOnlyTheBuiltInRows) {
    TemporaryDirectory folder;
    // Both ways of having no custom entries are covered: no folder given, and a folder that holds
    // no catalog file.
    EXPECT_EQ(LinuxISOEntry::catalog(), LinuxISOEntry::builtInCatalog());
    EXPECT_EQ(LinuxISOEntry::catalog(folder.path()), LinuxISOEntry::builtInCatalog());
    EXPECT_EQ(MacOSIPSWEntry::catalog(folder.path()), MacOSIPSWEntry::builtInCatalog());
    EXPECT_EQ(MacOSIPSWEntry::catalog().front().alias, "latest");
    EXPECT_EQ(LinuxISOEntry::catalog().front().alias, "ubuntu");
}

TEST(CatalogMergeTest, OnlyExactSystemNamesPlaceCustomEntries) {
    TemporaryDirectory folder;
    // Six entries, of which three are placed: "Linux" twice and "macOS" once. "linux", "MACOS" and
    // "BSD" match neither name exactly and must appear in neither catalog.
    writeText(folder / "custom_catalog.json", R"([
        {"id":"ABCDEF12-0000-4000-8000-000000000001","name":"L","url":"https://h/l.iso","osType":"Linux","fileName":"l.iso"},
        {"id":"ABCDEF12-0000-4000-8000-000000000002","name":"l2","url":"","osType":"linux","fileName":"l2.iso"},
        {"id":"12345678-0000-4000-8000-000000000003","name":"M","url":"","osType":"macOS","fileName":"m.ipsw","isLocalFile":true},
        {"id":"ABCDEF12-0000-4000-8000-000000000004","name":"M2","url":"","osType":"MACOS","fileName":"m2.ipsw"},
        {"id":"ABCDEF12-0000-4000-8000-000000000005","name":"B","url":"","osType":"BSD","fileName":"b.iso"},
        {"id":"ABCDEF12-0000-4000-8000-000000000006","name":"Twin","url":"","osType":"Linux","fileName":"t.iso"}
    ])");
    const auto linux = LinuxISOEntry::catalog(folder.path());
    // Eleven built-in rows and the two "Linux" entries make 13, so the custom ones sit at indexes
    // 11 and 12, in file order.
    ASSERT_EQ(linux.size(), 13u);
    const ImageCatalogEntry& custom = linux[11];
    // The alias is "custom-" and the first eight digits of the id in lower case, while the full id
    // below keeps its upper-case text.
    EXPECT_EQ(custom.alias, "custom-abcdef12");
    EXPECT_EQ(custom.name, "L");
    // A custom entry has no short name of its own in the file, so its name serves for both.
    EXPECT_EQ(custom.shortName, "L");
    EXPECT_EQ(custom.fileName, "l.iso");
    EXPECT_EQ(custom.downloadURL, "https://h/l.iso");
    EXPECT_EQ(custom.distro, OperatingSystemDistro::linux);
    EXPECT_TRUE(custom.isCustom);
    EXPECT_EQ(custom.customEntryID->toString(), "ABCDEF12-0000-4000-8000-000000000001");
    // Two ids that share their first eight digits share an alias; the first one is found.
    EXPECT_EQ(linux[12].alias, "custom-abcdef12");

    const auto macOS = MacOSIPSWEntry::catalog(folder.path());
    // Seven built-in rows and the single "macOS" entry make 8.
    ASSERT_EQ(macOS.size(), 8u);
    EXPECT_EQ(macOS[7].alias, "custom-12345678");
    EXPECT_EQ(macOS[7].downloadURL, "");  // present even when empty
    EXPECT_EQ(macOS[7].distro, OperatingSystemDistro::macOS);
    EXPECT_TRUE(macOS[7].isLocalFile);
}

}  // namespace
}  // namespace brennix
